// Positional dithering (-b): each pixel's colour from its own colour and its
// place in its frame alone, only palette colours, alpha kept, the same bytes
// on any count of threads, and mixes that keep a colour's brightness.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "colour/colour.h"
#include "colour/pattern.h"
#include "colour/remap.h"
#include "input/input.h"
#include "support/testutil.h"

namespace {

using words = std::vector<std::uint32_t>;

// The progress lines of a dithering call alone, without convpal's "Done.".
std::string rowlines(int height)
{
    std::string s;
    char line[32];
    for (int r = 0; r < height; ++r) {
        std::snprintf(line, sizeof line, "\rConverting %3d%%", static_cast<int>(static_cast<long long>(r) * 100 / height));
        s += line;
    }
    return s;
}

std::uint32_t word(int r, int g, int b, int a = 255)
{
    return static_cast<std::uint32_t>(r) | static_cast<std::uint32_t>(g) << 8 | static_cast<std::uint32_t>(b) << 16 |
           static_cast<std::uint32_t>(a) << 24;
}

const words builtin(kolvik::builtinpal.colour.begin(), kolvik::builtinpal.colour.begin() + 24);
const words db16 = {word(20, 12, 28),    word(68, 36, 52),    word(48, 52, 109),   word(78, 74, 78),
                    word(133, 76, 48),   word(52, 101, 36),   word(208, 70, 72),   word(117, 113, 97),
                    word(89, 125, 206),  word(210, 125, 44),  word(133, 149, 161), word(109, 170, 44),
                    word(210, 170, 153), word(109, 194, 202), word(218, 212, 94),  word(222, 238, 214)};
const words blackwhite = {word(0, 0, 0), word(255, 255, 255)};

words randomimage(int w, int h, unsigned seed, int colours = 1 << 24, bool randomalpha = false)
{
    std::mt19937 rng(seed);
    words img(static_cast<std::size_t>(w) * h);
    for (auto& p : img) {
        const std::uint32_t rgb = colours >= (1 << 24) ? rng() & 0xFFFFFFu : (rng() % colours) * 0x9E3779u & 0xFFFFFFu;
        p = rgb | (randomalpha ? (rng() & 0xFFu) << 24 : 0xFF000000u);
    }
    return img;
}

// What every pixel must become: its colour's mix at its place in its
// frame, or its nearest colour when it is fully transparent.
words expected(const words& img, int w, int h, int frameheight, const words& pal, bool cie76 = false)
{
    kolvik::palsearch s;
    kolvik::prepsearch(s, static_cast<int>(pal.size()), pal.data(), cie76);
    kolvik::mixpal mp;
    kolvik::prepmix(mp, static_cast<int>(pal.size()), pal.data());
    words want = img;
    std::map<std::uint32_t, std::array<std::uint8_t, kolvik::mixlen>> mixes;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint32_t& p = want[static_cast<std::size_t>(y) * w + x];
            int k;
            if (p >> 24 == 0) {
                k = kolvik::nearest(s, p & 0xFFFFFFu);
            } else {
                auto [at, fresh] = mixes.try_emplace(p & 0xFFFFFFu);
                if (fresh) kolvik::mixof(mp, p & 0xFFFFFFu, at->second.data());
                k = at->second[kolvik::threshold(x, y % frameheight)];
            }
            p = (p & 0xFF000000u) | (pal[k] & 0xFFFFFFu);
        }
    return want;
}

// Settings are process-wide; every test starts from the defaults and leaves them so.
class patterntest : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() { kt::restoreremapsettings(); }
    static words dither(words img, int w, int h, int frameheight, const words& pal, bool cie76 = false,
                        std::string* out = nullptr)
    {
        kolvik::palsearch s;
        kolvik::prepsearch(s, static_cast<int>(pal.size()), pal.data(), cie76);
        const std::string text = kt::capturestdout([&] {
            kolvik::patterndither(reinterpret_cast<unsigned char*>(img.data()), w, h, frameheight,
                                  static_cast<int>(pal.size()), pal.data(), s);
        });
        if (out) *out = text;
        return img;
    }
};

