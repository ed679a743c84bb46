// The comment carried from an input PNG into the output, through the binary.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/testutil.h"

namespace {

using kt::bytevec;

// Takes its length from the view, so NULs inside the text survive if the caller gives the length.
// From a bare literal the view ends at the first NUL.
bytevec bv(std::string_view s) { return bytevec(s.begin(), s.end()); }

using kt::cat;
using kt::ztxtdata;

// The stream is stored as it comes, so callers can pass one that is cut, corrupt or without its
// trailer, and a method byte other than 0.
kt::chunk ztxt(std::string_view key, std::uint8_t method, const bytevec& stream)
{
    return kt::makechunk("zTXt", ztxtdata(key, method, stream));
}

kt::chunk comment(std::string_view text) { return ztxt("Comment", 0, kt::zcompress(bv(text))); }

// A 4 x 3 image of six colours: remapping keeps it indexed.
bytevec image()
{
    bytevec img(4 * 3 * 4);
    const std::uint8_t cols[6][3] = {{250, 10, 10}, {10, 240, 20}, {20, 30, 230}, {255, 255, 255}, {0, 0, 0}, {128, 128, 128}};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            // The index runs from 0 to 11 over the 12 pixels, so each of the six colours appears
            // twice; pixel (3, 2) has index 11 and takes colour 5.
            const auto& c = cols[(x + y * 4) % 6];
            kt::px(img, 4, x, y, c[0], c[1], c[2]);
        }
    return img;
}

// The chunks in before precede the image data and those in after follow it. The pixels are the
// same in each file, which lets runboth compare any of them with the plain one.
bytevec pngwith(const std::vector<kt::chunk>& before, const std::vector<kt::chunk>& after = {})
{
    return kt::pngbytes(4, 3, image(), before, after);
}

// The output must hold no zTXt chunk, or exactly one "Comment" chunk whose
// text is want, placed after PLTE and tRNS and before the first IDAT.
void expectcomment(const kt::pnginfo& out, const std::optional<std::string>& want)
{
    // A failed ASSERT leaves only this function; the caller goes on with its next case.
    ASSERT_TRUE(out.ok);
    const auto types = out.types();
    int found = -1, count = 0;
    for (std::size_t i = 0; i < types.size(); ++i)
        if (types[i] == "zTXt") {
            // Holds the last match, which is the only one once count has been asserted to be 1.
            found = static_cast<int>(i);
            ++count;
        }
    if (!want) {
        // Looks at the chunk type alone, so a zTXt chunk under another keyword fails here too.
        EXPECT_EQ(count, 0);
        return;
    }
    ASSERT_EQ(count, 1);
    const bytevec& d = out.chunks[static_cast<std::size_t>(found)].data;
    ASSERT_GE(d.size(), 9u);
    // Nine bytes: seven letters, the NUL that ends the keyword, and the method byte. The method
    // must be 0 in the output even when the input chunk had 1.
    EXPECT_EQ(bytevec(d.begin(), d.begin() + 9), bv(std::string_view("Comment\0\0", 9)));
    bool ok = false;
    const bytevec text = kt::zinflate(bytevec(d.begin() + 9, d.end()), ok);
    // The output's own stream has to inflate properly, however damaged the trailer of the input's
    // stream was.
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::string(text.begin(), text.end()), *want);
    // PNG wants the palette and transparency chunks ahead of the first IDAT; the comment has to
    // sit between the two groups, so each IDAT must have a higher index and PLTE, tRNS and IHDR a
    // lower one.
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (types[i] == "PLTE" || types[i] == "tRNS" || types[i] == "IHDR") {
            EXPECT_LT(i, static_cast<std::size_t>(found)) << types[i];
        }
        if (types[i] == "IDAT") {
            EXPECT_GT(i, static_cast<std::size_t>(found)) << types[i];
        }
    }
}

// Runs kolvik on in, and on the same image without any text chunk: the
// comment must change nothing but the zTXt chunk.
kt::pnginfo runboth(const kt::tempdir& dir, const bytevec& in, const std::vector<std::string>& opts = {})
{
    kt::writefile(dir / "in.png", in);
    // The reference is built from the same image(), so in has to come from pngwith as well, or the
    // pixel and palette comparisons lose their meaning.
    kt::writefile(dir / "plain.png", pngwith({}));
    std::vector<std::string> args = opts, plainargs = opts;
    // The options stay in front and are equal for both runs; only the two paths differ.
    args.insert(args.end(), {dir / "in.png", dir / "out.png"});
    plainargs.insert(plainargs.end(), {dir / "plain.png", dir / "plainout.png"});
    const kt::runresult r = kt::runkolvik(args);
    const kt::runresult p = kt::runkolvik(plainargs);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(p.status, 0);
    // Equal stdout means that a comment, even a corrupt one, causes no message of its own.
    EXPECT_EQ(r.out, p.out);
    kt::pnginfo out = kt::readpng(dir / "out.png");
    const kt::pnginfo plain = kt::readpng(dir / "plainout.png");
    EXPECT_TRUE(plain.ok);
    EXPECT_EQ(out.rgba, plain.rgba);
    EXPECT_EQ(out.plte, plain.plte);
    EXPECT_EQ(out.trns, plain.trns);
    // The chunks of out are not looked at here; callers hand the result to expectcomment, which
    // also checks that the file could be read.
    return out;
}

