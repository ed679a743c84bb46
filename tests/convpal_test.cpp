// Remapping to a palette: the built-in palette, rgb2lab, the nearest-colour
// rules, the progress text, and the fast search held to the literal scan.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "colour/colour.h"
#include "output/output.h"
#include "palette/palette.h"
#include "support/literalscan.h"
#include "support/testutil.h"

namespace {

using kolvik::lab;
using pixels = std::vector<unsigned char>;

using kt::capturestdout;
using kt::progress;
std::uint32_t word(int r, int g, int b, int a = 255)
{
    return static_cast<std::uint32_t>(r) | static_cast<std::uint32_t>(g) << 8 | static_cast<std::uint32_t>(b) << 16 |
           static_cast<std::uint32_t>(a) << 24;
}

pixels topixels(const std::vector<std::uint32_t>& words)
{
    pixels p(words.size() * 4);
    std::memcpy(p.data(), words.data(), p.size());
    return p;
}

// Settings are process-wide; every test starts from the defaults and leaves them so.
class convpaltest : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset()
    {
        kt::restoreremapsettings();
        kolvik::nearestlevel = 2;
    }
    // convpal on a copy; returns the new pixels and what it printed.
    static pixels remap(pixels img, int w, int h, const std::vector<std::uint32_t>& pal, bool cie76,
                        std::string* out = nullptr)
    {
        kolvik::cie76count = cie76 ? 1 : 0;
        std::string text = capturestdout(
            [&] { kolvik::convpal(img.data(), w, h, static_cast<int>(pal.size()), pal.data()); });
        if (out) *out = text;
        return img;
    }
};

TEST_F(convpaltest, builtin_palette_holds_the_24_shipped_colours)
{
    const std::uint32_t want[24] = {
        word(0, 0, 0),       word(255, 0, 0),     word(255, 0, 255),   word(0, 0, 255),     word(0, 255, 255),
        word(0, 255, 0),     word(255, 255, 0),   word(127, 0, 0),     word(127, 0, 127),   word(0, 0, 127),
        word(0, 127, 127),   word(0, 127, 0),     word(130, 127, 0),   word(0, 0, 0),       word(25, 25, 25),
        word(51, 51, 51),    word(76, 76, 76),    word(102, 102, 102), word(127, 127, 127), word(153, 153, 153),
        word(178, 178, 178), word(204, 204, 204), word(229, 229, 229), word(255, 255, 255)};
    ASSERT_EQ(kolvik::builtinpal.count, 24u);
    for (int k = 0; k < 24; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(kolvik::builtinpal.colour[k], want[k]);
    }
    EXPECT_EQ(kolvik::builtinpal.colour[12], 0xFF007F82u) << "entry 12 has red 130";
    EXPECT_EQ(kolvik::builtinpal.colour[13], kolvik::builtinpal.colour[0]) << "entry 13 is black again";
    for (int k = 24; k < 256; ++k) EXPECT_EQ(kolvik::builtinpal.colour[k], 0u) << k;
}

TEST_F(convpaltest, nearest_colour_rules)
{
    const std::vector<std::uint32_t> builtin(kolvik::builtinpal.colour.begin(), kolvik::builtinpal.colour.begin() + 24);
    const std::vector<std::uint32_t> fourcolours = {word(0, 0, 0), word(255, 255, 255), word(255, 0, 0), word(0, 0, 255)};
    struct tcase {
        const char* why;
        std::vector<std::uint32_t> pal;
        std::vector<std::uint32_t> in, want;
        bool cie76;
    };
    const tcase cases[] = {
        {"(128,128,0) goes to entry 12 at distance 5", builtin, {word(128, 128, 0)}, {word(130, 127, 0)}, false},
        {"black stays black", builtin, {word(0, 0, 0, 9)}, {word(0, 0, 0, 9)}, false},
        {"ties go to the lower index", {word(0, 0, 0), word(2, 0, 0)}, {word(1, 0, 0)}, {word(0, 0, 0)}, false},
        {"ties go to the lower index, other order", {word(2, 0, 0), word(0, 0, 0)}, {word(1, 0, 0)}, {word(2, 0, 0)}, false},
        {"alpha of the pixel is kept", {word(0, 0, 0)}, {word(10, 20, 30, 0)}, {word(0, 0, 0, 0)}, false},
        {"alpha of the palette is not copied", {word(5, 6, 7, 0)}, {word(1, 1, 1, 200)}, {word(5, 6, 7, 200)}, false},
        {"alpha of the palette is not copied, CIE76", {word(5, 6, 7, 0)}, {word(1, 1, 1, 200)}, {word(5, 6, 7, 200)}, true},
        {"one colour takes every pixel", {word(40, 50, 60)},
         {word(0, 0, 0), word(255, 255, 255, 3), word(40, 50, 60), word(200, 10, 90)},
         {word(40, 50, 60), word(40, 50, 60, 3), word(40, 50, 60), word(40, 50, 60)}, false},
        {"one colour takes every pixel, CIE76", {word(40, 50, 60)},
         {word(0, 0, 0), word(255, 255, 255, 3), word(40, 50, 60), word(200, 10, 90)},
         {word(40, 50, 60), word(40, 50, 60, 3), word(40, 50, 60), word(40, 50, 60)}, true},
        {"(120,0,0) is nearer black by RGB", fourcolours, {word(120, 0, 0)}, {word(0, 0, 0)}, false},
        {"(120,0,0) is nearer red by CIE76", fourcolours, {word(120, 0, 0)}, {word(255, 0, 0)}, true},
        {"an exact match keeps its colour", fourcolours, {word(0, 0, 255, 77)}, {word(0, 0, 255, 77)}, true},
        {"entries differing only in alpha", {word(9, 9, 9, 1), word(9, 9, 9, 2), word(200, 0, 0)},
         {word(10, 10, 10, 50)}, {word(9, 9, 9, 50)}, false},
    };
    for (int level = 0; level <= 2; ++level) {
        kolvik::nearestlevel = level;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.why) + ", level " + std::to_string(level));
            EXPECT_EQ(remap(topixels(c.in), static_cast<int>(c.in.size()), 1, c.pal, c.cie76), topixels(c.want));
        }
    }
}

