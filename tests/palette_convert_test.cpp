// Colour model conversions of swatches: HSB, CMYK, L*a*b* and the low-byte rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "palette/palette.h"
#include "support/testutil.h"

using namespace kolvik;

namespace {

using kt::rgba;

// Runs hsv2rgb, cmyk2rgb, lab2rgb and lowbyte over tables of inputs and compares each result
// exactly, so a change in rounding shows up as a failure. The conversions treat excess
// differently: CMYK channels wrap to their low byte, as lowbyte does, while L*a*b* channels clamp
// to 0-255. Expected colours are packed by kt::rgba, with a fourth argument where alpha is not
// opaque. The rows depend on no earlier row.
TEST(palette_convert, hsv2rgb_cases)
{
    // Sextants are 43 hues wide. For 21, 128, 200: f = 21 * 6 = 126, p = (127 * 200 + 127) >> 8 =
    // 99, and t = (191 * 200 + 127) >> 8 = 149.
    struct tcase { int a, h, s, v; std::uint32_t want; const char* why; };
    const tcase cases[] = {
        {255, 0, 255, 255, rgba(255, 1, 0), "pure red keeps green 1: division by 256"},
        {255, 21, 128, 200, rgba(200, 149, 99), "mid sextant 0"},
        {255, 0, 0, 200, rgba(200, 200, 200), "no saturation is grey"},
        {255, 170, 0, 77, rgba(77, 77, 77), "grey whatever the hue"},
        {255, 43, 255, 255, rgba(254, 255, 0), "start of sextant 1"},
        // Hue 214: f = 42 * 6 = 252, so t = 251 and p = 0: (t, p, v).
        {255, 214, 255, 255, rgba(251, 0, 255), "last hue of sextant 4"},
        // At the start of every sextant f = 0: q = 254, t = 1, p = 0.
        {255, 215, 255, 255, rgba(255, 0, 254), "first hue of sextant 5: (v, p, q)"},
        // 255: f = 40 * 6 = 240, q = ((255 - 239) * 255 + 127) >> 8 = 16.
        {255, 255, 255, 255, rgba(255, 0, 16), "hue 255 is still sextant 5"},
        {255, 86, 255, 255, rgba(0, 255, 1), "start of sextant 2: (p, v, t)"},
        {255, 129, 255, 255, rgba(0, 254, 255), "start of sextant 3: (p, q, v)"},
        {255, 172, 255, 255, rgba(1, 0, 255), "start of sextant 4: (t, p, v)"},
        {7, 0, 0, 0, rgba(0, 0, 0, 7), "alpha is passed through"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(hsv2rgb(c.a, c.h, c.s, c.v), c.want);
    }
}

TEST(palette_convert, cmyk2rgb_cases)
{
    // The rows follow 255 * (1 - ink) * (1 - k) for each channel, so k acts on all three: k = -1
    // gives 510 everywhere, and 510 - 256 = 254.
    struct tcase { float c, m, y, k; std::uint32_t want; const char* why; };
    const tcase cases[] = {
        {0, 0, 0, 0, rgba(255, 255, 255), "no ink is white"},
        {0, 0, 0, 1, rgba(0, 0, 0), "full black"},
        {1, 0, 0, 0, rgba(0, 255, 255), "full cyan"},
        {0.5f, 0.5f, 0.5f, 0.5f, rgba(63, 63, 63), "63.75 truncates to 63"},
        {-1, 0, 0, 0, rgba(254, 255, 255), "510 wraps to 254: no clamping"},
        {0, 0, 0, -1, rgba(254, 254, 254), "negative black doubles white and wraps"},
        {2, 0, 0, 0, rgba(1, 255, 255), "-255 wraps to 1"},
        {1e30f, 0, 0, 0, rgba(0, 255, 255), "far out of range: low byte of a huge integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(cmyk2rgb(c.c, c.m, c.y, c.k), c.want);
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Only the channel fed by the NaN drops to 0; the other two keep their 255.
    EXPECT_EQ(cmyk2rgb(nan, 0, 0, 0), rgba(0, 255, 255));
    EXPECT_EQ(cmyk2rgb(0, 0, 0, inf), rgba(0, 0, 0));
}

TEST(palette_convert, lab2rgb_cases)
{
    // Channels are truncated after scaling, not rounded: rounding would turn the 254.98 of the
    // last row into 255.
    struct tcase { float l, a, b; std::uint32_t want; const char* why; };
    const tcase cases[] = {
        {0, 0, 0, rgba(0, 0, 0), "black"},
        {50, 0, 0, rgba(118, 118, 118), "mid grey"},
        {5, 0, 0, rgba(16, 16, 16), "very dark grey from the linear segment"},
        {50, 100, 100, rgba(255, 0, 0), "out of gamut clamps, never wraps"},
        {120, 0, 0, rgba(255, 255, 255), "above white clamps"},
        // b = 0.0557 X - 0.2040 Y + 1.0570 Z = 0.99983 for the white point:
        // companded 0.99993, times 255 is 254.98, truncated to 254.
        {100, 0, 0, rgba(255, 255, 254), "L 100 is not quite white in blue"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(lab2rgb(c.l, c.a, c.b), c.want);
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Comparisons with NaN are false, so a clamp built on them need not catch it; the result is
    // pinned here.
    EXPECT_EQ(lab2rgb(nan, nan, nan), rgba(0, 0, 0)) << "NaN channels read as 0";
    // An infinite X, Y and Z gives inf - inf in the matrix: NaN, so 0 again.
    EXPECT_EQ(lab2rgb(1e30f, 0, 0), rgba(0, 0, 0));
}

TEST(palette_convert, lowbyte_truncates_then_wraps)
{
    // Truncation goes towards zero before the wrap: -1.5 becomes -1 and then 255, where rounding
    // down would give 254. Doubles as large as 1e30 are multiples of 256, hence 0.
    struct tcase { double v; std::uint32_t want; };
    const tcase cases[] = {
        {0, 0}, {255.9, 255}, {256, 0}, {300.5, 44}, {-0.9, 0}, {-1, 255}, {-1.5, 255}, {-256, 0},
        {-257, 255}, {4294967296.0 + 7, 7}, {1e30, 0}, {-1e300, 0},
        {std::numeric_limits<double>::infinity(), 0}, {-std::numeric_limits<double>::infinity(), 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(lowbyte(c.v), c.want);
    }
}

}  // namespace
