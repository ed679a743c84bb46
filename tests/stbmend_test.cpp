// Valid GIF and BMP files that the packaged stb_image refused, and that load
// since cmake/stbmend.cmake mends it: LZW data without a starting clear code,
// a clear code deferred past a full code table, BMP pixel data after a gap.
// Each mend also keeps refusing what is really broken.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "input/input.h"
#include "support/testutil.h"

namespace {

using kt::bytevec;

void le16(bytevec& v, unsigned x) { v.push_back(x & 255); v.push_back((x >> 8) & 255); }
void le32(bytevec& v, unsigned x) { le16(v, x & 0xFFFF); le16(v, x >> 16); }
void append(bytevec& v, const bytevec& more) { v.insert(v.end(), more.begin(), more.end()); }

// ---- GIF -------------------------------------------------------------------

// LZW codes packed the way a GIF decoder reads them: the code width starts at
// mincode + 1 and grows when the next free entry reaches 2^width, up to 12
// bits; once the table holds 4096 entries it takes no more until a clear code.
struct lzwcodes {
    int mincode, width = 0, next = 0;
    bool first = true;
    bytevec bytes;
    unsigned acc = 0;
    int nbits = 0;
    explicit lzwcodes(int m) : mincode(m) { reset(); }
    unsigned clear() const { return 1u << mincode; }
    void reset()
    {
        width = mincode + 1;
        next = (1 << mincode) + 2;
        first = true;
    }
    void put(unsigned code)
    {
        EXPECT_LT(code, 1u << width);
        acc |= code << nbits;
        nbits += width;
        for (; nbits >= 8; nbits -= 8, acc >>= 8) bytes.push_back(acc & 255);
        if (code == clear()) return reset();
        if (code == clear() + 1) return;
        if (!first && next < 4096) ++next;
        first = false;
        if (next == (1 << width) && width < 12) ++width;
    }
    // The image data: minimum code size, then the codes in sub-blocks.
    bytevec data()
    {
        bytevec all = bytes;
        if (nbits) all.push_back(acc & 255);
        bytevec v = {static_cast<std::uint8_t>(mincode)};
        for (std::size_t i = 0; i < all.size(); i += 255) {
            const std::size_t n = std::min<std::size_t>(255, all.size() - i);
            v.push_back(static_cast<std::uint8_t>(n));
            v.insert(v.end(), all.begin() + static_cast<long>(i), all.begin() + static_cast<long>(i + n));
        }
        v.push_back(0);
        return v;
    }
};

struct gifframe {
    int x, y, w, h;
    bytevec data;  // from lzwcodes::data
};

// A GIF89a of these frames, with a global table of 2^bits colours (RGB).
bytevec giffile(int w, int h, int bits, const bytevec& table, const std::vector<gifframe>& frames)
{
    bytevec v = kt::tobytes("GIF89a");
    le16(v, w); le16(v, h);
    v.insert(v.end(), {static_cast<std::uint8_t>(0x80 | (bits - 1)), 0, 0});
    append(v, table);
    for (const gifframe& f : frames) {
        v.push_back(0x2C);
        le16(v, f.x); le16(v, f.y); le16(v, f.w); le16(v, f.h);
        v.push_back(0);
        append(v, f.data);
    }
    v.push_back(0x3B);
    return v;
}

bytevec lzw(int mincode, const std::vector<unsigned>& codes)
{
    lzwcodes c(mincode);
    for (unsigned k : codes) c.put(k);
    return c.data();
}

const bytevec table4 = {200, 10, 10, 10, 200, 10, 10, 10, 200, 250, 250, 250};

// Two frames of 6 x 2 whose LZW data both begin with a pixel code, no clear
// code (clear is 4, end 5, the first free entry 6). The second frame uses an
// entry in the same step that defines it (code 6 right after the 3).
const std::vector<unsigned> noclear1 = {1, 2, 6, 7, 3, 0, 9, 0, 5};
const bytevec noclear1px = {1, 2, 1, 2, 2, 1, 3, 0, 2, 1, 3, 0};
const std::vector<unsigned> noclear2 = {3, 6, 0, 7, 1, 8, 2, 1, 5};
const bytevec noclear2px = {3, 3, 3, 0, 3, 3, 0, 1, 0, 3, 2, 1};

bytevec noclearfixture()
{
    return giffile(6, 2, 2, table4, {{0, 0, 6, 2, lzw(2, noclear1)}, {0, 0, 6, 2, lzw(2, noclear2)}});
}

// The 256-colour table of the deferred-clear fixture.
bytevec table256()
{
    bytevec t;
    for (int i = 0; i < 256; ++i)
        t.insert(t.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                           static_cast<std::uint8_t>(i * 7)});
    return t;
}

