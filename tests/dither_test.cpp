// Dithered remaps (-d error diffusion, -b positional): what both promise
// (palette colours only, alpha kept, every shape and palette size, the same
// bytes at any thread count, the plain remap's progress), what -d alone
// promises (the mean kept in linear light, frames and transparent pixels
// apart), and the options as the binary reads them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "colour/colour.h"
#include "colour/pattern.h"
#include "colour/reach.h"
#include "input/input.h"
#include "support/literalscan.h"
#include "support/testutil.h"

namespace {

using pixels = std::vector<unsigned char>;
using palette = std::vector<std::uint32_t>;

using kt::capturestdout;
using kt::progress;

const palette builtin(kolvik::builtinpal.colour.begin(), kolvik::builtinpal.colour.begin() + 24);
const palette blackwhite = {kt::rgba(0, 0, 0), kt::rgba(255, 255, 255)};

// A photo-like image: smooth fields, noise, every alpha (a fifth of the
// pixels fully transparent). Fixed seed.
pixels photo(int w, int h, unsigned seed, bool opaque = false)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 8.0);
    auto byte = [](double v) { return static_cast<unsigned char>(std::clamp(v, 0.0, 255.0)); };
    pixels img(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
            unsigned char* p = &img[(static_cast<std::size_t>(y) * w + x) * 4];
            p[0] = byte(128 + 120 * std::sin(4 * u + v) + noise(rng));
            p[1] = byte(128 + 110 * std::cos(3 * v - 2 * u) + noise(rng));
            p[2] = byte(120 + 100 * std::sin(6 * u * v) + noise(rng));
            const unsigned a = rng() % 5 == 0 ? 0 : rng() & 0xFF;
            p[3] = opaque ? 255 : static_cast<unsigned char>(a);
        }
    return img;
}

double linear(int v)
{
    const double c = v / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// Settings are process-wide; every test starts from the defaults and leaves them so.
class dithertest : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset()
    {
        kt::restoreremapsettings();
        kolvik::nearestlevel = 2;
    }
    // convpal with option letter how ('d', 'b' or 0) on a copy holding
    // frames stacked frames; the new pixels, and what it printed in *out.
    static pixels remap(pixels img, int w, int h, const palette& pal, int how, bool cie76 = false, int frames = 1,
                        std::string* out = nullptr)
    {
        kolvik::cie76count = cie76 ? 1 : 0;
        kolvik::dithering = how;
        kolvik::loadedframes = frames;
        std::string text = capturestdout(
            [&] { kolvik::convpal(img.data(), w, h, static_cast<int>(pal.size()), pal.data()); });
        if (out) *out = text;
        return img;
    }
};

const int hows[] = {'d', 'b'};

// The 16 colours of the C64 as Pepto measured them (bench/c64.gpl): a palette
// that cannot mix many colours of a photo, and has no corner of the cube but
// black and white.
const palette c64 = {kt::rgba(0, 0, 0),       kt::rgba(255, 255, 255), kt::rgba(104, 55, 43),   kt::rgba(112, 164, 178),
                     kt::rgba(111, 61, 134),  kt::rgba(88, 141, 67),   kt::rgba(53, 40, 121),   kt::rgba(184, 199, 111),
                     kt::rgba(111, 79, 37),   kt::rgba(67, 57, 0),     kt::rgba(154, 103, 89),  kt::rgba(68, 68, 68),
                     kt::rgba(108, 108, 108), kt::rgba(154, 210, 132), kt::rgba(108, 94, 181),  kt::rgba(149, 149, 149)};

// The mean linear light of each channel over pixels [from, to) of an image.
std::array<double, 3> linearmean(const pixels& img, std::size_t from, std::size_t to)
{
    std::array<double, 3> sum{};
    for (std::size_t i = from; i < to; ++i)
        for (int c = 0; c < 3; ++c) sum[static_cast<std::size_t>(c)] += linear(img[i * 4 + static_cast<std::size_t>(c)]);
    for (double& v : sum) v /= static_cast<double>(to - from);
    return sum;
}

