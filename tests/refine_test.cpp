// The refinement after error diffusion looks only where the window's rows
// have error: a sprite's transparent surroundings change none of its pixels.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "colour/colour.h"
#include "input/input.h"
#include "support/testutil.h"

namespace {

using pixels = std::vector<unsigned char>;

class refinetest : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() { kt::restoreremapsettings(); }
};

// A sprite of w by h: an ellipse of noisy colour whose rows start and end
// at different columns, holes in it, a flat band across it.
pixels sprite(int w, int h, unsigned seed)
{
    std::mt19937 rng(seed);
    pixels img(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double u = (x + 0.5) / w - 0.5, v = (y + 0.5) / h - 0.5;
            if (u * u + v * v > 0.25 || (x / 5 + y / 3) % 7 == 0) continue;
            unsigned char* p = &img[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 4];
            const bool flat = y > h / 2 && y < h / 2 + 4;
            for (int c = 0; c < 3; ++c) p[c] = flat ? 255 : static_cast<unsigned char>(40 + 60 * c + rng() % 90);
            p[3] = 255;
        }
    return img;
}

// img placed at column left, row top of a transparent canvas cw by ch.
pixels place(const pixels& img, int w, int h, int cw, int ch, int left, int top)
{
    pixels out(static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch) * 4, 0);
    for (int y = 0; y < h; ++y)
        std::memcpy(&out[(static_cast<std::size_t>(y + top) * static_cast<std::size_t>(cw) + static_cast<std::size_t>(left)) * 4],
                    &img[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) * 4], static_cast<std::size_t>(w) * 4);
    return out;
}

pixels diffused(pixels img, int w, int h)
{
    kolvik::dithering = 'd';
    kt::capturestdout([&] { kolvik::convpal(img.data(), w, h, 24, kolvik::builtinpal.colour.data()); });
    return img;
}

TEST_F(refinetest, transparent_surroundings_change_no_pixel_of_a_sprite)
{
    const int w = 61, h = 47;
    const pixels alone = diffused(sprite(w, h, 5), w, h);
    // Margins left and right of several widths, and an even number of rows
    // above (the scan's direction alternates by row).
    struct margin {
        int left, right, top, bottom;
    };
    const margin cases[] = {{0, 0, 0, 9}, {1, 0, 0, 0}, {0, 17, 0, 0}, {23, 6, 2, 0}, {40, 40, 6, 3}};
    for (const margin& m : cases) {
        SCOPED_TRACE(std::to_string(m.left) + " " + std::to_string(m.right) + " " + std::to_string(m.top));
        const int cw = w + m.left + m.right, ch = h + m.top + m.bottom;
        const pixels out = diffused(place(sprite(w, h, 5), w, h, cw, ch, m.left, m.top), cw, ch);
        int differ = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 4;
                const std::size_t j = (static_cast<std::size_t>(y + m.top) * static_cast<std::size_t>(cw) +
                                       static_cast<std::size_t>(x + m.left)) * 4;
                if (alone[i + 3] != 0) differ += std::memcmp(&alone[i], &out[j], 4) != 0;
            }
        EXPECT_EQ(differ, 0);
    }
}

}  // namespace
