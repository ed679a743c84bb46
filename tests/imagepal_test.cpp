// Palettes from a GIF's global colour table and from the pixels of an image:
// the two readers called directly, then -p through the binary.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "input/input.h"
#include "palette/palette.h"
#include "support/testutil.h"

namespace {

using kolvik::palrec;

// Red goes in the lowest byte and alpha in the highest, so rgb(200, 150, 100, 255) is 0xFF6496C8.
// Arguments are not masked: a channel above 255 would spill into the next one. The default alpha
// of 0 matches the entries readimage is expected to store, while those of readgif are expected
// with 255.
constexpr std::uint32_t rgb(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a = 0)
{
    return r | g << 8 | b << 16 | a << 24;
}

// Zeroes all the colours as well as the count, so that a test can tell an entry the reader wrote
// from one it left alone.
palrec cleared()
{
    palrec p;
    p.count = 0;
    p.colour.fill(0);
    return p;
}

// A GIF header with flags byte `flags` and the given table bytes; no picture follows.
kolvik::window gifwindow(std::uint8_t flags, const std::vector<std::uint8_t>& table)
{
    // Value-initialised, so bytes 11 and 12, between the flags and the table, are zero, and so is
    // whatever follows the table.
    kolvik::window w{};
    const char head[] = "GIF89a\x02\x00\x01\x00";
    // Copies ten bytes: the six-letter signature and two little-endian sizes, 2 x 1. The length is
    // explicit because the sizes contain zero bytes, and the literal's own terminator is left out.
    std::memcpy(w.data(), head, 10);
    w[10] = flags;
    std::copy(table.begin(), table.end(), w.begin() + 13);
    return w;
}

// Scope guard: verbosity goes back to 0 even when a failed ASSERT returns early, so later tests
// start quiet. It sets 0 rather than the earlier value, so guards must not be nested.
struct verbose {
    verbose() { kolvik::verbosity = 1; }
    ~verbose() { kolvik::verbosity = 0; }
};

TEST(readgif, copies_the_table_up_to_the_limit)
{
    struct tcase {
        const char* why;
        std::uint8_t flags;
        std::uint32_t limit;
        std::uint32_t count;
    };
    // The expected count is the smaller of the limit and 2 << (flags & 7). For 0xFC the low bits
    // are 4, giving 2 << 4 = 32; for 0xF6 they are 6, giving 128, which is below the limit of 200.
    const tcase cases[] = {
        {"S = 7: 256 entries", 0x87, 256, 256},
        {"S = 7 under limit 100", 0x87, 100, 100},
        {"S = 1: 4 entries under limit 2", 0x81, 2, 2},
        {"S = 1: 4 entries", 0x81, 256, 4},
        {"S = 0: 2 entries", 0x80, 256, 2},
        {"S = 4: 32 entries, the other flag bits ignored", 0xFC, 256, 32},
        {"S = 6: 128 entries", 0xF6, 200, 128},
    };
    // Entry i is (i, 255 - i, i / 2), except that entries 5 and 6 repeat entry 4.
    std::vector<std::uint8_t> table;
    // All 256 entries are supplied whatever size the flags declare, so reading past the declared
    // size would bring in non-zero colours. The repeats at 5 and 6 show that a table is copied
    // entry for entry, without merging duplicates.
    for (int i = 0; i < 256; ++i) {
        const int k = i == 5 || i == 6 ? 4 : i;
        table.insert(table.end(), {static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(255 - k),
                                   static_cast<std::uint8_t>(k / 2)});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const kolvik::window w = gifwindow(c.flags, table);
        palrec p = cleared();
        kolvik::readgif(w, p, c.limit, "t.gif");
        ASSERT_EQ(p.count, c.count);
        for (std::uint32_t i = 0; i < c.count; ++i) {
            const std::uint32_t k = i == 5 || i == 6 ? 4 : i;
            ASSERT_EQ(p.colour[i], rgb(k, 255 - k, k / 2, 255)) << "entry " << i;
        }
        // Entries past the count must keep the zeros from cleared(). With flags 0x81, for example,
        // entry 4 of the table is (4, 251, 2) and would show up here if it were copied.
        for (std::size_t i = c.count; i < 256; ++i) ASSERT_EQ(p.colour[i], 0u) << "entry " << i;
    }
}

TEST(readgif, entry_bytes_are_red_green_blue)
{
    // Three different channel values make a swapped byte order visible, and the literals expected
    // below do not depend on rgb().
    const kolvik::window w = gifwindow(0x80, {200, 150, 100, 0, 0, 0});
    palrec p = cleared();
    kolvik::readgif(w, p, 256, "t.gif");
    ASSERT_EQ(p.count, 2u);
    EXPECT_EQ(p.colour[0], 0xFF6496C8u);
    EXPECT_EQ(p.colour[1], 0xFF000000u);
}

TEST(readgif, message_only_when_verbose)
{
    const kolvik::window w = gifwindow(0x80, {1, 2, 3, 4, 5, 6});
    palrec p = cleared();
    testing::internal::CaptureStdout();
    kolvik::readgif(w, p, 256, "some dir/a.gif");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    {
        // The inner scope limits verbose output to this second call; the first one had to print
        // nothing.
        verbose v;
        testing::internal::CaptureStdout();
        kolvik::readgif(w, p, 256, "some dir/a.gif");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "getpal: GIF some dir/a.gif\r\n");
    }
}

