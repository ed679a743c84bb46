// Text palette readers on small windows: JASC-PAL, GIMP and paint.net lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "palette/palette.h"
#include "support/testutil.h"

using namespace kolvik;

namespace {

using kt::rgba;

// A read window as getpal fills it: the text, then zeros; never the last byte.
window textwin(std::string_view s)
{
    window w{};
    std::copy_n(s.begin(), std::min(s.size(), w.size() - 1), w.begin());
    return w;
}

std::vector<std::uint32_t> colours(const palrec& pal)
{
    return {pal.colour.begin(), pal.colour.begin() + pal.count};
}

using reader = bool (*)(bytes, palrec&, std::uint32_t);

// text is a std::string so that cases can hold NUL bytes; the s suffix on those literals keeps the
// part after the first NUL, which a plain literal would lose on conversion.
struct tcase {
    const char* why;
    std::string text;
    std::vector<std::uint32_t> want;
};

void runcases(reader read, const std::vector<tcase>& cases, std::uint32_t limit = 256)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const window w = textwin(c.text);
        palrec pal{};
        // The cases stay below the limit, so the reader has to report false; limit_stops_the_walk
        // covers true.
        EXPECT_FALSE(read(w, pal, limit));
        EXPECT_EQ(colours(pal), c.want);
    }
}

TEST(palette_text, gimp_lines)
{
    using namespace std::string_literals;
    // Each number is strtol's result cut to 8 bits: 300 gives 44, -1 gives 255. After a number the
    // cursor passes its digits, then spaces and tabs, and stops at anything else. In "1 -1 2" it
    // stays on the minus, so blue reads -1 again. After the lone 5 it stays on the line end, so
    // green and blue both read the 6 beyond it. The line "6 7" then finds only zeros after its 7,
    // so its blue is 0.
    const std::vector<tcase> cases = {
        {"header, name, columns, comment; names after the numbers ignored",
         "GIMP Palette\nName: test\nColumns: 4\n#\n  0   0   0\tblack\n255 255 255\twhite\n",
         {rgba(0, 0, 0), rgba(255, 255, 255)}},
        {"CR line ends", "GIMP Palette\r#\r1 2 3\r4 5 6\r", {rgba(1, 2, 3), rgba(4, 5, 6)}},
        {"CR LF line ends", "GIMP Palette\r\n#\r\n1 2 3\r\n4 5 6\r\n", {rgba(1, 2, 3), rgba(4, 5, 6)}},
        {"last line without a line end", "GIMP Palette\n1 2 3", {rgba(1, 2, 3)}},
        {"numbers keep their low 8 bits", "GIMP\n256 300 511\n", {rgba(0, 44, 255)}},
        {"a value past long's range saturates, as strtol does", "GIMP\n99999999999999999999999 0 0\n",
         {rgba(255, 0, 0)}},
        {"lines starting with '-', '#', a tab or a letter are skipped",
         "GIMP\n-1 2 3\n# 4 5 6\n\t7 8 9\nx 1 1 1\n10 11 12\n", {rgba(10, 11, 12)}},
        {"duplicates are stored once, at their first place", "GIMP\n1 2 3\n4 5 6\n1 2 3\n",
         {rgba(1, 2, 3), rgba(4, 5, 6)}},
        // After "5" the cursor stands on the line end; strtol passes over it
        // and takes green and blue from the next line, which is read again.
        {"a short line borrows from the next one", "GIMP\n5\n6 7\n", {rgba(5, 6, 6), rgba(6, 7, 0)}},
        {"tab-separated numbers", "GIMP\n1\t2\t3\n", {rgba(1, 2, 3)}},
        {"tabs and spaces mixed", "GIMP\n1 \t 2\t\t3\tname\n", {rgba(1, 2, 3)}},
        // The line is a colour line by its space; the tab after it is passed
        // over as a space, so green and blue are not read from red's place.
        {"a tab after a leading space", "GIMP\n \t1\t2\t3\n", {rgba(1, 2, 3)}},
        {"a tab after the third number, as GIMP writes", "GIMP\n 10  20  30\tDark\n", {rgba(10, 20, 30)}},
        {"a sign stops the cursor", "GIMP\n1 -1 2\n", {rgba(1, 255, 255)}},
        {"several spaces between the numbers", "GIMP\n1    2      3\n", {rgba(1, 2, 3)}},
        {"a NUL inside the file ends a line, not the walk", "GIMP\n1 2 3\0 4 5 6\n"s,
         {rgba(1, 2, 3), rgba(4, 5, 6)}},
        {"a NUL on its own line ends the walk", "GIMP\n1 2 3\n\0 4 5 6\n"s, {rgba(1, 2, 3)}},
        {"header only", "GIMP Palette\nName: x\n#\n", {}},
    };
    runcases(readgimp, cases);
}

