// Ramp sheets as users get them: kolvik -g IN OUT, the sheet compared pixel for pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>

#include "support/testutil.h"

namespace {

const std::string done = "\rDone.           \r\n";

struct rgba { std::uint8_t r, g, b, a = 255; };

// Input pixels in raster order.
kt::bytevec image(const std::vector<rgba>& px)
{
    kt::bytevec v;
    for (const rgba& p : px) v.insert(v.end(), {p.r, p.g, p.b, p.a});
    return v;
}

// The sheet that these rows of swatches make: opaque squares of cell x cell,
// transparent black right of a short row.
kt::bytevec sheet(const std::vector<std::vector<rgba>>& rows, int cell, int& w, int& h)
{
    std::size_t u = 0;
    for (const auto& r : rows) u = std::max(u, r.size());
    w = static_cast<int>(u) * cell;
    h = static_cast<int>(rows.size()) * cell;
    kt::bytevec v(static_cast<std::size_t>(w) * h * 4, 0);
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t i = 0; i < rows[r].size(); ++i)
            for (int y = 0; y < cell; ++y)
                for (int x = 0; x < cell; ++x) {
                    const rgba& c = rows[r][i];
                    kt::px(v, w, static_cast<int>(i) * cell + x, static_cast<int>(r) * cell + y, c.r, c.g, c.b, 255);
                }
    return v;
}

struct ramprun {
    kt::runresult run;
    kt::pnginfo png;
};

ramprun ramps(const kt::tempdir& dir, int w, int h, const kt::bytevec& px)
{
    kt::writefile(dir / "in.png", kt::pngbytes(w, h, px));
    ramprun r;
    r.run = kt::runkolvik({"-g", dir / "in.png", dir / "out.png"});
    r.png = kt::readpng(dir / "out.png");
    return r;
}

std::vector<rgba> greys(int n, int step)
{
    std::vector<rgba> v;
    for (int i = 0; i < n; ++i) {
        auto g = static_cast<std::uint8_t>(i * step);
        v.push_back({g, g, g});
    }
    return v;
}

std::vector<rgba> whitefirst(std::vector<rgba> v)
{
    std::sort(v.begin(), v.end(), [](const rgba& a, const rgba& b) { return a.r > b.r; });
    return v;
}

void expectsheet(const ramprun& r, const std::vector<std::vector<rgba>>& rows, int cell)
{
    EXPECT_EQ(r.run.out, done);
    EXPECT_EQ(r.run.err, "");
    EXPECT_EQ(r.run.status, 0);
    ASSERT_TRUE(r.png.ok);
    int w = 0, h = 0;
    const kt::bytevec want = sheet(rows, cell, w, h);
    ASSERT_EQ(r.png.width, w);
    ASSERT_EQ(r.png.height, h);
    ASSERT_EQ(r.png.rgba.size(), want.size());
    for (std::size_t i = 0; i < want.size(); i += 4) {
        const int x = static_cast<int>(i / 4) % w, y = static_cast<int>(i / 4) / w;
        ASSERT_TRUE(std::equal(want.begin() + i, want.begin() + i + 4, r.png.rgba.begin() + i))
            << "pixel " << x << "," << y << " is " << +r.png.rgba[i] << "," << +r.png.rgba[i + 1] << ","
            << +r.png.rgba[i + 2] << "," << +r.png.rgba[i + 3];
    }
}

