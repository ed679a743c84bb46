// Our encoder against libpng and zlib: every file written both ways must be
// the same byte for byte, for a table of edge cases, for every image of the
// corpus as kolvik writes it, and at any number of threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "colour/colour.h"
#include "input/input.h"
#include "output/deflate.h"
#include "output/output.h"
#include "support/testutil.h"

namespace {

using kt::bytevec;

bytevec bytesof(std::FILE* f)
{
    bytevec v;
    std::rewind(f);
    char buf[65536];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + got);
    return v;
}

// An image as the writer hands it over: rows of indices (bpp 1) or RGBA
// (bpp 4), laid out as libpng hands them to zlib.
struct image {
    int w = 0, h = 0, bpp = 1;
    bytevec stream;  // filter byte and row, row after row, then the slack
    std::vector<unsigned char*> rows;
    std::uint32_t pal[256];

    image(int width, int height, int bytes, const std::function<unsigned(std::size_t, int, int)>& fn)
        : w(width), h(height), bpp(bytes)
    {
        const std::size_t rowlen = static_cast<std::size_t>(w) * bpp + 1;
        stream.assign(rowlen * h + kolvik::deflateslack, 0xA5);  // slack of any value
        rows.resize(h);
        std::size_t i = 0;
        for (int y = 0; y < h; ++y) {
            stream[y * rowlen] = 0;
            rows[y] = stream.data() + y * rowlen + 1;
            for (int x = 0; x < w * bpp; ++x) rows[y][x] = static_cast<unsigned char>(fn(i++, x, y));
        }
        for (int k = 0; k < 256; ++k) pal[k] = kt::rgba(k, 255 - k, k * 7 & 255, k == 3 ? 0 : 255);
    }
    kolvik::pngimage png(const char* comment = nullptr)
    {
        return {rows.data(), w, h, bpp == 1 ? pal : nullptr, 256, comment};
    }
    std::size_t size() const { return (static_cast<std::size_t>(w) * bpp + 1) * h; }
};

bytevec bylibpng(image& im, const char* comment = nullptr)
{
    std::FILE* f = std::tmpfile();
    EXPECT_TRUE(f && kolvik::encodepng(f, im.png(comment)));
    bytevec v = f ? bytesof(f) : bytevec{};
    if (f) std::fclose(f);
    return v;
}

// Our encoder reading the stream in place (whole) or, as it reads an RGBA
// image buffer, row by row from rows apart, each in a block of its own.
bytevec byours(image& im, int threads, const char* comment = nullptr, bool whole = true)
{
    std::vector<bytevec> apart;
    std::vector<unsigned char*> rows;
    kolvik::pngimage png = im.png(comment);
    if (!whole) {
        const std::size_t rowbytes = static_cast<std::size_t>(im.w) * im.bpp;
        for (int y = 0; y < im.h; ++y) apart.emplace_back(im.rows[y], im.rows[y] + rowbytes);
        for (auto& r : apart) rows.push_back(r.data());
        png.rows = rows.data();
    }
    kolvik::encodethreads = threads;
    kolvik::wroteours = false;
    std::FILE* f = std::tmpfile();
    EXPECT_TRUE(f && kolvik::encodepngfast(f, png, whole ? im.stream.data() : nullptr));
    EXPECT_TRUE(kolvik::wroteours);
    kolvik::encodethreads = 0;
    bytevec v = f ? bytesof(f) : bytevec{};
    if (f) std::fclose(f);
    return v;
}

// The size of the last IDAT chunk.
std::size_t lastidat(const bytevec& file)
{
    std::size_t last = 0;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::size_t len = static_cast<std::size_t>(file[at]) << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3];
        if (std::memcmp(&file[at + 4], "IDAT", 4) == 0) last = len;
        at += 12 + len;
    }
    return last;
}

// Runs fn with standard output (convpal's progress text) going nowhere.
void quiet(const std::function<void()>& fn)
{
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    fn();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null);
}

unsigned noise(std::size_t i, unsigned seed)
{
    std::uint64_t z = (i + 1) * 0x9E3779B97F4A7C15ull ^ seed;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<unsigned>(z ^ (z >> 31));
}

void expectsame(image& im, const std::string& what, std::initializer_list<int> threads = {1})
{
    const bytevec want = bylibpng(im);
    ASSERT_GT(want.size(), 8u) << what;
    for (int t : threads) {
        EXPECT_TRUE(byours(im, t) == want) << what << ", " << t << " thread(s)";
        EXPECT_TRUE(byours(im, t, nullptr, false) == want) << what << ", " << t << " thread(s), rows apart";
    }
}