TEST_F(dithertest, every_pixel_takes_a_palette_colour_and_keeps_its_alpha)
{
    std::mt19937 rng(5);
    palette five;
    for (int k = 0; k < 5; ++k) five.push_back(kt::rgba(rng() & 0xFF, rng() & 0xFF, rng() & 0xFF, rng() & 0xFF));
    struct shape {
        int w, h;
    };
    struct palcase {
        const char* name;
        palette pal;
    };
    const palcase pals[] = {{"built-in", builtin}, {"black and white", blackwhite}, {"one colour", {kt::rgba(40, 50, 60)}},
                            {"five with alpha", five}};
    // 1 x 1, one row, one column, a small image and one large enough for the answer table.
    for (const shape sz : {shape{1, 1}, shape{97, 1}, shape{1, 61}, shape{37, 23}, shape{300, 240}}) {
        const pixels in = photo(sz.w, sz.h, static_cast<unsigned>(sz.w * 7 + sz.h));
        for (const palcase& pc : pals) {
            std::set<std::uint32_t> allowed;
            for (std::uint32_t c : pc.pal) allowed.insert(c & 0xFFFFFFu);
            for (int how : hows) {
                for (bool cie76 : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "-" << static_cast<char>(how) << " " << sz.w << "x" << sz.h << " "
                                                    << pc.name << (cie76 ? " CIE76" : " sRGB"));
                    std::string out;
                    const pixels got = remap(in, sz.w, sz.h, pc.pal, how, cie76, 1, &out);
                    ASSERT_EQ(got.size(), in.size());
                    EXPECT_EQ(out, progress(sz.h)) << "the plain remap's progress lines";
                    int wrong = 0, alpha = 0;
                    for (std::size_t i = 0; i < got.size(); i += 4) {
                        std::uint32_t rgb = got[i] | got[i + 1] << 8 | got[i + 2] << 16;
                        wrong += !allowed.count(rgb);
                        alpha += got[i + 3] != in[i + 3];
                    }
                    EXPECT_EQ(wrong, 0) << "pixels of a colour outside the palette";
                    EXPECT_EQ(alpha, 0) << "pixels whose alpha changed";
                    if (pc.pal.size() == 1) {
                        EXPECT_EQ(got, remap(in, sz.w, sz.h, pc.pal, 0, cie76)) << "one colour for all";
                    }
                }
            }
        }
    }
}

// A mid-grey field between black and white comes out as a mix of the two
// whose mean brightness in linear light is the field's: across the whole
// image and in every band of 16 columns (the bands at the sides a little
// less closely, as the error that runs off an edge is lost).
TEST_F(dithertest, diffusion_keeps_the_mean_brightness_in_linear_light)
{
    const int w = 256, h = 64;
    struct tcase {
        const char* why;
        std::function<int(int x)> grey;
    };
    const tcase cases[] = {
        {"mid grey", [](int) { return 128; }},
        {"a ramp from 64 to 191", [](int x) { return 64 + x / 2; }},
        {"dark grey, sparse white", [](int) { return 40; }},
    };
    for (const tcase& c : cases) {
        pixels in(static_cast<std::size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) kt::px(in, w, x, y, c.grey(x), c.grey(x), c.grey(x));
        for (bool cie76 : {false, true}) {
            SCOPED_TRACE(std::string(c.why) + (cie76 ? ", CIE76" : ", sRGB"));
            const pixels got = remap(in, w, h, blackwhite, 'd', cie76);
            double all = 0, want = 0;
            for (int band = 0; band < w; band += 16) {
                double sum = 0, wsum = 0;
                for (int y = 0; y < h; ++y)
                    for (int x = band; x < band + 16; ++x) {
                        const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 4;
                        sum += got[i] == 255 ? 1.0 : 0.0;
                        wsum += linear(in[i]);
                    }
                EXPECT_NEAR(sum / (16 * h), wsum / (16 * h), 0.015) << "columns " << band << " to " << band + 15;
                all += sum;
                want += wsum;
            }
            EXPECT_NEAR(all / (w * h), want / (w * h), 0.004);
            // Not the plain remap's answer, which is all white or all black for a flat grey.
            EXPECT_NE(got, remap(in, w, h, blackwhite, 0, cie76));
        }
    }
}