// Undoes rgb() by shifting, lowest byte first, so the R, G, B, A order does not depend on the byte
// order of the host.
kt::bytevec pixels(const std::vector<std::uint32_t>& colours)
{
    kt::bytevec v;
    for (std::uint32_t c : colours)
        v.insert(v.end(), {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8),
                           static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 24)});
    return v;
}

const std::uint32_t red = rgb(255, 0, 0, 255), green = rgb(0, 255, 0, 255), blue = rgb(0, 0, 255, 255);

TEST(readimage, gathers_a_colour_set)
{
    struct tcase {
        const char* why;
        int w, h;
        std::vector<std::uint32_t> px;
        std::uint32_t limit;
        std::vector<std::uint32_t> want;
    };
    // Wanted entries have alpha 0 and stand in order of first appearance. In the two cases with
    // 101 and 100 grey only the limit matters: with 256 the later grey merges into slot 0, which
    // ends as 100; with 2 the palette is full after blue, the later grey is not read, and slot 0
    // stays 101.
    const std::vector<tcase> cases = {
        {"red, red, blue, green", 2, 2, {red, red, blue, green}, 256, {rgb(255, 0, 0), rgb(0, 0, 255), rgb(0, 255, 0)}},
        {"raster order: the top row fills a limit of 2", 2, 2, {red, blue, green, rgb(9, 9, 9, 255)}, 2,
         {rgb(255, 0, 0), rgb(0, 0, 255)}},
        {"reading stops at the limit: a later near colour does not merge", 4, 1,
         {rgb(101, 101, 101, 255), blue, rgb(100, 100, 100, 255), green}, 2, {rgb(101, 101, 101), rgb(0, 0, 255)}},
        {"near colours merge below the limit", 3, 1, {rgb(101, 101, 101, 255), blue, rgb(100, 100, 100, 255)}, 256,
         {rgb(100, 100, 100), rgb(0, 0, 255)}},
        {"alpha is not looked at", 3, 1, {rgb(1, 2, 3, 0), rgb(1, 2, 3, 255), rgb(40, 50, 60, 128)}, 256,
         {rgb(1, 2, 3), rgb(40, 50, 60)}},
    };
    kt::tempdir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string path = dir / "p.png";
        kt::writepngfile(path, c.w, c.h, pixels(c.px));
        palrec p = cleared();
        kolvik::readimage(path.c_str(), p, c.limit);
        // ASSERT rather than EXPECT, since the loop below is only meaningful when the counts
        // agree.
        ASSERT_EQ(p.count, c.want.size());
        for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(p.colour[i], c.want[i]) << "entry " << i;
    }
}

TEST(readimage, message_only_when_verbose)
{
    kt::tempdir dir;
    const std::string path = dir / "p.png";
    // Width and height differ, so the message expected below also fixes their order.
    kt::writepngfile(path, 3, 2, pixels({red, red, red, blue, blue, blue}));
    palrec p = cleared();
    testing::internal::CaptureStdout();
    kolvik::readimage(path.c_str(), p, 256);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Stays in force to the end of the test, so the silence expected for the undecodable file is
    // checked with verbosity on.
    verbose v;
    p = cleared();
    testing::internal::CaptureStdout();
    kolvik::readimage(path.c_str(), p, 256);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "getpal: quantizing image " + path + " 3 x 2\r\n");
    // No message for a file that does not decode: getpal reports the empty palette.
    kt::writefile(dir / "x.txt", std::string("xyz not an image\n"));
    // Drops the colours of the previous image, so the count of 0 checked below cannot be confused
    // with them.
    p = cleared();
    testing::internal::CaptureStdout();
    kolvik::readimage((dir / "x.txt").c_str(), p, 256);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(p.count, 0u);
}

// The buffer comes from malloc, so textbuf has to release it with free. The extra byte holds the
// terminator.
kolvik::textbuf text(const char* s)
{
    kolvik::textbuf t(static_cast<char*>(std::malloc(std::strlen(s) + 1)));
    std::strcpy(t.get(), s);
    return t;
}