std::size_t firstdiff(const words& a, const words& b)
{
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
}

TEST_F(patterntest, threshold_matrix_holds_each_level_once)
{
    std::set<int> seen;
    for (int y = 0; y < kolvik::matrixside; ++y)
        for (int x = 0; x < kolvik::matrixside; ++x) {
            const int t = kolvik::threshold(x, y);
            EXPECT_GE(t, 0);
            EXPECT_LT(t, kolvik::mixlen);
            seen.insert(t);
            EXPECT_EQ(kolvik::threshold(x + 8 * 3, y + 8 * 5), t) << "repeats every 8";
        }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kolvik::mixlen));
    // Bayer's order: the first four levels sit on the corners of a 4 x 4 lattice.
    EXPECT_EQ(kolvik::threshold(0, 0), 0);
    EXPECT_EQ(kolvik::threshold(4, 4), 1);
    EXPECT_EQ(kolvik::threshold(4, 0), 2);
    EXPECT_EQ(kolvik::threshold(0, 4), 3);
}

TEST_F(patterntest, linear_values_of_the_srgb_curve)
{
    struct tcase { int v; std::int32_t want; };
    // round(65535 * ((v / 255 + 0.055) / 1.055) ^ 2.4), or v / 255 / 12.92 at the foot
    const tcase cases[] = {{0, 0}, {1, 20}, {10, 199}, {11, 219}, {128, 14146}, {188, 32957}, {254, 64952}, {255, 65535}};
    for (const auto& c : cases) EXPECT_EQ(kolvik::linear16(c.v), c.want) << c.v;
}

TEST_F(patterntest, mixes_are_palette_entries_darkest_first)
{
    struct tcase { const char* why; const words& pal; std::uint32_t rgb; };
    const tcase cases[] = {
        {"mid grey, black and white", blackwhite, 0x808080},  {"orange, built-in", builtin, 0x2080E0},
        {"dark green, db16", db16, 0x103010},                 {"below the darkest db16 entry", db16, 0x000000},
        {"saturated blue, db16", db16, 0xFF0000},             {"pale pink, built-in", builtin, 0xE0C0FF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        kolvik::mixpal mp;
        kolvik::prepmix(mp, static_cast<int>(c.pal.size()), c.pal.data());
        std::uint8_t mix[kolvik::mixlen];
        kolvik::mixof(mp, c.rgb, mix);
        for (int i = 0; i < kolvik::mixlen; ++i) {
            ASSERT_LT(mix[i], c.pal.size());
            if (i) {
                EXPECT_LE(mp.e[mix[i - 1]].lightrank, mp.e[mix[i]].lightrank) << i;
            }
        }
    }
}

TEST_F(patterntest, a_palette_colour_keeps_itself_everywhere)
{
    // With the colour twice in the palette, the lower index is the one taken.
    words pal = db16;
    pal.push_back(db16[5]);
    for (std::size_t k = 0; k < pal.size(); ++k) {
        SCOPED_TRACE(k);
        const words img(16 * 16, pal[k]);
        const words got = dither(img, 16, 16, 16, pal);
        for (const std::uint32_t p : got) ASSERT_EQ(p, k == db16.size() ? db16[5] : pal[k]);
    }
}

// The mean linear value of a flat grey, dithered between black and white,
// comes out within one entry of the mix (1 / 64) of the grey's own.
TEST_F(patterntest, flat_greys_keep_their_linear_brightness)
{
    for (const int v : {8, 32, 64, 100, 128, 160, 188, 220, 247}) {
        SCOPED_TRACE(v);
        const int w = 32, h = 24;
        const words got = dither(words(w * h, word(v, v, v)), w, h, h, blackwhite);
        double white = 0;
        for (const std::uint32_t p : got) {
            ASSERT_TRUE((p & 0xFFFFFFu) == 0 || (p & 0xFFFFFFu) == 0xFFFFFFu);
            white += (p & 0xFF) == 255;
        }
        EXPECT_NEAR(white / (w * h), kolvik::linear16(v) / 65535.0, 1.0 / 64 + 1e-9);
    }
}

double lightness(double y) { return y > 216.0 / 24389 ? 116 * std::cbrt(y) - 16 : 24389.0 / 27 * y; }

// How a flat grey's tile looks through a viewer's blur: the 8 x 8 tile,
// laid as the matrix lays it (n whites on the highest thresholds), blurred
// by a Gaussian of 1.5 pixels wrapped round the tile in linear light, and
// the mean CIE76 distance of its cells from the grey.
double blurredgreyerror(int whites, int grey)
{
    const double sigma = 1.5;
    double k[8] = {};
    double total = 0;
    for (int d = 0; d < 8; ++d) {
        for (int wrap = -3; wrap <= 3; ++wrap) k[d] += std::exp(-(d + 8.0 * wrap) * (d + 8.0 * wrap) / (2 * sigma * sigma));
        total += k[d];
    }
    double tile[8][8], rows[8][8];
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) tile[y][x] = kolvik::threshold(x, y) >= kolvik::mixlen - whites ? 1.0 : 0.0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            rows[y][x] = 0;
            for (int d = 0; d < 8; ++d) rows[y][x] += k[d] / total * tile[y][(x + d) % 8];
        }
    const double want = lightness(kolvik::linear16(grey) / 65535.0);
    double err = 0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            double v = 0;
            for (int d = 0; d < 8; ++d) v += k[d] / total * rows[(y + d) % 8][x];
            err += std::fabs(lightness(v) - want);  // a grey: a* and b* stay 0
        }
    return err / 64;
}