TEST(commentcli, which_comments_reach_the_output)
{
    const bytevec abc = kt::zcompress(bv("abc"));
    bytevec longtext;
    // Printable characters from 32 to 126. As 7919 % 95 is 34, i = 1 gives 32 + 34 = 66, a 'B',
    // and the pattern repeats after 95 characters. The largest product, 29999 * 7919, still fits a
    // 32-bit int.
    for (int i = 0; i < 30000; ++i) longtext.push_back(static_cast<std::uint8_t>(' ' + (i * 7919 % 95)));
    const std::string longstr(longtext.begin(), longtext.end());
    bytevec badadler = abc;
    badadler.back() ^= 0x55;
    // The Adler-32 is the last four bytes of a zlib stream, after the end of the deflate data.
    const bytevec noadler(abc.begin(), abc.end() - 4);
    const bytevec big = kt::zcompress(longtext);
    struct tcase {
        const char* why;
        bytevec in;
        std::optional<std::string> want;
    };
    // The wants describe what is written, which can be less than what was read. A text ends at its
    // first NUL, so the five bytes "ab\0cd" come out as "ab", and a text that is empty, or empty
    // after that cut, gives no chunk at all. A missing or wrong checksum does no harm, but a
    // stream that breaks off before its deflate data ends gives nothing. The last matching chunk
    // counts even if it is corrupt: the good one before it does not come back.
    const std::vector<tcase> cases = {
        {"one comment", pngwith({comment("abc")}), "abc"},
        {"two comments: the last wins", pngwith({comment("first"), comment("second")}), "second"},
        {"after the image data", pngwith({}, {comment("abc")}), "abc"},
        {"lower-case keyword", pngwith({ztxt("comment", 0, abc)}), std::nullopt},
        {"keyword Comments", pngwith({ztxt("Comments", 0, abc)}), std::nullopt},
        {"keyword Author", pngwith({ztxt("Author", 0, abc)}), std::nullopt},
        {"tEXt Comment", pngwith({kt::makechunk("tEXt", bv(std::string_view("Comment\0abc", 11)))}), std::nullopt},
        {"iTXt Comment", pngwith({kt::makechunk("iTXt", bv(std::string_view("Comment\0\0\0\0\0abc", 15)))}),
         std::nullopt},
        {"method byte 1", pngwith({ztxt("Comment", 1, abc)}), "abc"},
        {"corrupt stream", pngwith({ztxt("Comment", 0, {0x78, 0x9C, 0xFF, 0xFF, 0xFF})}), std::nullopt},
        {"8 data bytes", pngwith({kt::makechunk("zTXt", bv(std::string_view("Comment\0", 8)))}), std::nullopt},
        {"9 data bytes", pngwith({kt::makechunk("zTXt", bv(std::string_view("Comment\0\0", 9)))}), std::nullopt},
        {"a good comment replaced by a corrupt one", pngwith({comment("first")}, {ztxt("Comment", 0, {0x78, 0x9C})}),
         std::nullopt},
        {"wrong Adler-32", pngwith({ztxt("Comment", 0, badadler)}), "abc"},
        {"no Adler-32", pngwith({ztxt("Comment", 0, noadler)}), "abc"},
        {"long text without its Adler-32", pngwith({ztxt("Comment", 0, bytevec(big.begin(), big.end() - 4))}), longstr},
        {"stream cut inside a block", pngwith({ztxt("Comment", 0, bytevec(big.begin(), big.begin() + big.size() / 2))}),
         std::nullopt},
        {"embedded NUL cuts the text", pngwith({comment(std::string_view("ab\0cd", 5))}), "ab"},
        {"NUL first: nothing to write", pngwith({comment(std::string_view("\0abc", 4))}), std::nullopt},
        {"empty text", pngwith({comment("")}), std::nullopt},
        {"bytes beyond ASCII kept as they are", pngwith({comment("caf\xE9 \xFF\x01")}), "caf\xE9 \xFF\x01"},
    };
    kt::tempdir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        expectcomment(runboth(dir, c.in), c.want);
    }
}

TEST(commentcli, truecolour_and_ramps_carry_it_too)
{
    // The blocks below share this directory and overwrite its files; each block ends its own trace
    // before the next one starts.
    kt::tempdir dir;
    {
        SCOPED_TRACE("-t");
        const kt::pnginfo out = runboth(dir, pngwith({comment("rgba")}), {"-t"});
        EXPECT_EQ(out.colourtype, 6);
        expectcomment(out, "rgba");
    }
    {
        SCOPED_TRACE("-g");
        expectcomment(runboth(dir, pngwith({comment("ramps")}), {"-g"}), "ramps");
    }
    {
        SCOPED_TRACE("-g, comment after the image data");
        expectcomment(runboth(dir, pngwith({}, {comment("late ramps")}), {"-g"}), "late ramps");
    }
}