// A tall image is diffused in bands of rows that threads can share; where
// one band meets the next, a flat grey's rows have as many dots as anywhere
// else: the twelve rows after each seam have the mean of the whole image.
TEST_F(dithertest, diffusion_shows_no_seam_between_bands)
{
    const int w = 200, h = 1700;
    for (int grey : {250, 128, 24}) {
        pixels in(static_cast<std::size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) kt::px(in, w, x, y, grey, grey, grey);
        const pixels got = remap(in, w, h, blackwhite, 'd');
        auto rowsmean = [&](int from, int to) {
            double sum = 0;
            for (int y = from; y < to; ++y)
                for (int x = 0; x < w; ++x) sum += got[(static_cast<std::size_t>(y) * w + x) * 4] == 255;
            return sum / ((to - from) * w);
        };
        const double all = rowsmean(0, h);
        EXPECT_NEAR(all, linear(grey), 0.002) << "grey " << grey;
        // Where the rarer colour falls several times a row, no row goes
        // without it, at a seam or anywhere else, once the image's own first
        // rows (where the error is still building up) are past.
        if (std::min(all, 1 - all) * w >= 4)
            for (int y = 16; y < h; ++y) {
                const double m = rowsmean(y, y + 1);
                EXPECT_TRUE(m > 0 && m < 1) << "grey " << grey << ": row " << y << " has one colour only";
            }
        for (int seam = 256; seam < h; seam += 256) {
            SCOPED_TRACE(testing::Message() << "grey " << grey << ", rows from " << seam);
            EXPECT_NEAR(rowsmean(seam, seam + 12), all, 0.01);
            EXPECT_NEAR(rowsmean(seam - 12, seam), all, 0.01);
        }
    }
}

// One row, worked by hand: grey 188 is 0.5 in linear light. Each pixel takes
// its value plus half of the error of the pixel before it, as a byte, and
// its nearest of black and white by sRGB distance:
//   0.5 -> byte 188 -> white, error -0.5;  0.25 -> 137 -> white, -0.75;
//   0.125 -> 99 -> black, +0.125;          0.5625 -> 197 -> white.
TEST_F(dithertest, diffusion_of_one_row_by_hand)
{
    pixels in(4 * 4);
    for (int x = 0; x < 4; ++x) kt::px(in, 4, x, 0, 188, 188, 188, static_cast<std::uint8_t>(250 - x));
    pixels want(4 * 4);
    const int white[] = {1, 1, 0, 1};
    for (int x = 0; x < 4; ++x) {
        const auto v = static_cast<std::uint8_t>(white[x] ? 255 : 0);
        kt::px(want, 4, x, 0, v, v, v, static_cast<std::uint8_t>(250 - x));
    }
    EXPECT_EQ(remap(in, 4, 1, blackwhite, 'd'), want);
}

// Fully transparent pixels take no error and pass none on: whatever colour
// they hold, the visible pixels come out the same; and each of them takes
// its own colour's nearest palette colour, as in the plain remap.
TEST_F(dithertest, transparent_pixels_take_and_pass_no_error)
{
    const int w = 120, h = 90;
    const pixels base = photo(w, h, 11, true);
    pixels a = base, b = base;
    std::mt19937 rng(3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if ((x / 7 + y / 5) % 3 != 0) continue;  // a lattice of transparent patches
            const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 4;
            a[i + 3] = b[i + 3] = 0;
            for (int c = 0; c < 3; ++c) b[i + c] = static_cast<unsigned char>(rng());
        }
    for (bool cie76 : {false, true}) {
        SCOPED_TRACE(cie76 ? "CIE76" : "sRGB");
        const pixels ga = remap(a, w, h, builtin, 'd', cie76), gb = remap(b, w, h, builtin, 'd', cie76);
        const pixels plain = remap(b, w, h, builtin, 0, cie76);
        int visible = 0, hidden = 0;
        for (std::size_t i = 0; i < ga.size(); i += 4) {
            if (b[i + 3] != 0)
                visible += std::memcmp(&ga[i], &gb[i], 4) != 0;
            else
                hidden += std::memcmp(&gb[i], &plain[i], 4) != 0;
        }
        EXPECT_EQ(visible, 0) << "visible pixels changed with the colour of transparent ones";
        EXPECT_EQ(hidden, 0) << "transparent pixels not at their own nearest colour";
    }
    // The same change made to visible pixels does move their neighbours.
    pixels c = base;
    c[(static_cast<std::size_t>(45) * w + 60) * 4] ^= 0x80;
    EXPECT_NE(remap(base, w, h, builtin, 'd'), remap(c, w, h, builtin, 'd'));
}