// Ties between different colours placed in different SIMD lanes and blocks,
// so the tie-break has to work across lanes as well as within one.
TEST_F(convpaltest, ties_across_lanes_go_to_the_lower_index)
{
    struct metric {
        bool cie76;
        std::uint32_t pixel, a, b;  // a and b are at equal distance from pixel
    };
    const metric metrics[] = {
        {false, word(1, 0, 0), word(0, 0, 0), word(2, 0, 0)},
        // Found by search: these two sit at exactly the same float distance.
        {true, word(120, 60, 200), word(122, 32, 161), word(126, 32, 163)},
    };
    auto tolab = [](std::uint32_t c) { return kt::literalrgb2lab(c & 0xFF, c >> 8 & 0xFF, c >> 16 & 0xFF); };
    auto dist = [&](std::uint32_t p, std::uint32_t q) {
        const lab x = tolab(p), y = tolab(q);
        const float dl = x.l - y.l, da = x.a - y.a, db = x.b - y.b;
        return (dl * dl + da * da) + db * db;
    };
    ASSERT_EQ(dist(metrics[1].pixel, metrics[1].a), dist(metrics[1].pixel, metrics[1].b));
    ASSERT_NE(metrics[1].a, metrics[1].b);
    const std::pair<int, int> places[] = {{0, 1}, {1, 0}, {1, 9}, {9, 1}, {2, 9}, {9, 2}, {6, 13}, {13, 6}, {3, 250}, {250, 3}};
    for (int level = 0; level <= 2; ++level) {
        kolvik::nearestlevel = level;
        for (const auto& m : metrics) {
            for (auto [ia, ib] : places) {
                SCOPED_TRACE(testing::Message() << "cie76 " << m.cie76 << " a at " << ia << " b at " << ib << " level " << level);
                std::vector<std::uint32_t> pal(std::max(ia, ib) + 3, word(255, 255, 255));
                pal[ia] = m.a;
                pal[ib] = m.b;
                const std::uint32_t want = ((ia < ib ? m.a : m.b) & 0xFFFFFFu) | (m.pixel & 0xFF000000u);
                EXPECT_EQ(remap(topixels({m.pixel}), 1, 1, pal, m.cie76), topixels({want}));
            }
        }
    }
}

TEST_F(convpaltest, progress_and_verbose_lines)
{
    struct tcase {
        int height;
        int verbosity;
        bool cie76;
        std::string want;
    };
    const std::string done = "\rDone.           \r\n";
    const tcase cases[] = {
        {1, 0, false, "\rConverting   0%" + done},
        {3, 0, false, "\rConverting   0%\rConverting  33%\rConverting  66%" + done},
        {4, 0, true, "\rConverting   0%\rConverting  25%\rConverting  50%\rConverting  75%" + done},
        {1, 1, false, "convpal: converting using sRGB distance\r\n\rConverting   0%" + done},
        {1, 2, true, "convpal: converting using CIE76 distance\r\n\rConverting   0%" + done},
        {300, 0, false, progress(300)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "height " << c.height << " verbosity " << c.verbosity);
        kolvik::verbosity = c.verbosity;
        std::string out;
        remap(pixels(static_cast<std::size_t>(c.height) * 2 * 4, 100), 2, c.height, {word(1, 2, 3)}, c.cie76, &out);
        EXPECT_EQ(out, c.want);
    }
}