// One row in which a search has found tail + 3 bytes (at 200) before it
// meets, farther back (at 100), a candidate of the same hash but other first
// bytes that has the bytes ending at that length and 21 bytes after them:
// it must be measured from its start and passed over.
unsigned otherstart(int x, int tail)
{
    static const unsigned p[3] = {1, 0, 0}, q[3] = {0, 16, 0};  // hash 0x100 both
    for (const int at : {100, 200, 300}) {
        const int k = x - at, run = at == 100 ? 21 : at == 200 ? tail : 30;
        if (k >= 0 && k < 3) return at == 100 ? q[k] : p[k];
        if (k >= 3 && k < 3 + run) return unsigned(40 + k - 3);
    }
    return 100 + noise(static_cast<std::size_t>(x), 11) % 156;
}

// A case of a table: a w x h image of bpp bytes a pixel whose x-th byte of
// row y, the i-th of the whole, is fn(i, x, y).
struct imagecase {
    const char* what;
    int w, h, bpp;
    std::function<unsigned(std::size_t, int, int)> fn;
};

TEST(encoder, edge_cases_are_libpngs_bytes)
{
    const std::vector<imagecase> cases = {
        {"one pixel, indexed", 1, 1, 1, [](std::size_t, int, int) { return 0u; }},
        {"one pixel, RGBA", 1, 1, 4, [](std::size_t i, int, int) { return unsigned(i * 80); }},
        {"one row", 3000, 1, 1, [](std::size_t i, int, int) { return noise(i / 7, 1) % 5; }},
        {"one column", 1, 3000, 4, [](std::size_t i, int, int y) { return (y / 3 + (i & 3)) & 255; }},
        {"one value, indexed", 700, 500, 1, [](std::size_t, int, int) { return 9u; }},
        {"one value, RGBA", 300, 300, 4, [](std::size_t, int, int) { return 200u; }},
        {"random, RGBA (stored blocks)", 200, 150, 4, [](std::size_t i, int, int) { return noise(i, 2) & 255; }},
        {"random, indexed", 500, 400, 1, [](std::size_t i, int, int) { return noise(i, 3) & 255; }},
        {"few values at random", 600, 600, 1, [](std::size_t i, int, int) { return noise(i, 4) & 3; }},
        // A row repeated: every match at distance 32768 (the row with its
        // filter byte), the farthest a 15-bit window would allow but beyond
        // zlib's limit of 32768 - 262; one byte more, 32769.
        {"repeats at distance 32768", 32767, 6, 1, [](std::size_t, int x, int) { return noise(x, 5) & 255; }},
        {"repeats at distance 32769", 32768, 6, 1, [](std::size_t, int x, int) { return noise(x, 5) & 255; }},
        {"repeats just inside the limit", 32505, 6, 1, [](std::size_t, int x, int) { return noise(x, 5) & 255; }},
        {"repeats at the limit", 32506, 6, 1, [](std::size_t, int x, int) { return noise(x, 5) & 255; }},
        // Rows of 2047 pixels over a pattern of 3-byte runs: matches of 3 near
        // and beyond 4096 bytes, where zlib drops those of length 3.
        {"matches of 3, near and far", 4100, 40, 1,
         [](std::size_t i, int, int) { return (i % 3 == 0) ? noise(i / 3 % 1500, 6) & 255 : (noise(i, 7) & 255); }},
        {"matches of 258", 1200, 300, 4, [](std::size_t i, int x, int) { return x < 1100 ? 17u : unsigned(i & 255); }},
        {"long repeats of a short phrase", 5000, 40, 1, [](std::size_t i, int, int) { return unsigned(i % 7 + 1); }},
        {"a gradient with grain", 640, 480, 4, [](std::size_t i, int x, int y) { return unsigned(x + y + (noise(i, 8) & 7)) & 255; }},
        {"tall and narrow, indexed", 3, 20000, 1, [](std::size_t i, int, int y) { return unsigned(y / 9 + (noise(i, 9) & 1)) & 255; }},
        // Random bytes fill blocks of every hash chain, one value holds for
        // two windows, then random bytes again: the chains' blocks come back
        // for reuse in the order they were filled, not the order in which
        // they fell out of reach.
        {"random around a run of two windows", 4096, 48, 1,
         [](std::size_t i, int, int y) { return y >= 16 && y < 32 ? 5u : noise(i, 10) & 255; }},
        {"the bytes ending at the best length after other first bytes (best 10)", 400, 1, 1,
         [](std::size_t, int x, int) { return otherstart(x, 7); }},
        {"the bytes ending at the best length after other first bytes (best 13)", 400, 1, 1,
         [](std::size_t, int x, int) { return otherstart(x, 10); }},
        {"the bytes ending at the best length after other first bytes (best 23)", 400, 1, 1,
         [](std::size_t, int x, int) { return otherstart(x, 20); }},
    };
    for (const imagecase& c : cases) {
        image im(c.w, c.h, c.bpp, c.fn);
        expectsame(im, c.what);
    }
}

