// ACO and ASE swatch readers on windows built byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "palette/palette.h"
#include "support/testutil.h"

using namespace kolvik;

namespace {

using kt::rgba;

// Big-endian file bytes.
struct be {
    std::vector<std::uint8_t> b;
    // Only the low byte of v is kept, so u16 and u32 pass shifted values on without masking:
    // u16(0x10100) writes 01 00. Returning *this lets calls chain.
    be& u8(std::uint32_t v) { b.push_back(static_cast<std::uint8_t>(v)); return *this; }
    be& u16(std::uint32_t v) { return u8(v >> 8).u8(v); }
    be& u32(std::uint32_t v) { return u16(v >> 16).u16(v); }
    be& f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
    be& text(const std::string& s) { for (char c : s) u8(static_cast<std::uint8_t>(c)); return *this; }
    be& add(const be& o) { b.insert(b.end(), o.b.begin(), o.b.end()); return *this; }
};

// The window getpal would fill from these file bytes.
window towin(const std::vector<std::uint8_t>& file)
{
    // Starts as all zeros, so everything after the file reads as zero. The copy stops one byte
    // short of the window, which keeps the last byte 0 even when the file is longer.
    window w{};
    std::copy_n(file.begin(), std::min(file.size(), w.size() - 1), w.begin());
    return w;
}

std::vector<std::uint32_t> colours(const palrec& pal)
{
    // Only the first count slots hold results, so comparing this vector checks the number of
    // colours along with their values and order.
    return {pal.colour.begin(), pal.colour.begin() + pal.count};
}

// Turns messages on for one scope. The member initialiser saves verbosity before the constructor
// body changes it, and the destructor puts it back for later tests that expect silence.
struct verbose {
    std::int32_t old = verbosity;
    verbose() { verbosity = 1; }
    ~verbose() { verbosity = old; }
};

// ---- ACO ----

be acorec(std::uint32_t space, std::uint32_t w, std::uint32_t x = 0, std::uint32_t y = 0, std::uint32_t z = 0)
{
    be r;
    r.u16(space).u16(w).u16(x).u16(y).u16(z);
    return r;
}

// count is written as given and not tied to recs.size(), so a test can announce more or fewer
// records than it supplies.
be aco1(const std::vector<be>& recs, std::uint32_t count)
{
    be f;
    f.u16(1).u16(count);
    for (const auto& r : recs) f.add(r);
    return f;
}

TEST(palette_swatch, aco_colour_spaces)
{
    struct tcase { be rec; std::uint32_t want; const char* why; };
    // Grey scales 0..10000 to 0..255: 5000 * 255 / 10000 = 127.5 is stored as 127, and 65535 gives
    // 1671, whose low byte is 1671 - 6 * 256 = 135. The two CMYK spaces run in opposite
    // directions: 65535 means no ink in space 2, while in space 9 no ink is 0 and full ink 10000.
    // Lab fields are hundredths, so 5000 is L 50.
    const tcase cases[] = {
        {acorec(0, 65535, 32768, 0), rgba(255, 128, 0), "RGB: high bytes"},
        {acorec(0x0100, 0x1234, 0x5678, 0x9ABC), rgba(0x12, 0x56, 0x9A), "space field 0x0100: byte 1 is 0, RGB"},
        {acorec(1, 0, 65535, 65535), rgba(255, 1, 0), "HSB hue 0, full saturation and brightness"},
        // Hue 0x15 = 21, saturation 0x80, brightness 0xC8: hsv2rgb(255, 21, 128, 200).
        {acorec(1, 0x15FF, 0x8000, 0xC812), rgba(200, 149, 99), "HSB takes the high bytes"},
        {acorec(2, 65535, 65535, 65535, 65535), rgba(255, 255, 255), "CMYK 65535 is no ink"},
        {acorec(2, 0, 65535, 65535, 65535), rgba(0, 255, 255), "CMYK full cyan"},
        {acorec(2, 65535, 65535, 65535, 0), rgba(0, 0, 0), "CMYK full black"},
        // 32768 * 100 / 65535 = 50.0008; 50.0008 * 100 * 255 / 10000 = 127.5
        {acorec(2, 32768, 65535, 65535, 65535), rgba(127, 255, 255), "CMYK half cyan truncates"},
        {acorec(8, 10000), rgba(255, 255, 255), "grey 10000"},
        {acorec(8, 5000), rgba(127, 127, 127), "grey 5000 rounds down"},
        {acorec(8, 0), rgba(0, 0, 0), "grey 0"},
        {acorec(8, 65535), rgba(135, 135, 135), "grey past 10000: 1671 keeps its low byte"},
        {acorec(9, 0, 0, 0, 0), rgba(255, 255, 255), "wide CMYK, no ink"},
        {acorec(9, 10000, 0, 0, 0), rgba(0, 255, 255), "wide CMYK, full cyan"},
        {acorec(9, 0, 0, 0, 5000), rgba(127, 127, 127), "wide CMYK, half black"},
        {acorec(7, 5000, 0, 0), rgba(118, 118, 118), "Lab L 50.00"},
        {acorec(7, 0, 0, 0), rgba(0, 0, 0), "Lab L 0"},
        {acorec(7, 5000, 10000, 10000), rgba(255, 0, 0), "Lab a and b 100.00 clamp to red"},
        {acorec(7, 12000, 0, 0), rgba(255, 255, 255), "Lab L 120.00 clamps to white"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const window w = towin(aco1({c.rec}, 1).b);
        palrec pal{};
        EXPECT_FALSE(readaco(w, pal, 256));
        EXPECT_EQ(colours(pal), std::vector<std::uint32_t>{c.want});
    }
}

// a and b are signed hundredths: 0xD8F0 is -100.00.
TEST(palette_swatch, aco_lab_signed_fields)
{
    // As 16-bit two's complement 0xD8F0 is 55536 - 65536 = -10000, and 0x2710 is 10000. The second
    // record swaps the two, so a sign lost in either field, or a and b exchanged, changes the
    // result.
    const window w = towin(aco1({acorec(7, 6000, 0xD8F0, 0x2710), acorec(7, 6000, 0x2710, 0xD8F0)}, 2).b);
    palrec pal{};
    readaco(w, pal, 256);
    EXPECT_EQ(colours(pal), (std::vector<std::uint32_t>{lab2rgb(60, -100, 100), lab2rgb(60, 100, -100)}));
    // Read unsigned, 0xD8F0 would be 555.36: a different colour altogether.
    EXPECT_NE(pal.colour[0], lab2rgb(60, 555.36f, 100));
}

TEST(palette_swatch, aco_unsupported_spaces_are_passed_over)
{
    // Supported records stand between and after the refused ones. They are found at their places
    // only if a refused record still moves the walk on by its ten bytes.
    const window w = towin(aco1({acorec(3, 1), acorec(0, 0x1000), acorec(10, 1), acorec(0x01FF, 1),
                                 acorec(6, 1), acorec(0, 0x2000)}, 6).b);
    palrec pal{};
    verbose v;
    testing::internal::CaptureStdout();
    readaco(w, pal, 256);
    // The space is printed as the two hex digits of its low byte, so 0x01FF appears as ff.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "getpal: unsupported color space 03\r\n"
              "getpal: unsupported color space 0a\r\n"
              "getpal: unsupported color space ff\r\n"
              "getpal: unsupported color space 06\r\n");
    EXPECT_EQ(colours(pal), (std::vector<std::uint32_t>{rgba(0x10, 0, 0), rgba(0x20, 0, 0)}));
}

// Sets no verbosity of its own, so it relies on the quiet default and on verbose having restored
// it in tests that ran earlier.
TEST(palette_swatch, aco_quiet_without_verbosity)
{
    const window w = towin(aco1({acorec(3, 1)}, 1).b);
    palrec pal{};
    testing::internal::CaptureStdout();
    readaco(w, pal, 256);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(pal.count, 0u);
}

TEST(palette_swatch, aco_counts_and_limits)
{
    struct tcase { be file; std::uint32_t limit; bool full; std::vector<std::uint32_t> want; const char* why; };
    std::vector<be> many;
    // u16 cuts k << 8 to 16 bits, so red repeats from k = 256 on; green is then 1, because k >> 8
    // << 8 is 256. All 300 colours differ, and a 257th record could not pass unnoticed as a
    // duplicate.
    for (std::uint32_t k = 0; k < 300; ++k) many.push_back(acorec(0, k << 8, k >> 8 << 8));
    // These 256 equal records yield one colour, far below the limit, so it is the number of
    // records visited that keeps the red one out, and the result is false.
    std::vector<be> blackthenred(256, acorec(0, 0));
    blackthenred.push_back(acorec(0, 0xFF00));
    std::vector<std::uint32_t> first256;
    for (std::uint32_t k = 0; k < 256; ++k) first256.push_back(rgba(k & 0xFF, 0, 0));
    const tcase cases[] = {
        {aco1({acorec(0, 0x1100)}, 0), 256, false, {}, "count 0 reads nothing"},
        {aco1({acorec(0, 0x1100)}, 3), 256, false, {rgba(0x11, 0, 0), rgba(0, 0, 0)},
         "records past the file read as zero: black"},
        {aco1({acorec(0, 0x1100), acorec(0, 0x1100), acorec(0, 0x2200)}, 3), 256, false,
         {rgba(0x11, 0, 0), rgba(0x22, 0, 0)}, "duplicates dropped"},
        {aco1({acorec(0, 0x1100), acorec(0, 0x2200), acorec(0, 0x3300)}, 3), 2, true,
         {rgba(0x11, 0, 0), rgba(0x22, 0, 0)}, "the limit ends the walk"},
        {aco1(many, 300), 256, true, first256, "300 records, 256 colours"},
        {aco1(blackthenred, 300), 256, false, {rgba(0, 0, 0)}, "no more than 256 records are visited"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const window w = towin(c.file.b);
        palrec pal{};
        EXPECT_EQ(readaco(w, pal, c.limit), c.full);
        EXPECT_EQ(colours(pal), c.want);
    }
}

be acorec2(std::uint32_t space, std::uint32_t w, std::uint32_t namelen, std::uint32_t units)
{
    // Ten bytes of colour, four of name length, then two for each unit written. namelen and units
    // are separate so that the stated length can differ from the name present.
    be r = acorec(space, w);
    r.u32(namelen);
    for (std::uint32_t k = 0; k < units; ++k) r.u16('a' + k % 26);
    return r;
}

TEST(palette_swatch, aco_version2_names)
{
    // Only the lowest byte of the name length counts: 0x00010003 is 3 units.
    be f;
    f.u16(2).u16(4);
    // The steps to the next record are 14 + 510, 14 and 14 + 6 bytes. Taken whole, 0x00010003
    // would be 65539 units, and the step would leave the window and lose the fourth colour.
    f.add(acorec2(0, 0x0100, 255, 255)).add(acorec2(0, 0x0200, 0, 0)).add(acorec2(0, 0x0300, 0x00010003, 3));
    f.add(acorec2(0, 0x0400, 1, 1));
    palrec pal{};
    readaco(towin(f.b), pal, 256);
    EXPECT_EQ(colours(pal), (std::vector<std::uint32_t>{rgba(1, 0, 0), rgba(2, 0, 0), rgba(3, 0, 0), rgba(4, 0, 0)}));

    // Only byte 1 of the version counts: 0x0102 carries names, 0x0201 does not.
    be named;
    // If names were not skipped here, the second record would be read ten bytes after the first,
    // from the name length 00 00 00 01, and come out black.
    named.u16(0x0102).u16(2).add(acorec2(0, 0x0100, 1, 1)).add(acorec2(0, 0x0200, 0, 0));
    pal = {};
    readaco(towin(named.b), pal, 256);
    EXPECT_EQ(colours(pal), (std::vector<std::uint32_t>{rgba(1, 0, 0), rgba(2, 0, 0)}));
    be unnamed;
    // If names were expected here, the second record's first four bytes would pass for a name
    // length with low byte 0, and the walk would go on 14 bytes after the first record, into
    // black.
    unnamed.u16(0x0201).u16(2).add(acorec(0, 0x0100)).add(acorec(0, 0x0200));
    pal = {};
    readaco(towin(unnamed.b), pal, 256);
    EXPECT_EQ(colours(pal), (std::vector<std::uint32_t>{rgba(1, 0, 0), rgba(2, 0, 0)}));
}

// A version 1 section followed by a version 2 one: only the first is read.
TEST(palette_swatch, aco_version1_then_version2)
{
    be f;
    f.u16(1).u16(2).add(acorec(0, 0x0100)).add(acorec(0, 0x0200));
    f.u16(2).u16(2).add(acorec2(0, 0x0300, 1, 1)).add(acorec2(0, 0x0400, 1, 1));
    palrec pal{};
    readaco(towin(f.b), pal, 256);
    EXPECT_EQ(colours(pal), (std::vector<std::uint32_t>{rgba(1, 0, 0), rgba(2, 0, 0)}));
}

// Records of 14 + 510 bytes: 31 lie inside the window; the 32nd, whose name
// runs past its end, ends the walk although its colour fields are inside.
TEST(palette_swatch, aco_record_past_the_window_ends_the_walk)
{
    be f;
    f.u16(2).u16(256);
    // Record k starts at 4 + 524 * k. The 31st ends at 16248; the 32nd has its first 14 bytes
    // inside, up to 16262, but its name would end at 16772, past 16384.
    for (std::uint32_t k = 0; k < 40; ++k) f.add(acorec2(0, (k + 1) << 8, 255, 255));
    palrec pal{};
    EXPECT_FALSE(readaco(towin(f.b), pal, 256));
    ASSERT_EQ(pal.count, 31u);
    EXPECT_EQ(pal.colour[30], rgba(31, 0, 0));

}

// 31 records of 524 bytes and one of 14 + 2 x 61 end exactly at byte 16384:
// all 32 are read. One name unit more, and the last is not.
TEST(palette_swatch, aco_record_ending_at_the_window_end)
{
    for (std::uint32_t units : {61u, 62u}) {
        SCOPED_TRACE(units);
        // 4 + 31 * 524 = 16248, and 14 + 122 more make 16384; 62 units make 16386. What towin cuts
        // off from byte 16383 on belongs to the last name, so no colour field is lost.
        be f;
        f.u16(2).u16(32);
        for (std::uint32_t k = 0; k < 31; ++k) f.add(acorec2(0, (k + 1) << 8, 255, 255));
        // 0xEE differs from the reds 1 to 31 before it, so this record cannot vanish as a
        // duplicate.
        f.add(acorec2(0, 0xEE00, units, units));
        palrec pal{};
        readaco(towin(f.b), pal, 256);
        ASSERT_EQ(pal.count, units == 61 ? 32u : 31u);
        if (units == 61) {
            EXPECT_EQ(pal.colour[31], rgba(0xEE, 0, 0));
        }
    }
}

TEST(palette_swatch, aco_name_length_past_the_file)
{
    be f;
    f.u16(2).u16(3).add(acorec2(0, 0x0500, 0, 0));
    f.add(acorec(0, 0x0600)).u32(0xFFFFFFFF);  // 255 units claimed, none present
    palrec pal{};
    readaco(towin(f.b), pal, 256);
    // The second record's name reads as zeros within the window; the third
    // record starts 524 bytes on, in zeros: black.
    EXPECT_EQ(colours(pal), (std::vector<std::uint32_t>{rgba(5, 0, 0), rgba(6, 0, 0), rgba(0, 0, 0)}));
}

// ---- ASE ----

be asecolour(const std::string& model, const std::vector<float>& vals, std::uint32_t nameunits = 2)
{
    be body;
    body.u16(nameunits);
    // nameunits counts the closing zero, so 2 gives one letter and a zero. Comparing k + 1 rather
    // than subtracting keeps an unsigned 0 from wrapping round; then no unit is written and the
    // model follows the name length at once.
    for (std::uint32_t k = 0; k + 1 < nameunits; ++k) body.u16('n');
    if (nameunits) body.u16(0);
    body.text(model);
    for (float v : vals) body.f32(v);
    body.u16(2);  // colour type, ignored
    be blk;
    // The length covers the body alone, not the six bytes of type and length before it. With the
    // default name an RGB body is 2 + 4 + 4 + 12 + 2 = 24 bytes, the whole block 30.
    blk.u16(1).u32(static_cast<std::uint32_t>(body.b.size())).add(body);
    return blk;
}

be aseblock(std::uint32_t type, std::uint32_t len, std::uint32_t fill = 0)
{
    be blk;
    blk.u16(type).u32(len);
    for (std::uint32_t k = 0; k < len; ++k) blk.u8(fill);
    return blk;
}

be asefile(const std::vector<be>& blocks, std::uint32_t count)
{
    be f;
    f.text("ASEF").u32(0x00010000).u32(count);
    for (const auto& b : blocks) f.add(b);
    return f;
}

TEST(palette_swatch, ase_colour_models)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct tcase { be blk; std::uint32_t want; const char* why; };
    // RGB values are multiplied by 255 and cut, so 0.5 gives 127. Outside 0..1 the low byte
    // remains: 510 - 256 = 254, -255 + 256 = 1. Half cyan under half black leaves 0.5 * 0.5 * 255
    // = 63.75, stored as 63. Lab values are plain units, not hundredths as in ACO, so 50.0 gives
    // the same 118 as 5000 there.
    const tcase cases[] = {
        {asecolour("RGB ", {1.0f, 0.5f, 0.0f}), rgba(255, 127, 0), "RGB truncates"},
        {asecolour("Rxyz", {0.2f, 0.4f, 0.6f}), rgba(51, 102, 153), "any model starting with R is RGB"},
        {asecolour("RGB ", {2.0f, -1.0f, 1.5f}), rgba(254, 1, 126), "no clamping: low bytes of 510, -255, 382"},
        {asecolour("RGB ", {1e30f, -1e30f, nan}), rgba(0, 0, 0), "huge and NaN values give 0, without UB"},
        {asecolour("Gray", {0.5f}), rgba(127, 127, 127), "grey"},
        {asecolour("GRAY", {1.0f}), rgba(255, 255, 255), "GRAY in capitals"},
        {asecolour("CMYK", {1.0f, 0.0f, 0.0f, 0.0f}), rgba(0, 255, 255), "CMYK cyan"},
        {asecolour("CMYK", {0.5f, 0.5f, 0.5f, 0.5f}), rgba(63, 63, 63), "CMYK as stored"},
        {asecolour("LAB ", {50.0f, 0.0f, 0.0f}), rgba(118, 118, 118), "L*a*b* as stored"},
        {asecolour("LAB ", {50.0f, 100.0f, 100.0f}), rgba(255, 0, 0), "L*a*b* clamps"},
        {asecolour("RGB ", {0.1f, 0.2f, 0.3f}, 0), rgba(25, 51, 76), "no name at all"},
        {asecolour("RGB ", {0.1f, 0.2f, 0.3f}, 40), rgba(25, 51, 76), "a long name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        palrec pal{};
        EXPECT_FALSE(readase(towin(asefile({c.blk}, 1).b), pal, 256));
        EXPECT_EQ(colours(pal), std::vector<std::uint32_t>{c.want});
    }
}

TEST(palette_swatch, ase_unsupported_models_are_passed_over)
{
    // Letter case matters: Gray is read, gray is refused. Refused blocks may lack values
    // altogether, since their length alone moves the walk on; the black from the last block shows
    // that it got there.
    const be f = asefile({asecolour("Qxyz", {}), asecolour("RGB ", {1, 0, 0}), asecolour("gray", {0.5f}),
                          asecolour("lab ", {}), asecolour("Gray", {0})},
                         5);
    palrec pal{};
    verbose v;
    testing::internal::CaptureStdout();
    readase(towin(f.b), pal, 256);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "getpal: unsupported color space 'Qxyz'\r\n"
              "getpal: unsupported color space 'gray'\r\n"
              "getpal: unsupported color space 'lab '\r\n");
    EXPECT_EQ(colours(pal), (std::vector<std::uint32_t>{rgba(255, 0, 0), rgba(0, 0, 0)}));
}

TEST(palette_swatch, ase_blocks_and_counts)
{
    const be red = asecolour("RGB ", {1, 0, 0}), green = asecolour("RGB ", {0, 1, 0}),
             blue = asecolour("RGB ", {0, 0, 1});
    // A group start (0xC001) with a name, and a group end (0xC002) of length 0.
    const be group = aseblock(0xC001, 10, 'x'), endgroup = aseblock(0xC002, 0);
    // A colour block with padding after its fields: the length decides where
    // the next block is, and the padding is never read.
    be padded = asecolour("RGB ", {0, 0, 1});
    // Byte 5 is the lowest byte of the big-endian block length. It goes from 24 to 32, with no
    // carry into byte 4, to match the eight bytes added next.
    padded.b[5] += 8;
    for (int k = 0; k < 8; ++k) padded.u8(0x01);
    struct tcase { be file; std::uint32_t limit; std::vector<std::uint32_t> want; const char* why; };
    // A count of 0xFFFF0002 is read as 2, from its low 16 bits. With 5000 blocks claimed, the
    // empty ones advance six bytes each, so the window ends after fewer than 3000 of them.
    const tcase cases[] = {
        {asefile({red, green}, 0), 256, {}, "count 0 reads nothing"},
        {asefile({red, group, green, endgroup, blue}, 5), 256, {rgba(255, 0, 0), rgba(0, 255, 0), rgba(0, 0, 255)},
         "other block types are skipped whole"},
        {asefile({group, red}, 2), 256, {rgba(255, 0, 0)}, "a colour after a group start"},
        {asefile({red, green, blue}, 2), 256, {rgba(255, 0, 0), rgba(0, 255, 0)}, "only N blocks"},
        {asefile({red, green, blue}, 0xFFFF0002), 256, {rgba(255, 0, 0), rgba(0, 255, 0)},
         "bytes 8 and 9 of the count are ignored"},
        {asefile({padded, red}, 2), 256, {rgba(0, 0, 255), rgba(255, 0, 0)}, "the block length moves the walk"},
        {asefile({red, red, green, blue}, 4), 2, {rgba(255, 0, 0), rgba(0, 255, 0)}, "duplicates, then the limit"},
        // Past the blocks the window is zeros: type 0, length 0, six bytes each.
        {asefile({red}, 5000), 256, {rgba(255, 0, 0)}, "a count past the blocks present"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        palrec pal{};
        readase(towin(c.file.b), pal, c.limit);
        EXPECT_EQ(colours(pal), c.want);
    }
}

TEST(palette_swatch, ase_fields_past_the_window_end_the_walk)
{
    const be red = asecolour("RGB ", {1, 0, 0});
    // A name length of 65535 units puts the model past the window.
    be hugename;
    hugename.u16(1).u32(20).u16(0xFFFF);
    // A length of 2^32 - 1 sends the next block far past the window.
    be hugelen;
    // A 32-bit sum 6 + 0xFFFFFFFF would wrap to 5 and stay in the window, so the step needs a
    // wider type or a check first.
    hugelen.u16(0xC001).u32(0xFFFFFFFF);
    struct tcase { std::vector<std::uint8_t> file; std::vector<std::uint32_t> want; const char* why; };
    std::vector<tcase> cases = {
        {asefile({red, hugename, red}, 3).b, {rgba(255, 0, 0)}, "name runs past the window"},
        {asefile({red, hugelen, asecolour("RGB ", {0, 1, 0})}, 3).b, {rgba(255, 0, 0)}, "huge block length"},
    };
    // An RGB entry whose model is the window's last four bytes: its values
    // would lie past the window, so it is not read.
    for (std::size_t model : {16380u, 16368u}) {
        be f = asefile({red}, 2);
        // The file so far is 12 + 30 = 42 bytes, and type, length and name length take 8 more. For
        // 16380 that leaves 16330 bytes, or 8165 units; for 16368 it leaves 8159 units.
        const std::size_t units = (model - f.b.size() - 8) / 2;
        f.u16(1).u32(0x1000).u16(static_cast<std::uint32_t>(units));
        for (std::size_t k = 0; k < units; ++k) f.u16('n');
        // From 16368, the model and twelve bytes of values end at 16384. The byte towin drops is
        // the last of 1.0f, 3F 80 00 00, which is 0 anyway, so blue is still full.
        f.text("RGB ").f32(0).f32(0).f32(1);  // cut by the window where it ends
        if (model == 16380)
            cases.push_back({f.b, {rgba(255, 0, 0)}, "values past the window"});
        else
            cases.push_back({f.b, {rgba(255, 0, 0), rgba(0, 0, 255)}, "values end at the window's end"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        palrec pal{};
        EXPECT_FALSE(readase(towin(c.file), pal, 256));
        EXPECT_EQ(colours(pal), c.want);
    }
}

// Every reader on windows of pseudo-random bytes behind each magic: nothing
// may be read outside the window (the sanitizer build watches) and the count
// never passes the limit.
TEST(palette_swatch, junk_windows)
{
    std::uint32_t seed = 12345;
    // Unsigned arithmetic wraps modulo 2^32, as the generator needs. Bits 16 to 23 are taken
    // because the low bits of such a generator repeat after short periods. The fixed seed makes a
    // failure repeatable.
    auto next = [&seed] { seed = seed * 1103515245u + 12345u; return seed >> 16 & 0xFF; };
    for (int round = 0; round < 200; ++round) {
        window w{};
        const std::size_t len = round * 80 % (w.size() - 1) + 1;
        for (std::size_t k = 0; k < len; ++k) w[k] = static_cast<std::uint8_t>(next());
        const std::uint32_t limit = 2 + round % 255;
        using reader = bool (*)(bytes, palrec&, std::uint32_t);
        for (reader read : {readaco, readase, readjasc, readgimp, readpaintnet}) {
            palrec pal{};
            // The return value is left open, as junk may or may not fill the palette.
            read(w, pal, limit);
            ASSERT_LE(pal.count, limit);
        }
    }
}

}  // namespace