TEST(rgb2lab, anchors)
{
    struct tcase {
        int r, g, b;
        float l, a, bb;
    };
    const tcase cases[] = {
        {0, 0, 0, 0, 0, 0},
        {255, 255, 255, 100, 0.0052f, -0.0104f},
        {255, 0, 0, 53.233f, 80.109f, 67.220f},
        {0, 255, 0, 87.737f, -86.184f, 83.181f},
        {0, 0, 255, 32.303f, 79.196f, -107.863f},
        {128, 128, 128, 53.585f, 0.0032f, -0.0062f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.r << "," << c.g << "," << c.b);
        const lab v = kolvik::rgb2lab(c.r, c.g, c.b);
        EXPECT_NEAR(v.l, c.l, 0.001);
        EXPECT_NEAR(v.a, c.a, 0.001);
        EXPECT_NEAR(v.b, c.bb, 0.001);
    }
    // 16/116 rounded to single precision leaves black a hair below zero.
    const lab black = kolvik::rgb2lab(0, 0, 0);
    EXPECT_LT(black.l, 0.0f);
    EXPECT_GT(black.l, -1e-6f);
    EXPECT_EQ(black.a, 0.0f);
    EXPECT_EQ(black.b, 0.0f);
}

TEST(rgb2lab, ten_is_on_the_straight_segment_and_eleven_on_the_curve)
{
    // Grey L* by hand in double: 10/255/12.92 on the segment, ((11/255 + 0.055)/1.055)^2.4
    // on the curve. The other branch would give 2.74106 and 3.01591.
    EXPECT_NEAR(kolvik::rgb2lab(10, 10, 10).l, 2.741735f, 1e-4);
    EXPECT_NEAR(kolvik::rgb2lab(11, 11, 11).l, 3.022899f, 1e-4);
}

bool samebits(lab x, lab y) { return std::memcmp(&x, &y, sizeof x) == 0; }

TEST(rgb2lab, bit_for_bit_the_literal_steps)
{
    for (int v = 0; v < 256; ++v) {
        SCOPED_TRACE(v);
        EXPECT_TRUE(samebits(kolvik::rgb2lab(v, 0, 0), kt::literalrgb2lab(v, 0, 0)));
        EXPECT_TRUE(samebits(kolvik::rgb2lab(0, v, 0), kt::literalrgb2lab(0, v, 0)));
        EXPECT_TRUE(samebits(kolvik::rgb2lab(0, 0, v), kt::literalrgb2lab(0, 0, v)));
        EXPECT_TRUE(samebits(kolvik::rgb2lab(v, v, v), kt::literalrgb2lab(v, v, v)));
        EXPECT_TRUE(samebits(kolvik::rgb2lab(255 - v, v, 255), kt::literalrgb2lab(255 - v, v, 255)));
    }
    std::mt19937 rng(7);
    int bad = 0;
    for (int i = 0; i < 200000 && bad < 5; ++i) {
        const int r = static_cast<int>(rng() & 0xFF), g = static_cast<int>(rng() & 0xFF), b = static_cast<int>(rng() & 0xFF);
        if (!samebits(kolvik::rgb2lab(r, g, b), kt::literalrgb2lab(r, g, b))) {
            ADD_FAILURE() << "differs at " << r << "," << g << "," << b;
            ++bad;
        }
    }
}

// All 16.7 million colours once, as a 4096 x 4096 image, against the built-in
// palette, with varied alpha; in CIE76 rgb2lab is checked bit for bit on the way.
// The checking is spread over a few threads.
void everycolour(bool cie76)
{
    const int side = 4096;
    pixels img(static_cast<std::size_t>(side) * side * 4);
    for (std::uint32_t c = 0; c < (1u << 24); ++c) {
        const std::uint32_t w = c | ((c * 37u) & 0xFFu) << 24;
        std::memcpy(&img[static_cast<std::size_t>(c) * 4], &w, 4);
    }
    const std::uint32_t* pal = kolvik::builtinpal.colour.data();
    kolvik::cie76count = cie76 ? 1 : 0;
    const std::string out = capturestdout([&] { kolvik::convpal(img.data(), side, side, 24, pal); });
    EXPECT_EQ(out, progress(side));

    lab table[24];
    for (int k = 0; k < 24; ++k) table[k] = kt::literalrgb2lab(pal[k] & 0xFF, pal[k] >> 8 & 0xFF, pal[k] >> 16 & 0xFF);
    const unsigned parts = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::vector<std::string> faults(parts);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < parts; ++t) {
        workers.emplace_back([&, t] {
            const std::uint32_t from = (1u << 24) / parts * t, to = t + 1 == parts ? 1u << 24 : (1u << 24) / parts * (t + 1);
            for (std::uint32_t c = from; c < to && faults[t].empty(); ++c) {
                const int r = c & 0xFF, g = c >> 8 & 0xFF, b = c >> 16;
                int k;
                if (cie76) {
                    const lab ref = kt::literalrgb2lab(r, g, b);
                    if (!samebits(kolvik::rgb2lab(r, g, b), ref))
                        faults[t] = "rgb2lab differs at " + std::to_string(c);
                    k = kt::literalnearestlab(ref, 24, table);
                } else {
                    k = kt::literalnearestrgb(r, g, b, 24, pal);
                }
                const std::uint32_t want = (pal[k] & 0xFFFFFFu) | ((c * 37u) & 0xFFu) << 24;
                std::uint32_t got;
                std::memcpy(&got, &img[static_cast<std::size_t>(c) * 4], 4);
                if (got != want) faults[t] = "colour " + std::to_string(c) + " got " + std::to_string(got) + " want " + std::to_string(want);
            }
        });
    }
    for (auto& w : workers) w.join();
    for (const auto& f : faults) EXPECT_EQ(f, "");
}