TEST(encoder, widths_1_to_17_at_1_to_4_bytes_a_pixel)
{
    // Our writer hands 1 (indexed) or 4 (RGBA) bytes a pixel; 2 and 3 make
    // other row lengths through the same frame.
    for (int bpp : {1, 2, 3, 4})
        for (int w = 1; w <= 17; ++w)
            for (int h : {1, 2, 7, 300}) {
                image im(w, h, bpp, [&](std::size_t i, int x, int y) { return (x * 3 + y / 2 + (noise(i, w) % 3 == 0)) & 255u; });
                const std::size_t rowlen = static_cast<std::size_t>(w) * bpp;
                // The frame takes 1 or 4: a row of 2 or 3 bytes a pixel is
                // the same stream as a wider indexed row.
                if (bpp == 2 || bpp == 3) {
                    image as(static_cast<int>(rowlen), h, 1, [&](std::size_t i, int, int) {
                        return unsigned(im.stream[i + i / rowlen + 1]);
                    });
                    expectsame(as, "width " + std::to_string(w) + " x " + std::to_string(bpp) + " bytes, height " + std::to_string(h));
                } else {
                    expectsame(im, "width " + std::to_string(w) + " x " + std::to_string(bpp) + " bytes, height " + std::to_string(h));
                }
            }
}

TEST(encoder, every_size_where_libpng_lowers_the_window)
{
    // libpng halves the window while the data and 262 bytes fit in half of
    // it (data of 250, 762, 1786, 3834, 7930, 16122 bytes and less), and
    // writes the header's window from the data alone up to 16384 bytes.
    std::vector<std::size_t> sizes;
    for (std::size_t s = 2; s <= 1100; ++s) sizes.push_back(s);
    for (std::size_t t : {1786u, 2048u, 3834u, 4096u, 7930u, 8192u, 16122u, 16384u})
        for (std::size_t s = t - 2; s <= t + 2; ++s) sizes.push_back(s);
    for (std::size_t s : sizes) {
        // One row of s - 1 pixels: a stream of s bytes.
        image im(static_cast<int>(s - 1), 1, 1, [](std::size_t i, int, int) { return (noise(i / 5, 10) & 7) * 30u; });
        expectsame(im, "data of " + std::to_string(s) + " bytes");
    }
}

// n bytes, the first 0 (a filter byte), in which no three bytes in a row
// come twice: deflate can only write them as literals.
std::vector<unsigned char> literalsonly(std::size_t n)
{
    std::vector<unsigned char> data(n);
    for (unsigned seed = 11;; ++seed) {
        std::vector<bool> seen(1 << 24);
        bool clean = true;
        for (std::size_t i = 0; i < n; ++i) data[i] = i == 0 ? 0 : noise(i, seed) & 255;
        for (std::size_t i = 0; i + 2 < n && clean; ++i) {
            const unsigned k = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
            clean = !seen[k];
            seen[k] = true;
        }
        if (clean) return data;
    }
}

TEST(encoder, streams_ending_at_a_block_end_or_a_chunk_end)
{
    // A block ends at its 2047th symbol. Literals only, and literals then one
    // match of 10 bytes at the very end (the block it fills is flushed
    // before the last, empty one): each ending at, before and after a block's
    // end.
    for (int blocks : {1, 2, 3}) {
        for (int d = -2; d <= 2; ++d) {
            const std::size_t n = 2047u * blocks + d;
            const std::vector<unsigned char> lit = literalsonly(n);
            image a(static_cast<int>(n - 1), 1, 1, [&](std::size_t i, int, int) { return unsigned(lit[i + 1]); });
            expectsame(a, std::to_string(blocks) + " blocks of literals " + std::to_string(d));
            std::vector<unsigned char> withmatch(lit.begin(), lit.end() - 1);
            withmatch.insert(withmatch.end(), lit.begin() + 1, lit.begin() + 11);
            image b(static_cast<int>(withmatch.size() - 1), 1, 1, [&](std::size_t i, int, int) { return unsigned(withmatch[i + 1]); });
            expectsame(b, std::to_string(blocks) + " blocks ending in a match " + std::to_string(d));
        }
    }
    // Random bytes go into stored blocks, 5 bytes over their data each: some
    // width here ends the stream exactly at the end of an 8192-byte chunk.
    int hits = 0;
    for (int w = 16250; w <= 16450; ++w) {
        image im(w, 1, 1, [](std::size_t i, int, int) { return noise(i, 12) & 255; });
        const bytevec want = bylibpng(im);
        if (lastidat(want) != 8192) continue;
        ++hits;
        EXPECT_TRUE(byours(im, 1) == want) << "width " << w;
    }
    EXPECT_GT(hits, 0) << "no size ended at a chunk's end";
}

TEST(encoder, a_comment_comes_before_the_same_image_data)
{
    image im(300, 200, 1, [](std::size_t i, int, int) { return noise(i / 11, 13) % 6; });
    const char* comment = "a comment, compressed by libpng alike both ways";
    EXPECT_TRUE(byours(im, 1, comment) == bylibpng(im, comment));
}

// Photo-like rows: smooth tones with grain, which keep the search busy.
unsigned photo(std::size_t i, int x, int y, int levels)
{
    const int v = (x * 3 + y * 2) / 17 + ((x / 40) ^ (y / 30)) % 5 + static_cast<int>(noise(i, 14) % 3);
    return static_cast<unsigned>(v % levels);
}

