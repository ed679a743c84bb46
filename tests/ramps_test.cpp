// Hue, saturation and value; the two item comparators; genramps called directly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "colour/colour.h"

namespace {

// The tests call the colour code directly, without running the program, on colours packed with red
// in the lowest byte. The conversion and the comparators are checked from tables of inputs and
// exact results. The genramps tests hand over a pixel buffer made by pixels, and pass a width and
// height that the call overwrites with the sheet's size. That call also rewrites the global
// working palette, so each of these tests puts the built-in palette back at its end. Standard
// output is captured around each genramps call.
constexpr std::uint32_t rgb(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a = 0)
{
    return r | g << 8 | b << 16 | a << 24;
}

TEST(rgb2hsv, hue_saturation_value)
{
    struct tcase { const char* why; std::uint32_t colour; int hue, sat, val; };
    // Hue runs 0 to 255 from blue through green (85) and red (171), with integer division. For
    // (200, 100, 50), red is largest: 171 + (50 - 100) * 43 / 150 = 171 - 14 = 157, and saturation
    // is 150 * 255 / 200 = 191. For (100, 0, 255) the quotient is -16, which becomes 240.
    const tcase cases[] = {
        {"black", rgb(0, 0, 0), 0, 0, 0},
        {"white is a grey", rgb(255, 255, 255), 0, 0, 255},
        {"mid grey", rgb(128, 128, 128), 0, 0, 128},
        {"blue", rgb(0, 0, 255), 0, 255, 255},
        {"cyan: blue tested first, so 43 not 42", rgb(0, 255, 255), 43, 255, 255},
        {"green", rgb(0, 255, 0), 85, 255, 255},
        {"yellow", rgb(255, 255, 0), 128, 255, 255},
        {"red", rgb(255, 0, 0), 171, 255, 255},
        {"magenta: blue tested first, so 213 not 214", rgb(255, 0, 255), 213, 255, 255},
        {"just short of blue on the magenta side truncates to 0", rgb(1, 0, 255), 0, 255, 255},
        {"negative quotient gets 256 added", rgb(100, 0, 255), 240, 255, 255},
        {"blue side of the circle", rgb(0, 60, 255), 10, 255, 255},
        {"green with a blue cast", rgb(0, 255, 149), 60, 255, 255},
        {"dull red", rgb(200, 40, 40), 171, 204, 200},
        {"saturation and hue truncate", rgb(200, 100, 50), 157, 191, 200},
        {"near grey: saturation 1", rgb(255, 254, 254), 171, 1, 255},
        {"alpha plays no part", rgb(200, 100, 50, 0xAB), 157, 191, 200},
        {"dark green", rgb(35, 100, 0), 100, 255, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // No result can be -1, so an output left unwritten fails the comparison.
        int h = -1, s = -1, v = -1;
        kolvik::rgb2hsv(c.colour, h, s, v);
        EXPECT_EQ(h, c.hue);
        EXPECT_EQ(s, c.sat);
        EXPECT_EQ(v, c.val);
    }
}

TEST(rgb2hsv, every_colour_in_range)
{
    // Coarse sweep including every extreme: all three results stay 0..255.
    for (int r = 0; r < 256; r += 3)
        for (int g = 0; g < 256; g += 5)
            for (int b = 0; b < 256; b += 1) {
                int h, s, v;
                kolvik::rgb2hsv(rgb(r, g, b), h, s, v);
                // ASSERT ends the sweep at the first bad colour; with over a million colours,
                // EXPECT could flood the log.
                ASSERT_TRUE(h >= 0 && h <= 255 && s >= 0 && s <= 255 && v >= 0 && v <= 255)
                    << r << "," << g << "," << b;
            }
}

TEST(comparators, cmpkey_is_the_key_difference)
{
    // The wanted value is the second key minus the first, so a sort puts larger keys first: 5
    // against 9 gives 4. The keys are unsigned, yet the result must come out signed.
    struct tcase { std::uint32_t ka, kb; int want; };
    const tcase cases[] = {
        {5, 9, 4}, {9, 5, -4}, {7, 7, 0}, {0, 65535, 65535}, {65535, 0, -65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ka << " vs " << c.kb);
        // The colour words differ, to show that only the key is read.
        const std::uint32_t a[2] = {c.ka, rgb(1, 2, 3)}, b[2] = {c.kb, rgb(250, 251, 252)};
        EXPECT_EQ(kolvik::cmpkey(a, b), c.want);
    }
}

TEST(comparators, cmpbright_never_returns_zero)
{
    // Only a strictly brighter first item gives -1. Brightness weighs the squared channels, so (5,
    // 25, 15) and (20, 20, 20) both come to 400, and each order of the pair gives +1.
    struct tcase { const char* why; std::uint32_t ca, cb; int want; };
    const tcase cases[] = {
        {"green outweighs red", rgb(0, 255, 0), rgb(255, 0, 0), -1},
        {"red is darker than green", rgb(255, 0, 0), rgb(0, 255, 0), 1},
        {"red outweighs blue", rgb(255, 0, 0), rgb(0, 0, 255), -1},
        {"blue is darker than red", rgb(0, 0, 255), rgb(255, 0, 0), 1},
        {"the same colour gives +1", rgb(9, 9, 9), rgb(9, 9, 9), 1},
        {"equal brightness gives +1 one way", rgb(5, 25, 15), rgb(20, 20, 20), 1},
        {"and +1 the other way", rgb(20, 20, 20), rgb(5, 25, 15), 1},
        {"alpha is not read", rgb(10, 10, 10, 0), rgb(9, 9, 9, 255), -1},
        {"one step brighter", rgb(1, 0, 0), rgb(0, 0, 0), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Keys say the opposite, to show that only the colour is read.
        const std::uint32_t a[2] = {0, c.ca}, b[2] = {65535, c.cb};
        EXPECT_EQ(kolvik::cmpbright(a, b), c.want);
    }
}

kolvik::heapbuf pixels(std::initializer_list<std::uint32_t> colours)
{
    kolvik::heapbuf p(static_cast<unsigned char*>(std::malloc(colours.size() * 4)));
    std::size_t i = 0;
    for (std::uint32_t c : colours) {
        // Writing the bytes one by one gives red, green, blue, alpha in memory whatever the
        // machine's byte order.
        const unsigned char px[4] = {static_cast<unsigned char>(c), static_cast<unsigned char>(c >> 8),
                                     static_cast<unsigned char>(c >> 16), static_cast<unsigned char>(c >> 24)};
        std::memcpy(p.get() + 4 * i++, px, 4);
    }
    return p;
}

TEST(genramps, no_pixels_gives_null_and_prints_nothing)
{
    struct tcase { const char* why; bool buffer; int w, h; };
    const tcase cases[] = {
        {"no buffer at all", false, 0, 0},
        {"zero width", true, 0, 5},
        {"zero height", true, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        int w = c.w, h = c.h;
        testing::internal::CaptureStdout();
        // The zero-size cases still pass one real pixel, so the size alone must stop the work.
        kolvik::heapbuf out = kolvik::genramps(c.buffer ? pixels({rgb(1, 2, 3, 255)}) : nullptr, w, h);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(out, nullptr);
        // Both sizes must end at 0, even the one that went in as 5 or 3.
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
        EXPECT_EQ(kolvik::workpal.count, 0u);
    }
    kolvik::workpal = kolvik::builtinpal;
}

TEST(genramps, working_palette_is_cleared_and_left_with_the_colours)
{
    // Whatever the working palette held is gone; collected colours carry alpha 0.
    kolvik::workpal = kolvik::builtinpal;
    int w = 3, h = 1;
    testing::internal::CaptureStdout();
    // The second pixel is one step from the first in each channel and joins its entry, so three
    // pixels leave two colours.
    kolvik::heapbuf out = kolvik::genramps(pixels({rgb(200, 40, 40, 255), rgb(201, 41, 41, 9), rgb(0, 0, 0, 255)}), w, h);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\rDone.           \r\n");
    ASSERT_NE(out, nullptr);
    // Black is stored as 0, just like an unused entry, so only the count shows that entry 1 is in
    // use.
    ASSERT_EQ(kolvik::workpal.count, 2u);
    EXPECT_EQ(kolvik::workpal.colour[0], rgb(200, 40, 40));
    EXPECT_EQ(kolvik::workpal.colour[1], rgb(0, 0, 0));
    for (std::size_t i = 2; i < 256; ++i) ASSERT_EQ(kolvik::workpal.colour[i], 0u) << "entry " << i;
    kolvik::workpal = kolvik::builtinpal;
}

TEST(genramps, sets_the_sheet_size)
{
    // (200, 40, 40) at hue 171 has the lower top key, so it merges into (0, 60, 255).
    int w = 2, h = 2;
    testing::internal::CaptureStdout();
    kolvik::heapbuf out = kolvik::genramps(
        pixels({rgb(200, 40, 40, 255), rgb(0, 60, 255, 255), rgb(200, 40, 40, 255), rgb(0, 60, 255, 255)}), w, h);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(out, nullptr);
    // Two distinct colours in one ramp make two 16-pixel cells side by side: 32 x 16.
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 16);
    // Red comes first because it is brighter, about 13082 against 9526, although its ramp merged
    // into the blue one.
    const unsigned char first[4] = {200, 40, 40, 255}, second[4] = {0, 60, 255, 255};
    EXPECT_EQ(std::memcmp(out.get(), first, 4), 0);
    EXPECT_EQ(std::memcmp(out.get() + 16 * 4, second, 4), 0);
    // Row 15, column 31 is the sheet's last pixel, so the second swatch must reach the far corner.
    EXPECT_EQ(std::memcmp(out.get() + (15 * 32 + 31) * 4, second, 4), 0);
    kolvik::workpal = kolvik::builtinpal;
}

}  // namespace