// The picks alone would take the count of whites whose mean is nearest the
// grey by eye (in L*); the mix moves some of them where a neighbouring count
// lays a tile that looks closer through a blur. Over every grey the tiles
// look closer than those of the nearest means, and each mean stays near.
TEST_F(patterntest, grey_mixes_look_closer_through_a_blur_than_the_nearest_means)
{
    kolvik::mixpal mp;
    kolvik::prepmix(mp, 2, blackwhite.data());
    int moved = 0;
    double sumgot = 0, sumnearest = 0;
    for (int v = 1; v < 255; ++v) {
        SCOPED_TRACE(v);
        std::uint8_t mix[kolvik::mixlen];
        kolvik::mixof(mp, static_cast<std::uint32_t>(v) * 0x010101u, mix);
        int whites = 0;
        for (const std::uint8_t e : mix) whites += e == 1;
        int nearest = 0;
        const double want = lightness(kolvik::linear16(v) / 65535.0);
        for (int n = 1; n <= kolvik::mixlen; ++n)
            if (std::fabs(lightness(n / 64.0) - want) < std::fabs(lightness(nearest / 64.0) - want)) nearest = n;
        EXPECT_LE(std::abs(whites - nearest), 2) << "the mean stays near the grey";
        moved += whites != nearest;
        sumgot += blurredgreyerror(whites, v);
        sumnearest += blurredgreyerror(nearest, v);
    }
    EXPECT_LT(sumgot, sumnearest * 0.98);
    EXPECT_GE(moved, 20);
}