TEST(rampsheet, examples)
{
    struct tcase {
        const char* why;
        std::vector<rgba> in;  // one row of pixels
        std::vector<std::vector<rgba>> rows;
        int cell;
    };
    const rgba red{200, 40, 40}, blue1{0, 60, 255}, blue2{0, 84, 255}, green{0, 255, 149};
    const std::vector<tcase> cases = {
        {"one colour: a single 16 x 16 swatch", {red, red, red, red, red, red}, {{red}}, 16},
        {"greys form one ramp, white to black",
         {{128, 128, 128}, {0, 0, 0}, {255, 255, 255}, {64, 64, 64}, {192, 192, 192}},
         {{{255, 255, 255}, {192, 192, 192}, {128, 128, 128}, {64, 64, 64}, {0, 0, 0}}}, 16},
        {"hue 10 merges into hue 14 (equal top keys, one item)", {blue1, blue2}, {{blue2, blue1}}, 16},
        {"a small ramp merges across distance 46", {blue1, blue2, green}, {{green, blue2, blue1}}, 16},
        {"equal distances 10 and 10 go right; then 10 merges into 30",
         {{0, 60, 255}, {0, 119, 254}, {0, 178, 255}}, {{{0, 178, 255}, {0, 119, 254}, {0, 60, 255}}}, 16},
        {"a neighbour with a lower top key makes a ramp ineligible; five items at distance 90 stay",
         {{0, 60, 255}, {70, 200, 0}, {56, 160, 0}, {35, 100, 0}, {63, 180, 0}, {49, 140, 0}},
         {{{0, 60, 255}}, {{70, 200, 0}, {63, 180, 0}, {56, 160, 0}, {49, 140, 0}, {35, 100, 0}}}, 16},
        {"equal distances go right, seen where the left ramp is too big to follow",
         // hue 10: four items, top key 65024; hue 20: one item, 65024; hue 30: one item, 65280
         {{0, 60, 254}, {0, 30, 127}, {0, 64, 254}, {0, 62, 254}, {0, 119, 254}, {0, 178, 255}},
         {{{0, 64, 254}, {0, 62, 254}, {0, 60, 254}, {0, 30, 127}}, {{0, 178, 255}, {0, 119, 254}}}, 16},
        // In the cases below, Y is four items at hue 40: (0, 238|240|242, 255),
        // top key 65280, and (0, 119, 127); too big to merge 30 hues away.
        {"equal top key on the right: the first ramp is eligible and merges into a big ramp",
         {{0, 0, 255}, {0, 119, 127}, {0, 238, 255}, {0, 240, 255}, {0, 242, 255}},
         {{{0, 242, 255}, {0, 240, 255}, {0, 238, 255}, {0, 119, 127}, {0, 0, 255}}}, 16},
        {"equal top key on the left: the last ramp is eligible and merges into a big ramp",
         {{0, 238, 255}, {0, 240, 255}, {0, 242, 255}, {0, 119, 127}, {0, 255, 149}},
         {{{0, 242, 255}, {0, 240, 255}, {0, 255, 149}, {0, 238, 255}, {0, 119, 127}}}, 16},
        {"top key is the largest key of the ramp, not its first colour",
         {{0, 60, 254}, {0, 119, 127}, {0, 238, 255}, {0, 240, 255}, {0, 242, 255}},
         {{{0, 242, 255}, {0, 240, 255}, {0, 238, 255}, {0, 119, 127}, {0, 60, 254}}}, 16},
        {"equal values: the less saturated colour has the higher key",
         {{50, 100, 255}, {0, 119, 127}, {0, 238, 255}, {0, 240, 255}, {0, 242, 255}},
         {{{50, 100, 255}}, {{0, 242, 255}, {0, 240, 255}, {0, 238, 255}, {0, 119, 127}}}, 16},
        {"three items merge at distance 30",
         {{0, 60, 255}, {0, 30, 127}, {0, 15, 63}, {0, 119, 127}, {0, 238, 255}, {0, 240, 255}, {0, 242, 255}},
         {{{0, 242, 255}, {0, 240, 255}, {0, 238, 255}, {0, 119, 127}, {0, 60, 255}, {0, 30, 127}, {0, 15, 63}}},
         16},
        {"four items merge at distance 9",
         {{0, 184, 254}, {0, 186, 254}, {0, 188, 254}, {0, 92, 127}, {0, 119, 127}, {0, 238, 255}, {0, 240, 255},
          {0, 242, 255}},
         {{{0, 242, 255}, {0, 240, 255}, {0, 238, 255}, {0, 188, 254}, {0, 186, 254}, {0, 184, 254},
           {0, 119, 127}, {0, 92, 127}}},
         16},
        {"equal top key on the right makes a middle ramp eligible",
         // hue 0 top key 65280; hue 30 one item 65024; hue 40 four items 65024
         {{0, 0, 255}, {0, 178, 254}, {0, 237, 254}, {0, 239, 254}, {0, 241, 254}, {0, 119, 127}},
         {{{0, 0, 255}}, {{0, 241, 254}, {0, 239, 254}, {0, 237, 254}, {0, 178, 254}, {0, 119, 127}}}, 16},
        {"translucent and transparent pixels give opaque swatches",
         {{200, 40, 40, 0}, {0, 60, 255, 128}, {0, 0, 0, 0}}, {{{200, 40, 40}, {0, 60, 255}, {0, 0, 0}}}, 16},
        {"equal brightness, merged into the right ramp: reversed order",
         {{5, 25, 15}, {20, 20, 20}}, {{{20, 20, 20}, {5, 25, 15}}}, 16},
        {"equal brightness, merged into the left ramp: reversed order",
         {{5, 10, 150}, {10, 25, 140}}, {{{10, 25, 140}, {5, 10, 150}}}, 16},
        {"31 greys: cell 16", greys(31, 8), {whitefirst(greys(31, 8))}, 16},
        {"32 greys: cell 8", greys(32, 8), {whitefirst(greys(32, 8))}, 8},
        {"63 greys: cell 8", greys(63, 4), {whitefirst(greys(63, 4))}, 8},
        {"64 greys: cell 4", greys(64, 4), {whitefirst(greys(64, 4))}, 4},
    };
    kt::tempdir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        expectsheet(ramps(dir, static_cast<int>(c.in.size()), 1, image(c.in)), c.rows, c.cell);
    }
}