TEST_F(convpaltest, every_colour_matches_the_literal_scan_by_rgb) { everycolour(false); }
TEST_F(convpaltest, every_colour_matches_the_literal_scan_by_cie76) { everycolour(true); }

// Random palettes built to be awkward: duplicates, entries differing only in
// alpha, tight clusters full of ties; pixels on, beside and between entries.
struct randomcase {
    int n;
    int w, h;
    unsigned seed;
};

std::vector<std::uint32_t> awkwardpalette(int n, std::mt19937& rng)
{
    std::vector<std::uint32_t> pal;
    const int style = static_cast<int>(rng() % 3);
    while (static_cast<int>(pal.size()) < n) {
        const std::uint32_t pick = rng() % 8;
        if (!pal.empty() && pick == 0) {
            pal.push_back(pal[rng() % pal.size()]);  // duplicate
        } else if (!pal.empty() && pick == 1) {
            pal.push_back((pal[rng() % pal.size()] & 0xFFFFFFu) | (rng() & 0xFFu) << 24);  // alpha only
        } else if (style == 1) {
            // A cluster on a coarse grid: many pixels sit at equal distances.
            pal.push_back(word(100 + 2 * static_cast<int>(rng() % 8), 100 + 2 * static_cast<int>(rng() % 8),
                               100 + 2 * static_cast<int>(rng() % 8), static_cast<int>(rng() & 0xFF)));
        } else {
            pal.push_back(rng() | (style == 2 ? 0u : 0xFF000000u));
        }
    }
    return pal;
}

pixels awkwardpixels(int count, const std::vector<std::uint32_t>& pal, std::mt19937& rng)
{
    std::vector<std::uint32_t> words;
    while (static_cast<int>(words.size()) < count) {
        const std::uint32_t alpha = (rng() & 0xFFu) << 24;
        const std::uint32_t a = pal[rng() % pal.size()] & 0xFFFFFFu, b = pal[rng() % pal.size()] & 0xFFFFFFu;
        std::uint32_t rgb;
        switch (rng() % 5) {
        case 0: rgb = a; break;
        case 1: rgb = a ^ (1u << (rng() % 24)); break;  // one bit off an entry
        case 2: rgb = ((a & 0xFEFEFEu) >> 1) + ((b & 0xFEFEFEu) >> 1); break;  // about halfway
        default: rgb = rng() & 0xFFFFFFu; break;
        }
        const int run = rng() % 4 == 0 ? static_cast<int>(rng() % 20) + 1 : 1;
        for (int i = 0; i < run && static_cast<int>(words.size()) < count; ++i) words.push_back(rgb | alpha);
    }
    return topixels(words);
}

TEST_F(convpaltest, random_palettes_match_the_literal_scan)
{
    // 256 x 256 and up use the answer cache; the small ones scan directly.
    const randomcase cases[] = {
        {1, 64, 16, 1},    {2, 64, 16, 2},     {3, 33, 7, 3},     {5, 256, 256, 4},  {8, 64, 16, 5},
        {9, 64, 16, 6},    {24, 256, 256, 7},  {200, 64, 16, 8},  {255, 64, 16, 9},  {256, 64, 16, 10},
        {256, 256, 256, 11}, {255, 300, 250, 12}, {17, 1, 300, 13}, {256, 1000, 70, 14},
    };
    for (const auto& c : cases) {
        std::mt19937 rng(c.seed);
        const std::vector<std::uint32_t> pal = awkwardpalette(c.n, rng);
        const pixels in = awkwardpixels(c.w * c.h, pal, rng);
        for (bool cie76 : {false, true}) {
            pixels want = in;
            kt::literalremap(want.data(), want.size() / 4, c.n, pal.data(), cie76);
            for (int level = 0; level <= 2; ++level) {
                // The plain search is checked on the small cases only, to keep the run short.
                if (level == 0 && c.w * c.h > 4096) continue;
                SCOPED_TRACE(testing::Message() << "n " << c.n << " size " << c.w << "x" << c.h << " seed " << c.seed
                                                << " cie76 " << cie76 << " level " << level);
                kolvik::nearestlevel = level;
                const pixels got = remap(in, c.w, c.h, pal, cie76);
                ASSERT_EQ(got.size(), want.size());
                std::size_t first = 0;
                while (first < got.size() && got[first] == want[first]) ++first;
                EXPECT_EQ(first, got.size()) << "first difference at pixel " << first / 4;
            }
        }
    }
}