TEST(encoder, any_thread_count_gives_the_same_bytes)
{
    std::vector<std::pair<const char*, image>> images = [] {
        std::vector<std::pair<const char*, image>> v;
        v.emplace_back("indexed photo", image(1800, 1400, 1, [](std::size_t i, int x, int y) { return photo(i, x, y, 24); }));
        v.emplace_back("RGBA photo", image(900, 800, 4, [](std::size_t i, int x, int y) { return photo(i, x, y, 256); }));
        v.emplace_back("flat areas (long matches)", image(2000, 1200, 1, [](std::size_t, int x, int y) { return unsigned((x / 300 + y / 200) % 3); }));
        v.emplace_back("noise", image(1200, 1000, 1, [](std::size_t i, int, int) { return noise(i, 15) & 255; }));
        v.emplace_back("small window stretches", image(3000, 900, 1, [](std::size_t i, int x, int) { return unsigned(x % 37 == 0 ? noise(i, 16) & 255 : x % 11); }));
        return v;
    }();
    for (auto& [what, im] : images) {
        ASSERT_GT(im.size(), std::size_t{1} << 20) << what << ": large enough for several segments";
        expectsame(im, what, {1, 2, 5, 16, 0});
    }
}

// Pixel art: shapes of 16 colours on a coarse grid, scaled up 8 times by
// repetition, so that most matches are 258 bytes long, one after another.
unsigned pixelart(int x, int y)
{
    // 200 rectangles on a canvas of 600 x 450, the last one drawn on top.
    static const std::vector<unsigned char> canvas = [] {
        constexpr int cw = 600, ch = 450;
        std::vector<unsigned char> c(cw * ch, 0);
        for (std::size_t r = 0; r < 200; ++r) {
            const int x0 = static_cast<int>(noise(r, 30) % cw), y0 = static_cast<int>(noise(r, 31) % ch);
            const int x1 = std::min(cw, x0 + 2 + static_cast<int>(noise(r, 32) % 40));
            const int y1 = std::min(ch, y0 + 2 + static_cast<int>(noise(r, 33) % 30));
            for (int yy = y0; yy < y1; ++yy)
                for (int xx = x0; xx < x1; ++xx) c[yy * cw + xx] = static_cast<unsigned char>(noise(r, 34) % 16);
        }
        return c;
    }();
    return canvas[static_cast<std::size_t>(y / 8 % 450) * 600 + static_cast<std::size_t>(x / 8 % 600)];
}

