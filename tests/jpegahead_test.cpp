// A baseline JPEG's blocks faulted in on a thread while it decodes: the same
// pixels, or the same refusal, with the thread and without it, for whole
// files, cut ones (refused before the decode) and damaged ones, one of them
// refused by the decoder while the thread may still be at work: under ASan,
// a block freed under it, or an output had at the wrong size, shows here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

#include "common.h"
#include "input/input.h"
#include "support/testutil.h"

namespace {

using kt::bytevec;

void append(void* ctx, void* data, int size)
{
    auto* out = static_cast<bytevec*>(ctx);
    const auto* p = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), p, p + size);
}

// A w x h baseline JPEG of a smooth picture with some grain, by stb's writer.
bytevec makejpeg(int w, int h, int quality)
{
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    std::uint32_t seed = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            seed = seed * 1103515245u + 12345u;
            const int grain = static_cast<int>(seed >> 28) - 8;
            std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
            p[0] = static_cast<std::uint8_t>(std::clamp(x * 255 / w + grain, 0, 255));
            p[1] = static_cast<std::uint8_t>(std::clamp(y * 255 / h + grain, 0, 255));
            p[2] = static_cast<std::uint8_t>(std::clamp((x + y) * 127 / (w + h) + 64 + grain, 0, 255));
        }
    bytevec out;
    stbi_write_jpg_to_func(append, &out, w, h, 3, rgb.data(), quality);
    return out;
}

// The load with the thread allowed or not, and whether it had one.
struct loaded {
    kt::loaded got;
    bool ahead = false;
};

loaded load(const std::string& path, bool ahead)
{
    kolvik::jpegahead = ahead;
    loaded r;
    r.got = kt::loadfile(path);
    r.ahead = kolvik::jpegaheadlast;
    kolvik::jpegahead = true;
    return r;
}

std::size_t sosat(const bytevec& f)
{
    for (std::size_t i = 0; i + 1 < f.size(); ++i)
        if (f[i] == 0xFF && f[i + 1] == 0xDA) return i;
    return f.size();
}

TEST(jpegahead, baseline_jpegs_decode_alike_with_and_without_the_thread)
{
    kt::tempdir dir;
    const std::string path = dir / "big.jpg";
    // 2400 x 1800 at quality 90 (4:2:0): about 26 MB of planes and output,
    // past the size from which the thread runs. 4:4:4 at 100, and a small
    // file, which never has it.
    const bytevec big = makejpeg(2400, 1800, 90), full = makejpeg(2000, 1500, 100), small = makejpeg(300, 200, 90);
    ASSERT_GT(big.size(), 10000u);
    const std::size_t sos = sosat(big);
    ASSERT_LT(sos + 100, big.size());
    bytevec flipped = big;
    for (std::size_t i = sos + 40; i < sos + 60; ++i) flipped[i] ^= 0x5A;
    bytevec marker = big;  // a stray marker in the middle of the scan
    marker[sos + (big.size() - sos) / 2] = 0xFF;
    marker[sos + (big.size() - sos) / 2 + 1] = 0xD9;
    bytevec table = big;  // a damaged table segment in the middle of the scan: refused by stb
    const std::size_t mid = sos + (big.size() - sos) / 2;
    const std::uint8_t bad[] = {0xFF, 0xC4, 0x00, 0x05, 0x7F, 0x00, 0x00};
    std::memcpy(&table[mid], bad, sizeof bad);
    struct variant {
        const char* why;
        bytevec file;
        bool ahead;  // decoded with the thread, where there are processors for it
    } variants[] = {
        {"whole", big, true},
        {"4:4:4", full, true},
        {"small", small, false},
        {"cut after the scan header", bytevec(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(sos + 20)), false},
        {"cut in the middle of the scan", bytevec(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(sos + (big.size() - sos) / 2)), false},
        {"cut before the end marker", bytevec(big.begin(), big.end() - 2), false},
        {"entropy data flipped", flipped, true},
        {"an end marker in the middle", marker, true},
        {"a damaged table in the middle", table, true},
    };
    const bool threads = kolvik::processors() >= 2;
    for (const variant& v : variants) {
        SCOPED_TRACE(v.why);
        kt::writefile(path, v.file);
        const loaded without = load(path, false);
        EXPECT_FALSE(without.ahead);
        const loaded with = load(path, true);
        EXPECT_EQ(with.ahead, threads && v.ahead);
        EXPECT_EQ(with.got.ok, without.got.ok);
        EXPECT_EQ(with.got.w, without.got.w);
        EXPECT_EQ(with.got.h, without.got.h);
        EXPECT_TRUE(with.got.px == without.got.px);
    }
}

}  // namespace