// Compares convpal on a copy of in with the literal scan, at every level.
void matchliteral(const pixels& in, int w, int h, const std::vector<std::uint32_t>& pal, bool cie76, const std::string& what)
{
    pixels want = in;
    kt::literalremap(want.data(), want.size() / 4, static_cast<int>(pal.size()), pal.data(), cie76);
    for (int level = 0; level <= 2; ++level) {
        SCOPED_TRACE(what + ", level " + std::to_string(level));
        kolvik::nearestlevel = level;
        pixels got = in;
        kolvik::cie76count = cie76 ? 1 : 0;
        capturestdout([&] { kolvik::convpal(got.data(), w, h, static_cast<int>(pal.size()), pal.data()); });
        std::size_t first = 0;
        while (first < got.size() && got[first] == want[first]) ++first;
        EXPECT_EQ(first, got.size()) << "first difference at pixel " << first / 4;
    }
    kolvik::nearestlevel = 2;
}

// Small images (no answer cache) that change colour at almost every pixel and
// keep coming back to earlier colours: more distinct colours than the
// recent-colour slots, so colours share slots and push each other out, runs
// of one to three pixels, alpha varying within a colour, and black and white.
TEST_F(convpaltest, small_images_with_many_colour_changes_match_the_literal_scan)
{
    struct smallcase {
        int n, w, h, distinct;
        unsigned seed;
    };
    const smallcase cases[] = {
        {256, 16, 16, 3, 41},  {256, 128, 128, 700, 42}, {24, 97, 61, 300, 43},
        {2, 64, 64, 5000, 44}, {256, 255, 257, 300, 45}, {16, 1, 40, 40, 46},
    };
    for (const smallcase& c : cases) {
        std::mt19937 rng(c.seed);
        std::vector<std::uint32_t> pal;
        for (int k = 0; k < c.n; ++k) pal.push_back(rng() | 0xFF000000u);
        std::vector<std::uint32_t> colours = {0x000000u, 0xFFFFFFu};
        while (static_cast<int>(colours.size()) < c.distinct) colours.push_back(rng() & 0xFFFFFFu);
        colours.resize(c.distinct);
        std::vector<std::uint32_t> words;
        while (static_cast<int>(words.size()) < c.w * c.h) {
            const std::uint32_t rgb = colours[rng() % colours.size()];
            for (int run = static_cast<int>(rng() % 3); run >= 0; --run) words.push_back(rgb | (rng() & 0xFF) << 24);
        }
        words.resize(static_cast<std::size_t>(c.w) * c.h);
        for (bool cie76 : {false, true})
            matchliteral(topixels(words), c.w, c.h, pal, cie76,
                         "n " + std::to_string(c.n) + " size " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                             " cie76 " + std::to_string(cie76));
    }
}