// Frames stacked as a GIF loads them are diffused each on its own: three
// copies of one frame come out as three copies of its own diffusion. Taken
// as one image, the later copies start with the first one's error and differ.
TEST_F(dithertest, frames_are_diffused_apart)
{
    const int w = 64, h = 40;
    const pixels frame = photo(w, h, 21);
    pixels stack;
    for (int f = 0; f < 3; ++f) stack.insert(stack.end(), frame.begin(), frame.end());
    for (bool cie76 : {false, true}) {
        SCOPED_TRACE(cie76 ? "CIE76" : "sRGB");
        const pixels one = remap(frame, w, h, builtin, 'd', cie76);
        const pixels apart = remap(stack, w, 3 * h, builtin, 'd', cie76, 3);
        for (int f = 0; f < 3; ++f)
            EXPECT_TRUE(std::equal(one.begin(), one.end(), apart.begin() + static_cast<std::ptrdiff_t>(f) * one.size()))
                << "frame " << f;
        const pixels together = remap(stack, w, 3 * h, builtin, 'd', cie76, 1);
        EXPECT_FALSE(std::equal(one.begin(), one.end(), together.begin() + static_cast<std::ptrdiff_t>(one.size())));
        // A frame count that does not divide the height is taken as one image.
        EXPECT_EQ(remap(stack, w, 3 * h, builtin, 'd', cie76, 7), together);
    }
}

// Any thread count gives the pixels and the progress bytes of one thread,
// for a single image, for many frames, and for an image large enough for
// the answer table.
TEST_F(dithertest, any_thread_count_gives_the_same_bytes)
{
    struct tcase {
        int w, h, frames;
    };
    std::mt19937 rng(8);
    palette many;
    for (int k = 0; k < 256; ++k) many.push_back(kt::rgba(rng() & 0xFF, rng() & 0xFF, rng() & 0xFF));
    many[200] = many[17];  // a duplicate: the lower index must win in every thread
    for (const tcase c : {tcase{300, 1500, 1}, tcase{90, 16 * 40, 16}, tcase{33, 12 * 7, 7}}) {
        const pixels in = photo(c.w, c.h, static_cast<unsigned>(c.h));
        for (int how : hows) {
            for (bool cie76 : {false, true}) {
                const palette& pal = cie76 ? builtin : many;
                kolvik::remapthreads = 1;
                std::string want;
                const pixels one = remap(in, c.w, c.h, pal, how, cie76, c.frames, &want);
                EXPECT_EQ(want, progress(c.h));
                for (int threads : {2, 5, 16}) {
                    SCOPED_TRACE(testing::Message() << "-" << static_cast<char>(how) << " " << c.w << "x" << c.h << " in "
                                                    << c.frames << " frames, " << (cie76 ? "CIE76" : "sRGB") << ", "
                                                    << threads << " threads");
                    kolvik::remapthreads = threads;
                    std::string out;
                    EXPECT_TRUE(remap(in, c.w, c.h, pal, how, cie76, c.frames, &out) == one);
                    EXPECT_EQ(out, want);
                }
            }
        }
    }
}

