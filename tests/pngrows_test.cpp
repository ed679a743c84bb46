// A PNG's rows unfiltered in strips on threads, and a palette PNG's lookup
// in parts, against stb's own loops: the same samples (8 and 16 bits, as stb hands them over) for
// every colour type and bit depth, every filter and mixes of them, widths
// that leave strips of one pixel and partial bytes, interlaced or not, at
// several thread counts; and the same refusals.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "input/input.h"
#include "stb_image_mended.h"
#include "support/testutil.h"

namespace {

using kt::bytevec;

void be32(bytevec& v, std::uint32_t x)
{
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(x >> s));
}

void put(bytevec& f, const char* type, const bytevec& data)
{
    be32(f, static_cast<std::uint32_t>(data.size()));
    f.insert(f.end(), type, type + 4);
    f.insert(f.end(), data.begin(), data.end());
    std::uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
    be32(f, crc);
}

struct shape {
    int depth, colour;
};

int channels(int colour) { return colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1; }

// Filter choice for row j: one filter throughout (0..4), or (5) each row's
// own from the noise, or (6) mostly Up with Sub and Paeth between, as a
// compressor picks them for flat pixel art.
int filterof(int mode, int j, std::uint32_t noise)
{
    if (mode <= 4) return mode;
    if (mode == 5) return static_cast<int>(noise >> 13) % 5;
    return j % 8 ? 2 : (j / 8) % 2 ? 4 : 1;
}

// A PNG of random filtered bytes (the filter bytes as chosen; stb takes the
// rest as given), a palette where the colour type needs one, and a tRNS
// chunk when trns is set.
bytevec makepng(int w, int h, shape s, int interlace, int mode, bool trns, std::uint32_t seed, int badrow = -1)
{
    static const int xo[] = {0, 4, 0, 2, 0, 1, 0}, yo[] = {0, 0, 4, 0, 2, 0, 1};
    static const int xs[] = {8, 8, 4, 4, 2, 2, 1}, ys[] = {8, 8, 8, 4, 4, 2, 2};
    bytevec raw;
    std::uint32_t r = seed;
    auto next = [&] { return r = r * 1103515245u + 12345u; };
    int row = 0;
    for (int p = 0; p < (interlace ? 7 : 1); ++p) {
        const int pw = interlace ? (w - xo[p] + xs[p] - 1) / xs[p] : w;
        const int ph = interlace ? (h - yo[p] + ys[p] - 1) / ys[p] : h;
        if (pw <= 0 || ph <= 0) continue;
        const std::size_t bytes = (static_cast<std::size_t>(channels(s.colour)) * pw * s.depth + 7) / 8;
        for (int j = 0; j < ph; ++j, ++row) {
            raw.push_back(static_cast<std::uint8_t>(row == badrow ? 5 : filterof(mode, j, next())));
            // Runs of one value between the noise, so that Paeth's ties and
            // Average's halves of equal neighbours come up as well.
            std::uint8_t v = 0;
            for (std::size_t k = 0; k < bytes; ++k) {
                if (next() >> 30) v = static_cast<std::uint8_t>(next() >> 24);
                raw.push_back(v);
            }
        }
    }
    bytevec ihdr;
    be32(ihdr, static_cast<std::uint32_t>(w));
    be32(ihdr, static_cast<std::uint32_t>(h));
    ihdr.insert(ihdr.end(), {static_cast<std::uint8_t>(s.depth), static_cast<std::uint8_t>(s.colour), 0, 0,
                             static_cast<std::uint8_t>(interlace)});
    bytevec f = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    put(f, "IHDR", ihdr);
    if (s.colour == 3) {
        bytevec plte;
        // All 256 entries: the unfiltered indices take any value, and stb
        // reads an entry past the palette from memory it never set.
        for (int i = 0; i < 256 * 3; ++i) plte.push_back(static_cast<std::uint8_t>(i * 37 + 11));
        put(f, "PLTE", plte);
        if (trns) put(f, "tRNS", {0, 128, 255, 7});
    } else if (trns && (s.colour == 0 || s.colour == 2)) {
        // The first sample value of the image, so that some pixels match it.
        const std::uint8_t a = raw.size() > 1 ? raw[1] : 0;
        bytevec t;
        for (int c = 0; c < (s.colour == 2 ? 3 : 1); ++c) t.insert(t.end(), {0, static_cast<std::uint8_t>(a)});
        put(f, "tRNS", t);
    }
    put(f, "IDAT", kt::zcompress(raw));
    put(f, "IEND", {});
    return f;
}

// What stb makes of the file, in one layout: 8 bits in the file's channels
// (want 0) or in RGBA (4), or 16 bits in the file's channels (16).
struct decoded {
    int w = 0, h = 0, n = 0;
    bytevec px;
    bool operator==(const decoded&) const = default;
};

decoded load(const bytevec& f, int want)
{
    decoded d;
    void* p = want == 16 ? static_cast<void*>(stbi_load_16_from_memory(f.data(), static_cast<int>(f.size()), &d.w,
                                                                        &d.h, &d.n, 0))
                         : static_cast<void*>(stbi_load_from_memory(f.data(), static_cast<int>(f.size()), &d.w, &d.h,
                                                                    &d.n, want));
    if (p) {
        const int chans = want == 4 ? 4 : d.n;
        const auto* b = static_cast<const std::uint8_t*>(p);
        d.px.assign(b, b + static_cast<std::size_t>(d.w) * d.h * chans * (want == 16 ? 2 : 1));
    }
    stbi_image_free(p);
    return d;
}

