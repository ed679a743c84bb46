// JPEG scans that cannot cover the frame they declare: refused before the
// decoder allocates the frame, where it took the missing data for zero bits
// and passed a header off as a picture. Whole JPEGs load as the decoder
// decodes them.
//
// The fixtures use one-code Huffman tables: the DC table's only code, a
// single 0 bit, means "no change", the AC table's only code, a single 0 bit,
// is EOB. So a baseline block costs exactly 2 bits and a progressive block 1
// bit in every scan, the data is zero bytes, and every pixel is grey 128.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "input/input.h"
#include "stb_image_mended.h"
#include "support/testutil.h"

namespace {

using kt::bytevec;

void be16(bytevec& v, unsigned x) { v.push_back((x >> 8) & 255); v.push_back(x & 255); }

struct scan {
    std::vector<int> comps;  // frame components, from 0
    int ss = 0, se = 63, ah = 0, al = 0;
};

struct jcase {
    const char* why;
    int w, h;
    bool colour;       // Y, Cb, Cr at 4:2:0; else grey
    bool progressive;
    unsigned restart;  // MCUs a restart interval; 0 for none
    std::vector<scan> scans;
    bool loads;
    // What is taken from the last scan's data:
    int shortby = 0;       // bytes from its last interval
    int emptied = -1;      // this interval keeps no byte
    int intervals = 0;     // only this many intervals, the last without its marker (0: all)
    bool eoi = true;
    bool headeronly = false;  // no data at all in any scan
};

int cdiv(int a, int b) { return (a + b - 1) / b; }

bytevec jpegbytes(const jcase& c)
{
    const int n = c.colour ? 3 : 1, hmax = c.colour ? 2 : 1;
    bytevec v(7 + 64, 1);  // SOI, and a quantisation table of ones
    const std::uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
    std::copy(std::begin(head), std::end(head), v.begin());
    v.push_back(0xFF);
    v.push_back(c.progressive ? 0xC2 : 0xC0);
    be16(v, 8 + 3 * n);
    v.push_back(8);
    be16(v, c.h);
    be16(v, c.w);
    v.push_back(static_cast<std::uint8_t>(n));
    for (int i = 0; i < n; ++i) v.insert(v.end(), {static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i == 0 && c.colour ? 0x22 : 0x11), 0});
    for (std::uint8_t table : {0x00, 0x10}) {
        v.insert(v.end(), {0xFF, 0xC4, 0, 20, table, 1});
        v.resize(v.size() + 15, 0);
        v.push_back(0);  // the one symbol: DC category 0, AC EOB
    }
    if (c.restart) {
        v.insert(v.end(), {0xFF, 0xDD, 0, 4});
        be16(v, c.restart);
    }
    for (std::size_t k = 0; k < c.scans.size(); ++k) {
        const scan& s = c.scans[k];
        const bool last = k + 1 == c.scans.size();
        v.insert(v.end(), {0xFF, 0xDA});
        be16(v, 6 + 2 * static_cast<unsigned>(s.comps.size()));
        v.push_back(static_cast<std::uint8_t>(s.comps.size()));
        for (int i : s.comps) v.insert(v.end(), {static_cast<std::uint8_t>(i + 1), 0x00});
        v.insert(v.end(), {static_cast<std::uint8_t>(s.ss), static_cast<std::uint8_t>(s.se),
                           static_cast<std::uint8_t>(s.ah << 4 | s.al)});
        if (c.headeronly) continue;
        // MCUs of the scan and blocks in each: one block of one component,
        // or every component's blocks of a 16 x 16 (or 8 x 8) area.
        int units, blocks = 0;
        if (s.comps.size() == 1) {
            const int f = c.colour && s.comps[0] == 0 ? 2 : 1;
            units = cdiv(cdiv(c.w * f, hmax), 8) * cdiv(cdiv(c.h * f, hmax), 8);
            blocks = 1;
        } else {
            units = cdiv(c.w, 8 * hmax) * cdiv(c.h, 8 * hmax);
            for (int i : s.comps) blocks += c.colour && i == 0 ? 4 : 1;
        }
        const int bits = c.progressive ? 1 : 2;
        const int per = c.restart ? static_cast<int>(c.restart) : units;
        const int count = cdiv(units, per);
        const int kept = last && c.intervals ? c.intervals : count;
        for (int i = 0; i < kept; ++i) {
            const int mcus = i + 1 < count ? per : units - per * (count - 1);
            int bytes = cdiv(mcus * blocks * bits, 8);
            if (last && i == c.emptied) bytes = 0;
            if (last && i + 1 == count) bytes -= c.shortby;
            v.resize(v.size() + static_cast<std::size_t>(bytes), 0);
            if (i + 1 < kept) v.insert(v.end(), {0xFF, static_cast<std::uint8_t>(0xD0 + i % 8)});
        }
    }
    if (c.eoi) v.insert(v.end(), {0xFF, 0xD9});
    return v;
}