// Pairs of colours at exactly the same float CIE76 distance from a pixel
// (found by search), in an image large enough for the answer cache: the
// lower index must win there as in the plain scan. The rest of the image is
// the cube of colours around the pixel.
TEST_F(convpaltest, exact_cie76_ties_in_large_images_go_to_the_lower_index)
{
    struct triple {
        int p[3], a[3], b[3];
    };
    const triple ties[] = {
        {{131, 91, 78}, {128, 88, 84}, {137, 86, 74}},   {{85, 217, 246}, {80, 211, 244}, {80, 213, 247}},
        {{67, 207, 17}, {63, 209, 23}, {73, 209, 14}},   {{135, 68, 209}, {136, 69, 212}, {137, 67, 207}},
        {{61, 70, 241}, {58, 72, 245}, {67, 68, 240}},   {{142, 18, 15}, {137, 22, 10}, {138, 18, 18}},
        {{120, 60, 200}, {122, 32, 161}, {126, 32, 163}},
    };
    auto tolab = [](const int* c) { return kt::literalrgb2lab(c[0], c[1], c[2]); };
    auto dist = [](lab x, lab y) {
        const float dl = x.l - y.l, da = x.a - y.a, db = x.b - y.b;
        return (dl * dl + da * da) + db * db;
    };
    const int side = 256;
    for (const triple& t : ties) {
        const std::uint32_t pw = word(t.p[0], t.p[1], t.p[2]), aw = word(t.a[0], t.a[1], t.a[2]),
                            bw = word(t.b[0], t.b[1], t.b[2]);
        ASSERT_EQ(dist(tolab(t.p), tolab(t.a)), dist(tolab(t.p), tolab(t.b))) << "not a tie";
        std::vector<std::uint32_t> words(side * side);
        for (int i = 0; i < side * side; ++i) {
            // Every other pixel is the tied one; the others walk a 16-cube around it.
            const int dr = (i >> 1 & 15) - 8, dg = (i >> 5 & 15) - 8, db = (i >> 9 & 15) - 8;
            words[i] = i % 2 ? pw : word(std::clamp(t.p[0] + dr, 0, 255), std::clamp(t.p[1] + dg, 0, 255),
                                         std::clamp(t.p[2] + db, 0, 255), i & 0xFF);
        }
        for (auto [ia, ib] : {std::pair{0, 1}, {12, 3}, {200, 7}}) {
            std::vector<std::uint32_t> pal(std::max(ia, ib) + 2);
            for (std::size_t k = 0; k < pal.size(); ++k) pal[k] = word(255 - k % 7, 255 - k % 5, k % 3 ? 255 : 0);
            pal[ia] = aw;
            pal[ib] = bw;
            const std::string what = "tie at " + std::to_string(t.p[0]) + "," + std::to_string(t.p[1]) + "," +
                                     std::to_string(t.p[2]) + " entries " + std::to_string(ia) + "," + std::to_string(ib);
            matchliteral(topixels(words), side, side, pal, true, what);
            // The tied pixel itself, spelt out: the lower index.
            kolvik::cie76count = 1;
            pixels got = topixels(words);
            capturestdout([&] { kolvik::convpal(got.data(), side, side, static_cast<int>(pal.size()), pal.data()); });
            std::uint32_t w1;
            std::memcpy(&w1, &got[4], 4);
            EXPECT_EQ(w1, (ia < ib ? aw : bw) | 0xFF000000u) << what;
        }
    }
}

// Palettes of entries one or two steps apart, so that distances are small and
// nearly equal and many colours sit on or near a boundary between entries;
// every colour of the cube around them is remapped, in a large image.
TEST_F(convpaltest, crowded_palettes_match_the_literal_scan)
{
    std::mt19937 rng(21);
    for (int round = 0; round < 6; ++round) {
        const int c0[3] = {static_cast<int>(rng() % 240) + 8, static_cast<int>(rng() % 240) + 8,
                           static_cast<int>(rng() % 240) + 8};
        std::vector<std::uint32_t> pal;
        const int n = round < 3 ? 6 + round * 5 : 200 + round;
        while (static_cast<int>(pal.size()) < n) {
            const int spread = round % 2 ? 2 : 5;
            pal.push_back(word(std::clamp(c0[0] + static_cast<int>(rng() % (2 * spread + 1)) - spread, 0, 255),
                               std::clamp(c0[1] + static_cast<int>(rng() % (2 * spread + 1)) - spread, 0, 255),
                               std::clamp(c0[2] + static_cast<int>(rng() % (2 * spread + 1)) - spread, 0, 255)));
        }
        const int side = 256;
        std::vector<std::uint32_t> words(side * side);
        for (int i = 0; i < side * side; ++i) {
            // The 32 x 32 x 64 colours around c0, then a wider sweep.
            const int dr = (i & 31) - 16, dg = (i >> 5 & 31) - 16, db = (i >> 10 & 63) - 32;
            words[i] = word(std::clamp(c0[0] + dr, 0, 255), std::clamp(c0[1] + dg, 0, 255),
                            std::clamp(c0[2] + db, 0, 255), static_cast<int>(rng() & 0xFF));
        }
        matchliteral(topixels(words), side, side, pal, true, "crowded round " + std::to_string(round));
    }
}

// A 64th of all colours, spread over the whole cube, against 256 random
// colours.
TEST_F(convpaltest, a_64th_of_all_colours_match_the_literal_scan_by_cie76)
{
    std::mt19937 rng(33);
    std::vector<std::uint32_t> random256, cluster, greys;
    for (int k = 0; k < 256; ++k) random256.push_back(rng() | 0xFF000000u);
    for (int k = 0; k < 64; ++k)
        cluster.push_back(word(90 + static_cast<int>(rng() % 12), 140 + static_cast<int>(rng() % 12),
                               30 + static_cast<int>(rng() % 12)));
    for (int k = 0; k < 40; ++k) greys.push_back(word(k * 6 + 3, k * 6 + 3, k * 6 + 3));
    const int w = 512, h = 512;
    std::vector<std::uint32_t> words(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < words.size(); ++i) {
        // One colour in each run of 64.
        const std::uint32_t c = static_cast<std::uint32_t>(i * 64 + (i * 37 % 64));
        words[i] = c | 0xFF000000u;
    }
    const pixels in = topixels(words);
    matchliteral(in, w, h, random256, true, "256 random");
    matchliteral(in, w, h, cluster, true, "cluster");
    matchliteral(in, w, h, greys, true, "greys");
}