// The parse of data that compresses very well, on threads: the workers'
// parses start earlier and go on from one segment to the next, the replay
// takes their answers without keeping its chains and builds them again where
// it searches itself. Every case gives libpng's bytes at every thread count,
// reading the stream in place or the rows apart; those marked so must take
// the workers' answers (fromrecords) at more than one thread. One value
// throughout keeps every parse out of step with zlib's (its matches of 258
// bytes start where the parse started), so the replay searches all of it
// itself. Segments are 128 KiB: the cases put runs, changes and ends where
// they meet.
TEST(encoder, very_compressible_data_on_threads_gives_the_same_bytes)
{
    struct tcase {
        const char* what;
        int w, h, bpp;
        bool records;
        std::function<unsigned(std::size_t, int, int)> fn;
    };
    constexpr std::size_t seg = std::size_t{1} << 17;
    const std::vector<tcase> cases = {
        {"pixel art", 1600, 1000, 1, true, [](std::size_t, int x, int y) { return pixelart(x, y); }},
        {"pixel art, RGBA", 700, 600, 4, true,
         [](std::size_t, int x, int y) { return pixelart(x / 4, y) * 16 + unsigned(x % 4) * 40; }},
        // One value, with a change at every segment's first byte and 130
        // bytes before the next: long matches across each segment boundary.
        {"changes at the segments' starts", 4096, 400, 1, true,
         [](std::size_t i, int, int y) {
             const std::size_t at = i + static_cast<std::size_t>(y) + 1;  // in the stream, after the filter bytes
             return unsigned(at / seg % 3) + (at % seg == 0 ? 7u : 0u) + (at % seg == seg - 130 ? 9u : 0u);
         }},
        // Phrases of 20 to 44 bytes from a small set: matches end near 32,
        // the length from which the chain is quartered, on both sides.
        {"pixel art, 3 times", 1500, 1000, 1, true, [](std::size_t, int x, int y) { return pixelart(x * 8 / 3, y * 8 / 3); }},
        // Rows of 32505 pixels (32506 bytes with the filter byte, zlib's
        // farthest distance) in runs of 300: heads at that distance exactly.
        {"runs whose row above is at the farthest distance", 32505, 40, 1, true,
         [](std::size_t, int x, int y) { return unsigned(noise(static_cast<std::size_t>(x / 300 + y / 13), 23) % 4); }},
        {"runs whose row above is one byte beyond it", 32506, 40, 1, true,
         [](std::size_t, int x, int y) { return unsigned(noise(static_cast<std::size_t>(x / 300 + y / 13), 23) % 4); }},
        // The last matches clipped to what is left.
        {"pixel art, ending 0 bytes into a run", 1600, 701, 1, true, [](std::size_t, int x, int y) { return pixelart(x, y); }},
        {"pixel art, ending 1 byte further", 1601, 701, 1, true, [](std::size_t, int x, int y) { return pixelart(x, y); }},
        {"one value, ending 0 bytes into a match", 1290, 1000, 1, false, [](std::size_t, int, int) { return 4u; }},
        {"one value, ending 1 byte further", 1291, 1000, 1, false, [](std::size_t, int, int) { return 4u; }},
        {"one value, ending 2 bytes further", 1292, 1000, 1, false, [](std::size_t, int, int) { return 4u; }},
        {"pixel art of the benchmark's size", 4400, 3344, 1, true, [](std::size_t, int x, int y) { return pixelart(x, y); }},
    };
    for (const tcase& c : cases) {
        image im(c.w, c.h, c.bpp, c.fn);
        ASSERT_GT(im.size(), std::size_t{1} << 20) << c.what << ": large enough for threads";
        const bytevec want = bylibpng(im);
        // Whether one run takes the workers' answers depends on when its
        // worker threads start (on a loaded machine the replay of a small
        // image can reach every segment first), so the path is checked over
        // all the runs on threads of a case.
        std::size_t taken = 0;
        for (int t : {1, 2, 5, 16}) {
            for (bool whole : {true, false}) {
                EXPECT_TRUE(byours(im, t, nullptr, whole) == want)
                    << c.what << ", " << t << " thread(s)" << (whole ? "" : ", rows apart");
                if (t > 1) taken += kolvik::fromrecords;
                if (t == 1) {
                    EXPECT_EQ(kolvik::fromrecords, 0u) << c.what << ", one thread";
                }
            }
        }
        if (c.records) {
            EXPECT_GT(taken, 0u) << c.what << ": not the path for such data";
        }
        // Workers out of step with the replay at first (their records made
        // from other starting lengths), and records missing here and there
        // (the replay's chains caught up over short gaps, built again after
        // long ones).
        struct skew {
            long overlap;
            int drop;
        };
        for (const skew k : {skew{0, 0}, skew{777, 0}, skew{-1, 3}, skew{-1, 400}, skew{0, 7}}) {
            kolvik::encodeoverlap = k.overlap;
            kolvik::encodedrop = k.drop;
            for (const auto& [t, whole] : {std::pair{5, true}, std::pair{2, false}})
                EXPECT_TRUE(byours(im, t, nullptr, whole) == want) << c.what << ", " << t << " threads, parse from "
                                                                  << k.overlap << " before, every " << k.drop << " dropped";
            kolvik::encodeoverlap = -1;
            kolvik::encodedrop = 0;
        }
    }
}

// Photos on threads: the replay takes the workers' answers without reading
// or keeping its chains there either, and catches them up where it searches
// itself: at each segment's start, where a worker's parse (from the
// segment's first byte, as if after a match) is not yet in step with zlib's,
// and where records are missing (dropped here every so many, so that the
// catch-ups fall in the middle of segments, over short and long gaps).
// libpng's bytes at every thread count, in place and rows apart, and the
// path taken over the runs on threads of a case (one thread has no records).
TEST(encoder, photos_on_threads_take_records_without_the_replays_chains)
{
    const std::vector<imagecase> cases = {
        {"indexed photo", 1800, 1400, 1, [](std::size_t i, int x, int y) { return photo(i, x, y, 24); }},
        {"RGBA photo", 900, 800, 4, [](std::size_t i, int x, int y) { return photo(i, x, y, 256); }},
        {"noise of 6 values (long chains)", 1200, 1000, 1, [](std::size_t i, int, int) { return noise(i, 15) % 6; }},
        {"noise with small window stretches", 3000, 900, 1,
         [](std::size_t i, int x, int) { return unsigned(x % 37 == 0 ? noise(i, 16) & 255 : x % 11); }},
    };
    for (const imagecase& c : cases) {
        image im(c.w, c.h, c.bpp, c.fn);
        ASSERT_GT(im.size(), std::size_t{1} << 20) << c.what << ": large enough for threads";
        const bytevec want = bylibpng(im);
        for (const int drop : {0, 3, 5000}) {
            kolvik::encodedrop = drop;
            std::size_t taken = 0;
            for (int t : drop == 0 ? std::vector<int>{1, 2, 5, 16} : std::vector<int>{2, 5}) {
                for (bool whole : {true, false}) {
                    EXPECT_TRUE(byours(im, t, nullptr, whole) == want)
                        << c.what << ", " << t << " thread(s)" << (whole ? "" : ", rows apart") << ", every " << drop
                        << " dropped";
                    if (t > 1) taken += kolvik::fromrecords;
                    if (t == 1) {
                        EXPECT_EQ(kolvik::fromrecords, 0u) << c.what << ", one thread";
                    }
                }
            }
            EXPECT_GT(taken, 0u) << c.what << ", every " << drop << " dropped: the replay read its chains throughout";
            kolvik::encodedrop = 0;
        }
    }
}