const std::vector<scan> baseline1 = {{{0}}};
const std::vector<scan> baseline3 = {{{0, 1, 2}}};
const std::vector<scan> apart3 = {{{0}}, {{1}}, {{2}}};
// DC of all three, then each component's AC coefficients in two bands.
const std::vector<scan> progressive3 = {
    {{0, 1, 2}, 0, 0},          {{0}, 1, 5},  {{1}, 1, 63}, {{2}, 1, 63}, {{0}, 6, 63},
};

TEST(jpegscan, scans_that_cannot_cover_their_frame_are_refused)
{
    const jcase cases[] = {
        {"grey, 2 bits a block", 64, 48, false, false, 0, baseline1, true},
        {"grey, a byte short", 64, 48, false, false, 0, baseline1, false, 1},
        {"4:2:0, 2 bits a block", 64, 48, true, false, 0, baseline3, true},
        {"4:2:0, a byte short", 64, 48, true, false, 0, baseline3, false, 1},
        {"4:2:0, no data, then EOI", 64, 48, true, false, 0, baseline3, false, 0, -1, 0, true, true},
        {"4:2:0, no data, no EOI", 64, 48, true, false, 0, baseline3, false, 0, -1, 0, false, true},
        {"whole, but no EOI", 64, 48, true, false, 0, baseline3, false, 0, -1, 0, false},
        {"a scan for each component", 64, 48, true, false, 0, apart3, true},
        {"the last component in no scan", 64, 48, true, false, 0, {{{0}}, {{1}}}, false},
        {"the last component's scan without data", 64, 48, true, false, 0, apart3, false, 3},
        {"restart intervals of 4 MCUs", 64, 48, false, false, 4, baseline1, true},
        {"an interval without data", 64, 48, false, false, 4, baseline1, false, 0, 5},
        {"cut after 6 of 12 intervals, then EOI", 64, 48, false, false, 4, baseline1, false, 0, -1, 6},
        {"4:2:0 restart intervals of 1 MCU", 64, 48, true, false, 1, baseline3, true},
        {"4:2:0 cut after 11 of 12 intervals", 64, 48, true, false, 1, baseline3, false, 0, -1, 11},
        {"progressive, 1 bit a block", 64, 48, true, true, 0, progressive3, true},
        {"progressive, DC a byte short", 64, 48, true, true, 0, {{{0, 1, 2}, 0, 0}}, false, 1},
        {"progressive, DC alone", 64, 48, true, true, 0, {{{0, 1, 2}, 0, 0}}, true},
        {"progressive, an AC scan without data", 64, 48, true, true, 0, progressive3, false, 6},
        {"progressive, the last component without DC", 64, 48, true, true, 0,
         {{{0, 1}, 0, 0}, {{0}, 1, 63}, {{1}, 1, 63}, {{2}, 1, 63}}, false},
        {"progressive, DC refined", 64, 48, true, true, 0, {{{0, 1, 2}, 0, 0, 0, 1}, {{0, 1, 2}, 0, 0, 1, 0}}, true},
        {"progressive, the refining DC scan without data", 64, 48, true, true, 0,
         {{{0, 1, 2}, 0, 0, 0, 1}, {{0, 1, 2}, 0, 0, 1, 0}}, false, 9},
        {"progressive, restart intervals of 2 MCUs", 64, 48, true, true, 2, progressive3, true},
        {"progressive, an AC interval without data", 64, 48, true, true, 2, progressive3, false, 0, 3},
    };
    kt::tempdir d;
    for (const jcase& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string in = d / "in.jpg";
        const bytevec file = jpegbytes(c);
        kt::writefile(in, file);
        int w = 0, h = 0;
        kolvik::heapbuf img = kolvik::loadimg(in.c_str(), w, h);
        kolvik::carriedcomment.reset();
        if (!c.loads) {
            EXPECT_FALSE(img);
            EXPECT_EQ(w, 0);
            kt::runresult r = kt::runkolvik({in, d / "out.png"});
            EXPECT_EQ(r.err, "Unable to load " + in + "\r\n");
            EXPECT_EQ(r.status, 2);
            EXPECT_FALSE(kt::exists(d / "out.png"));
            // The decoder alone makes a picture of each of these that ends
            // in EOI, from zero bits (or, cut at a restart marker, from
            // whatever memory held).
            int sw, sh, sc;
            stbi_uc* px = stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &sw, &sh, &sc, 4);
            if (c.eoi) {
                EXPECT_TRUE(px) << "not a case the decoder took";
            }
            stbi_image_free(px);
            continue;
        }
        ASSERT_TRUE(img);
        ASSERT_EQ(w, c.w);
        ASSERT_EQ(h, c.h);
        for (int i = 0; i < w * h; ++i)
            ASSERT_TRUE(img[4 * i] == 128 && img[4 * i + 1] == 128 && img[4 * i + 2] == 128 && img[4 * i + 3] == 255)
                << "pixel " << i;
    }
}