TEST_F(patterntest, grey_ramp_keeps_its_linear_brightness)
{
    // A ramp of every grey, 8 rows of each: the whole mean and that of each
    // sixteenth of the ramp stay close to the input's, in linear light.
    const int w = 256, h = 8;
    words img(w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img[y * w + x] = word(x, x, x);
    const words got = dither(img, w, h, h, blackwhite);
    double inall = 0, outall = 0;
    for (int band = 0; band < 16; ++band) {
        double in = 0, out = 0;
        for (int y = 0; y < h; ++y)
            for (int x = band * 16; x < band * 16 + 16; ++x) {
                in += kolvik::linear16(x) / 65535.0;
                out += (got[y * w + x] & 0xFF) == 255;
            }
        EXPECT_NEAR(out / 128, in / 128, 0.02) << "sixteenth " << band;
        inall += in;
        outall += out;
    }
    EXPECT_NEAR(outall / (w * h), inall / (w * h), 0.003);
}

TEST_F(patterntest, every_pixel_is_its_mix_at_its_place)
{
    // Small images keep mixes for recent colours; large ones by rank; a large
    // one past the budget for mixes falls back to recent colours.
    struct tcase { const char* why; int w, h, colours; std::size_t budget; const words& pal; bool cie76; };
    const tcase cases[] = {
        {"small, many colours, built-in", 97, 61, 1 << 24, std::size_t{48} << 20, builtin, false},
        {"small, few colours, db16, CIE76", 50, 40, 37, std::size_t{48} << 20, db16, true},
        {"large, by rank, built-in", 331, 229, 20000, std::size_t{48} << 20, builtin, false},
        {"large, by rank, few colours", 400, 170, 300, std::size_t{48} << 20, db16, false},
        {"large, past the budget", 331, 229, 20000, 1000, db16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        kolvik::mixbudget = c.budget;
        const words img = randomimage(c.w, c.h, 7, c.colours, true);
        const words got = dither(img, c.w, c.h, c.h, c.pal, c.cie76);
        const words want = expected(img, c.w, c.h, c.h, c.pal, c.cie76);
        EXPECT_EQ(firstdiff(got, want), got.size());
        std::set<std::uint32_t> pal;
        for (const std::uint32_t p : c.pal) pal.insert(p & 0xFFFFFFu);
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_TRUE(pal.count(got[i] & 0xFFFFFFu)) << i;
            ASSERT_EQ(got[i] >> 24, img[i] >> 24) << "alpha kept, pixel " << i;
        }
    }
}

TEST_F(patterntest, same_bytes_and_lines_on_any_count_of_threads)
{
    struct tcase { const char* why; int w, h; std::size_t budget; };
    const tcase cases[] = {
        {"small", 120, 90, std::size_t{48} << 20},
        {"large, by rank", 410, 190, std::size_t{48} << 20},
        {"large, recent colours", 410, 190, 0},
        {"few rows", 30001, 3, std::size_t{48} << 20},
    };
    for (const auto& c : cases) {
        const words img = randomimage(c.w, c.h, 11, 5000, true);
        kolvik::mixbudget = c.budget;
        kolvik::remapthreads = 1;
        const words one = dither(img, c.w, c.h, c.h, db16);
        for (const int threads : {2, 5, 16}) {
            SCOPED_TRACE(std::string(c.why) + ", threads " + std::to_string(threads));
            kolvik::remapthreads = threads;
            std::string out;
            const words got = dither(img, c.w, c.h, c.h, db16, false, &out);
            EXPECT_EQ(firstdiff(got, one), got.size());
            EXPECT_EQ(out, rowlines(c.h));
        }
    }
}

TEST_F(patterntest, a_tile_repeats_at_the_matrix_size)
{
    // Tiles of 8 x 8 and 16 x 24 laid edge to edge: every copy comes out as the first.
    struct tcase { int tw, th, across, down; };
    const tcase cases[] = {{8, 8, 9, 7}, {16, 24, 5, 3}, {8, 16, 40, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.tw) + "x" + std::to_string(c.th));
        const words tile = randomimage(c.tw, c.th, 3, 1 << 24, true);
        const int w = c.tw * c.across, h = c.th * c.down;
        words img(static_cast<std::size_t>(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) img[y * w + x] = tile[(y % c.th) * c.tw + x % c.tw];
        const words got = dither(img, w, h, h, builtin);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                ASSERT_EQ(got[y * w + x], got[(y % c.th) * w + x % c.tw]) << x << "," << y;
    }
}

TEST_F(patterntest, one_pixel_changed_changes_one_pixel)
{
    struct tcase { int w, h, x, y; };
    const tcase cases[] = {{60, 50, 13, 29}, {400, 180, 399, 0}, {400, 180, 200, 91}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        words img = randomimage(c.w, c.h, 5, 2000);
        const words before = dither(img, c.w, c.h, c.h, db16);
        // To a palette colour the pixel did not have: it must show exactly that.
        std::uint32_t& p = img[static_cast<std::size_t>(c.y) * c.w + c.x];
        p = before[static_cast<std::size_t>(c.y) * c.w + c.x] == db16[3] ? db16[4] : db16[3];
        const words after = dither(img, c.w, c.h, c.h, db16);
        int changed = 0;
        for (std::size_t i = 0; i < after.size(); ++i) changed += after[i] != before[i];
        EXPECT_EQ(changed, 1);
        EXPECT_EQ(after[static_cast<std::size_t>(c.y) * c.w + c.x], p);
    }
}

TEST_F(patterntest, stacked_frames_are_dithered_alike)
{
    // Three frames of 13 rows, a height the matrix does not divide: each
    // frame comes out as the first, which it would not if the rows ran on.
    const int w = 40, fh = 13, frames = 3;
    const words frame = randomimage(w, fh, 9, 1 << 24);
    words img;
    for (int f = 0; f < frames; ++f) img.insert(img.end(), frame.begin(), frame.end());
    const words got = dither(img, w, fh * frames, fh, builtin);
    for (int f = 1; f < frames; ++f)
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + w * fh, got.begin() + w * fh * f)) << "frame " << f;
    const words asone = dither(img, w, fh * frames, fh * frames, builtin);
    EXPECT_FALSE(std::equal(asone.begin(), asone.begin() + w * fh, asone.begin() + w * fh)) << "frame 1 as rows 13..25";
}