// Records made with the other chain length than the replay's. A worker
// starts its parse at a segment's first byte as if just after a match; at
// every segment's first byte this stream has zlib's parse search from a
// previous length on the other side of 32 (from which level 9 quarters the
// chain to 1,024 candidates) than the worker's, at a position whose answer
// the chain's length decides: more than 1,024 decoys, newer than the
// longest match, share its first three bytes and match only those. Rows are
// one segment long, so that their filter bytes (0) fall on the segments'
// first bytes alone; every other byte is 1 to 255 unless placed.
//   Replay after a match, the worker not: zlib finds prev bytes at the byte
//   before the segment; at the segment's first byte the quartered chain
//   finds prev - 1 (nothing longer), the whole one far bytes, which the
//   worker records.
//   The worker after a match, the replay not: zlib's match of 12 bytes ends
//   at the segment's first byte, where the worker finds prev bytes; at the
//   byte after it the quartered chain finds near bytes, which the worker
//   records, and the whole one far bytes.
// prev runs from 28 to 40: below 32 both parses walk the whole chain, and
// the record is zlib's answer. With flat the first two rows are of one
// value, so that the encoder takes its path for very compressible data.
constexpr unsigned wholechain = 4096, quarterchain = wholechain / 4;  // zlib's level 9

struct chaincase {
    bool replayafter;
    unsigned prev, near, far;
};

chaincase chaincaseof(std::size_t k)
{
    const unsigned prev = 28 + static_cast<unsigned>(k * 7 % 13);
    const unsigned near = prev + 8 + static_cast<unsigned>(k % 5);
    // Either way from one segment to the next and from one four to the
    // next, so that the segments a worker starts afresh meet both, whether
    // it parses them one at a time or four on from one another.
    return {(k + k / 4) % 2 == 0, prev, near, near + 20 + static_cast<unsigned>(k % 13)};
}

std::vector<unsigned char> chainstream(std::size_t rowlen, std::size_t rows, bool flat, unsigned seed)
{
    const std::size_t n = rowlen * rows;
    std::vector<unsigned char> s(n);
    std::size_t r = 0;
    auto rnd = [&] { return static_cast<unsigned char>(noise(r++, seed) % 255 + 1); };  // never 0
    auto other = [](unsigned char v) { return static_cast<unsigned char>(v % 255 + 1); };  // not v, never 0
    for (std::size_t i = 0; i < n; ++i) s[i] = rnd();
    if (flat) std::fill(s.begin(), s.begin() + 2 * rowlen, 7);
    constexpr std::size_t decoys = 1100, decoylen = 8;
    for (std::size_t k = flat ? 3 : 1; k < rows; ++k) {
        const std::size_t a = k * rowlen;
        const chaincase c = chaincaseof(k);
        // The bytes from the segment's first byte on; it is the filter byte 0.
        unsigned char t[300];
        for (unsigned char& v : t) v = rnd();
        t[0] = 0;
        const std::size_t p = c.replayafter ? 0 : 1;  // where the chain-decided search is, from a
        std::memcpy(&s[a], t, c.far + 2 + p);
        // The far match, within zlib's farthest distance, then the decoys;
        // the byte before it is not the one before the search, whose match
        // would be longer.
        const std::size_t far = a + p - 31000;
        s[far - 1] = c.replayafter ? other(s[a - 1]) : 9;
        std::memcpy(&s[far], t + p, c.far);
        s[far + c.far] = other(t[p + c.far]);
        for (std::size_t j = 0; j < decoys; ++j) {
            unsigned char* d = &s[far + c.far + 100 + j * decoylen];
            std::memcpy(d, t + p, 3);
            if (d[3] == t[p + 3]) d[3] = other(d[3]);
        }
        if (c.replayafter) {
            // The match found at a - 1: the byte there and prev - 1 bytes of t.
            const std::size_t at = a - 2000;
            s[at] = s[a - 1];
            std::memcpy(&s[at + 1], t, c.prev - 1);
            s[at + c.prev] = other(t[c.prev - 1]);
        } else {
            // The replay's match of 12 bytes ending at a, copied from 3000
            // before; the worker's of prev bytes from a, and near bytes
            // from a + 1.
            constexpr std::size_t m = 12;
            std::memcpy(&s[a - 3000], &s[a + 1 - m], m);
            s[a - 3000 + m] = other(t[1]);
            std::memcpy(&s[a - 2500], t, c.prev);
            s[a - 2500 + c.prev] = other(t[c.prev]);
            std::memcpy(&s[a - 2000], t + 1, c.near);
            s[a - 2000 + c.near] = other(t[1 + c.near]);
        }
    }
    for (std::size_t y = 0; y < rows; ++y) s[y * rowlen] = 0;
    return s;
}

