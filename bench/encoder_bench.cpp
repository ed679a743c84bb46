// The PNG encode, libpng and zlib against our encoder on one thread, two,
// and the threads it picks itself, in megabytes of rows a second, on a
// photo-like image at 24 colours (indexed), the same in RGBA, and pixel art.
// Every file is written to /dev/null; the tests hold the bytes to libpng's.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "output/deflate.h"
#include "output/output.h"

namespace {

struct image {
    int w = 0, h = 0, bpp = 1;
    std::vector<unsigned char> stream;  // rows with their filter bytes, then the slack
    std::vector<unsigned char*> rows;
    std::uint32_t pal[256];
};

// Smooth tones with sensor-like noise, cut to levels values a channel.
image make(int w, int h, int bpp, int kind)
{
    image m;
    m.w = w;
    m.h = h;
    m.bpp = bpp;
    const std::size_t rowlen = static_cast<std::size_t>(w) * bpp + 1;
    m.stream.assign(rowlen * h + kolvik::deflateslack, 0);
    m.rows.resize(h);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 0.35);
    for (int y = 0; y < h; ++y) {
        m.rows[y] = m.stream.data() + y * rowlen + 1;
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < bpp; ++c) {
                const double u = x / 2000.0, v = y / 1500.0;
                double t;
                if (kind == 0) t = 12 + 11 * std::sin(3.1 * u + 1.3 * v + c) * std::cos(2.3 * v - 1.7 * u) + noise(rng);
                else t = ((x / 64) * 7 + (y / 48) * 3 + c) % 16;
                const int levels = bpp == 1 ? 24 : 256;
                int q = static_cast<int>(bpp == 1 || kind == 1 ? t : t * 10);
                q = q < 0 ? 0 : q >= levels ? levels - 1 : q;
                m.rows[y][x * bpp + c] = static_cast<unsigned char>(c == 3 ? 255 : q);
            }
    }
    for (int k = 0; k < 256; ++k) m.pal[k] = 0xff000000u | static_cast<std::uint32_t>(k) * 0x010305u;
    return m;
}

const image& photo() { static const image m = make(2000, 1500, 1, 0); return m; }
const image& rgbaphoto() { static const image m = make(1000, 750, 4, 0); return m; }
const image& pixelart() { static const image m = make(2000, 1500, 1, 1); return m; }
const image& pick(int which) { return which == 0 ? photo() : which == 1 ? rgbaphoto() : pixelart(); }

// state.range(0): the image; range(1): -1 libpng, else our threads (0: its own choice).
void BM_encode(benchmark::State& state)
{
    const image& m = pick(static_cast<int>(state.range(0)));
    const int threads = static_cast<int>(state.range(1));
    const kolvik::pngimage img{const_cast<unsigned char**>(m.rows.data()), m.w, m.h, m.bpp == 1 ? m.pal : nullptr, 256,
                               nullptr};
    std::FILE* out = std::fopen("/dev/null", "wb");
    for (auto _ : state) {
        std::rewind(out);
        kolvik::encodethreads = threads;
        const bool ok = threads < 0 ? kolvik::encodepng(out, img) : kolvik::encodepngfast(out, img, m.stream.data());
        kolvik::encodethreads = 0;
        if (!ok) state.SkipWithError("encode failed");
    }
    std::fclose(out);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(m.stream.size()));
    static const char* const names[] = {"indexed photo 3 MP", "RGBA photo 0.75 MP", "pixel art 3 MP"};
    state.SetLabel(std::string(names[state.range(0)]) +
                   (threads < 0 ? ", libpng" : threads == 0 ? ", ours, own threads"
                    : threads == 1 ? ", ours, 1 thread" : ", ours, " + std::to_string(threads) + " threads"));
}

void args(benchmark::internal::Benchmark* b)
{
    for (int which : {0, 1, 2})
        for (int threads : {-1, 1, 2, 0}) b->Args({which, threads});
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
}

}  // namespace

BENCHMARK(BM_encode)->Apply(args);