// A frame of 128 x 64 whose encoder defers the clear code: 3839 single-pixel
// codes fill the table (entries 258 to 4095, entry 258 + k being pixels k and
// k + 1), then 4200 more 12-bit codes come without a clear code, some of them
// entries of the full table, 4095 among them; then a clear code, a fresh
// table in use (entry 258 again), and the end. The pixel indices it stands
// for go to px. With a code past the table after the clear (broken), the
// frame must be refused.
bytevec deferredframe(bytevec& px, bool broken = false)
{
    lzwcodes c(8);
    px.clear();
    c.put(256);
    for (int k = 0; k < 3839; ++k) {
        const auto p = static_cast<std::uint8_t>((k * 7 + k / 256) & 255);
        c.put(p);
        px.push_back(p);
    }
    EXPECT_EQ(c.next, 4096);  // the table is full
    EXPECT_EQ(c.width, 12);
    const bytevec filled = px;
    for (int k = 0; k < 4200; ++k) {
        if (k % 100 == 0) {
            const int e = k == 0 ? 4095 : 258 + (k * 37) % 3838;  // entry e: pixels e - 258 and e - 257
            c.put(static_cast<unsigned>(e));
            px.push_back(filled[static_cast<std::size_t>(e - 258)]);
            px.push_back(filled[static_cast<std::size_t>(e - 257)]);
        } else {
            const auto p = static_cast<std::uint8_t>(255 - k % 199);
            c.put(p);
            px.push_back(p);
        }
    }
    EXPECT_EQ(c.next, 4096);
    c.put(256);
    const bytevec fresh = {9, 8, 7};
    for (std::uint8_t p : fresh) c.put(p), px.push_back(p);
    c.put(broken ? 400 : 258);  // 258 now stands for 9, 8; 400 is not defined yet
    px.insert(px.end(), {9, 8});
    while (px.size() < 128 * 64) {
        const auto p = static_cast<std::uint8_t>(px.size() % 5);
        c.put(p);
        px.push_back(p);
    }
    c.put(257);
    return c.data();
}

// Frame 1 as above; frame 2 repaints a 2 x 2 square at (3, 1).
bytevec deferredfixture(bytevec* px = nullptr, bool broken = false)
{
    bytevec ignored;
    bytevec first = deferredframe(px ? *px : ignored, broken);
    return giffile(128, 64, 8, table256(),
                   {{0, 0, 128, 64, first}, {3, 1, 2, 2, lzw(8, {256, 1, 2, 3, 4, 257})}});
}

// ---- BMP -------------------------------------------------------------------

struct bmpspec {
    int w, h, bits;
    unsigned used;     // the colours-used field
    int entries;       // palette entries written
    int gap;           // bytes between the palette and the pixels
    int offset = -1;   // the pixel-data offset, when not where the gap puts it
    bool os2 = false;  // the 12-byte OS/2 header (3-byte palette entries)
};

// Palette entry i: red 10 + i, green 250 - i, blue i * 3.
std::uint8_t palr(int i) { return static_cast<std::uint8_t>(10 + i); }
std::uint8_t palg(int i) { return static_cast<std::uint8_t>(250 - i); }
std::uint8_t palb(int i) { return static_cast<std::uint8_t>(i * 3); }

// Pixel (x, y): a palette index below `colours`, the last one at (0, 0).
int pixindex(int x, int y, int colours) { return colours - 1 - (x * 5 + y * 3) % colours; }