// When the answer cache cannot be mapped the remap still completes, the same.
TEST_F(convpaltest, remaps_without_the_cache_when_memory_is_short)
{
    std::mt19937 rng(99);
    const std::vector<std::uint32_t> pal = awkwardpalette(256, rng);
    const int w = 512, h = 256;
    const pixels in = awkwardpixels(w * h, pal, rng);
    pixels want = in;
    kt::literalremap(want.data(), want.size() / 4, 256, pal.data(), false);
    pixels img = in;
    std::FILE* devnull = std::fopen("/dev/null", "w");
    ASSERT_TRUE(devnull);
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(devnull), 1);
        // Room for a little more than what is mapped now, far less than the cache.
        long pages = 0;
        std::ifstream statm("/proc/self/statm");
        statm >> pages;
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (4u << 20);
        const rlimit rl = {limit, limit};
        if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
        if (mmap(nullptr, 16u << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED)
            _exit(4);  // the limit did not take
        kolvik::convpal(img.data(), w, h, 256, pal.data());
        std::fflush(stdout);
        _exit(std::memcmp(img.data(), want.data(), img.size()) == 0 ? 0 : 1);
    }
    std::fclose(devnull);
    ASSERT_GT(pid, 0);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st)) << "child ended by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 0) << "1: pixels differ, 3: no limit, 4: limit had no effect";
}

// The palette the remap gets: the reader's duplicate check keeps the first
// occurrence of each colour, in order, up to the limit, wherever in the record
// (at any offset in a group of four) the earlier copy sits.
TEST(inspal, keeps_first_occurrences_in_order_like_a_literal_scan)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        // Few distinct colours for many duplicates, or many for a full record.
        const std::uint32_t distinct = round % 3 == 0 ? 5 + round % 11 : 300;
        const std::uint32_t limit = round % 4 == 0 ? 2 + rng() % 255 : 256;
        std::vector<std::uint32_t> pool;
        for (std::uint32_t k = 0; k < distinct; ++k) pool.push_back(rng());
        kolvik::palrec pal{};
        std::vector<std::uint32_t> want;
        for (int i = 0; i < 600; ++i) {
            const std::uint32_t c = pool[rng() % pool.size()];
            const bool had = std::find(want.begin(), want.end(), c) != want.end();
            if (!had && want.size() < limit) want.push_back(c);
            SCOPED_TRACE(testing::Message() << "round " << round << " insert " << i);
            ASSERT_EQ(kolvik::inspal(pal, c, limit), want.size() >= limit);
            ASSERT_EQ(pal.count, want.size());
        }
        for (std::size_t k = 0; k < want.size(); ++k) ASSERT_EQ(pal.colour[k], want[k]) << "round " << round;
    }
}

}  // namespace

// Large images are remapped by several threads sharing the answers: any
// thread count must give the literal scan's pixels and
// one thread's progress bytes. A photo-like image (smooth fields, noise, a
// few hundred thousand colours) and a strip wider than a block of rows.
TEST_F(convpaltest, any_thread_count_gives_the_same_pixels_and_progress)
{
    std::mt19937 rng(77);
    std::normal_distribution<double> noise(0.0, 6.0);
    auto byte = [](double v) { return static_cast<int>(std::clamp(v, 0.0, 255.0)); };
    struct shape {
        int w, h;
    };
    for (const shape sz : {shape{900, 600}, shape{70001, 5}}) {
        std::vector<std::uint32_t> words(static_cast<std::size_t>(sz.w) * sz.h);
        for (int y = 0; y < sz.h; ++y)
            for (int x = 0; x < sz.w; ++x) {
                const double u = static_cast<double>(x) / sz.w, v = static_cast<double>(y) / sz.h;
                words[static_cast<std::size_t>(y) * sz.w + x] =
                    word(byte(128 + 120 * std::sin(4 * u + v) + noise(rng)), byte(128 + 110 * std::cos(3 * v - 2 * u) + noise(rng)),
                         byte(120 + 100 * std::sin(6 * u * v) + noise(rng)), static_cast<int>(rng() & 0xFF));
            }
        const pixels in = topixels(words);
        std::vector<std::uint32_t> pal;
        for (int k = 0; k < 256; ++k) pal.push_back(words[rng() % words.size()] | 0xFF000000u);
        pal[200] = pal[17];  // a duplicate: the lower index must win in every thread
        for (bool cie76 : {false, true}) {
            pixels want = in;
            kt::literalremap(want.data(), want.size() / 4, 256, pal.data(), cie76);
            for (int threads : {1, 2, 5, 16}) {
                SCOPED_TRACE(std::to_string(sz.w) + "x" + std::to_string(sz.h) + " cie76 " + std::to_string(cie76) +
                             " threads " + std::to_string(threads));
                kolvik::remapthreads = threads;
                std::string out;
                const pixels got = remap(in, sz.w, sz.h, pal, cie76, &out);
                EXPECT_EQ(out, progress(sz.h));
                std::size_t first = 0;
                while (first < got.size() && got[first] == want[first]) ++first;
                EXPECT_EQ(first, got.size()) << "first difference at pixel " << first / 4;
            }
        }
    }
}