TEST_F(patterntest, odd_sizes_and_tiny_palettes)
{
    struct tcase { const char* why; int w, h; words pal; int colours = 1 << 24; };
    const tcase cases[] = {
        {"1 x 1", 1, 1, builtin},          {"one row", 300, 1, db16},       {"one column", 1, 300, db16},
        {"one-colour palette", 30, 20, {word(90, 40, 200)}}, {"two-colour palette", 30, 20, blackwhite},
        {"one row, large", 70000, 1, builtin, 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const words img = randomimage(c.w, c.h, 13, c.colours, true);
        std::string out;
        const words got = dither(img, c.w, c.h, c.h, c.pal, false, &out);
        EXPECT_EQ(firstdiff(got, expected(img, c.w, c.h, c.h, c.pal)), got.size());
        EXPECT_EQ(out, rowlines(c.h));
        if (c.pal.size() == 1) {
            for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], (img[i] & 0xFF000000u) | (c.pal[0] & 0xFFFFFFu));
        }
    }
}

TEST_F(patterntest, fully_transparent_pixels_take_their_nearest_colour)
{
    // Two colours apart from black by sRGB distance and CIE76 as the plain remap finds them.
    const words pal = {word(0, 0, 0), word(255, 255, 255), word(255, 0, 0), word(0, 0, 255)};
    struct tcase { bool cie76; std::uint32_t in, want; };
    const tcase cases[] = {{false, word(120, 0, 0, 0), word(0, 0, 0, 0)}, {true, word(120, 0, 0, 0), word(255, 0, 0, 0)}};
    for (const auto& c : cases) {
        const words got = dither(words(8 * 8, c.in), 8, 8, 8, pal, c.cie76);
        for (const std::uint32_t p : got) ASSERT_EQ(p, c.want) << c.cie76;
    }
}

TEST_F(patterntest, convpal_runs_it_for_b_with_the_loaded_frames)
{
    const int w = 24, fh = 10;
    const words frame = randomimage(w, fh, 21, 1 << 24);
    words img = frame;
    img.insert(img.end(), frame.begin(), frame.end());
    kolvik::dithering = 'b';
    kolvik::loadedframes = 2;
    const std::string out = kt::capturestdout(
        [&] { kolvik::convpal(reinterpret_cast<unsigned char*>(img.data()), w, 2 * fh, 16, db16.data()); });
    EXPECT_EQ(out, kt::progress(2 * fh));
    words twice = frame;
    twice.insert(twice.end(), frame.begin(), frame.end());
    EXPECT_EQ(firstdiff(img, expected(twice, w, 2 * fh, fh, db16)), img.size());
}