// A bottom-up BMP of s; want gets the RGBA it stands for.
bytevec bmpfile(const bmpspec& s, int colours, bytevec& want)
{
    const int hsz = s.os2 ? 12 : 40, entry = s.os2 ? 3 : 4;
    const int stride = ((s.w * s.bits + 31) / 32) * 4;
    bytevec head;
    le32(head, static_cast<unsigned>(hsz));
    if (s.os2) {
        le16(head, s.w); le16(head, s.h);
    } else {
        le32(head, s.w); le32(head, s.h);
    }
    le16(head, 1); le16(head, s.bits);
    if (!s.os2) {
        le32(head, 0); le32(head, stride * s.h); le32(head, 2835); le32(head, 2835);
        le32(head, s.used); le32(head, 0);
    }
    for (int i = 0; i < s.entries; ++i) {
        head.insert(head.end(), {palb(i), palg(i), palr(i)});
        if (entry == 4) head.push_back(0);
    }
    for (int i = 0; i < s.gap; ++i) head.push_back(0xEE);  // never read as pixels or colours
    want.assign(static_cast<std::size_t>(s.w) * s.h * 4, 0);
    bytevec rows;
    for (int y = s.h - 1; y >= 0; --y) {
        bytevec row(static_cast<std::size_t>(stride), 0);
        for (int x = 0; x < s.w; ++x) {
            if (s.bits == 24) {
                const auto r = static_cast<std::uint8_t>(x * 11 + y), g = static_cast<std::uint8_t>(y * 13),
                           b = static_cast<std::uint8_t>(x ^ y);
                row[static_cast<std::size_t>(x) * 3] = b;
                row[static_cast<std::size_t>(x) * 3 + 1] = g;
                row[static_cast<std::size_t>(x) * 3 + 2] = r;
                kt::px(want, s.w, x, y, r, g, b);
                continue;
            }
            const int k = pixindex(x, y, colours);
            const int bit = x * s.bits;
            row[static_cast<std::size_t>(bit / 8)] |= static_cast<std::uint8_t>(k << (8 - s.bits - bit % 8));
            if (k < s.entries)
                kt::px(want, s.w, x, y, palr(k), palg(k), palb(k));
            else
                kt::px(want, s.w, x, y, 0, 0, 0);  // past the palette: black
        }
        append(rows, row);
    }
    const unsigned offset =
        s.offset >= 0 ? static_cast<unsigned>(s.offset) : 14 + static_cast<unsigned>(head.size());
    bytevec v = {'B', 'M'};
    le32(v, 14 + static_cast<unsigned>(head.size() + rows.size())); le32(v, 0); le32(v, offset);
    append(v, head);
    append(v, rows);
    return v;
}

bytevec bmpfile(const bmpspec& s, int colours)
{
    bytevec ignored;
    return bmpfile(s, colours, ignored);
}

// An 8-bit BMP of 2 x 2 with all 256 colours and 100 bytes after them, as
// paint programs write it.
const bmpspec gap8 = {2, 2, 8, 0, 256, 100};
// A 24-bit BMP of 3 x 2 with 12 bytes between its header and its pixels.
const bmpspec gap24 = {3, 2, 24, 0, 0, 12};
// A 24-bit BMP whose pixel data would begin inside its header.
const bmpspec back24 = {3, 2, 24, 0, 0, 0, 50};

// ---- helpers ---------------------------------------------------------------

kt::loaded loadbytes(const kt::tempdir& d, const std::string& name, const bytevec& file)
{
    kt::writefile(d / name, file);
    return kt::loadfile(d / name);
}

// The RGBA of palette indices, opaque.
bytevec colours(const bytevec& table, const bytevec& idx)
{
    bytevec v;
    for (std::uint8_t i : idx) v.insert(v.end(), {table[i * 3u], table[i * 3u + 1], table[i * 3u + 2], 255});
    return v;
}

// CRC-32 of the pixels with R, G and B cleared where alpha is 0, where the
// colour of a transparent pixel is no one's business.
unsigned long digest(bytevec rgba)
{
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4)
        if (rgba[i + 3] == 0) rgba[i] = rgba[i + 1] = rgba[i + 2] = 0;
    return crc32(0, rgba.data(), static_cast<uInt>(rgba.size()));
}

// The regression inputs that the fuzz replay feeds the run target: its
// control byte (0: remap to the built-in palette), then the file.
struct regressinput {
    const char* name;
    bytevec file;
};
std::vector<regressinput> regressinputs()
{
    return {
        {"gif-no-clear-code", noclearfixture()},
        {"gif-deferred-clear", deferredfixture()},
        {"bmp-gap-palette", bmpfile(gap8, 256)},
        {"bmp-gap-rgb", bmpfile(gap24, 0)},
        {"bmp-offset-into-header", bmpfile(back24, 0)},
    };
}
bytevec withcontrol(const bytevec& file)
{
    bytevec v;
    v.reserve(file.size() + 1);
    v.push_back(0);
    v.insert(v.end(), file.begin(), file.end());
    return v;
}
std::string regresspath(const char* name)
{
    return std::string(KOLVIK_SOURCE_DIR) + "/fuzz/regress/run/mend-" + name;
}

// ---- tests -----------------------------------------------------------------