TEST(readimage, releases_the_carried_comment)
{
    kt::tempdir dir;
    const std::string withcomment = dir / "c.png";
    // The length 9 is given because the constructor would otherwise stop at the first zero: seven
    // letters, the zero that ends the keyword, and a zero for the compression method. The
    // compressed text follows directly.
    kt::bytevec z = kt::tobytes(std::string("Comment\0\0", 9));
    const kt::bytevec packed = kt::zcompress(kt::tobytes("from the palette image"));
    z.insert(z.end(), packed.begin(), packed.end());
    kt::writefile(withcomment, kt::pngbytes(1, 1, pixels({red}), {kt::makechunk("zTXt", z)}));
    kt::writefile(dir / "x.txt", std::string("xyz"));

    struct tcase { const char* why; std::string path; std::uint32_t count; };
    const tcase cases[] = {
        {"a PNG whose comment the loader carries", withcomment, 1},
        {"a file that does not exist", dir / "missing.png", 0},
        {"a file that does not decode", dir / "x.txt", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Set afresh for each case, so a null afterwards proves that the call dropped it, also
        // when the file is missing or does not decode. In the PNG case neither this text nor the
        // one from the file may remain.
        kolvik::carriedcomment = text("left over");
        palrec p = cleared();
        kolvik::readimage(c.path.c_str(), p, 256);
        EXPECT_EQ(p.count, c.count);
        EXPECT_EQ(kolvik::carriedcomment, nullptr);
    }
}

// ---- -p through the binary ----

// 1 x 1 GIF89a: header, the given flags and table, one pixel of index 0.
kt::bytevec gif(std::uint8_t screenflags, const std::vector<std::uint8_t>& global, std::uint8_t localflags,
                const std::vector<std::uint8_t>& local)
{
    kt::bytevec v = kt::tobytes("GIF89a");
    v.insert(v.end(), {1, 0, 1, 0, screenflags, 0, 0});
    // Nothing is padded here: the table length must match the size in the flags, or a decoder
    // would take the bytes after it for colours. Flags 0x81 need 4 entries, that is 12 bytes.
    v.insert(v.end(), global.begin(), global.end());
    v.insert(v.end(), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, localflags});
    v.insert(v.end(), local.begin(), local.end());
    // LZW, minimum code size 2: clear, index 0, end.
    v.insert(v.end(), {0x02, 0x02, 0x44, 0x01, 0x00, 0x3B});
    return v;
}

std::set<std::uint32_t> outcolours(const kt::pnginfo& png)
{
    std::set<std::uint32_t> s;
    // Written as i + 3 < size so that an empty image ends the loop at once; size - 3 would wrap
    // around, being unsigned.
    for (std::size_t i = 0; i + 3 < png.rgba.size(); i += 4)
        s.insert(rgb(png.rgba[i], png.rgba[i + 1], png.rgba[i + 2], png.rgba[i + 3]));
    return s;
}

// Expected progress output for one converted file. The carriage returns rewrite the same console
// line, and the spaces after "Done." cover the longer text before it.
const std::string oneline = "\rConverting   0%\rDone.           \r\n";

TEST(imagepalette, image_as_palette_file)
{
    kt::tempdir dir;
    kt::writepngfile(dir / "pal.png", 2, 2, pixels({red, red, blue, green}));
    kt::writepngfile(dir / "in.png", 4, 1,
                     pixels({rgb(200, 30, 30, 255), rgb(20, 20, 180, 255), rgb(30, 220, 40, 255), rgb(250, 5, 5, 7)}));
    kt::runresult r = kt::runkolvik({"-v", "-p", dir / "pal.png", dir / "in.png", dir / "out.png"});
    EXPECT_EQ(r.out, "getpal: quantizing image " + (dir / "pal.png") + " 2 x 2\r\n"
                     "convpal: converting using sRGB distance\r\n" + oneline);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    kt::pnginfo png = kt::readpng(dir / "out.png");
    ASSERT_TRUE(png.ok);
    // Each pixel takes its nearest palette colour but keeps its own alpha: (250, 5, 5, 7) becomes
    // red with alpha 7.
    EXPECT_EQ(png.rgba, pixels({red, blue, green, rgb(255, 0, 0, 7)}));
}

