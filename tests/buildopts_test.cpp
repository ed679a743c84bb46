// The options for build pipelines, through the binary: -k keeps the
// palette's order in the indexed PNG, -o names the output, -q drops the
// progress lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "palette/palette.h"
#include "support/testutil.h"

namespace {

using kt::rgba;

// The palette index of every pixel, from the inflated IDAT rows (one filter
// byte 0 and width indices a row); empty when the PNG is not so.
kt::bytevec indices(const kt::pnginfo& png)
{
    // PNG lets the compressed stream be cut across several IDAT chunks at arbitrary places, so the
    // pieces are joined in file order before inflating; a piece alone need not inflate.
    kt::bytevec z;
    for (const auto& c : png.chunks)
        if (c.type == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
    bool ok = false;
    const kt::bytevec raw = kt::zinflate(z, ok);
    const std::size_t stride = static_cast<std::size_t>(png.width) + 1;
    // The size check comes before the slicing below: raw is then an exact multiple of stride, so
    // no row reads past the end. Returning an empty vector makes a caller's comparison fail
    // instead of crash.
    if (!ok || png.colourtype != 3 || raw.size() != stride * static_cast<std::size_t>(png.height)) return {};
    kt::bytevec idx;
    for (std::size_t o = 0; o < raw.size(); o += stride) {
        // Under another filter type the row's bytes would be differences from their neighbours,
        // not indices, so the row cannot be read as it stands.
        if (raw[o] != 0) return {};
        idx.insert(idx.end(), raw.begin() + static_cast<std::ptrdiff_t>(o) + 1,
                   raw.begin() + static_cast<std::ptrdiff_t>(o + stride));
    }
    return idx;
}

// Packs the low three bytes of each value as R, G, B and drops the alpha in the top byte, since
// PLTE has no alpha: 0xFF0000FF, opaque red, gives 255, 0, 0. Entries that differ only in alpha
// therefore give equal triples.
kt::bytevec plteof(const std::vector<std::uint32_t>& pal)
{
    kt::bytevec b;
    for (std::uint32_t c : pal) {
        b.push_back(static_cast<std::uint8_t>(c));
        b.push_back(static_cast<std::uint8_t>(c >> 8));
        b.push_back(static_cast<std::uint8_t>(c >> 16));
    }
    return b;
}

// Gives the first chunk of that type, or null. The pointer points into png.chunks, so png must
// outlive it and its chunks must not change meanwhile; never pass a temporary.
const kt::chunk* findchunk(const kt::pnginfo& png, const std::string& type)
{
    for (const auto& c : png.chunks)
        if (c.type == type) return &c;
    return nullptr;
}

std::vector<std::uint32_t> builtin()
{
    const kolvik::palrec& p = kolvik::builtinpal;
    // Only the first count slots of the colour array are copied; those after them are not part of
    // the palette.
    return {p.colour.begin(), p.colour.begin() + p.count};
}

// What -k must have written for these decoded pixels and this palette: the
// palette's entries, then one entry for each other value, first met; an
// opaque pixel is the lowest entry of its R, G, B. Checks PLTE, tRNS and
// every index.
void expectkept(const kt::pnginfo& png, const std::vector<std::uint32_t>& pal)
{
    // An ASSERT here ends only this helper, not the test that called it, so a caller goes on with
    // its next check after a failure.
    ASSERT_TRUE(png.ok);
    ASSERT_EQ(png.colourtype, 3);
    std::vector<std::uint32_t> entries;
    // Alpha is forced to 255 whatever the palette holds: 0x80 from a hex file and 0 from an image
    // palette both become the opaque entry that an opaque pixel is looked up against.
    for (std::uint32_t c : pal) entries.push_back(c | 0xFF000000u);
    // m is taken before the vector grows. Indices below it belong to the palette, those from it
    // upwards to the extra entries.
    const std::size_t m = entries.size();
    kt::bytevec want;
    for (std::size_t i = 0; i < png.rgba.size(); i += 4) {
        const std::uint32_t c = rgba(png.rgba[i], png.rgba[i + 1], png.rgba[i + 2], png.rgba[i + 3]);
        // std::find stops at the lowest match, which settles duplicates: black stands at both 0
        // and 13 in the built-in palette and must come out as 0.
        auto first = std::find(entries.begin(), entries.end(), c);
        if (first - entries.begin() >= static_cast<std::ptrdiff_t>(m)) {
            // Not a palette entry: an extra one, shared by later pixels of this value.
            first = std::find(entries.begin() + static_cast<std::ptrdiff_t>(m), entries.end(), c);
            if (first == entries.end()) {
                entries.push_back(c);
                // push_back may move the vector's storage and invalidate the old iterator, so it
                // is taken afresh from the end.
                first = entries.end() - 1;
            }
        }
        want.push_back(static_cast<std::uint8_t>(first - entries.begin()));
    }
    // This must come before the comparisons: with more than 256 entries the cast to one byte above
    // would have wrapped, and want would hold wrong indices.
    ASSERT_LE(entries.size(), 256u);
    EXPECT_EQ(png.plte, plteof(entries));
    kt::bytevec trns;
    // tRNS may stop after the last entry that is not opaque, and this builds that shortest form.
    // With 24 opaque entries, then alphas 128 and 0, k = 24 grows it to 25 bytes of 255 and sets
    // the last to 128, and k = 25 adds the 0: 26 bytes. If all entries are opaque it stays empty.
    for (std::size_t k = 0; k < entries.size(); ++k)
        if (entries[k] >> 24 != 255) trns.resize(k + 1, 255), trns[k] = static_cast<std::uint8_t>(entries[k] >> 24);
    // With nothing but opaque entries the chunk must be absent altogether; an empty one would not
    // do.
    EXPECT_EQ(findchunk(png, "tRNS") != nullptr, !trns.empty());
    EXPECT_EQ(png.trns, trns);
    EXPECT_EQ(indices(png), want);
}

struct keep : testing::Test {
    kt::tempdir d;
    // Runs kolvik with opts on in, with and without -k; both must succeed
    // with the same pixels. Returns the -k output.
    kt::pnginfo both(const std::vector<std::string>& opts, const std::string& in)
    {
        std::vector<std::string> plain = opts, kept = opts;
        plain.insert(plain.end(), {in, d / "plain.png"});
        // -k goes in front of the other options here, while nothing_to_keep puts it behind them,
        // so both positions are exercised.
        kept.insert(kept.begin(), "-k");
        kept.insert(kept.end(), {in, d / "kept.png"});
        const kt::runresult a = kt::runkolvik(plain), b = kt::runkolvik(kept);
        EXPECT_EQ(a.status, 0);
        EXPECT_EQ(b.status, 0);
        // The progress text must be the same with and without -k; only the file may differ.
        EXPECT_EQ(b.out, a.out);
        EXPECT_EQ(b.err, "");
        const kt::pnginfo p = kt::readpng(d / "plain.png"), k = kt::readpng(d / "kept.png");
        EXPECT_TRUE(p.ok && k.ok);
        EXPECT_EQ(k.width, p.width);
        EXPECT_EQ(k.height, p.height);
        EXPECT_TRUE(k.rgba == p.rgba) << "-k changed pixels";
        // The checks above do not stop the test, so the result may come from a failed run;
        // expectkept asserts ok before using it.
        return k;
    }
};

TEST_F(keep, palette_order_over_a_table_of_images)
{
    kt::writefile(d / "alpha.txt", "80FF0000\nFF00FF00\n");  // red's own alpha is 0x80
    // Blue comes first in the file but red first in the image, so indices 1, 0, 0 can only follow
    // from the palette's order; numbering by first use would give 0, 1, 1.
    kt::writefile(d / "two.gpl", "GIMP Palette\n0 0 255\n255 0 0\n");
    struct tcase {
        const char* why;
        std::vector<std::uint32_t> pixels;  // a row
        std::vector<std::string> opts;
        std::vector<std::uint32_t> pal;   // the working palette
        // Written by hand as a second check beside expectkept, so that a mistake in that helper's
        // own model cannot pass unnoticed.
        std::vector<std::uint8_t> want;   // the indices, spelt out
        // Counts the extra entries as well: 24 built-in ones and two that are not opaque make 26,
        // so 78 bytes of PLTE.
        std::size_t entries;
    };
    const tcase cases[] = {
        {"built-in: red, black, (128, 128, 0) at entry 12, white; black is 0, not 13",
         {rgba(250, 5, 5), rgba(0, 0, 0), rgba(128, 128, 0), rgba(255, 255, 255)}, {}, builtin(), {1, 0, 12, 23}, 24},
        {"an entry no pixel uses stays, and the image's own order does not count",
         {rgba(255, 255, 255), rgba(255, 0, 0), rgba(255, 255, 255)}, {}, builtin(), {23, 1, 23}, 24},
        {"pixels not opaque get entries after the palette's, first met, and tRNS",
         {rgba(255, 0, 0, 128), rgba(0, 0, 0, 0), rgba(255, 0, 0, 128), rgba(255, 0, 0), rgba(0, 0, 0, 0)}, {},
         builtin(), {24, 25, 24, 1, 25}, 26},
        {"an entry's own alpha is not written: it stands for its opaque colour",
         {rgba(255, 0, 0), rgba(0, 255, 0), rgba(255, 0, 0, 0x80)}, {"-p", d / "alpha.txt"},
         {rgba(255, 0, 0, 0x80), rgba(0, 255, 0)}, {0, 1, 2}, 3},
        {"with CIE76", {rgba(200, 10, 10), rgba(10, 10, 200), rgba(10, 10, 200)}, {"-c", "-p", d / "two.gpl"},
         {rgba(0, 0, 255), rgba(255, 0, 0)}, {1, 0, 0}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        kt::bytevec img;
        // R sits in the lowest byte, so shifts of 0, 8, 16 and 24 give the R, G, B, A order of the
        // image buffer.
        for (std::uint32_t p : c.pixels)
            for (int s = 0; s < 32; s += 8) img.push_back(static_cast<std::uint8_t>(p >> s));
        kt::writepngfile(d / "in.png", static_cast<int>(c.pixels.size()), 1, img);
        const kt::pnginfo k = both(c.opts, d / "in.png");
        EXPECT_EQ(indices(k), c.want);
        EXPECT_EQ(k.plte.size(), 3 * c.entries);
        expectkept(k, c.pal);
    }
}

// Both files must carry the whole built-in palette in its own order, used or not, so that a build
// can load one PLTE for all its sprites. The indices then agree across files: red is 1 and blue is
// 3 in both, though a meets red first and b meets blue first.
TEST_F(keep, sprites_of_one_palette_share_their_plte)
{
    // Two sprites meet the same colours in other orders, and use others.
    kt::bytevec a(4 * 4), b(3 * 4);
    kt::px(a, 4, 0, 0, 255, 0, 0);
    kt::px(a, 4, 1, 0, 0, 0, 255);
    kt::px(a, 4, 2, 0, 0, 0, 0);
    kt::px(a, 4, 3, 0, 255, 255, 255);
    kt::px(b, 3, 0, 0, 0, 0, 255);
    kt::px(b, 3, 1, 0, 127, 127, 127);
    kt::px(b, 3, 2, 0, 255, 0, 0);
    kt::writepngfile(d / "a.png", 4, 1, a);
    kt::writepngfile(d / "b.png", 3, 1, b);
    for (const char* name : {"a", "b"}) {
        SCOPED_TRACE(name);
        const kt::runresult r = kt::runkolvik({"-k", d / (std::string(name) + ".png"), d / (std::string(name) + "k.png")});
        EXPECT_EQ(r.status, 0);
    }
    const kt::pnginfo ka = kt::readpng(d / "ak.png"), kb = kt::readpng(d / "bk.png");
    // Both pointers are dereferenced next, so a missing chunk has to end the test here.
    ASSERT_TRUE(findchunk(ka, "PLTE") && findchunk(kb, "PLTE"));
    EXPECT_EQ(findchunk(ka, "PLTE")->data, findchunk(kb, "PLTE")->data);
    EXPECT_EQ(ka.plte, plteof(builtin()));
    EXPECT_EQ(findchunk(ka, "tRNS"), nullptr);
    EXPECT_EQ(findchunk(kb, "tRNS"), nullptr);
    EXPECT_EQ(indices(ka), (kt::bytevec{1, 3, 0, 23}));
    EXPECT_EQ(indices(kb), (kt::bytevec{3, 18, 1}));
}

// Past 256 entries the output is RGBA, as for any image of more values.
TEST_F(keep, rgba_past_256_entries)
{
    // The sizes sit on either side of the limit: the one translucent pixel adds an entry, giving
    // 255 + 1 = 256, which still fits one-byte indices, or 256 + 1 = 257, which does not.
    for (int size : {255, 256}) {
        SCOPED_TRACE(size);
        std::string text = "GIMP Palette\n";
        // Entry k is (k, 255 - k, 7), so all are distinct and a colour's red value is its index:
        // (3, 252, 7) is entry 3 and (200, 55, 7) is entry 200.
        for (int k = 0; k < size; ++k) text += std::to_string(k) + " " + std::to_string(255 - k) + " 7\n";
        kt::writefile(d / "p.gpl", text);
        kt::bytevec img(3 * 4);
        kt::px(img, 3, 0, 0, 3, 252, 7);
        kt::px(img, 3, 1, 0, 3, 252, 7, 100);  // one entry of its own
        kt::px(img, 3, 2, 0, 200, 55, 7);
        kt::writepngfile(d / "in.png", 3, 1, img);
        const kt::runresult r = kt::runkolvik({"-k", "-p", d / "p.gpl", d / "in.png", d / "out.png"});
        EXPECT_EQ(r.status, 0);
        const kt::pnginfo out = kt::readpng(d / "out.png");
        if (size == 255) {
            // 255 entries and one more: 256, still indexed.
            EXPECT_EQ(indices(out), (kt::bytevec{3, 255, 200}));
            // The translucent entry is the last one, at 255, so tRNS has to reach through all the
            // opaque entries before it.
            EXPECT_EQ(out.trns.size(), 256u);
        } else {
            EXPECT_EQ(out.colourtype, 6);
            EXPECT_EQ(findchunk(out, "PLTE"), nullptr);
        }
        EXPECT_EQ(out.rgba, img) << "every pixel is a palette colour already";
    }
}

// Where nothing was remapped, -k changes no byte.
TEST_F(keep, nothing_to_keep)
{
    kt::bytevec img(3 * 2 * 4);
    for (int x = 0; x < 3; ++x)
        for (int y = 0; y < 2; ++y)
            kt::px(img, 3, x, y, static_cast<std::uint8_t>(40 * x + 3), static_cast<std::uint8_t>(90 * y + 1), 77,
                   x == 2 ? 128 : 255);
    kt::writepngfile(d / "in.png", 3, 2, img);
    // The last palette path is relative and resolves only because both runs below start in
    // KOLVIK_SOURCE_DIR. A palette that cannot be loaded still ends with status 0 and leaves an
    // image to compare.
    const std::vector<std::vector<std::string>> cases = {
        {"-t"}, {"-g"}, {"-p", d / "missing.gpl"}, {"-g", "-p", "examples/palettes/kolvik16.gpl"}};
    for (const auto& opts : cases) {
        SCOPED_TRACE(testing::PrintToString(opts));
        std::vector<std::string> plain = opts, kept = opts;
        plain.insert(plain.end(), {d / "in.png", d / "plain.png"});
        kept.insert(kept.end(), {"-k", d / "in.png", d / "kept.png"});
        const kt::runresult a = kt::runkolvik(plain, KOLVIK_SOURCE_DIR), b = kt::runkolvik(kept, KOLVIK_SOURCE_DIR);
        EXPECT_EQ(a.status, 0);
        EXPECT_EQ(b.status, 0);
        EXPECT_EQ(a.out, b.out);
        const kt::bytevec pa = kt::readfile(d / "plain.png");
        // Without this, two outputs that were both missing could compare as equal.
        EXPECT_FALSE(pa.empty());
        EXPECT_TRUE(pa == kt::readfile(d / "kept.png"));
    }
}

// A palette taken from an image (its entries carry alpha 0) and a photo
// large enough to count its colours on several threads, with pixels that are
// not opaque met in another order in each part.
TEST_F(keep, image_palette_and_a_large_image)
{
    const std::string strip = std::string(KOLVIK_SOURCE_DIR) + "/examples/palettes/strip8.png";
    kolvik::palrec pal{};
    // getpal runs inside the test process here, so its printed lines are captured to keep them out
    // of the test's own output.
    testing::internal::CaptureStdout();
    kolvik::getpal(strip.c_str(), pal, 256);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(pal.count, 8u);
    // Makes sure the strip still exercises the case meant: with alpha 0 stored in the entries, an
    // opaque pixel equals none of them until the alpha is set to 255, as expectkept does.
    EXPECT_EQ(pal.colour[0] >> 24, 0u) << "an image palette's entries carry alpha 0";
    const std::vector<std::uint32_t> want(pal.colour.begin(), pal.colour.begin() + pal.count);

    const int w = 1024, h = 1100;
    // The cast comes first so that the whole product is worked out in size_t: 1024 * 1100 * 4 =
    // 4505600 bytes.
    kt::bytevec img(static_cast<std::size_t>(w) * h * 4);
    // A fixed seed and unsigned arithmetic, which wraps by definition, give the same image on
    // every run.
    std::uint32_t s = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (x % 16 == 0) s = s * 1103515245u + 12345u;  // runs of 16, as flat areas are
            // A run is not opaque when the top four bits of s are zero, about one in sixteen. Its
            // alpha depends on the row: y * 7 / h splits the height into bands 0 to 6, so row 0
            // gives 0, row 550 gives 120 and row 1099 gives 240. Parts of the image counted
            // separately thus meet different alphas first.
            const std::uint8_t a = (s >> 28) == 0 ? static_cast<std::uint8_t>(40 * (y * 7 / h)) : 255;
            kt::px(img, w, x, y, static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s >> 16),
                   static_cast<std::uint8_t>(x ^ y), a);
        }
    kt::writepngfile(d / "big.png", w, h, img);
    const kt::pnginfo big = both({"-p", strip}, d / "big.png");
    expectkept(big, want);
    // PLTE has three bytes an entry, so more than 24 means entries beyond the strip's eight.
    EXPECT_GT(big.plte.size(), 3u * 8) << "entries of their own after the palette's";
    EXPECT_FALSE(big.trns.empty());
    // One small image with that palette too.
    const kt::pnginfo small = both({"-p", strip}, std::string(KOLVIK_SOURCE_DIR) + "/examples/sprite.png");
    expectkept(small, want);
}

}  // namespace