TEST(stbmend, gif_lzw_data_without_a_starting_clear_code)
{
    kt::tempdir d;
    kt::loaded r = loadbytes(d, "noclear.gif", noclearfixture());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.w, 6);
    EXPECT_EQ(r.h, 4);  // both frames, stacked
    bytevec want = colours(table4, noclear1px);
    append(want, colours(table4, noclear2px));
    EXPECT_EQ(r.px, want);

    // Codes that the table does not hold yet are still refused, also as the
    // first code of all.
    const std::vector<std::vector<unsigned>> broken = {
        {1, 7, 0, 5},  // after one pixel the next free entry is 6
        {6, 0, 5},     // nothing before it to make entry 6 from
        {4, 1, 2, 3, 9, 5},  // after a clear code and three pixels the next free entry is 8
    };
    for (const auto& codes : broken) {
        SCOPED_TRACE(testing::PrintToString(codes));
        kt::loaded b = loadbytes(d, "broken.gif", giffile(6, 2, 2, table4, {{0, 0, 6, 2, lzw(2, codes)}}));
        EXPECT_FALSE(b.ok);
        EXPECT_EQ(b.w, 0);
        EXPECT_EQ(b.h, 0);
    }
}

TEST(stbmend, gif_clear_code_deferred_past_a_full_table)
{
    kt::tempdir d;
    bytevec idx;
    kt::loaded r = loadbytes(d, "deferred.gif", deferredfixture(&idx));
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(idx.size(), 128u * 64);
    EXPECT_EQ(r.w, 128);
    EXPECT_EQ(r.h, 128);
    const bytevec table = table256();
    bytevec first = colours(table, idx);
    bytevec second = first;
    const std::uint8_t square[4] = {1, 2, 3, 4};
    for (int k = 0; k < 4; ++k)
        kt::px(second, 128, 3 + k % 2, 1 + k / 2, table[square[k] * 3u], table[square[k] * 3u + 1],
               table[square[k] * 3u + 2]);
    ASSERT_EQ(r.px.size(), first.size() * 2);
    EXPECT_TRUE(bytevec(r.px.begin(), r.px.begin() + static_cast<long>(first.size())) == first);
    EXPECT_TRUE(bytevec(r.px.begin() + static_cast<long>(first.size()), r.px.end()) == second);

    // A full table holds every 12-bit code; once the clear code has come, a
    // code of the old table that the new one lacks is refused.
    kt::loaded b = loadbytes(d, "broken.gif", deferredfixture(nullptr, true));
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.h, 0);
}

TEST(stbmend, bmp_pixel_data_after_a_gap)
{
    kt::tempdir d;
    struct tcase {
        const char* name;
        bmpspec s;
        int colours;  // pixel indices go up to colours - 1
    } cases[] = {
        {"8-bit, 256 colours, 100-byte gap", gap8, 256},
        {"8-bit, colours-used 3, 1200-byte gap", {5, 3, 8, 3, 3, 1200}, 3},
        {"8-bit, colours-used 3, an index past them", {5, 3, 8, 3, 3, 40}, 4},
        {"4-bit, colours-used 0 is 16", {7, 2, 4, 0, 16, 20}, 16},
        {"1-bit, 2 colours, gap", {9, 2, 1, 0, 2, 6}, 2},
        {"24-bit, gap", gap24, 0},
        {"24-bit, large enough to be read from the file", {600, 600, 24, 0, 0, 30}, 0},
        // The offset leaves room for fewer colours than declared: those are the palette.
        {"8-bit, room for 5 of 256 colours", {4, 2, 8, 0, 5, 0}, 5},
        {"OS/2 header, 256 colours", {6, 2, 8, 0, 256, 0, -1, true}, 256},
        {"OS/2 header, 16 colours, gap", {6, 2, 4, 0, 16, 9, -1, true}, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytevec want;
        kt::loaded r = loadbytes(d, "gap.bmp", bmpfile(c.s, c.colours, want));
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.w, c.s.w);
        EXPECT_EQ(r.h, c.s.h);
        EXPECT_TRUE(r.px == want);
    }
}

