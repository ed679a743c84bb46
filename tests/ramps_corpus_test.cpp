// Every image of the corpus through kolvik -g: a well-formed ramp sheet, or
// the load error for the files that do not decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "input/input.h"
#include "support/testutil.h"

namespace {

bool opaqueat(const kt::pnginfo& png, int x, int y)
{
    return png.rgba[(static_cast<std::size_t>(y) * png.width + x) * 4 + 3] == 255;
}

double bright(const std::uint8_t* p) { return 0.299 * (p[0] * p[0]) + 0.587 * (p[1] * p[1]) + 0.114 * (p[2] * p[2]); }

// Checks the sheet as rows of square cells of this size; "" when it holds.
std::string sheetfault(const kt::pnginfo& png, int cell)
{
    const int w = png.width, h = png.height;
    if (w % cell || h % cell) return "size not a multiple of the cell";
    const int u = w / cell, t = h / cell;
    const int want = t <= 31 && u <= 31 ? 16 : t <= 63 && u <= 63 ? 8 : 4;
    if (want != cell) return "cell size does not fit the ramp count and length";
    std::set<std::uint32_t> colours;
    bool fullrow = false;
    for (int r = 0; r < t; ++r) {
        int n = 0;
        double last = 1e18;
        for (int i = 0; i < u; ++i) {
            const std::uint8_t* first = &png.rgba[(static_cast<std::size_t>(r) * cell * w + i * cell) * 4];
            for (int y = 0; y < cell; ++y)
                for (int x = 0; x < cell; ++x) {
                    const std::uint8_t* p = &png.rgba[((static_cast<std::size_t>(r) * cell + y) * w + i * cell + x) * 4];
                    if (!std::equal(p, p + 4, first)) return "cell not uniform";
                }
            if (first[3] == 255) {
                if (n != i) return "swatch right of an empty cell";
                ++n;
                if (bright(first) > last) return "row not brightest first";
                last = bright(first);
                if (!colours.insert(first[0] | first[1] << 8 | first[2] << 16).second) return "colour twice";
            } else if (first[0] || first[1] || first[2] || first[3]) {
                return "empty cell not transparent black";
            }
        }
        if (n == 0) return "empty row";
        fullrow = fullrow || n == u;
    }
    if (!fullrow) return "no row fills the width";
    if (colours.size() > 256) return "more than 256 swatches";
    return "";
}

TEST(rampcorpus, every_image_gives_a_sheet_or_the_load_error)
{
    KT_NEED_CORPUS();
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(kt::corpus() + "/images"))
        if (e.is_regular_file()) files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    ASSERT_GT(files.size(), 100u);

    kt::tempdir dir;
    int sheets = 0, refused = 0;
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        const std::string out = dir / "sheet.png";
        std::filesystem::remove(out);
        const kt::runresult r = kt::runkolvik({"-g", f, out});
        if (r.status == 2) {
            // Refused: the loader must fail on it too.
            int w = 0, h = 0;
            EXPECT_EQ(kolvik::loadimg(f.c_str(), w, h), nullptr);
            kolvik::carriedcomment.reset();
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "Unable to load " + f + "\r\n");
            EXPECT_EQ(r.status, 2);
            EXPECT_FALSE(kt::exists(out));
            ++refused;
            continue;
        }
        EXPECT_EQ(r.out, "\rDone.           \r\n");
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(r.status, 0);
        const kt::pnginfo png = kt::readpng(out);
        ASSERT_TRUE(png.ok);
        ASSERT_TRUE(opaqueat(png, 0, 0));
        // Several cell sizes can fit one sheet's size; the true one must check out.
        std::string fault;
        for (int cell : {16, 8, 4}) {
            fault = sheetfault(png, cell);
            if (fault.empty()) break;
        }
        EXPECT_EQ(fault, "") << png.width << " x " << png.height;
        ++sheets;
    }
    // Most of the corpus decodes; a few files are there because they do not.
    EXPECT_GT(sheets, 80);
    EXPECT_GT(refused, 5);
}

}  // namespace