namespace {

// Each test starts with a fresh directory holding art.png, its bytes kept in art to prove the
// input stays untouched, and want.png, the reference made without -o.
struct outopt : testing::Test {
    kt::tempdir d;
    kt::bytevec art;
    void SetUp() override
    {
        kt::bytevec img(2 * 4);
        kt::px(img, 2, 0, 0, 200, 10, 10);
        kt::px(img, 2, 1, 0, 10, 10, 200, 0);
        kt::writepngfile(d / "art.png", 2, 1, img);
        art = kt::readfile(d / "art.png");
        // What the output must be: the plain two-path run.
        EXPECT_EQ(kt::runkolvik({d / "art.png", d / "want.png"}).status, 0);
    }
};

TEST_F(outopt, names_the_output)
{
    const std::string want = kt::readtext(d / "want.png");
    // If the reference run had written nothing, the comparisons below would prove nothing, so the
    // test stops here.
    ASSERT_FALSE(want.empty());
    // type is the PNG colour type expected: 3 for indexed output, 6 for RGBA, which the -t case
    // gives.
    struct tcase { std::vector<std::string> args; int type; const char* why; };
    const tcase cases[] = {
        {{"-o", d / "out.png", d / "art.png"}, 3, "before the input"},
        {{d / "art.png", "-o", d / "out.png"}, 3, "after the input"},
        {{"-o", d / "first.png", "-o", d / "out.png", d / "art.png"}, 3, "the last -o wins"},
        {{"-o", d / "out.png", "-t", d / "art.png", "-c"}, 6, "options around it still act"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // On the first pass there is nothing to remove and the failure is ignored. The file is
        // then made anew with other content, so each case must replace an existing file and cannot
        // pass on the output of the one before.
        std::remove((d / "out.png").c_str());
        kt::writefile(d / "out.png", "an old file of that name");
        const kt::runresult r = kt::runkolvik(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(kt::readfile(d / "art.png") == art) << "the input is never written";
        // An -o that a later one overrides must leave no file behind, not even an empty one.
        EXPECT_FALSE(kt::exists(d / "first.png"));
        const kt::pnginfo out = kt::readpng(d / "out.png");
        EXPECT_EQ(out.colourtype, c.type);
        // want.png comes from a run without -t, so only indexed outputs can match it byte for
        // byte.
        if (out.colourtype == 3) {
            EXPECT_EQ(kt::readtext(d / "out.png"), want);
        }
    }
}

TEST_F(outopt, the_value_is_the_next_argument)
{
    // "-t" is the output's name here, not an option: indexed output.
    const kt::runresult r = kt::runkolvik({"-o", "-t", "art.png"}, d.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(kt::readpng(d / "-t").colourtype, 3);
    const kt::runresult e = kt::runkolvik({"-o", "", d / "art.png"});
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.err, "Unable to write \r\n");
}

TEST_F(outopt, malformed_command_lines_show_the_help_text)
{
    const std::string help = kt::runkolvik({}).out;
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // "kolvik". It also keeps an empty help text from matching the empty output of a failed run
    // below.
    ASSERT_EQ(help.rfind("kolvik", 0), 0u);
    // Stands where a second path would be taken as the output; its text shows whether any of the
    // rejected command lines wrote to it.
    kt::writefile(d / "old.png", "keep me");
    const std::vector<std::vector<std::string>> cases = {
        {"-o", d / "out.png", d / "art.png", d / "old.png"},  // a second path with -o
        {d / "art.png", d / "old.png", "-o", d / "out.png"},
        {"-o", d / "out.png"},                                // no input
        {d / "art.png", "-o"},                                // no value
        {d / "art.png", d / "old.png", "-o"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const kt::runresult r = kt::runkolvik(args);
        EXPECT_EQ(r.out, help);
        EXPECT_EQ(r.err, "");
        // Showing the help counts as success, even for a malformed command line.
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(kt::exists(d / "out.png"));
        EXPECT_EQ(kt::readtext(d / "old.png"), "keep me");
        EXPECT_TRUE(kt::readfile(d / "art.png") == art);
    }
}

}  // namespace

namespace {

TEST(quiet, no_progress_lines)
{
    kt::tempdir d;
    const std::string src = KOLVIK_SOURCE_DIR;
    // A tall image: its remap runs on several threads, each with its rows'
    // progress lines.
    const int w = 700, h = 1600;
    kt::bytevec big(static_cast<std::size_t>(w) * h * 4);
    // The product is formed before the shift, and the cast keeps its bits 13 to 20. That gives
    // repeatable noise in all four channels, alpha included.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    kt::writepngfile(d / "big.png", w, h, big);
    // out is the exact text expected with -q, and also the start of the text without it. progress
    // is true unless a case says otherwise.
    struct tcase { std::vector<std::string> opts; std::string in; std::string out; bool progress = true; };
    // The same string is passed to -p and expected back in the getpal line, so the two must stay
    // identical.
    const std::string kolvik16 = src + "/examples/palettes/kolvik16.gpl";
    const tcase cases[] = {
        {{}, src + "/examples/sprite.png", ""},
        {{"-c"}, d / "big.png", ""},
        {{"-g"}, src + "/examples/sprite.png", ""},
        {{"-k", "-p", kolvik16}, src + "/examples/landscape.png", ""},
        {{"-v"}, src + "/examples/sprite.png", "convpal: converting using sRGB distance\r\n"},
        {{"-v", "-p", kolvik16}, src + "/examples/sprite.png",
         "getpal: GIMP Palette " + kolvik16 + "\r\nconvpal: converting using sRGB distance\r\n"},
        {{"-v", "-p", d / "empty.gpl"}, src + "/examples/sprite.png",
         "getpal: unable to parse " + d / "empty.gpl" + "\r\n", false},
    };
    // The cases above hold only the path, so it is enough that the file exists before the first
    // run. Being empty it cannot be parsed as a palette, which leaves nothing to remap and no
    // progress to print.
    kt::writefile(d / "empty.gpl", std::string());
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.opts) + " " + c.in);
        std::vector<std::string> loud = c.opts, quiet = c.opts;
        loud.insert(loud.end(), {c.in, d / "loud.png"});
        // Half the size puts -q first for no or one option and at position 1 for three, between -v
        // and -p. A new case must not have a value at that place: {"-p", file} would get -q in
        // between, where -p takes its value.
        quiet.insert(quiet.begin() + static_cast<std::ptrdiff_t>(quiet.size() / 2), "-q");
        quiet.insert(quiet.end(), {c.in, d / "quiet.png"});
        const kt::runresult a = kt::runkolvik(loud), b = kt::runkolvik(quiet);
        EXPECT_EQ(a.status, 0);
        EXPECT_EQ(b.status, 0);
        EXPECT_EQ(b.out, c.out);
        EXPECT_EQ(b.err, "");
        // The same run without -q: the same lines, and progress after them
        // where there is anything to remap or paint.
        EXPECT_EQ(a.out.substr(0, c.out.size()), c.out);
        EXPECT_EQ(a.out.size() > c.out.size(), c.progress);
        if (c.progress) {
            EXPECT_TRUE(a.out.ends_with("\rDone.           \r\n"));
        }
        EXPECT_TRUE(kt::readfile(d / "quiet.png") == kt::readfile(d / "loud.png"));
    }
}

TEST(quiet, errors_and_the_help_text_stay)
{
    kt::tempdir d;
    const kt::runresult miss = kt::runkolvik({"-q", d / "none.png", d / "out.png"});
    EXPECT_EQ(miss.out, "");
    // -q silences progress only: the error still reaches stderr, and the status is still 2.
    EXPECT_EQ(miss.err, "Unable to load " + d / "none.png" + "\r\n");
    EXPECT_EQ(miss.status, 2);
    const std::string help = kt::runkolvik({}).out;
    // The first list names its type because the loop deduces the element type from it; the second
    // cannot supply one. One path without -o is too few, so the help appears before none.png is
    // opened, and the status is 0 where the run above gave 2.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-q"}, {"-k", "-q", d / "none.png"}}) {
        const kt::runresult r = kt::runkolvik(args);
        EXPECT_EQ(r.out, help);
        EXPECT_EQ(r.status, 0);
    }
}

// The README and the man page list the options the help text leaves out.
TEST(docs, build_options_are_listed)
{
    const std::string src = KOLVIK_SOURCE_DIR;
    const std::string readme = kt::readtext(src + "/README.md"), man = kt::readtext(src + "/kolvik.1");
    // Each string is the start of a table row, so an option merely mentioned in the text does not
    // count.
    for (const char* row : {"| `-k` |", "| `-o <file>` |", "| `-q` |"}) EXPECT_NE(readme.find(row), std::string::npos) << row;
    EXPECT_NE(readme.find("\n### In a build\n"), std::string::npos);
    // These are lines of man page source, where \- is a literal minus. The .TP put in front asks
    // for an entry of the option list, not a mention elsewhere.
    for (const char* entry : {".B \\-k\n", ".B \\-o \\fIfile\\fP\n", ".B \\-q\n"})
        EXPECT_NE(man.find(".TP\n" + std::string(entry)), std::string::npos) << entry;
}

}  // namespace