// What a search from length 2 at q finds among the first chain earlier
// positions of its hash, in zlib's farthest distance: a check of the data,
// apart from the encoder.
unsigned longestamong(const std::vector<unsigned char>& s, std::size_t q, unsigned chain)
{
    auto hash = [&](std::size_t p) { return ((s[p] << 8) ^ (s[p + 1] << 4) ^ s[p + 2]) & 0xfffu; };
    const unsigned h = hash(q);
    unsigned best = 0, seen = 0;
    for (std::size_t p = q - 1; p > 0 && q - p < 32506 && seen < chain; --p) {
        if (hash(p) != h) continue;
        ++seen;
        unsigned len = 0;
        while (len < 258 && s[p + len] == s[q + len]) ++len;
        best = std::max(best, len);
    }
    return best;
}

TEST(encoder, records_made_with_the_other_chain_length_are_not_taken)
{
    constexpr std::size_t rowlen = std::size_t{1} << 17, rows = 28;  // a segment a row
    for (const bool flat : {false, true}) {
        SCOPED_TRACE(flat ? "one value first: the path for very compressible data" : "the path for photos");
        const std::vector<unsigned char> s = chainstream(rowlen, rows, flat, flat ? 41 : 40);
        // The data does what it is made for: at the chain-decided search the
        // quartered chain and the whole one give other answers.
        for (std::size_t k = flat ? 3 : 1; k < rows; ++k) {
            const chaincase c = chaincaseof(k);
            const std::size_t a = k * rowlen, q = c.replayafter ? a : a + 1;
            EXPECT_EQ(longestamong(s, q, wholechain), c.far) << "segment " << k;
            if (c.replayafter) {
                EXPECT_EQ(longestamong(s, q, quarterchain), c.prev - 1) << "segment " << k;
            } else {
                EXPECT_EQ(longestamong(s, q, quarterchain), c.near) << "segment " << k;
                EXPECT_EQ(longestamong(s, a, wholechain), c.prev) << "segment " << k;
            }
        }
        image im(static_cast<int>(rowlen - 1), static_cast<int>(rows), 1,
                 [&](std::size_t i, int, int y) { return unsigned(s[i + static_cast<std::size_t>(y) + 1]); });
        ASSERT_TRUE(std::equal(s.begin(), s.end(), im.stream.begin()));
        const bytevec want = bylibpng(im);
        // On the compressible path a worker's parse starts at its first
        // segment, as on the other, not before it.
        if (flat) kolvik::encodeoverlap = 0;
        std::size_t taken = 0;
        for (int t : {2, 5, 16}) {
            for (bool whole : {true, false}) {
                EXPECT_TRUE(byours(im, t, nullptr, whole) == want) << t << " thread(s)" << (whole ? "" : ", rows apart");
                taken += kolvik::fromrecords;
            }
        }
        // Both paths take the other records (so the segments' first bytes
        // were theirs to refuse).
        EXPECT_GT(taken, 0u) << "no record taken";
        kolvik::encodeoverlap = -1;
    }
}

// Under a memory limit just above what a run needs (the image, and the index
// buffer the writer asks for before it knows the mode), a large image is
// still written by our encoder, reading the rows where they are, on one
// thread when no more can be had: libpng's bytes, and none of libpng's time.
// A copy of the RGBA rows (what the encoder once made) would not fit. The
// child is this program run afresh, so that no memory an earlier test left
// mapped (a thread's stack, a heap of another thread) is there to reuse.
struct tightcase {
    const char* what;
    int indexed, levels;
};
const tightcase tightcases[] = {{"-t, RGBA rows", 0, 256}, {"RGBA rows of 257 colours and more", 1, 256}, {"indexed", 1, 24}};
constexpr int tightw = 2048, tighth = 1536;

std::vector<unsigned char> tightimage(const tightcase& c)
{
    const std::size_t npx = static_cast<std::size_t>(tightw) * tighth;
    std::vector<unsigned char> px(npx * 4);
    for (std::size_t i = 0; i < npx; ++i) {
        const int x = static_cast<int>(i % tightw), y = static_cast<int>(i / tightw);
        const unsigned v = photo(i, x, y, c.levels) * (256 / c.levels);
        px[i * 4] = static_cast<unsigned char>(v);
        px[i * 4 + 1] = static_cast<unsigned char>(c.levels == 256 ? photo(i, y, x, 256) : v);
        px[i * 4 + 2] = static_cast<unsigned char>(255 - v);
        px[i * 4 + 3] = 255;
    }
    return px;
}