TEST(stbmend, bmp_pixel_data_inside_the_headers_is_refused)
{
    kt::tempdir d;
    const bmpspec cases[] = {
        back24,
        {4, 2, 8, 0, 256, 0, 20},      // inside the file header
        {4, 2, 8, 0, 256, 0, 14 + 39},  // the last byte of the info header
        {4, 2, 8, 0, 16, 0, 14 + 40},   // right after it: not one colour before the pixels
        {6, 2, 8, 0, 256, 0, 14 + 11, true},
    };
    for (const auto& s : cases) {
        SCOPED_TRACE(s.offset);
        kt::loaded r = loadbytes(d, "back.bmp", bmpfile(s, 4));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.w, 0);
        EXPECT_EQ(r.h, 0);
    }
    kt::writefile(d / "back.bmp", bmpfile(back24, 0));
    kt::runresult run = kt::runkolvik({d / "back.bmp", d / "out.png"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Unable to load " + (d / "back.bmp") + "\r\n");
    EXPECT_EQ(run.status, 2);
    EXPECT_FALSE(kt::exists(d / "out.png"));
}

// Pillow's decode of each file, all frames stacked top to bottom, as the
// digest above: made once with Debian's python3-pil 9.4.0 by
//
//   /usr/bin/python3 - FILE <<'EOF'
//   import sys, zlib
//   from PIL import Image, ImageSequence
//   frames = [f.convert("RGBA") for f in ImageSequence.Iterator(Image.open(sys.argv[1]))]
//   px = bytearray(b"".join(f.tobytes() for f in frames))
//   for i in range(0, len(px), 4):
//       if px[i + 3] == 0: px[i:i + 3] = b"\0\0\0"
//   print(frames[0].size, len(frames), "%08x" % zlib.crc32(px))
//   EOF
struct pillowcase {
    const char* file;
    int w, h;
    unsigned long crc;
};
const pillowcase pillow[] = {
    {"gif/iss634.gif", 245, 10290, 0x87d43980},         // 42 frames of 245 x 245; clear codes deferred
    {"bmp/g08offs.bmp", 127, 64, 0x365593b9},           // 256 colours, then a gap before the pixels
    {"bmp/paintnet_basn6a08.bmp", 32, 32, 0x12bc87cf},  // 32-bit, 12 bytes after the V5 header
    {"bmp/g08os2.bmp", 127, 64, 0x365593b9},            // OS/2 header: all 256 colours are the palette
};

TEST(stbmend, corpus_files_decode_as_pillow_decodes_them)
{
    KT_NEED_CORPUS();
    for (const auto& c : pillow) {
        SCOPED_TRACE(c.file);
        int w = 0, h = 0;
        kolvik::heapbuf img = kolvik::loadimg((kt::corpus() + "/images/" + c.file).c_str(), w, h);
        kolvik::carriedcomment.reset();
        EXPECT_TRUE(img);
        if (!img) continue;
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        const unsigned long got = digest(bytevec(img.get(), img.get() + std::size_t{4} * w * h));
        EXPECT_EQ(got, c.crc) << std::hex << "digest " << got;
    }
}

// The whole run: status 0, nothing said, and the PNG holds Pillow's pixels.
TEST(stbmend, corpus_files_through_the_binary)
{
    KT_NEED_CORPUS();
    kt::tempdir d;
    for (const auto& c : {pillow[0], pillow[1], pillow[2]}) {
        SCOPED_TRACE(c.file);
        const std::string in = kt::corpus() + "/images/" + c.file;
        // No palette: the image is written as it was loaded.
        kt::runresult r = kt::runkolvik({"-p", d / "no-palette", in, d / "out.png"});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        kt::pnginfo png = kt::readpng(d / "out.png");
        EXPECT_TRUE(png.ok);
        EXPECT_EQ(png.width, c.w);
        EXPECT_EQ(png.height, c.h);
        EXPECT_EQ(digest(png.rgba), c.crc);
    }
}

// What stays unsupported, or is really broken, is still refused.
TEST(stbmend, unsupported_and_broken_files_stay_refused)
{
    KT_NEED_CORPUS();
    for (const char* f : {"bmp/g04rle.bmp", "bmp/g08rle.bmp", "bmp/pillow_q_pal4rletrns.bmp",
                          "pnm/hopper_8bit_plain.ppm", "pnm/hopper_1bit.pbm", "psd/psd_indexed_trans.psd",
                          "psd/psd_bitmap.psd", "psd/4x4_8bit_lab.psd"}) {
        SCOPED_TRACE(f);
        const std::string path = kt::corpus() + "/images/" + f;
        if (!kt::exists(path)) GTEST_SKIP() << "corpus lacks " << f;
        int w = -1, h = -1;
        kolvik::heapbuf img = kolvik::loadimg(path.c_str(), w, h);
        kolvik::carriedcomment.reset();
        EXPECT_FALSE(img);
    }
}

// The inputs kept in fuzz/regress/run are these fixtures, so that the replay
// runs every mend's code under the sanitizers.
TEST(stbmend, regression_inputs_are_the_fixtures)
{
    for (const auto& in : regressinputs()) {
        SCOPED_TRACE(in.name);
        EXPECT_TRUE(kt::readfile(regresspath(in.name)) == withcontrol(in.file))
            << "remake: kolviktests --gtest_also_run_disabled_tests --gtest_filter=stbmend.DISABLED_write*";
    }
}

TEST(stbmend, DISABLED_write_regression_inputs)
{
    for (const auto& in : regressinputs()) kt::writefile(regresspath(in.name), withcontrol(in.file));
}

}  // namespace
