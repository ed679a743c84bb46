// Positional dithering (-b) in pixels per second: the making of mixes (one
// per distinct colour) and the painting, on one thread and on kolvik's own
// choice, for a photo-like image of 3 megapixels and for pixel art.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "cli/cli.h"
#include "colour/colour.h"
#include "colour/pattern.h"
#include "colour/remap.h"

namespace {

struct image {
    int w = 0, h = 0;
    std::vector<std::uint32_t> px;
};

std::uint32_t clampbyte(double v) { return static_cast<std::uint32_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Smooth colour fields plus sensor-like noise: a few hundred thousand colours.
const image& photo()
{
    static const image img = [] {
        image m{2000, 1500, {}};
        m.px.resize(static_cast<std::size_t>(m.w) * m.h);
        std::mt19937 rng(1);
        std::normal_distribution<double> noise(0.0, 3.0);
        for (int y = 0; y < m.h; ++y)
            for (int x = 0; x < m.w; ++x) {
                const double u = x / 2000.0, v = y / 1500.0;
                m.px[static_cast<std::size_t>(y) * m.w + x] =
                    clampbyte(128 + 110 * std::sin(3.1 * u + 1.3 * v) + noise(rng)) |
                    clampbyte(120 + 100 * std::cos(2.3 * v - 1.7 * u) * std::sin(1.1 + u) + noise(rng)) << 8 |
                    clampbyte(110 + 90 * std::sin(4.0 * u * v + 0.5) + noise(rng)) << 16 | 0xFF000000u;
            }
        return m;
    }();
    return img;
}

// 48 colours in runs, scaled up 8 times: 2048 x 1536.
const image& pixelart()
{
    static const image img = [] {
        image m{2048, 1536, {}};
        m.px.resize(static_cast<std::size_t>(m.w) * m.h);
        std::mt19937 rng(2);
        std::uint32_t inks[48];
        for (auto& c : inks) c = (rng() & 0xFFFFFFu) | 0xFF000000u;
        std::vector<std::uint32_t> cells(256 * 192);
        std::uint32_t ink = inks[0];
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (rng() % 11 == 0) ink = inks[rng() % 48];
            cells[i] = ink;
        }
        for (int y = 0; y < m.h; ++y)
            for (int x = 0; x < m.w; ++x) m.px[static_cast<std::size_t>(y) * m.w + x] = cells[(y / 8) * 256 + x / 8];
        return m;
    }();
    return img;
}

// state.range(0): 0 photo, 1 pixel art; range(1): threads, 0 for kolvik's choice.
void BM_patterndither(benchmark::State& state)
{
    const image& in = state.range(0) == 0 ? photo() : pixelart();
    kolvik::remapthreads = static_cast<int>(state.range(1));
    const int n = static_cast<int>(kolvik::builtinpal.count);
    kolvik::palsearch s;
    kolvik::prepsearch(s, n, kolvik::builtinpal.colour.data(), false);
    std::vector<std::uint32_t> img;
    kolvik::quiet = 1;  // no progress lines
    for (auto _ : state) {
        state.PauseTiming();
        img = in.px;
        state.ResumeTiming();
        kolvik::patterndither(reinterpret_cast<unsigned char*>(img.data()), in.w, in.h, in.h, n,
                              kolvik::builtinpal.colour.data(), s);
        benchmark::DoNotOptimize(img.data());
    }
    kolvik::quiet = 0;
    kolvik::remapthreads = 0;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * in.w * in.h);
}
BENCHMARK(BM_patterndither)->Args({0, 1})->Args({0, 0})->Args({1, 1})->Args({1, 0})->Unit(benchmark::kMillisecond);

// One mix, the unit of the cost above: a colour's 64 entries from the built-in palette.
void BM_mixof(benchmark::State& state)
{
    kolvik::mixpal mp;
    kolvik::prepmix(mp, static_cast<int>(kolvik::builtinpal.count), kolvik::builtinpal.colour.data());
    std::uint8_t mix[kolvik::mixlen];
    std::uint32_t c = 0x123456;
    for (auto _ : state) {
        kolvik::mixof(mp, c & 0xFFFFFFu, mix);
        benchmark::DoNotOptimize(mix);
        c = c * 1664525u + 1013904223u;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_mixof);

}  // namespace
