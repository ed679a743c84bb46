// convpal against the literal per-pixel scan, in pixels per second, on a
// 12-megapixel photo-like image and on pixel art, both distances.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <unordered_set>
#include <vector>

#include "cli/cli.h"
#include "colour/colour.h"
#include "support/literalscan.h"

namespace {

struct image {
    int w = 0, h = 0;
    std::vector<unsigned char> px;
};

image blank(int w, int h)
{
    image m;
    m.w = w;
    m.h = h;
    m.px.resize(static_cast<std::size_t>(w) * h * 4);
    return m;
}

unsigned char clampbyte(double v) { return static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Smooth colour fields plus sensor-like noise: well over a million colours.
const image& photo()
{
    static const image img = [] {
        image m = blank(4000, 3000);
        std::mt19937 rng(1);
        std::normal_distribution<double> noise(0.0, 4.0);
        for (int y = 0; y < m.h; ++y)
            for (int x = 0; x < m.w; ++x) {
                const double u = x / 4000.0, v = y / 3000.0;
                unsigned char* p = &m.px[(static_cast<std::size_t>(y) * m.w + x) * 4];
                p[0] = clampbyte(128 + 110 * std::sin(3.1 * u + 1.3 * v) + noise(rng));
                p[1] = clampbyte(120 + 100 * std::cos(2.3 * v - 1.7 * u) * std::sin(1.1 + u) + noise(rng));
                p[2] = clampbyte(110 + 90 * std::sin(4.0 * u * v + 0.5) + 30 * std::cos(7 * v) + noise(rng));
                p[3] = 255;
            }
        return m;
    }();
    return img;
}

// A 256 x 192 sprite of 48 colours in flat shapes, scaled up 8 times.
const image& pixelart()
{
    static const image img = [] {
        image m = blank(2048, 1536);
        std::mt19937 rng(2);
        std::uint32_t inks[48];
        for (auto& c : inks) c = (rng() & 0xFFFFFFu) | 0xFF000000u;
        std::vector<std::uint32_t> sprite(256 * 192);
        std::uint32_t ink = inks[0];
        for (std::size_t i = 0; i < sprite.size(); ++i) {
            if (rng() % 11 == 0) ink = inks[rng() % 48];  // runs of about 11 cells
            sprite[i] = i >= 256 && rng() % 3 == 0 ? sprite[i - 256] : ink;
        }
        for (int y = 0; y < m.h; ++y)
            for (int x = 0; x < m.w; ++x)
                std::memcpy(&m.px[(static_cast<std::size_t>(y) * m.w + x) * 4], &sprite[(y / 8) * 256 + x / 8], 4);
        return m;
    }();
    return img;
}

const image& pick(int which) { return which == 0 ? photo() : pixelart(); }

std::size_t distinct(const image& m)
{
    std::vector<bool> seen(1u << 24);
    std::size_t n = 0;
    for (std::size_t i = 0; i < m.px.size(); i += 4) {
        const std::uint32_t c = m.px[i] | m.px[i + 1] << 8 | m.px[i + 2] << 16;
        if (!seen[c]) {
            seen[c] = true;
            ++n;
        }
    }
    return n;
}

// 24: the built-in palette. 256: colours sampled from the photo, the kind of
// palette a "-p photo.png" gathers.
std::vector<std::uint32_t> palette(int n)
{
    if (n == 24) return {kolvik::builtinpal.colour.begin(), kolvik::builtinpal.colour.begin() + 24};
    const image& src = photo();
    std::mt19937 rng(3);
    std::vector<std::uint32_t> pal;
    std::unordered_set<std::uint32_t> have;
    while (static_cast<int>(pal.size()) < n) {
        std::uint32_t c;
        std::memcpy(&c, &src.px[(rng() % (src.px.size() / 4)) * 4], 4);
        if (have.insert(c & 0xFFFFFFu).second) pal.push_back(c);
    }
    return pal;
}

// convpal's progress text goes to /dev/null while the clock runs.
struct quiet {
    int saved;
    quiet()
    {
        std::fflush(stdout);
        std::cout.flush();
        saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~quiet()
    {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

void args(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"image", "colours", "cie76"});
    for (int img : {0, 1})
        for (int n : {24, 256})
            for (int cie : {0, 1}) b->Args({img, n, cie});
    b->Unit(benchmark::kMillisecond);
    b->UseRealTime();
}

// convpal also by the number of threads: 1, and 0 for its own choice
// (up to 8 on a large image). Wall time, since the threads share the work.
void threadargs(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"image", "colours", "cie76", "threads"});
    for (int img : {0, 1})
        for (int n : {24, 256})
            for (int cie : {0, 1})
                for (int t : {1, 0}) b->Args({img, n, cie, t});
    b->Unit(benchmark::kMillisecond);
    b->UseRealTime();
}

void BM_convpal(benchmark::State& state)
{
    const image& src = pick(static_cast<int>(state.range(0)));
    const std::vector<std::uint32_t> pal = palette(static_cast<int>(state.range(1)));
    const std::size_t colours = distinct(src);
    std::vector<unsigned char> work(src.px.size());
    kolvik::cie76count = static_cast<std::int32_t>(state.range(2));
    kolvik::remapthreads = static_cast<int>(state.range(3));
    {
        quiet q;
        for (auto _ : state) {
            state.PauseTiming();
            std::memcpy(work.data(), src.px.data(), work.size());
            state.ResumeTiming();
            kolvik::convpal(work.data(), src.w, src.h, static_cast<int>(pal.size()), pal.data());
            benchmark::DoNotOptimize(work.data());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * src.w * src.h);
    state.counters["distinct"] = static_cast<double>(colours);
}

// The literal scan over a band of rows: its cost per pixel hardly depends on
// the content, and the whole image would take minutes.
void BM_literal(benchmark::State& state)
{
    const image& src = pick(static_cast<int>(state.range(0)));
    const std::vector<std::uint32_t> pal = palette(static_cast<int>(state.range(1)));
    const bool cie76 = state.range(2) != 0;
    const int rows = src.h / (cie76 || pal.size() > 24 ? 32 : 8);
    // Every 32nd row band through the image, so the sample spans its colours.
    std::vector<unsigned char> slice;
    const int step = src.h / rows;
    for (int y = 0; y < src.h && static_cast<int>(slice.size()) < rows * src.w * 4; y += step)
        slice.insert(slice.end(), src.px.begin() + static_cast<std::ptrdiff_t>(y) * src.w * 4,
                     src.px.begin() + static_cast<std::ptrdiff_t>(y + 1) * src.w * 4);
    std::vector<unsigned char> work(slice.size());
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.data(), slice.data(), work.size());
        state.ResumeTiming();
        kt::literalremap(work.data(), work.size() / 4, static_cast<int>(pal.size()), pal.data(), cie76);
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(work.size() / 4));
}

BENCHMARK(BM_convpal)->Apply(threadargs);
BENCHMARK(BM_literal)->Apply(args);

}  // namespace