// Through the binary: a tiled PNG with -b comes out tiled, in palette colours, with its alpha.
TEST(pattern_e2e, tiled_png_through_the_binary)
{
    kt::tempdir dir;
    const int tw = 16, th = 8, w = tw * 6, h = th * 5;
    const words tile = randomimage(tw, th, 17, 1 << 24, true);
    kt::bytevec rgba(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint32_t p = tile[(y % th) * tw + x % tw];
            kt::px(rgba, w, x, y, p & 0xFF, p >> 8 & 0xFF, p >> 16 & 0xFF, p >> 24);
        }
    kt::writepngfile(dir / "in.png", w, h, rgba);
    kt::writefile(dir / "db16.gpl", std::string("GIMP Palette\n#\n") +
                                         " 20  12  28\n 68  36  52\n 48  52 109\n 78  74  78\n133  76  48\n 52 101  36\n"
                                         "208  70  72\n117 113  97\n 89 125 206\n210 125  44\n133 149 161\n109 170  44\n"
                                         "210 170 153\n109 194 202\n218 212  94\n222 238 214\n");
    struct tcase { std::vector<std::string> args; const words& pal; };
    const tcase cases[] = {{{"-b", dir / "in.png", dir / "out.png"}, builtin},
                           {{"-p", dir / "db16.gpl", "-b", dir / "in.png", dir / "out.png"}, db16},
                           {{"-d", "-b", dir / "in.png", dir / "out.png"}, builtin}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const kt::runresult r = kt::runkolvik(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, kt::progress(h));
        EXPECT_EQ(r.err, "");
        const kt::pnginfo png = kt::readpng(dir / "out.png");
        ASSERT_TRUE(png.ok);
        ASSERT_EQ(png.width, w);
        ASSERT_EQ(png.height, h);
        words got(static_cast<std::size_t>(w) * h);
        std::memcpy(got.data(), png.rgba.data(), got.size() * 4);
        words img(got.size());
        std::memcpy(img.data(), rgba.data(), img.size() * 4);
        EXPECT_EQ(firstdiff(got, expected(img, w, h, h, c.pal)), got.size());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) ASSERT_EQ(got[y * w + x], got[(y % th) * w + x % tw]) << x << "," << y;
    }
}

}  // namespace

namespace {

// The animated example through the binary: its four stacked frames are
// dithered alike wherever their pixels are alike.
TEST(pattern_e2e, animated_gif_frames_through_the_binary)
{
    const std::string gif = std::string(KOLVIK_SOURCE_DIR) + "/examples/bounce.gif";
    int w = 0, h = 0;
    const kolvik::heapbuf in = kolvik::loadimg(gif.c_str(), w, h);
    ASSERT_TRUE(in);
    ASSERT_EQ(kolvik::loadedframes, 4);
    const int fh = h / 4;
    words img(static_cast<std::size_t>(w) * h);
    std::memcpy(img.data(), in.get(), img.size() * 4);
    kt::tempdir dir;
    const kt::runresult r = kt::runkolvik({"-b", gif, dir / "out.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    const kt::pnginfo png = kt::readpng(dir / "out.png");
    ASSERT_TRUE(png.ok);
    ASSERT_EQ(png.width, w);
    ASSERT_EQ(png.height, h);
    words got(img.size());
    std::memcpy(got.data(), png.rgba.data(), got.size() * 4);
    EXPECT_EQ(firstdiff(got, expected(img, w, h, fh, builtin)), got.size());
    int alike = 0;
    for (int y = fh; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (img[y * w + x] == img[(y % fh) * w + x]) {
                ++alike;
                ASSERT_EQ(got[y * w + x], got[(y % fh) * w + x]) << x << "," << y;
            }
    EXPECT_GT(alike, w * fh) << "the frames share most of their pixels";
}

}  // namespace