// What a flat field diffuses to, on average: its own colour where the
// palette can mix it (with the built-in palette, which holds the cube's
// corners, every colour), and where it cannot, the mean of its positional
// mix, the mix nearest to it by eye (in linear terms the nearest mix lies
// elsewhere: a light cyan with the C64's colours came out grey-green).
// Without the choice that sees adjusted values outside the cube, a dark red
// in the built-in palette took the grey 25 again and again, as the green
// and blue it kept adding were clamped out of the choice.
TEST_F(dithertest, a_flat_field_averages_to_its_aim)
{
    const int w = 96, h = 96;
    struct tcase {
        const char* why;
        const palette* pal;
        int r, g, b;
        bool mixable;  // by the palette: its own colour is its aim
    };
    const tcase cases[] = {
        {"dark red, built-in", &builtin, 40, 0, 0, true},
        {"dark blue, built-in", &builtin, 0, 0, 40, true},
        {"dark green, built-in", &builtin, 0, 40, 0, true},
        {"a grey between the C64's greys", &c64, 128, 128, 128, true},
        {"between the C64's purple and light blue", &c64, 110, 80, 160, true},
        {"orange, C64", &c64, 255, 128, 0, false},
        {"saturated blue, C64", &c64, 0, 40, 255, false},
        {"light cyan, C64", &c64, 130, 190, 200, false},
        {"pink, C64", &c64, 230, 120, 170, false},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.why);
        pixels in(static_cast<std::size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                kt::px(in, w, x, y, static_cast<std::uint8_t>(c.r), static_cast<std::uint8_t>(c.g), static_cast<std::uint8_t>(c.b));
        std::array<double, 3> aim = {linear(c.r), linear(c.g), linear(c.b)};
        if (!c.mixable) {
            kolvik::mixpal mp;
            kolvik::prepmix(mp, static_cast<int>(c.pal->size()), c.pal->data());
            std::uint8_t mix[kolvik::mixlen];
            kolvik::mixof(mp, static_cast<std::uint32_t>(c.r | c.g << 8 | c.b << 16), mix);
            aim = {};
            for (std::uint8_t k : mix)
                for (int ch = 0; ch < 3; ++ch)
                    aim[static_cast<std::size_t>(ch)] += linear(static_cast<int>((*c.pal)[k] >> (8 * ch) & 0xFF)) / kolvik::mixlen;
            double off = 0;
            for (int ch = 0; ch < 3; ++ch) off = std::max(off, std::abs(aim[static_cast<std::size_t>(ch)] - linear(ch == 0 ? c.r : ch == 1 ? c.g : c.b)));
            EXPECT_GT(off, 0.02) << "the case needs a colour the palette cannot mix";
        }
        const pixels got = remap(in, w, h, *c.pal, 'd');
        // The first rows, where the error builds up, left out.
        const std::array<double, 3> mean = linearmean(got, static_cast<std::size_t>(8) * w, static_cast<std::size_t>(w) * h);
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(mean[static_cast<std::size_t>(ch)], aim[static_cast<std::size_t>(ch)], 0.01) << "channel " << ch;
    }
}

// Error does not spill from a colour the palette cannot mix into a flat area
// of a palette colour beside it: a field of the C64's grey below a colour
// it cannot mix stays grey, but for a few pixels along the edge.
TEST_F(dithertest, no_colour_bleeds_into_a_flat_palette_colour)
{
    const int w = 200, h = 200;
    struct tcase {
        const char* why;
        int r, g, b;
        int most;  // pixels of the grey field off its colour, at most
    };
    // A light cyan the palette nearly mixes, its aim its own colour, leaves a few dots along the edge.
    for (const tcase c : {tcase{"orange", 255, 128, 0, w / 10}, tcase{"saturated blue", 0, 40, 255, w / 10},
                          tcase{"light cyan", 130, 190, 200, w}}) {
        SCOPED_TRACE(c.why);
        pixels in(static_cast<std::size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const bool top = y < h / 2;
                kt::px(in, w, x, y, static_cast<std::uint8_t>(top ? c.r : 108), static_cast<std::uint8_t>(top ? c.g : 108),
                       static_cast<std::uint8_t>(top ? c.b : 108));
            }
        const pixels got = remap(in, w, h, c64, 'd');
        int wrong = 0, deepest = 0;
        for (int y = h / 2; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 4;
                if (got[i] != 108 || got[i + 1] != 108 || got[i + 2] != 108) {
                    ++wrong;
                    deepest = std::max(deepest, y - h / 2 + 1);
                }
            }
        EXPECT_LE(wrong, c.most) << "pixels of the grey field off its colour";
        EXPECT_LE(deepest, 2) << "rows of the grey field reached";
    }
}