TEST(palette_text, jasc_lines)
{
    // A run of line ends counts as one break, which makes CR LF a single line end and leaves blank
    // lines out of the three header lines. If blank lines counted, the 3 in that case would be
    // taken for a colour line.
    const std::vector<tcase> cases = {
        {"CR LF", "JASC-PAL\r\n0100\r\n3\r\n1 2 3\r\n4 5 6\r\n7 8 9\r\n",
         {rgba(1, 2, 3), rgba(4, 5, 6), rgba(7, 8, 9)}},
        {"LF", "JASC-PAL\n0100\n3\n1 2 3\n4 5 6\n7 8 9\n", {rgba(1, 2, 3), rgba(4, 5, 6), rgba(7, 8, 9)}},
        {"CR", "JASC-PAL\r0100\r3\r1 2 3\r4 5 6\r7 8 9\r", {rgba(1, 2, 3), rgba(4, 5, 6), rgba(7, 8, 9)}},
        {"blank lines between the header lines", "JASC-PAL\r\n\r\n0100\n\n\n3\r\n1 2 3\n",
         {rgba(1, 2, 3)}},
        {"the colour count is not read", "JASC-PAL\n0100\n1\n1 2 3\n4 5 6\n", {rgba(1, 2, 3), rgba(4, 5, 6)}},
        // Three lines are skipped whatever they hold: digits in the third
        // line are not a colour.
        {"the count line is skipped even if it looks like a colour", "JASC-PAL\n0100\n9 9 9\n1 2 3\n",
         {rgba(1, 2, 3)}},
        {"header lines only", "JASC-PAL\n0100\n0", {}},
        {"fewer than three lines", "JASC-PAL\n0100", {}},
        {"a space before the numbers", "JASC-PAL\n0100\n2\n  1 2 3\n", {rgba(1, 2, 3)}},
        {"tab-separated numbers", "JASC-PAL\r\n0100\r\n2\r\n1\t2\t3\r\n40\t50\t60\r\n",
         {rgba(1, 2, 3), rgba(40, 50, 60)}},
        {"a line that begins with a tab is skipped", "JASC-PAL\n0100\n2\n\t1 2 3\n4 5 6\n", {rgba(4, 5, 6)}},
    };
    runcases(readjasc, cases);
}

TEST(palette_text, paintnet_lines)
{
    // Eight digits are alpha, red, green, blue; otherwise red, green and blue are read at offsets
    // 0, 2 and 4, and alpha is 255. F0F gives F0, then a lone F worth 15, then 0. After a leading
    // tab the field at offset 0 holds the tab and one F and counts as 0, so only green and blue
    // are 255.
    const std::vector<tcase> cases = {
        {"AARRGGBB", "FFFF0000\nff00ff00\n800000FF\n", {rgba(255, 0, 0), rgba(0, 255, 0), rgba(0, 0, 255, 0x80)}},
        {"six digits are opaque, and a duplicate of the eight-digit line", "FF00FF00\r\n00FF00\r\n",
         {rgba(0, 255, 0)}},
        {"a name after a space", "FF112233 name\n", {rgba(0x11, 0x22, 0x33)}},
        {"nine digits read like six", "FF1122334\n", {rgba(0xFF, 0x11, 0x22)}},
        {"one digit", "F\n", {rgba(15, 0, 0)}},
        {"two digits", "AB\n", {rgba(0xAB, 0, 0)}},
        {"three digits: a lone digit counts by itself", "F0F\n", {rgba(0xF0, 0x0F, 0)}},
        {"seven digits", "1234567\n", {rgba(0x12, 0x34, 0x56)}},
        {"no hex digits at all: opaque black", "xyz\n", {rgba(0, 0, 0)}},
        {"a tab starts a colour line; the fields stay where they are", "\tFFFFFF\n", {rgba(0, 255, 255)}},
        {"comments and spaces before colours", "; comment\n  ;indented\n  FF0000\n", {rgba(0xFF, 0, 0)}},
        {"a final comment without a line end adds nothing", "FF0000\n;last", {rgba(0xFF, 0, 0)}},
        {"CR line ends", "FF0000\r00FF00\r", {rgba(0xFF, 0, 0), rgba(0, 0xFF, 0)}},
        {"comments only", ";a\r\n;b\r\n", {}},
        {"lower-case digits", "ff0a0b0c\n", {rgba(0x0A, 0x0B, 0x0C)}},
    };
    runcases(readpaintnet, cases);
}