// An opaque image's indices come from the remap itself, and the writer then
// lists no colours; the file and the progress bytes must be those of the
// pixels rewritten and listed. An image with a pixel that is not opaque
// anywhere (a band may finish before another meets it) is rewritten as
// before. With -k the palette's own order.
TEST_F(convpaltest, indices_from_the_remap_write_the_listed_file)
{
    std::mt19937 rng(91);
    std::normal_distribution<double> noise(0.0, 5.0);
    auto byte = [](double v) { return static_cast<int>(std::clamp(v, 0.0, 255.0)); };
    const int w = 900, h = 600;
    std::vector<std::uint32_t> words(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
            words[static_cast<std::size_t>(y) * w + x] =
                word(byte(128 + 120 * std::sin(4 * u + v) + noise(rng)), byte(128 + 110 * std::cos(3 * v - 2 * u) + noise(rng)),
                     byte(120 + 100 * std::sin(6 * u * v) + noise(rng)));
        }
    kolvik::palrec pal{};
    pal.count = 40;
    for (std::uint32_t k = 0; k < pal.count; ++k) pal.colour[k] = words[rng() % words.size()] & 0xFFFFFFu;
    pal.colour[31] = pal.colour[3];  // a duplicate: never an answer
    const kt::tempdir dir;
    struct variant {
        const char* what;
        std::size_t clear;  // the pixel made not opaque, or none
        bool keep;
    };
    const std::size_t none = ~std::size_t{0};
    for (const variant v : {variant{"opaque", none, false}, variant{"opaque -k", none, true},
                            variant{"last pixel", words.size() - 1, false}, variant{"first pixel", 0, true}}) {
        std::vector<std::uint32_t> img = words;
        if (v.clear != none) img[v.clear] &= 0xFEFFFFFFu;
        const pixels in = topixels(img);
        for (int threads : {1, 2, 5}) {
            SCOPED_TRACE(std::string(v.what) + " threads " + std::to_string(threads));
            kolvik::remapthreads = threads;
            const kolvik::palrec* keep = v.keep ? &pal : nullptr;
            pixels listed = in, given = in;
            const std::string a = dir.path + "/listed.png", b = dir.path + "/given.png";
            const std::string saidlisted = capturestdout([&] {
                kolvik::convpal(listed.data(), w, h, static_cast<int>(pal.count), pal.colour.data());
                ASSERT_EQ(kolvik::writepng(listed.data(), w, h, a.c_str(), keep), 1);
            });
            kolvik::indexrows made;
            made.keep = v.keep;
            const std::string saidgiven = capturestdout([&] {
                kolvik::convpal(given.data(), w, h, static_cast<int>(pal.count), pal.colour.data(), &made);
                EXPECT_EQ(made.n > 0, v.clear == none);
                ASSERT_EQ(kolvik::writepng(given.data(), w, h, b.c_str(), keep, &made), 1);
            });
            EXPECT_TRUE(saidgiven == saidlisted);
            EXPECT_TRUE(saidlisted == progress(h));
            EXPECT_TRUE(kt::readfile(a) == kt::readfile(b));
            // Left as it was when its indices were given, else rewritten.
            EXPECT_EQ(given == in, v.clear == none);
            if (v.clear != none) {
                EXPECT_TRUE(given == listed);
            }
            if (threads == 2) {
                // libpng reads the given rows where they are.
                pixels again = in;
                kolvik::indexrows made2;
                made2.keep = v.keep;
                const std::string c = dir.path + "/libpng.png";
                kolvik::libpngonly = true;
                capturestdout([&] {
                    kolvik::convpal(again.data(), w, h, static_cast<int>(pal.count), pal.colour.data(), &made2);
                    EXPECT_EQ(kolvik::writepng(again.data(), w, h, c.c_str(), keep, &made2), 1);
                });
                kolvik::libpngonly = false;
                EXPECT_TRUE(kt::readfile(c) == kt::readfile(a));
            }
        }
    }
}
