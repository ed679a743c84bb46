// A progressive JPEG's scans, and its dequantising and IDCT, and any JPEG's
// upsampling and colour conversion run in parts at once: every corpus JPEG,
// baseline and progressive (4:2:0, grey, CMYK), decodes to the same pixels
// at 1, 2 and 16 threads, and is refused alike.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "input/input.h"
#include "support/testutil.h"

namespace {

TEST(decodeparts, corpus_jpegs_same_pixels_at_any_part_count)
{
    KT_NEED_CORPUS();
    std::vector<std::string> paths;
    for (const auto& e : std::filesystem::recursive_directory_iterator(kt::corpus() + "/images"))
        if (e.is_regular_file() && (e.path().extension() == ".jpg" || e.path().extension() == ".jpeg"))
            paths.push_back(e.path().string());
    ASSERT_GE(paths.size(), 8u);
    int progressive = 0;
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        kolvik::decodethreads = 1;
        int w1, h1;
        kolvik::heapbuf one = kolvik::loadimg(path.c_str(), w1, h1);
        EXPECT_EQ(kolvik::decodescanslast, 0);
        for (int parts : {2, 16}) {
            SCOPED_TRACE(parts);
            kolvik::decodethreads = parts;
            kolvik::decodepartslast = 0;
            int w, h;
            kolvik::heapbuf px = kolvik::loadimg(path.c_str(), w, h);
            ASSERT_EQ(px != nullptr, one != nullptr);
            // Only a progressive file gets as far as the parts, and its
            // scans were decoded at once too.
            if (kolvik::decodepartslast) {
                EXPECT_EQ(kolvik::decodepartslast, parts);
                EXPECT_GT(kolvik::decodescanslast, 0);
                progressive += parts == 16;
            }
            if (!px) continue;
            ASSERT_EQ(w, w1);
            ASSERT_EQ(h, h1);
            EXPECT_EQ(std::memcmp(px.get(), one.get(), static_cast<std::size_t>(w) * h * 4), 0);
        }
        kolvik::decodethreads = 0;
    }
    // The sunset photograph is progressive (so is a truncated file, which
    // stops before the parts).
    EXPECT_GE(progressive, 1);
}

}  // namespace