// Headers alone, claiming 16384 x 16384 and 8192 x 8192, with and without
// EOI: before, status 0 after seconds and up to 2.2 GB for a grey picture
// (or status 2 after as long, without EOI). Now refused at once.
TEST(jpegscan, header_alone_is_refused_at_once)
{
    kt::tempdir d;
    for (int n : {16384, 8192})
        for (bool progressive : {false, true})
            for (bool eoi : {true, false}) {
                const jcase c = {"", n, n, true, progressive, 0, progressive ? progressive3 : baseline3,
                                 false, 0, -1, 0, eoi, true};
                SCOPED_TRACE(std::to_string(n) + (progressive ? " progressive" : " baseline") + (eoi ? "" : ", no EOI"));
                const std::string in = d / "h.jpg";
                kt::writefile(in, jpegbytes(c));
                kt::runresult r = kt::runkolvik({in, d / "out.png"});
                EXPECT_EQ(r.err, "Unable to load " + in + "\r\n");
                EXPECT_EQ(r.status, 2);
                const kt::measured m = kt::runmeasured(in, d / "out.png");
                EXPECT_EQ(m.status, 2);
                // A decode would touch the claimed picture's pages (hundreds of MiB at
                // least): the peak shows it was refused before decoding.
                EXPECT_LT(m.maxrsskb, 64 * 1024) << "peak resident set " << m.maxrsskb << " KiB";
                EXPECT_FALSE(kt::exists(d / "out.png"));
            }
}

// Every corpus JPEG: the loader gives the decoder's own pixels, or refuses
// the file as it always did (one cut short).
TEST(jpegscan, corpus_jpegs_load_as_the_decoder_decodes_them)
{
    KT_NEED_CORPUS();
    const std::string refused[] = {"truncated_jpeg.jpg"};
    int files = 0, loaded = 0;
    for (const auto& e : std::filesystem::directory_iterator(kt::corpus() + "/images/jpeg")) {
        const std::string path = e.path().string(), name = e.path().filename().string();
        if (e.path().extension() != ".jpg") continue;
        SCOPED_TRACE(name);
        ++files;
        int w = 0, h = 0;
        kolvik::heapbuf img = kolvik::loadimg(path.c_str(), w, h);
        kolvik::carriedcomment.reset();
        if (std::find(std::begin(refused), std::end(refused), name) != std::end(refused)) {
            EXPECT_FALSE(img);
            continue;
        }
        ASSERT_TRUE(img);
        const bytevec data = kt::readfile(path);
        int sw, sh, sc;
        stbi_uc* px = stbi_load_from_memory(data.data(), static_cast<int>(data.size()), &sw, &sh, &sc, 4);
        ASSERT_TRUE(px);
        EXPECT_EQ(w, sw);
        EXPECT_EQ(h, sh);
        EXPECT_EQ(std::memcmp(img.get(), px, static_cast<std::size_t>(w) * h * 4), 0);
        stbi_image_free(px);
        ++loaded;
    }
    EXPECT_EQ(files, 8);
    EXPECT_EQ(loaded, 7);
}

std::vector<kt::regressinput> regress()
{
    auto file = [](const jcase& c) { return jpegbytes(c); };
    return {
        {"jpeg-header-only", file({"", 2048, 2048, true, false, 0, baseline3, false, 0, -1, 0, true, true})},
        {"jpeg-header-only-no-eoi", file({"", 2048, 2048, true, false, 0, baseline3, false, 0, -1, 0, false, true})},
        {"jpeg-progressive-header-only",
         file({"", 2048, 2048, true, true, 0, progressive3, false, 0, -1, 0, true, true})},
        {"jpeg-restart-cut", file({"", 64, 48, false, false, 4, baseline1, false, 0, -1, 6})},
        {"jpeg-component-in-no-scan", file({"", 64, 48, true, false, 0, {{{0}}, {{1}}}, false})},
        {"jpeg-progressive-no-dc",
         file({"", 64, 48, true, true, 0, {{{0, 1}, 0, 0}, {{0}, 1, 63}, {{1}, 1, 63}, {{2}, 1, 63}}, false})},
        {"jpeg-progressive-at-the-bound", file({"", 64, 48, true, true, 2, progressive3, true})},
    };
}

// The inputs of fuzz/regress/run that these cases left, so that the replay
// runs the walk under the sanitizers.
TEST(jpegscan, regression_inputs_are_the_fixtures)
{
    EXPECT_EQ(kt::regressinputs(regress(), false), std::vector<std::string>{})
        << "remake: kolviktests --gtest_also_run_disabled_tests --gtest_filter=jpegscan.DISABLED_write*";
}

TEST(jpegscan, DISABLED_write_regression_inputs) { kt::regressinputs(regress(), true); }

}  // namespace