// The child's side: KOLVIK_TIGHT names the case and the output file. Exit
// status 0 when written by our encoder; see the parent for the others.
TEST(encoder, DISABLED_tight_memory_child)
{
    const char* arg = std::getenv("KOLVIK_TIGHT");
    if (!arg) _exit(5);
    const tightcase& c = tightcases[arg[0] - '0'];
    const std::vector<unsigned char> px = tightimage(c);
    kolvik::indexedout = c.indexed;
    long pages = 0;
    {
        std::ifstream statm("/proc/self/statm");
        statm >> pages;
    }
    const std::size_t npx = px.size() / 4;
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + npx + tighth + (6u << 20);
    const rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
    void* big = std::malloc(npx * 4);  // what a copy of the rows would need
    if (big) _exit(4);
    const int ok = kolvik::writepng(px.data(), tightw, tighth, arg + 1);
    _exit(ok != 1 ? 1 : kolvik::wroteours ? 0 : 2);
}

TEST(encoder, a_large_image_under_a_tight_memory_limit_is_ours)
{
    ASSERT_TRUE(kolvik::fastencode()) << "the build's probe turned the encoder off";
    kt::tempdir dir;
    for (int k = 0; k < 3; ++k) {
        const tightcase& c = tightcases[k];
        SCOPED_TRACE(c.what);
        const std::string arg = std::to_string(k) + std::string(dir / "ours.png");
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("KOLVIK_TIGHT", arg.c_str(), 1);
            // Under AddressSanitizer, an allocation that cannot be had
            // returns null, as it does without, instead of ending the run.
            const char* asan = std::getenv("ASAN_OPTIONS");
            const std::string opts = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "allocator_may_return_null=1";
            setenv("ASAN_OPTIONS", opts.c_str(), 1);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execl("/proc/self/exe", "kolviktests", "--gtest_filter=encoder.DISABLED_tight_memory_child",
                  "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
            _exit(6);
        }
        ASSERT_GT(pid, 0);
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFEXITED(st)) << "child ended by signal " << WTERMSIG(st);
        ASSERT_EQ(WEXITSTATUS(st), 0) << "1: not written, 2: libpng wrote the image data, 3: no limit, "
                                         "4: limit had no effect, 6: no child";
        const std::vector<unsigned char> px = tightimage(c);
        kolvik::indexedout = c.indexed;
        kolvik::libpngonly = true;
        ASSERT_EQ(kolvik::writepng(px.data(), tightw, tighth, (dir / "libpng.png").c_str()), 1);
        kolvik::libpngonly = false;
        kolvik::indexedout = 1;
        EXPECT_TRUE(kt::readfile(dir / "ours.png") == kt::readfile(dir / "libpng.png"));
    }
}

// kolvik's writer both ways (our encoder, and libpng as where the probe
// fails) on the image as loaded and remapped to the built-in palette,
// indexed when it can be and RGBA.
void writebothways(const unsigned char* px, int w, int h, const std::string& what, const kt::tempdir& dir,
                   std::initializer_list<int> threads = {0}, std::initializer_list<int> modes = {1, 0})
{
    for (int indexed : modes) {
        kolvik::indexedout = indexed;
        kolvik::libpngonly = true;
        ASSERT_EQ(kolvik::writepng(px, w, h, (dir / "libpng.png").c_str()), 1) << what;
        kolvik::libpngonly = false;
        const bytevec want = kt::readfile(dir / "libpng.png");
        for (int t : threads) {
            kolvik::encodethreads = t;
            ASSERT_EQ(kolvik::writepng(px, w, h, (dir / "ours.png").c_str()), 1) << what;
            kolvik::encodethreads = 0;
            EXPECT_TRUE(kt::readfile(dir / "ours.png") == want)
                << what << (indexed ? ", indexed" : ", -t") << ", threads " << t;
        }
    }
    kolvik::indexedout = 1;
}

TEST(encoder, every_corpus_image_as_kolvik_writes_it)
{
    KT_NEED_CORPUS();
    ASSERT_TRUE(kolvik::fastencode()) << "the build's probe turned the encoder off";
    kt::tempdir dir;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(kt::corpus() + "/images"))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    int written = 0;
    for (const auto& f : files) {
        int w = 0, h = 0;
        kolvik::heapbuf px = kolvik::loadimg(f.c_str(), w, h);
        kolvik::pendingcomment.reset();
        if (!px) continue;
        const std::size_t bytes = static_cast<std::size_t>(w) * h * 4;
        // The 12-MP photo goes through the threads at several counts.
        const bool large = bytes > (std::size_t{32} << 20);
        std::vector<unsigned char> copy(px.get(), px.get() + bytes);
        if (!large) writebothways(copy.data(), w, h, f.string() + " as loaded", dir);
        quiet([&] {
            kolvik::convpal(copy.data(), w, h, static_cast<int>(kolvik::builtinpal.count), kolvik::builtinpal.colour.data());
        });
        // A large RGBA encode through libpng takes long; the RGBA rows are
        // held to the threads above.
        if (large) writebothways(copy.data(), w, h, f.string() + " remapped", dir, {1, 2, 5, 16}, {1});
        else writebothways(copy.data(), w, h, f.string() + " remapped", dir);
        kolvik::carriedcomment.reset();
        ++written;
    }
    EXPECT_GT(written, 100);
}

}  // namespace
