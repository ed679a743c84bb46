// Palette files through the binary: remapping to them, the order of -m, -p
// and -v on the command line, and the verbose lines byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace {

// Checks palette handling from the outside: small palettes are built as rgb lists, turned into
// file bytes in a temporary folder and passed to the kolvik binary with a PNG. The output pixels
// are compared with remapped(), which works from the same list, so the expected image does not
// depend on the program's own matching code. A palette that gives no colours must leave the pixels
// as loaded. The verbose tests compare stdout with text that holds the full path of the palette
// file.
struct rgb { int r, g, b; };

// The remapping rule, written out here: smallest sRGB squared distance,
// lowest index on ties; alpha stays as it was.
kt::bytevec remapped(const kt::bytevec& px, const std::vector<rgb>& pal)
{
    // pal must not be empty: with no entry to pick, best stays -1 and would index before the
    // vector.
    kt::bytevec out = px;
    for (std::size_t i = 0; i + 3 < out.size(); i += 4) {
        int best = -1, bestd = 0;
        for (std::size_t k = 0; k < pal.size(); ++k) {
            const int dr = out[i] - pal[k].r, dg = out[i + 1] - pal[k].g, db = out[i + 2] - pal[k].b;
            const int d = dr * dr + dg * dg + db * db;
            // The strict < keeps the lowest index on a tie: pixel (1,0,0) is at distance 1 from
            // both (0,0,0) and (2,0,0), so it becomes (0,0,0). The test for best < 0 lets the
            // first entry in whatever its distance.
            if (best < 0 || d < bestd) { best = static_cast<int>(k); bestd = d; }
        }
        out[i] = static_cast<std::uint8_t>(pal[best].r);
        out[i + 1] = static_cast<std::uint8_t>(pal[best].g);
        out[i + 2] = static_cast<std::uint8_t>(pal[best].b);
    }
    return out;
}

std::string gimpfile(const std::vector<rgb>& pal)
{
    std::string t = "GIMP Palette\nName: test\n#\n";
    for (const auto& c : pal) t += std::to_string(c.r) + " " + std::to_string(c.g) + " " + std::to_string(c.b) + "\n";
    return t;
}

