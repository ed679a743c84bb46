// The palette file frame: clearing, the read window, the limit, detection
// order, the insertion rule and the verbose messages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "palette/palette.h"
#include "support/testutil.h"

using namespace kolvik;

namespace {

using kt::rgba;

std::vector<std::uint32_t> colours(const palrec& pal)
{
    return {pal.colour.begin(), pal.colour.begin() + pal.count};
}

struct verbose {
    std::int32_t old = verbosity;
    explicit verbose(std::int32_t v) { verbosity = v; }
    ~verbose() { verbosity = old; }
};

// getpal on a file, with its stdout.
struct result {
    palrec pal;
    std::string out;
};

result run(const std::string& path, int limit = 256, std::int32_t v = 1)
{
    verbose on(v);
    result r{};
    // Junk first: every call must start from a cleared record.
    r.pal.count = 3;
    r.pal.colour.fill(0xDEADBEEF);
    testing::internal::CaptureStdout();
    getpal(path.c_str(), r.pal, limit);
    r.out = testing::internal::GetCapturedStdout();
    for (std::uint32_t k = r.pal.count; k < r.pal.colour.size(); ++k)
        if (r.pal.colour[k] != 0) ADD_FAILURE() << "entry " << k << " not cleared";
    return r;
}

TEST(palette_frame, inspal_rule)
{
    palrec pal{};
    EXPECT_FALSE(inspal(pal, rgba(1, 2, 3), 4));
    EXPECT_FALSE(inspal(pal, rgba(1, 2, 3), 4)) << "duplicate";
    EXPECT_FALSE(inspal(pal, rgba(1, 2, 3, 0), 4)) << "differs in alpha only: distinct";
    EXPECT_FALSE(inspal(pal, 0, 4));
    EXPECT_EQ(colours(pal), (std::vector<std::uint32_t>{rgba(1, 2, 3), rgba(1, 2, 3, 0), 0}));
    EXPECT_TRUE(inspal(pal, rgba(9, 9, 9), 4)) << "the fourth colour reaches the limit";
    EXPECT_EQ(pal.count, 4u);

    palrec full{};
    for (std::uint32_t k = 0; k < 256; ++k) inspal(full, k, 256);
    EXPECT_EQ(full.count, 256u);
    EXPECT_TRUE(inspal(full, 1000, 256)) << "a full record takes nothing more";
    EXPECT_EQ(full.count, 256u);
}

TEST(palette_frame, files_that_yield_nothing)
{
    kt::tempdir d;
    kt::writefile(d / "empty.gpl", std::string());
    mkdir((d / "dir").c_str(), 0755);
    mkdir((d / "dir.aco").c_str(), 0755);
    mkfifo((d / "fifo").c_str(), 0644);
    kt::writefile(d / "zeros", std::string("\0\0\0\0GIMP\n1 2 3\n", 15));
    struct tcase { std::string path; std::string out; };
    const tcase cases[] = {
        {d / "missing.gpl", ""},
        {d / "empty.gpl", "getpal: unable to parse " + d / "empty.gpl" + "\r\n"},
        {d / "dir", "getpal: unable to parse " + d / "dir" + "\r\n"},
        {d / "dir.aco", "getpal: ACO " + d / "dir.aco" + "\r\ngetpal: unable to parse " + d / "dir.aco" + "\r\n"},
        {d / "fifo", "getpal: unable to parse " + d / "fifo" + "\r\n"},
        {d / "zeros", "getpal: unable to parse " + d / "zeros" + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const result r = run(c.path);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.pal.count, 0u);
        EXPECT_EQ(run(c.path, 256, 0).out, "") << "quiet without -v";
    }
}

// A GIF89a of one pixel and no global table: a local table of two entries,
// pixel index 1 = (10, 20, 30).
const std::vector<std::uint8_t> gifnotable = {
    'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x00, 0, 0,                       // screen, no global table
    0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x80,                                           // image, local table of 2
    200, 100, 50, 10, 20, 30,                                                     // the local table
    2, 2, 0x4C, 0x01, 0, 0x3B,                                                    // LZW: clear, 1, end
};

TEST(palette_frame, detection_order)
{
    kt::tempdir d;
    // As ACO these bytes are one black record after another (count 0x4546).
    const std::string asef = std::string("ASEF", 4) + std::string(60, '\0');
    struct tcase { std::string name; std::string content; std::string msg; std::vector<std::uint32_t> want; const char* why; };
    const std::vector<tcase> cases = {
        {"p.aco", asef, "getpal: ACO %s\r\n", {rgba(0, 0, 0)}, "the .aco name wins over the contents"},
        {"p.ACO", asef, "getpal: ASEF %s\r\ngetpal: unable to parse %s\r\n", {}, "upper-case extension"},
        {"p.aco.bak", asef, "getpal: ASEF %s\r\ngetpal: unable to parse %s\r\n", {}, "a further extension"},
        {"d.aco/p", asef, "getpal: ASEF %s\r\ngetpal: unable to parse %s\r\n", {}, "a dot in a folder name"},
        {"p.gpl", "JASC-PAX\n0100\n1\n1 2 3\n", "getpal: JASC-PAL %s\r\n", {rgba(1, 2, 3)}, "byte 7 not looked at"},
        {"p.pal", "GIMP Palette\n4 5 6\n", "getpal: GIMP Palette %s\r\n", {rgba(4, 5, 6)}, "GIMP"},
        {"p.gpl", "GIMP\n4 5 6\n", "getpal: GIMP Palette %s\r\n", {rgba(4, 5, 6)}, "GIMP without Palette"},
        {"p", "ff010203\n", "", {rgba(1, 2, 3, 255)}, "paint.net has no message"},
        {"p", ";c\n010203\n", "", {rgba(1, 2, 3)}, "a comment first"},
        // 'B' is a hex digit: the header bytes "BM:" give red 0x0B.
        {"p.bmp", std::string("BM:\0\0\0\0\0", 8), "", {rgba(0x0B, 0, 0)}, "a BMP is read as text"},
        // After "8BPS" the version's second byte, 0x01, starts a line of its own: black.
        {"p.psd", std::string("8BPS\0\1\0\0\0\0\0\0\0\3", 14), "", {rgba(0x8B, 0, 0), rgba(0, 0, 0)},
         "a PSD is read as text"},
        // "JASC" alone and a text whose first byte is 'x' reach the image reader, which cannot decode them.
        {"p.pal", "JASC\n0100\n1\n1 2 3\n", "getpal: unable to parse %s\r\n", {}, "JASC without -PA"},
        {"p.txt", "x 1 2 3\n", "getpal: unable to parse %s\r\n", {}, "no format claims it"},
        {"p.gif", std::string(gifnotable.begin(), gifnotable.end()), "getpal: quantizing image %s 1 x 1\r\n",
         {rgba(10, 20, 30, 0)}, "a GIF without a global table is decoded as an image"},
        {"p.gif", std::string("GIF89a\1\0\1\0\x81\0\0", 13) + std::string{10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21},
         "getpal: GIF %s\r\n", {rgba(10, 11, 12), rgba(13, 14, 15), rgba(16, 17, 18), rgba(19, 20, 21)},
         "a GIF with a global table of 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string path = d / c.name;
        if (c.name.find('/') != std::string::npos) mkdir((d / c.name.substr(0, c.name.find('/'))).c_str(), 0755);
        kt::writefile(path, c.content);
        std::string msg = c.msg;
        for (std::size_t at; (at = msg.find("%s")) != std::string::npos;) msg.replace(at, 2, path);
        const result r = run(path);
        EXPECT_EQ(r.out, msg);
        EXPECT_EQ(colours(r.pal), c.want);
    }
}

// A UTF-8 byte-order mark is passed over before a text palette, and only
// before one: any other file after a mark is what it was.
TEST(palette_frame, byte_order_mark)
{
    kt::tempdir d;
    const std::string bom = "\xEF\xBB\xBF";
    struct tcase { std::string content; std::string msg; std::vector<std::uint32_t> want; const char* why; };
    const std::vector<tcase> cases = {
        {bom + "JASC-PAL\r\n0100\r\n2\r\n1 2 3\r\n4 5 6\r\n", "getpal: JASC-PAL %s\r\n",
         {rgba(1, 2, 3), rgba(4, 5, 6)}, "JASC-PAL"},
        {bom + "GIMP Palette\nName: x\n#\n  7   8   9\tname\n", "getpal: GIMP Palette %s\r\n", {rgba(7, 8, 9)},
         "GIMP"},
        {bom + "; paint.net\nFF010203\n80040506\n", "", {rgba(1, 2, 3), rgba(4, 5, 6, 0x80)}, "paint.net, a comment first"},
        {bom + "0A0B0C\n", "", {rgba(10, 11, 12)}, "paint.net, a colour first: the mark is no part of it"},
        {bom, "getpal: unable to parse %s\r\n", {}, "a mark alone goes to the image reader, as before"},
        {bom + "x 1 2 3\n", "getpal: unable to parse %s\r\n", {}, "no text palette after the mark"},
        {bom + std::string("ASEF\0\1\0\0\0\0\0\0", 12), "getpal: unable to parse %s\r\n", {},
         "ASEF after a mark is no paint.net line"},
        {bom + bom + "GIMP\n1 2 3\n", "getpal: unable to parse %s\r\n", {}, "one mark only"},
        {"\xEF\xBB" "GIMP\n1 2 3\n", "getpal: unable to parse %s\r\n", {}, "two bytes of a mark are not one"},
        {"GIMP\n" + bom + "1 2 3\n4 5 6\n", "getpal: GIMP Palette %s\r\n", {rgba(4, 5, 6)},
         "inside the file a mark begins a line that is skipped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string path = d / "p";
        kt::writefile(path, c.content);
        std::string msg = c.msg;
        for (std::size_t at; (at = msg.find("%s")) != std::string::npos;) msg.replace(at, 2, path);
        const result r = run(path);
        EXPECT_EQ(r.out, msg);
        EXPECT_EQ(colours(r.pal), c.want);
    }
}

// The mark counts against the window: the text is the file's first 16383
// bytes after it, as without one.
TEST(palette_frame, byte_order_mark_and_the_window)
{
    kt::tempdir d;
    struct tcase { std::size_t at; std::vector<std::uint32_t> want; };
    const tcase cases[] = {
        {16376, {rgba(1, 1, 1), rgba(5, 6, 7)}},
        {16382, {rgba(1, 1, 1), rgba(5, 0, 0)}},
        {16383, {rgba(1, 1, 1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        std::string text = "\xEF\xBB\xBFGIMP\n1 1 1\n";
        text += std::string(c.at - text.size() - 1, '#') + "\n5 6 7\n";
        kt::writefile(d / "p.gpl", text);
        EXPECT_EQ(colours(run(d / "p.gpl").pal), c.want);
    }
}

TEST(palette_frame, limit_is_clamped)
{
    kt::tempdir d;
    std::string text = "GIMP Palette\n";
    for (int k = 0; k < 300; ++k) text += std::to_string(k % 256) + " " + std::to_string(k / 256) + " 0\n";
    kt::writefile(d / "p.gpl", text);
    struct tcase { int limit; std::uint32_t count; };
    const tcase cases[] = {{1, 2}, {0, 2}, {-5, 2}, {2, 2}, {3, 3}, {16, 16}, {255, 255}, {256, 256}, {1000, 256},
                           {INT32_MIN, 2}, {INT32_MAX, 256}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        const result r = run(d / "p.gpl", c.limit);
        ASSERT_EQ(r.pal.count, c.count);
        for (std::uint32_t k = 0; k < c.count; ++k) EXPECT_EQ(r.pal.colour[k], rgba(k % 256, k / 256, 0));
        // Reaching the limit leaves the format's message alone.
        EXPECT_EQ(r.out, "getpal: GIMP Palette " + d / "p.gpl" + "\r\n");
    }
}

// Only the first 16383 bytes are read, whatever the file's length.
TEST(palette_frame, read_window_is_16383_bytes)
{
    kt::tempdir d;
    struct tcase { std::size_t at; std::vector<std::uint32_t> want; };
    const tcase cases[] = {
        {16376, {rgba(1, 1, 1), rgba(5, 6, 7)}},
        {16382, {rgba(1, 1, 1), rgba(5, 0, 0)}},  // the byte after it is never read
        {16383, {rgba(1, 1, 1)}},
        {20000, {rgba(1, 1, 1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        std::string text = "GIMP\n1 1 1\n";
        text += std::string(c.at - text.size() - 1, '#') + "\n5 6 7\n";
        kt::writefile(d / "p.gpl", text);
        EXPECT_EQ(colours(run(d / "p.gpl").pal), c.want);
    }
}

// Fuzzers hand palfromwindow a whole window; its last byte is taken as 0.
TEST(palette_frame, window_without_closing_nul)
{
    window w{};
    const std::string head = "GIMP\n";
    std::copy(head.begin(), head.end(), w.begin());
    std::fill(w.begin() + 5, w.end(), ' ');
    const std::string tail = "1 2 3333";
    std::copy(tail.begin(), tail.end(), w.end() - static_cast<std::ptrdiff_t>(tail.size()));
    palrec pal{};
    palfromwindow(w, "p", pal, 256);
    // 333 & 0xFF = 77: the last '3' is not read.
    EXPECT_EQ(colours(pal), (std::vector<std::uint32_t>{rgba(1, 2, 77)}));

    // Limits outside 2..256 are clamped here too.
    const std::string three = "GIMP\n1 1 1\n2 2 2\n3 3 3\n";
    w = {};
    std::copy(three.begin(), three.end(), w.begin());
    pal = {};
    palfromwindow(w, "p", pal, 0);
    EXPECT_EQ(pal.count, 2u);
}

TEST(palette_frame, messages_need_verbosity_at_the_call)
{
    kt::tempdir d;
    kt::writefile(d / "p.gpl", "GIMP Palette\nName: none\n");
    EXPECT_EQ(run(d / "p.gpl", 256, 0).out, "");
    EXPECT_EQ(run(d / "p.gpl", 256, 2).out,
              "getpal: GIMP Palette " + d / "p.gpl" + "\r\ngetpal: unable to parse " + d / "p.gpl" + "\r\n");
}

}  // namespace