TEST(palette_text, limit_stops_the_walk)
{
    struct lcase { reader read; const char* text; };
    // The repeated first colour does not use up the limit of 2: if it did, the walk would stop
    // before the second colour. The last line must stay out.
    const lcase cases[] = {
        {readgimp, "GIMP\n1 1 1\n1 1 1\n2 2 2\n3 3 3\n"},
        {readjasc, "JASC-PAL\n0100\n4\n1 1 1\n1 1 1\n2 2 2\n3 3 3\n"},
        {readpaintnet, "010101\n010101\n020202\n030303\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const window w = textwin(c.text);
        palrec pal{};
        EXPECT_TRUE(c.read(w, pal, 2));
        EXPECT_EQ(colours(pal), (std::vector<std::uint32_t>{rgba(1, 1, 1), rgba(2, 2, 2)}));
    }
}

// 300 distinct colours: only the first 256 are read.
TEST(palette_text, more_colours_than_the_palette_holds)
{
    std::string text = "GIMP\n";
    // Red is 0 for the first 256 lines and 1 for the other 44, so greens that start again from 0
    // are still new colours. Lines take at most 8 bytes, which keeps the text well inside the
    // window.
    for (int k = 0; k < 300; ++k) text += std::to_string(k / 256) + " " + std::to_string(k % 256) + " 7\n";
    const window w = textwin(text);
    palrec pal{};
    EXPECT_TRUE(readgimp(w, pal, 256));
    ASSERT_EQ(pal.count, 256u);
    for (std::uint32_t k = 0; k < 256; ++k) EXPECT_EQ(pal.colour[k], rgba(0, k, 7));
}

TEST(palette_text, lines_at_the_end_of_the_window)
{
    // at is the window offset of line's first byte. As textwin copies 16383 bytes at most, a start
    // at 16382 leaves one character and a start at 16378 leaves five: FF, FF and a lone F, which
    // is 15.
    struct ecase { reader read; const char* head; std::size_t at; const char* line; std::vector<std::uint32_t> want; };
    const ecase cases[] = {
        // The window's last byte is always 0, so a line there is cut short.
        {readgimp, "GIMP\n", 16382, "5 6 7\n", {rgba(5, 0, 0)}},
        {readgimp, "GIMP\n", 16383, "5 6 7\n", {}},
        {readpaintnet, "", 16378, "FFFFFFFF\n", {rgba(255, 255, 15)}},
        // Its fields at s + 2 and s + 4 lie past the window: they read as zero.
        {readpaintnet, "", 16382, "FFFFFF\n", {rgba(15, 0, 0)}},
        {readpaintnet, "", 16383, "FFFFFF\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        std::string text = c.head;
        // One long comment line pads the text: for 16382 and a head of 5 bytes, 16376 marks and a
        // line end put the next line at 5 + 16376 + 1. The mark has to be one that the reader
        // under test skips.
        text += std::string(c.at - text.size() - 1, c.read == readgimp ? '#' : ';');
        text += '\n';
        text += c.line;
        const window w = textwin(text);
        palrec pal{};
        c.read(w, pal, 256);
        EXPECT_EQ(colours(pal), c.want);
    }
}

// Callers other than getpal may hand over views without the closing NUL.
TEST(palette_text, views_without_a_closing_nul)
{
    const std::array<std::uint8_t, 3> hex = {'A', 'B', 'C'};
    palrec pal{};
    // The hex reader bounds itself by the view: AB, then C alone at offset 2, while offset 4 is
    // outside and counts as 0.
    readpaintnet(hex, pal, 256);
    EXPECT_EQ(colours(pal), (std::vector<std::uint32_t>{rgba(0xAB, 0x0C, 0)}));

    // strtol could run off such a view, so the decimal readers decline it.
    const std::array<std::uint8_t, 7> dec = {'G', 'I', 'M', 'P', '\n', '1', '2'};
    // Clears the colour left by the hex view, so the count of 0 below is the decimal reader's own
    // result.
    pal = {};
    readgimp(dec, pal, 256);
    EXPECT_EQ(pal.count, 0u);
    pal = {};
    // The three calls share one pal because none may add to it. An empty view has no last byte, so
    // a search for the closing NUL there needs a check for emptiness first.
    readgimp(bytes{}, pal, 256);
    readjasc(bytes{}, pal, 256);
    readpaintnet(bytes{}, pal, 256);
    EXPECT_EQ(pal.count, 0u);
}

}  // namespace