decoded bystb(const bytevec& f, int want)
{
    kolvik::stbrowsonly = true;
    decoded d = load(f, want);
    kolvik::stbrowsonly = false;
    return d;
}

// threads 0: the choice a run makes. took: the threads of the rows; looked:
// the parts of the palette lookup.
decoded bystrips(const bytevec& f, int want, int threads, int& took, int& looked)
{
    kolvik::pngrowthreads = threads;
    kolvik::pngrowslast = kolvik::pngpalettelast = -1;  // as neither step has run
    decoded d = load(f, want);
    took = kolvik::pngrowslast;
    looked = kolvik::pngpalettelast;
    kolvik::pngrowthreads = 0;
    return d;
}

decoded bystrips(const bytevec& f, int want, int threads, int& took)
{
    int looked = 0;
    return bystrips(f, want, threads, took, looked);
}

const shape shapes[] = {{1, 0}, {2, 0}, {4, 0}, {8, 0}, {16, 0}, {8, 2}, {16, 2}, {1, 3}, {2, 3},
                        {4, 3}, {8, 3}, {8, 4}, {16, 4}, {8, 6}, {16, 6}};

TEST(pngrows, every_filter_depth_and_colour_type_as_stbs_own_rows)
{
    const int widths[] = {1, 2, 3, 5, 9, 17, 64, 131};
    const int threads[] = {1, 2, 5};
    int cases = 0;
    for (const shape s : shapes) {
        for (const int w : widths) {
            for (int interlace = 0; interlace < 2; ++interlace) {
                for (int mode = 0; mode <= 6; ++mode) {
                    const bool trns = (w + mode) % 2 == 0;
                    const int h = 3 + (w + mode) % 11;
                    const auto seed = static_cast<std::uint32_t>(w * 131 + mode);
                    const bytevec f = makepng(w, h, s, interlace, mode, trns, seed);
                    for (const int want : {0, 4, 16}) {
                        // 8 bits in the file's channels differ from RGBA in
                        // stb's steps only for RGB, which then has no alpha,
                        // and a palette without tRNS, looked up to RGB.
                        if ((want == 16 && s.depth != 16) || (want == 0 && s.colour != 2 && s.colour != 3)) continue;
                        const decoded ref = bystb(f, want);
                        ASSERT_FALSE(ref.px.empty()) << stbi_failure_reason();
                        for (const int t : threads) {
                            int took = 0, looked = 0;
                            const decoded got = bystrips(f, want, t, took, looked);
                            EXPECT_GT(took, 0);
                            EXPECT_LE(took, t);
                            EXPECT_EQ(looked, s.colour == 3 ? t : -1);
                            EXPECT_TRUE(got == ref) << "depth " << s.depth << " colour " << s.colour << " width " << w
                                                    << " height " << h << " interlace " << interlace << " filters "
                                                    << mode << " tRNS " << trns << " want " << want << " threads " << t;
                            ++cases;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(cases, 4000);
}

// A filter byte above 4 is refused by stb's own loop, wherever the row is;
// a depth below 8 of more than one channel ("invalid width") too. The
// strips decline both before they touch a byte.
TEST(pngrows, what_stb_refuses_stays_refused)
{
    for (const int badrow : {0, 1, 6}) {
        const bytevec f = makepng(40, 7, {8, 2}, 0, 5, false, 99, badrow);
        EXPECT_TRUE(bystb(f, 4).px.empty());
        int took = -1;
        EXPECT_TRUE(bystrips(f, 4, 3, took).px.empty()) << "bad row " << badrow;
        EXPECT_EQ(took, 0);
    }
    const bytevec f = makepng(40, 7, {4, 2}, 0, 1, false, 7);
    EXPECT_TRUE(bystb(f, 4).px.empty());
    int took = -1;
    EXPECT_TRUE(bystrips(f, 4, 3, took).px.empty());
    EXPECT_EQ(took, 0);
}

// An image as large as a run splits is split without the hook, and a small
// one is left to stb's loop; both as stb's own rows.
TEST(pngrows, a_run_splits_large_images_only)
{
    for (const shape s : {shape{8, 2}, shape{8, 3}, shape{4, 3}}) {
        const bytevec big = makepng(1500, 800, s, 0, 6, true, 5);
        const bytevec small = makepng(64, 64, s, 0, 6, true, 5);
        int took = -1, looked = -1;
        EXPECT_TRUE(bystrips(big, 4, 0, took, looked) == bystb(big, 4));
        if (kolvik::processors() >= 2) {
            EXPECT_GE(took, 2);
            EXPECT_EQ(looked >= 2, s.colour == 3);
        }
        EXPECT_TRUE(bystrips(small, 4, 0, took, looked) == bystb(small, 4));
        EXPECT_EQ(took, 0);
        EXPECT_EQ(looked, s.colour == 3 ? 0 : -1);
    }
}

}  // namespace