// One row, worked by hand, of a dark red (40, 0, 0) in the built-in
// palette: 40 is 1391/65536 in linear light, 25 is 637.
//   1: (1391, 0, 0) -> bytes (40, 0, 0) -> grey 25 (sRGB distance 1475
//      against black's 1600); error (754, -637, -637).
//   2: plus half of it: (1768, -318, -318). Green and blue lie below the
//      cube: 318 of linear light is -16 in sRGB values, the curve's straight
//      segment carried on (12.92 x 255 x 318 / 65536). Black is at distance
//      46^2 + 16^2 + 16^2 = 2628 of (46, -16, -16), grey 25 at
//      21^2 + 41^2 + 41^2 = 3803: black. Clamped to (46, 0, 0) first, the
//      value would have taken grey 25 again (1691 against 2116), and every
//      next pixel too, as the green and blue it adds are clamped away.
TEST_F(dithertest, a_value_outside_the_cube_is_compared_as_it_is)
{
    pixels in(2 * 4);
    for (int x = 0; x < 2; ++x) kt::px(in, 2, x, 0, 40, 0, 0);
    pixels want(2 * 4);
    kt::px(want, 2, 0, 0, 25, 25, 25);
    kt::px(want, 2, 1, 0, 0, 0, 0);
    for (int level : {0, 1}) {
        SCOPED_TRACE(level ? "SSE2 search" : "plain search");
        kolvik::nearestlevel = level;
        EXPECT_EQ(remap(in, 2, 1, builtin, 'd'), want);
    }
    // A photo's many values outside the cube: both searches give the same
    // bytes, with a palette of every size the four-at-a-time scan pads.
    std::mt19937 rng(12);
    palette odd;
    for (int k = 0; k < 7; ++k) odd.push_back(kt::rgba(rng() & 0xFF, rng() & 0xFF, rng() & 0xFF));
    const pixels photoin = photo(150, 90, 31, true);
    const palette& oddpal = odd;
    for (const palette* pal : {&builtin, &blackwhite, &oddpal, &c64}) {
        kolvik::nearestlevel = 0;
        const pixels plainscan = remap(photoin, 150, 90, *pal, 'd');
        kolvik::nearestlevel = 1;
        EXPECT_TRUE(remap(photoin, 150, 90, *pal, 'd') == plainscan) << pal->size() << " colours";
    }
}

// Whether the palette can mix a colour is found by steps that each look for
// the entry furthest along the way down, two entries to a register with
// SSE2: every colour's aim is the same as by the plain scan, with palettes
// of sizes the four-at-a-time scan leaves a rest of, and with repeated
// entries (ties, to the lower index).
TEST_F(dithertest, the_aims_are_the_same_by_either_scan_of_the_palette)
{
    std::mt19937 rng(22);
    std::vector<palette> pals;
    for (int n : {4, 5, 6, 7, 61, 256}) {
        palette p;
        for (int k = 0; k < n; ++k) p.push_back(kt::rgba(rng() & 0xFF, rng() & 0xFF, rng() & 0xFF));
        pals.push_back(p);
    }
    // Repeats, and entries on a grey line and a face between others.
    palette repeats = {kt::rgba(10, 10, 10), kt::rgba(200, 30, 40), kt::rgba(10, 10, 10), kt::rgba(120, 120, 120),
                       kt::rgba(200, 30, 40), kt::rgba(240, 240, 240), kt::rgba(30, 200, 60), kt::rgba(120, 120, 120),
                       kt::rgba(30, 200, 60)};
    pals.push_back(repeats);
    pals.push_back(c64);
    std::vector<std::uint32_t> colours;
    for (int r = 0; r < 256; r += 17)
        for (int g = 0; g < 256; g += 17)
            for (int b = 0; b < 256; b += 17) colours.push_back(static_cast<std::uint32_t>(r | g << 8 | b << 16));
    for (int k = 0; k < 1000; ++k) colours.push_back(rng() & 0xFFFFFF);
    for (const palette& pal : pals) {
        auto rp = std::make_unique<kolvik::reachpal>();
        kolvik::prepreach(*rp, static_cast<int>(pal.size()), pal.data());
        int differ = 0, mixed = 0;
        for (const std::uint32_t c : colours) {
            std::int32_t plain[3], sse[3];
            kolvik::nearestlevel = 0;
            kolvik::aimof(*rp, c, plain);
            kolvik::nearestlevel = 1;
            kolvik::aimof(*rp, c, sse);
            differ += plain[0] != sse[0] || plain[1] != sse[1] || plain[2] != sse[2];
            mixed += plain[0] != kolvik::lightof[c & 0xFF] || plain[1] != kolvik::lightof[c >> 8 & 0xFF] ||
                     plain[2] != kolvik::lightof[c >> 16 & 0xFF];
        }
        EXPECT_EQ(differ, 0) << pal.size() << " colours";
        // Both kinds of colour are met: ones the palette mixes and ones it cannot.
        EXPECT_GT(mixed, 0) << pal.size() << " colours";
        EXPECT_LT(mixed, static_cast<int>(colours.size())) << pal.size() << " colours";
    }
}