TEST(imagepalette, gif_tables_and_gifs_without_one)
{
    // Global table of 4 (S = 1): dark grey, a repeat of it, white, green.
    const std::vector<std::uint8_t> table4 = {50, 50, 50, 50, 50, 50, 255, 255, 255, 0, 200, 0};
    struct tcase {
        const char* why;
        kt::bytevec file;
        std::vector<std::string> opts;
        std::string message;  // %s stands for the palette path
        std::vector<std::uint32_t> out;
    };
    // Under -m 2 both greys count towards the limit, so white and green are cut off and all the
    // output is grey. In the last case the local table also holds (40, 50, 60), but no pixel uses
    // it; were it in the palette, the near-white input would have mapped to it.
    const std::vector<tcase> cases = {
        {"global table of 4: dark grey, dark grey, white, green", gif(0x81, table4, 0, {}), {},
         "getpal: GIF %s\r\n", {rgb(50, 50, 50, 255), rgb(255, 255, 255, 255), rgb(0, 200, 0, 255)}},
        {"global table of 4 under -m 2: only the two dark greys", gif(0x81, table4, 0, {}), {"-m", "2"},
         "getpal: GIF %s\r\n", {rgb(50, 50, 50, 255), rgb(50, 50, 50, 255), rgb(50, 50, 50, 255)}},
        {"no global table: decoded, its one pixel is the palette", gif(0x00, {}, 0x80, {10, 20, 30, 40, 50, 60}),
         {}, "getpal: quantizing image %s 1 x 1\r\n",
         {rgb(10, 20, 30, 255), rgb(10, 20, 30, 255), rgb(10, 20, 30, 255)}},
    };
    kt::tempdir dir;
    kt::writepngfile(dir / "in.png", 3, 1,
                     pixels({rgb(40, 40, 40, 255), rgb(240, 250, 240, 255), rgb(10, 180, 10, 255)}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string pal = dir / "p.gif";
        kt::writefile(pal, c.file);
        std::vector<std::string> args = c.opts;
        for (const std::string& a : {std::string("-v"), std::string("-p"), pal, dir / "in.png", dir / "out.png"})
            args.push_back(a);
        kt::runresult r = kt::runkolvik(args);
        std::string msg = c.message;
        // Every message in the cases must contain %s, since replace throws when find returns npos.
        msg.replace(msg.find("%s"), 2, pal);
        EXPECT_EQ(r.out, msg + "convpal: converting using sRGB distance\r\n" + oneline);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        kt::pnginfo png = kt::readpng(dir / "out.png");
        ASSERT_TRUE(png.ok);
        EXPECT_EQ(png.rgba, pixels(c.out));
    }
}

TEST(imagepalette, corpus_gif_table_and_png_photo)
{
    KT_NEED_CORPUS();
    kt::tempdir dir;
    // A few pixels across the colour cube, to be remapped.
    std::vector<std::uint32_t> in;
    // Counts in base 3, one digit per channel, with the levels 0, 127 and 254. For i = 14 the
    // digits are 2, 1, 1, giving (254, 127, 127).
    for (int i = 0; i < 27; ++i) in.push_back(rgb(i % 3 * 127, i / 3 % 3 * 127, i / 9 * 127, 255));
    kt::writepngfile(dir / "in.png", 27, 1, pixels(in));

    // hopper.gif has a global table of 256 entries; every output colour is one of them.
    const std::string gifpath = kt::corpus() + "/images/gif/hopper.gif";
    const kt::bytevec g = kt::readfile(gifpath);
    // Checked before the table is indexed: 13 header bytes plus 256 * 3 = 768, so the last index
    // used below, 15 + 3 * 255 = 780, is in range.
    ASSERT_GE(g.size(), 13u + 768u);
    // Bit 7 says that a global table is present and the low three bits, all set, that it has 256
    // entries; the bits between are not checked.
    ASSERT_EQ(g[10] & 0x87, 0x87);
    std::set<std::uint32_t> table;
    for (int i = 0; i < 256; ++i) table.insert(rgb(g[13 + 3 * i], g[14 + 3 * i], g[15 + 3 * i], 255));
    kt::runresult r = kt::runkolvik({"-v", "-p", gifpath, dir / "in.png", dir / "out.png"});
    EXPECT_EQ(r.out, "getpal: GIF " + gifpath + "\r\nconvpal: converting using sRGB distance\r\n" + oneline);
    EXPECT_EQ(r.status, 0);
    kt::pnginfo png = kt::readpng(dir / "out.png");
    ASSERT_TRUE(png.ok);
    // Tests membership only, leaving open which entry each pixel took. The table was built with
    // alpha 255 because the input pixels are opaque.
    for (std::uint32_t c : outcolours(png)) EXPECT_TRUE(table.count(c)) << std::hex << c;

    // A truecolour photo of the PNG suite, decoded and quantised.
    const std::string photo = kt::corpus() + "/images/png/pngsuite/basn2c08.png";
    // Writes to a new name, so the checks below cannot pass on the output of the GIF run.
    r = kt::runkolvik({"-v", "-p", photo, dir / "in.png", dir / "out2.png"});
    EXPECT_EQ(r.out, "getpal: quantizing image " + photo + " 32 x 32\r\nconvpal: converting using sRGB distance\r\n" +
                         oneline);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    png = kt::readpng(dir / "out2.png");
    ASSERT_TRUE(png.ok);
    // The width is that of the input image, not the 32 of the palette photo.
    EXPECT_EQ(png.width, 27);
}

}  // namespace