// A palette image's comment never reaches the output; the input's does.
TEST(commentcli, palette_image_comment_is_not_carried)
{
    kt::tempdir dir;
    bytevec pal(2 * 1 * 4);
    kt::px(pal, 2, 0, 0, 200, 0, 0);
    kt::px(pal, 2, 1, 0, 0, 0, 200);
    // The palette file has to carry a comment of its own, or the test could not tell whether it
    // leaks into the output.
    kt::writefile(dir / "pal.png", kt::pngbytes(2, 1, pal, {comment("palette")}));
    struct pcase {
        const char* why;
        bytevec in;
        std::optional<std::string> want;
    };
    // The first case would show the palette's comment turning up where there should be none, the
    // second would show it taking the place of the input's.
    const std::vector<pcase> cases = {
        {"input without a comment", pngwith({}), std::nullopt},
        {"input with its own", pngwith({comment("input")}), "input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        kt::writefile(dir / "in.png", c.in);
        const kt::runresult r = kt::runkolvik({"-p", dir / "pal.png", dir / "in.png", dir / "out.png"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const kt::pnginfo out = kt::readpng(dir / "out.png");
        expectcomment(out, c.want);
        // Remapped to the two palette colours, not the built-in ones.
        ASSERT_EQ(out.plte.size() % 3, 0u);
        // PLTE holds three bytes per colour. Each entry has to be pure palette red or blue, which
        // shows that the palette file was really loaded and its comment had the chance to be
        // picked up.
        for (std::size_t i = 0; i < out.plte.size(); i += 3) {
            const bytevec e(out.plte.begin() + static_cast<long>(i), out.plte.begin() + static_cast<long>(i) + 3);
            EXPECT_TRUE(e == bytevec({200, 0, 0}) || e == bytevec({0, 0, 200})) << int(e[0]) << "," << int(e[1]) << "," << int(e[2]);
        }
    }
}

// Inputs that are not PNG files give no comment, even when a PNG with one
// follows their own data.
TEST(commentcli, non_png_inputs)
{
    const bytevec withcomment = pngwith({comment("hidden")});
    // A 1 x 1 GIF89a: one red pixel in a two-colour table.
    const bytevec gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 255, 0, 0, 0, 0, 0,
                         ',', 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0, ';'};
    struct ncase {
        const char* why;
        bytevec in;
    };
    // The PNM is one complete pixel, 250, 10, 10, and the PNG starts right behind it. A search for
    // a PNG signature anywhere in the file would find "hidden".
    const std::vector<ncase> cases = {
        {"PNM", cat(bv("P6\n1 1\n255\n\xFA\x0A\x0A"), withcomment)},
        {"GIF", cat(gif, withcomment)},
    };
    kt::tempdir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        kt::writefile(dir / "in.img", c.in);
        const kt::runresult r = kt::runkolvik({dir / "in.img", dir / "out.png"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const kt::pnginfo out = kt::readpng(dir / "out.png");
        // The appended PNG is 4 pixels wide, so a width of 1 proves that the leading image was
        // decoded.
        EXPECT_EQ(out.width, 1);
        expectcomment(out, std::nullopt);
    }
}

// A zTXt chunk whose length claims far more than the file holds, where IEND
// should be: the run ends as a truncated file does, without a crash or a hang.
TEST(commentcli, lying_chunk_length)
{
    kt::tempdir dir;
    const bytevec full = pngwith({comment("kept")});
    // An IEND chunk has no data, so it takes 12 bytes: length, type and CRC of four bytes each.
    const bytevec in(full.begin(), full.end() - 12);  // IEND off
    // Claims 0xFFFFFFF0 data bytes, nearly 4 GiB, but only 11 follow: the keyword and its NUL, the
    // method byte and a two-byte zlib header.
    const bytevec lie = {0xFF, 0xFF, 0xFF, 0xF0, 'z', 'T', 'X', 't', 'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0, 0x78, 0x9C};
    kt::writefile(dir / "in.png", cat(in, lie));
    const kt::runresult r = kt::runkolvik({dir / "in.png", dir / "out.png"});
    // The image data and the first comment are whole, yet the load fails, so neither the picture
    // nor "kept" may be written.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Unable to load " + (dir / "in.png") + "\r\n");
    EXPECT_FALSE(kt::exists(dir / "out.png"));
}

TEST(commentcli, corpus_text_chunks_are_not_comments)
{
    KT_NEED_CORPUS();
    kt::tempdir dir;
    // 32 x 32, with tEXt and zTXt chunks under other keywords.
    const std::string in = kt::corpus() + "/images/png/pngsuite/ctzn0g04.png";
    const kt::runresult r = kt::runkolvik({in, dir / "out.png"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // expectcomment refuses any zTXt chunk here, so the input's other text chunks must not be
    // copied either.
    expectcomment(kt::readpng(dir / "out.png"), std::nullopt);
}

}  // namespace