// A large image keeps its colours' aims in a table by rank; without the
// memory for it (a budget of 0) they are made as met, for recent colours:
// the same bytes either way, on one thread or several, in frames or not.
TEST_F(dithertest, aims_by_table_or_as_met_give_the_same_bytes)
{
    struct tcase {
        int w, h, frames;
    };
    for (const tcase c : {tcase{320, 256, 1}, tcase{160, 4 * 120, 4}}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " in " << c.frames << " frames");
        const pixels in = photo(c.w, c.h, static_cast<unsigned>(c.w + c.h));
        kolvik::remapthreads = 1;
        const pixels table = remap(in, c.w, c.h, c64, 'd', false, c.frames);
        kolvik::aimbudget = 0;
        for (int threads : {1, 5}) {
            kolvik::remapthreads = threads;
            EXPECT_TRUE(remap(in, c.w, c.h, c64, 'd', false, c.frames) == table) << threads << " threads";
        }
        EXPECT_FALSE(table == remap(in, c.w, c.h, c64, 0)) << "not the plain remap";
    }
}

// Through the binary: the letters as they are read, and what the options
// leave alone.
TEST(dither_e2e, options_as_the_command_line_reads_them)
{
    kt::tempdir d;
    const int w = 48, h = 30;
    kt::writepngfile(d / "in.png", w, h, photo(w, h, 4));
    kt::writefile(d / "empty.gpl", std::string("GIMP Palette\nName: none\n#\n"));
    auto run = [&](std::vector<std::string> args) {
        args.push_back(d / "in.png");
        args.push_back(d / "out.png");
        kt::runresult r = kt::runkolvik(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const kt::bytevec png = kt::readfile(d / "out.png");
        return r.out + "|" + std::string(png.begin(), png.end());
    };
    const std::string plain = run({}), diffused = run({"-d"}), pattern = run({"-b"});
    EXPECT_NE(diffused, plain) << "-d changes the remap";
    struct tcase {
        const char* why;
        std::vector<std::string> args;
        std::vector<std::string> same;
    };
    const tcase cases[] = {
        {"-dither is -d", {"-dither"}, {"-d"}},
        {"-bayer is -b", {"-bayer"}, {"-b"}},
        {"the last one given wins: -d", {"-b", "-d"}, {"-d"}},
        {"the last one given wins: -b", {"-d", "-b"}, {"-b"}},
        {"given twice", {"-d", "-d"}, {"-d"}},
        {"with CIE76", {"-c", "-d"}, {"-d", "-c"}},
        {"-g makes the ramps alone", {"-d", "-g"}, {"-g"}},
        {"-g makes the ramps alone, -b", {"-g", "-b"}, {"-g"}},
        {"an empty palette leaves the image as loaded", {"-d", "-p", d / "empty.gpl"}, {"-p", d / "empty.gpl"}},
        {"an empty palette, -b", {"-p", d / "empty.gpl", "-b"}, {"-p", d / "empty.gpl"}},
        {"truecolour output", {"-t", "-d"}, {"-d", "-t"}},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(run(c.args), run(c.same));
    }
    EXPECT_EQ(run({"-dither"}), diffused);
    EXPECT_EQ(run({"-d", "-b"}), pattern);
    // -q leaves out the progress lines, and only them.
    for (const char* opt : {"-d", "-b"}) {
        SCOPED_TRACE(std::string(opt) + " -q");
        const std::string loud = run({opt}), quiet = run({opt, "-q"});
        EXPECT_EQ(quiet, loud.substr(loud.find('|')));
    }
}

// What a plain run refuses, a dithered run refuses the same way.
TEST(dither_e2e, refusals_are_the_plain_runs)
{
    kt::tempdir d;
    kt::writefile(d / "bad.png", std::string("\x89PNG\r\n\x1a\nnot really"));
    kt::writepngfile(d / "in.png", 4, 3, photo(4, 3, 2));
    const std::vector<std::vector<std::string>> cases = {
        {d / "missing.png", d / "out.png"},
        {d / "bad.png", d / "out.png"},
        {d / "in.png", d / "nofolder/out.png"},
        {d / "in.png"},
        {},
    };
    for (const auto& args : cases) {
        for (const char* opt : {"-d", "-b"}) {
            SCOPED_TRACE(testing::PrintToString(args) + " " + opt);
            std::vector<std::string> with = args;
            with.insert(with.begin(), opt);
            const kt::runresult plain = kt::runkolvik(args), dithered = kt::runkolvik(with);
            EXPECT_EQ(dithered.status, plain.status);
            EXPECT_EQ(dithered.out, plain.out);
            EXPECT_EQ(dithered.err, plain.err);
            EXPECT_FALSE(kt::exists(d / "out.png"));
        }
    }
}

}  // namespace