// Ramp j at hue index j holds one colour whose value falls as j rises, so
// each ramp's right neighbour has a lower top key and none is eligible; the
// last, four greens at hue 85, is too big and too far to merge. Hues 0 to 43
// come from (0, g, b) with blue largest, 44 to 62 from (0, g, b) with green
// largest; either way the smallest fitting channel gives exactly hue j.
std::vector<rgba> manyramps(int n, std::vector<std::vector<rgba>>& rows)
{
    std::vector<rgba> in;
    for (int j = 0; j < n; ++j) {
        const int v = 250 - 2 * j;
        rgba c{};
        if (j <= 43) {
            const int g = (j * v + 42) / 43;  // smallest g with g * 43 / v == j
            c = {0, static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(v)};
        } else {
            const int b = ((85 - j) * v + 42) / 43;  // smallest b with b * 43 / v == 85 - j
            c = {0, static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(b)};
        }
        in.push_back(c);
        rows.push_back({c});
    }
    const std::vector<rgba> greens = {{0, 120, 0}, {0, 100, 0}, {0, 80, 0}, {0, 60, 0}};
    in.insert(in.end(), greens.rbegin(), greens.rend());
    rows.push_back(greens);
    return in;
}

TEST(rampsheet, number_of_ramps_sets_the_cell_size)
{
    struct tcase { int single; int cell; };
    const tcase cases[] = {{30, 16}, {31, 8}, {62, 8}, {63, 4}};
    kt::tempdir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.single + 1 << " ramps");
        std::vector<std::vector<rgba>> rows;
        const std::vector<rgba> in = manyramps(c.single, rows);
        expectsheet(ramps(dir, static_cast<int>(in.size()), 1, image(in)), rows, c.cell);
    }
}

TEST(rampsheet, an_image_of_several_rows)
{
    // 2 x 3: the first pixel of each row is a new colour, the second merges into it.
    const kt::bytevec in = image({{101, 101, 101}, {100, 100, 100}, {11, 11, 11}, {10, 10, 10}, {201, 201, 201},
                                  {200, 200, 200}});
    kt::tempdir dir;
    expectsheet(ramps(dir, 2, 3, in), {{{200, 200, 200}, {100, 100, 100}, {10, 10, 10}}}, 16);
}

TEST(rampsheet, only_the_first_256_colours_are_read)
{
    // 256 colours kept apart, all channels odd; then a pixel that would merge
    // into the first entry if it were read, then 43 more new colours.
    std::vector<rgba> in;
    std::set<std::array<int, 3>> first;
    for (int i = 0; i < 256; ++i) {
        const rgba c{static_cast<std::uint8_t>(1 + 16 * (i % 16)), static_cast<std::uint8_t>(1 + 16 * (i / 16)),
                     static_cast<std::uint8_t>(1 + 16 * ((i * 7) % 16))};
        in.push_back(c);
        first.insert({c.r, c.g, c.b});
    }
    ASSERT_EQ(first.size(), 256u);
    in.push_back({0, 0, 0});
    for (int i = 0; i < 43; ++i) in.push_back({static_cast<std::uint8_t>(9 + 4 * i), 5, 77});
    ASSERT_EQ(in.size(), 300u);

    kt::tempdir dir;
    ramprun r = ramps(dir, 20, 15, image(in));
    EXPECT_EQ(r.run.out, done);
    EXPECT_EQ(r.run.status, 0);
    ASSERT_TRUE(r.png.ok);
    // Whatever the layout, the swatch colours are exactly the first 256,
    // every swatch is opaque and everything else is transparent black.
    std::set<std::array<int, 3>> seen;
    std::size_t opaque = 0;
    for (std::size_t i = 0; i < r.png.rgba.size(); i += 4) {
        const auto* p = &r.png.rgba[i];
        if (p[3] == 255) {
            seen.insert({p[0], p[1], p[2]});
            ++opaque;
        } else {
            ASSERT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0) << "pixel " << i / 4;
        }
    }
    EXPECT_EQ(seen, first);
    int cell = 0;
    for (int c : {16, 8, 4})
        if (opaque == 256u * c * c) cell = c;
    ASSERT_NE(cell, 0) << "not exactly 256 swatches: " << opaque << " opaque pixels";
    EXPECT_EQ(r.png.width % cell, 0);
    EXPECT_EQ(r.png.height % cell, 0);
}

}  // namespace
