// Remapping through the binary: PNG in, remapped PNG out, progress on stdout.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "support/literalscan.h"
#include "support/testutil.h"

namespace {

using kt::progress;
// The expected pixels come from here: rgba is taken by value, so literalremap rewrites a private
// copy in place and the caller's input can still be encoded as the PNG fed to the binary.
kt::bytevec remapped(kt::bytevec rgba, bool cie76)
{
    kt::literalremap(rgba.data(), rgba.size() / 4, 24, kolvik::builtinpal.colour.data(), cie76);
    return rgba;
}

// A sweep of colours with assorted alpha, and the pixels the rules name.
kt::bytevec sweep(int w, int h)
{
    kt::bytevec img(static_cast<std::size_t>(w) * h * 4);
    // Red runs from 0 in the first column to 255 in the last, blue likewise down the rows; for w =
    // 6 red steps by 51. A width or height of 1 would make the divisor 0, hence the fallback to 1.
    // Alpha cycles through 255, 155 and 55 along x + y.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            kt::px(img, w, x, y, static_cast<std::uint8_t>(x * 255 / (w > 1 ? w - 1 : 1)),
                   static_cast<std::uint8_t>((x * 7 + y * 31) & 0xFF), static_cast<std::uint8_t>(y * 255 / (h > 1 ? h - 1 : 1)),
                   static_cast<std::uint8_t>(255 - (x + y) % 3 * 100));
    return img;
}

TEST(remap_e2e, builtin_palette_by_rgb_and_cie76)
{
    const int w = 6, h = 4;
    kt::bytevec in = sweep(w, h);
    // These four overwrite the start of row 0, and must do so before the expected images are
    // computed and the PNG is written.
    kt::px(in, w, 0, 0, 128, 128, 0);        // entry 12, (130, 127, 0)
    kt::px(in, w, 1, 0, 0, 0, 0, 17);        // black, own alpha
    kt::px(in, w, 2, 0, 10, 20, 30, 0);      // grey 25 is nearest; alpha 0 stays
    kt::px(in, w, 3, 0, 120, 0, 0, 200);
    const kt::bytevec byrgb = remapped(in, false), bycie = remapped(in, true);
    // If both distances gave the same pixels, a run that ignored -c would pass unnoticed.
    ASSERT_NE(byrgb, bycie) << "the fixture should tell the two distances apart";

    struct tcase {
        std::vector<std::string> flags;
        std::string out;
        const kt::bytevec* want;
    };
    // The flags may come in either order and -c may be repeated; -v only puts one line ahead of
    // the progress text.
    const tcase cases[] = {
        {{}, progress(h), &byrgb},
        {{"-v"}, "convpal: converting using sRGB distance\r\n" + progress(h), &byrgb},
        {{"-c"}, progress(h), &bycie},
        {{"-c", "-v"}, "convpal: converting using CIE76 distance\r\n" + progress(h), &bycie},
        {{"-v", "-c", "-c"}, "convpal: converting using CIE76 distance\r\n" + progress(h), &bycie},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.flags));
        kt::tempdir dir;
        kt::writefile(dir / "in.png", kt::pngbytes(w, h, in));
        std::vector<std::string> args = c.flags;
        args.push_back(dir / "in.png");
        args.push_back(dir / "out.png");
        const kt::runresult r = kt::runkolvik(args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        const kt::pnginfo png = kt::readpng(dir / "out.png");
        ASSERT_TRUE(png.ok);
        EXPECT_EQ(png.width, w);
        EXPECT_EQ(png.height, h);
        // Colour type 3 is indexed colour, limited to 256 entries; 6 x 4 pixels can hold at most
        // 24 different RGBA values.
        EXPECT_EQ(png.colourtype, 3) << "a remapped image of this size fits a palette";
        EXPECT_EQ(png.rgba, *c.want);
    }

    // The named pixels, by hand.
    const std::uint8_t first[4][4] = {{130, 127, 0, 255}, {0, 0, 0, 17}, {25, 25, 25, 0}, {127, 0, 0, 200}};
    // byrgb comes from literalremap, so these hand-worked values check the reference itself. All
    // four pixels lie in row 0, so x * 4 + k is the byte index.
    for (int x = 0; x < 4; ++x)
        for (int k = 0; k < 4; ++k) EXPECT_EQ(byrgb[x * 4 + k], first[x][k]) << "pixel " << x << " byte " << k;
}

// Heights of 1 and 3 rows, and an image large enough for the answer cache.
TEST(remap_e2e, progress_and_pixels_by_size)
{
    struct tcase {
        int w, h;
        bool cie76;
    };
    // The first two sizes also take sweep's fallback divisors, for height 1 and for width 1.
    const tcase cases[] = {{5, 1, false}, {1, 3, true}, {300, 256, false}, {300, 256, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (c.cie76 ? " -c" : ""));
        const kt::bytevec in = sweep(c.w, c.h);
        kt::tempdir dir;
        kt::writefile(dir / "in.png", kt::pngbytes(c.w, c.h, in));
        std::vector<std::string> args;
        if (c.cie76) args.push_back("-c");
        args.push_back(dir / "in.png");
        args.push_back(dir / "out.png");
        const kt::runresult r = kt::runkolvik(args);
        EXPECT_EQ(r.out, progress(c.h));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        const kt::pnginfo png = kt::readpng(dir / "out.png");
        ASSERT_TRUE(png.ok);
        EXPECT_EQ(png.rgba, remapped(in, c.cie76));
    }
}

}  // namespace