// The six colours of the probe palette, in every file format.
const std::vector<rgb> six = {{0, 0, 0}, {2, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

kt::bytevec be16s(const std::vector<std::uint32_t>& v)
{
    kt::bytevec b;
    // High byte first, and bits above the low 16 are dropped: 0x0704 gives 07 04.
    for (std::uint32_t x : v) { b.push_back(static_cast<std::uint8_t>(x >> 8)); b.push_back(static_cast<std::uint8_t>(x)); }
    return b;
}

kt::bytevec acosix()
{
    std::vector<std::uint32_t> words = {1, static_cast<std::uint32_t>(six.size())};
    for (const auto& c : six) {
        // Five words a record: the colour space, three channels and an unused fourth. A channel's
        // value sits in the high byte; the 0x7F below red must not change the result, so red 2 is
        // written as 0x027F and still has to read as 2.
        const std::vector<std::uint32_t> rec = {0, static_cast<std::uint32_t>(c.r) << 8 | 0x7F,
                                                static_cast<std::uint32_t>(c.g) << 8, static_cast<std::uint32_t>(c.b) << 8, 0};
        words.insert(words.end(), rec.begin(), rec.end());
    }
    return be16s(words);
}

kt::bytevec asesix()
{
    kt::bytevec b = kt::tobytes("ASEF");
    auto u16 = [&b](std::uint32_t v) { b.push_back(static_cast<std::uint8_t>(v >> 8)); b.push_back(static_cast<std::uint8_t>(v)); };
    // Built on u16, so the high half goes out first and every number in the file is big-endian on
    // any host.
    auto u32 = [&u16](std::uint32_t v) { u16(v >> 16); u16(v & 0xFFFF); };
    u32(0x00010000);
    u32(static_cast<std::uint32_t>(six.size()));
    for (const auto& c : six) {
        u16(1);
        // The block length counts what follows it: name length, the NUL, the colour model, three
        // floats and the colour type, 22 bytes. It has to change with the fields written below.
        u32(2 + 2 + 4 + 12 + 2);
        u16(1);
        u16(0);  // an empty name: its NUL only
        // Going through std::string leaves out the literal's closing NUL, which a loop over the
        // bare literal would write as a fifth byte.
        for (char ch : std::string("RGB ")) b.push_back(static_cast<std::uint8_t>(ch));
        // c / 255 as a float times 255 is within a millionth of c; +0.5 keeps
        // the truncation on the right side of it.
        for (int v : {c.r, c.g, c.b}) {
            // For 2 this stores 2.5 / 255, which times 255 is about 2.5 and truncates to 2. For
            // 255 the stored value lies slightly above 1.0, and must still come out as 255.
            const float f = (static_cast<float>(v) + 0.5f) / 255.0f;
            std::uint32_t bits;
            // Copies the float's bit pattern, not its value, so that u32 can write it in file
            // order.
            std::memcpy(&bits, &f, 4);
            u32(bits);
        }
        u16(2);
    }
    return b;
}

// The order of the members matters: in and out are built from d, and the constructor writes px
// once all of them are set. px must hold w x h x 4 = 24 bytes.
struct probe {
    kt::tempdir d;
    std::string in = d / "in.png", out = d / "out.png";
    int w = 3, h = 2;
    // A tie between (0,0,0) and (2,0,0), near primaries, a mid grey nearer
    // white, and a half-transparent pixel.
    kt::bytevec px = {1, 0, 0, 255,   250, 10, 10, 255, 10, 240, 10, 255,
                      20, 20, 200, 255, 128, 128, 128, 255, 3, 0, 0, 128};
    probe() { kt::writepngfile(in, w, h, px); }
    kt::bytevec result() const { return kt::readpng(out).rgba; }
};

TEST(palette_e2e, palette_file_takes_effect_in_every_format)
{
    probe p;
    std::string jasc = "JASC-PAL\r\n0100\r\n6\r\n", pdn = ";paint.net\r\n";
    for (const auto& c : six) {
        jasc += std::to_string(c.r) + " " + std::to_string(c.g) + " " + std::to_string(c.b) + "\r\n";
        char hex[16];
        // Ten characters and the NUL, so 16 bytes are enough while each channel stays within
        // 0..255.
        std::snprintf(hex, sizeof hex, "FF%02X%02X%02X\r\n", c.r, c.g, c.b);
        pdn += hex;
    }
    struct tcase { std::string name; kt::bytevec bytes; };
    const tcase cases[] = {
        {"six.gpl", kt::tobytes(gimpfile(six))},
        {"six.pal", kt::tobytes(jasc)},
        {"six.txt", kt::tobytes(pdn)},
        {"six.aco", acosix()},
        {"six.ase", asesix()},
    };
    const kt::bytevec want = remapped(p.px, six);
    // If remapping changed nothing, a run that ignored its palette would pass too.
    ASSERT_NE(want, p.px);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kt::writefile(p.d / c.name, c.bytes);
        const kt::runresult r = kt::runkolvik({"-p", p.d / c.name, p.in, p.out});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(p.result(), want);
    }
}

// 16 greys and then four bright colours: a limit of 16 keeps the greys only.
TEST(palette_e2e, m_counts_only_for_later_p)
{
    kt::tempdir d;
    std::vector<rgb> pal;
    for (int k = 0; k < 16; ++k) pal.push_back({k * 16, k * 16, k * 16});
    for (const rgb c : {rgb{255, 0, 0}, rgb{0, 255, 0}, rgb{0, 0, 255}, rgb{255, 255, 0}}) pal.push_back(c);
    kt::writefile(d / "a.gpl", gimpfile(pal));
    kt::bytevec px;
    // One pixel per palette colour, so the full palette maps the image onto itself, while the
    // first 16 entries turn the bright pixels grey: red (255,0,0) is nearest to (80,80,80), at
    // 175² + 2 x 80² = 43425.
    for (const auto& c : pal) px.insert(px.end(), {static_cast<std::uint8_t>(c.r), static_cast<std::uint8_t>(c.g),
                                                    static_cast<std::uint8_t>(c.b), 255});
    const std::string in = d / "in.png", out = d / "out.png";
    kt::writepngfile(in, 20, 1, px);
    const std::vector<rgb> first16(pal.begin(), pal.begin() + 16);
    struct tcase { std::vector<std::string> args; kt::bytevec want; const char* why; };
    const tcase cases[] = {
        {{"-p", d / "a.gpl", "-m", "16", in, out}, px, "read with 256: every pixel is a palette colour"},
        {{"-m", "16", "-p", d / "a.gpl", in, out}, remapped(px, first16), "read with 16"},
    };
    ASSERT_NE(remapped(px, first16), px);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const kt::runresult r = kt::runkolvik(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(kt::readpng(out).rgba, c.want);
    }
    // -m without -p: the built-in palette, the same output as without -m.
    ASSERT_EQ(kt::runkolvik({in, out}).status, 0);
    // Read before the next run, which writes to the same output file.
    const kt::bytevec builtin = kt::readpng(out).rgba;
    ASSERT_EQ(kt::runkolvik({"-m", "2", in, out}).status, 0);
    EXPECT_EQ(kt::readpng(out).rgba, builtin);
}

TEST(palette_e2e, the_last_p_wins)
{
    probe p;
    // Red alone turns each pixel red. No probe pixel has more than 200 in blue, so with the blue
    // palette all go to its second entry, (0,0,200).
    const std::vector<rgb> red = {{255, 0, 0}}, blue = {{0, 0, 255}, {0, 0, 200}};
    kt::writefile(p.d / "red.gpl", gimpfile(red));
    kt::writefile(p.d / "blue.gpl", gimpfile(blue));
    // missing.gpl is deliberately not written, so the cases cover both a file that fails to open
    // and one that opens but holds no colour.
    kt::writefile(p.d / "empty.gpl", "GIMP Palette\n");
    struct tcase { std::vector<std::string> pals; kt::bytevec want; const char* why; };
    const tcase cases[] = {
        {{"red.gpl", "blue.gpl"}, remapped(p.px, blue), "the second replaces the first"},
        {{"blue.gpl", "red.gpl"}, remapped(p.px, red), "and the other way round"},
        {{"red.gpl", "missing.gpl"}, p.px, "a second that cannot be opened leaves none"},
        {{"red.gpl", "empty.gpl"}, p.px, "a second without colours leaves none"},
        {{"missing.gpl"}, p.px, "a palette that cannot be opened: the image as loaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> args;
        for (const auto& f : c.pals) args.insert(args.end(), {"-p", p.d / f});
        args.insert(args.end(), {p.in, p.out});
        const kt::runresult r = kt::runkolvik(args);
        EXPECT_EQ(r.status, 0);
        // A palette that fails is no error for the run: status 0, nothing on stderr, and the image
        // is still written.
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(p.result(), c.want);
    }
}

// Palettes that yield no colour leave convpal out: stdout is getpal's alone.
TEST(palette_e2e, verbose_lines_byte_for_byte)
{
    probe p;
    // The name holds printf conversions, which must appear in the messages as they stand. The .aco
    // ending selects the ACO reader.
    const std::string odd = p.d / "odd %s %d name.aco";
    // Version 1 and three records of five words, with spaces 3, 0x000A and 0x0704. The message
    // shows just the low byte in two lower-case hex digits, hence 03, 0a and 04 below.
    kt::writefile(odd, be16s({1, 3, 3, 1, 2, 3, 4, 0x000A, 0, 0, 0, 0, 0x0704, 0, 0, 0, 0}));
    kt::bytevec ase = kt::tobytes("ASEF");
    // The lengths 4 and 18 count the bytes after each length field. For the second block that is 2
    // + 2 + 4 + 8 + 2, with the unknown model Qxyz as the 4.
    ase.insert(ase.end(), {0, 1, 0, 0, 0, 0, 0, 2,                 // version, two blocks
                           0xC0, 0x01, 0, 0, 0, 4, 0, 1, 0, 0,     // a group start, empty name
                           0, 1, 0, 0, 0, 18, 0, 1, 0, 0, 'Q', 'x', 'y', 'z', 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
    kt::writefile(p.d / "q.ase", ase);
    kt::writefile(p.d / "empty", std::string());
    kt::writefile(p.d / "head.gpl", "GIMP Palette\r\nName: x\r\n#\r\n");
    kt::writefile(p.d / "head.pal", "JASC-PAL\n0100\n0\n");
    kt::writefile(p.d / "comments.txt", ";one\n;two\n");
    kt::writefile(p.d / "x.txt", "x is no palette\n");
    struct tcase { std::string path; std::string out; };
    // A file that opens but gives no colour ends with the "unable to parse" line, after its
    // format's line if one was recognised. A missing file prints nothing at all.
    const tcase cases[] = {
        {odd, "getpal: ACO " + odd + "\r\ngetpal: unsupported color space 03\r\n"
              "getpal: unsupported color space 0a\r\ngetpal: unsupported color space 04\r\n"
              "getpal: unable to parse " + odd + "\r\n"},
        {p.d / "q.ase", "getpal: ASEF " + p.d / "q.ase" + "\r\ngetpal: unsupported color space 'Qxyz'\r\n"
                        "getpal: unable to parse " + p.d / "q.ase" + "\r\n"},
        {p.d / "empty", "getpal: unable to parse " + p.d / "empty" + "\r\n"},
        {p.d / "head.gpl", "getpal: GIMP Palette " + p.d / "head.gpl" + "\r\ngetpal: unable to parse " +
                               p.d / "head.gpl" + "\r\n"},
        {p.d / "head.pal", "getpal: JASC-PAL " + p.d / "head.pal" + "\r\ngetpal: unable to parse " +
                               p.d / "head.pal" + "\r\n"},
        {p.d / "comments.txt", "getpal: unable to parse " + p.d / "comments.txt" + "\r\n"},
        {p.d / "x.txt", "getpal: unable to parse " + p.d / "x.txt" + "\r\n"},
        {p.d / "missing", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const kt::runresult r = kt::runkolvik({"-v", "-p", c.path, p.in, p.out});
        // Compares the whole of stdout, so a line from any other part of the program would fail
        // here as well.
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(p.result(), p.px);
        // -p before -v: nothing from getpal.
        const kt::runresult q = kt::runkolvik({"-p", c.path, "-v", p.in, p.out});
        EXPECT_EQ(q.out, "");
        EXPECT_EQ(q.status, 0);
    }
}

TEST(palette_e2e, verbose_lines_of_palettes_that_yield_colours)
{
    probe p;
    std::vector<rgb> pal;
    for (int k = 0; k < 20; ++k) pal.push_back({k, 0, 0});
    kt::writefile(p.d / "a.gpl", gimpfile(pal));
    struct tcase { std::vector<std::string> args; std::string head; };
    const std::string gimp = "getpal: GIMP Palette " + p.d / "a.gpl" + "\r\n";
    // Each -p reads its file anew and prints its own line, so naming the same file twice gives the
    // line twice.
    const tcase cases[] = {
        {{"-v", "-p", p.d / "a.gpl"}, gimp},
        {{"-v", "-m", "2", "-p", p.d / "a.gpl"}, gimp},  // the limit reached: no other line
        {{"-p", p.d / "a.gpl", "-v"}, ""},
        {{"-v", "-p", p.d / "a.gpl", "-p", p.d / "a.gpl"}, gimp + gimp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {p.in, p.out});
        const kt::runresult r = kt::runkolvik(args);
        EXPECT_EQ(r.status, 0);
        // Only the start is compared, because other verbose output may follow once there are
        // colours to remap to.
        EXPECT_EQ(r.out.substr(0, c.head.size()), c.head);
        // The search begins after the expected head. With an empty head it covers all of stdout,
        // so one getpal line is enough to fail.
        EXPECT_EQ(r.out.find("getpal:", c.head.size()), std::string::npos) << r.out;
    }
}

}  // namespace
