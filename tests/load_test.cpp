// Image loading: every accepted format to 8-bit RGBA, GIF frames stacked,
// and every bad file refused the one defined way.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>

#include "input/input.h"
#include "support/testutil.h"

namespace {

using kt::bytevec;

// Builds BMP, TGA, PNM, GIF and palette PNG files byte by byte, writes them into a temporary
// folder, and compares the decoded pixels with values worked out beforehand. Some tests run the
// kolvik program through passthrough and read back the PNG it writes; others call kolvik::loadimg
// in process and look at its buffer and sizes. The builders write header integers through the two
// little-endian helpers here, except palettepng, which has a big-endian one of its own. Tests that
// read the corpus begin with KT_NEED_CORPUS, and the generated cases do without it.
void le16(bytevec& v, unsigned x) { v.push_back(x & 255); v.push_back((x >> 8) & 255); }
void le32(bytevec& v, unsigned x) { le16(v, x & 0xFFFF); le16(v, x >> 16); }

// A small test image: every pixel a different colour, some translucent.
bytevec pattern(int w, int h, bool alpha)
{
    // Red is x * 37 + y, at most 4 * 37 + 2 = 150 in a 5 x 3 image, so it never wraps there and
    // differs at every pixel. With alpha on, the five columns get 15, 75, 135, 195 and 255.
    bytevec img(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            kt::px(img, w, x, y, static_cast<std::uint8_t>(x * 37 + y), static_cast<std::uint8_t>(y * 53 + 7),
                   static_cast<std::uint8_t>((x ^ y) * 11), alpha ? static_cast<std::uint8_t>(x * 60 + 15) : 255);
    return img;
}

// The alpha of rgba is dropped, since 24-bit pixels have no room for it; the result compares equal
// only when the source is opaque.
bytevec bmp24(int w, int h, const bytevec& rgba)
{
    // BMP rows are padded to a multiple of four bytes: for w = 5, 15 bytes of pixels give (15 + 3)
    // & ~3 = 16.
    int stride = (w * 3 + 3) & ~3;
    bytevec v = {'B', 'M'};
    // Pixels start at 54, after a 14-byte file header and a 40-byte info header. A 5 x 3 image has
    // 48 bytes of rows, so the file size field is 102.
    le32(v, 54 + stride * h); le32(v, 0); le32(v, 54);
    le32(v, 40); le32(v, w); le32(v, h); le16(v, 1); le16(v, 24); le32(v, 0); le32(v, stride * h);
    le32(v, 2835); le32(v, 2835); le32(v, 0); le32(v, 0);
    for (int y = h - 1; y >= 0; --y) {  // bottom-up
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * w + x) * 4];
            // Blue comes first in a BMP pixel, so the channels are swapped on the way in.
            v.insert(v.end(), {p[2], p[1], p[0]});
        }
        for (int k = w * 3; k < stride; ++k) v.push_back(0);
    }
    return v;
}

bytevec tga32(int w, int h, const bytevec& rgba)
{
    // Type 2 is uncompressed true colour. The zeros say no identification text and no colour map,
    // then put the origin at 0, 0.
    bytevec v = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    le16(v, w); le16(v, h); v.push_back(32); v.push_back(0x28);  // top-left origin, 8 alpha bits
    // The top-left origin bit lets the rows go out in the order rgba holds them; without it they
    // would have to be written from the bottom up.
    for (std::size_t i = 0; i < rgba.size(); i += 4) v.insert(v.end(), {rgba[i + 2], rgba[i + 1], rgba[i], rgba[i + 3]});
    return v;
}

// The samples are appended untouched after the text header. When maxval is above 255 the format
// takes two bytes a sample, high byte first, and the caller must have laid them out so.
bytevec pnm(const char* magic, int w, int h, int maxval, const bytevec& samples)
{
    std::string head = std::string(magic) + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n" +
                       std::to_string(maxval) + "\n";
    bytevec v = kt::tobytes(head);
    v.insert(v.end(), samples.begin(), samples.end());
    return v;
}

// A GIF of `frames` frames, w x h each, 256-colour global table. The LZW data
// is written uncompressed: 9-bit literal codes with a clear code every 254.
bytevec gif(int w, int h, const std::vector<bytevec>& frames, const bytevec& table)
{
    bytevec v = kt::tobytes("GIF89a");
    // 0xF7 announces a global table of 256 entries, so table must hold exactly 768 bytes or
    // everything after it is misread.
    le16(v, w); le16(v, h); v.insert(v.end(), {0xF7, 0, 0});
    v.insert(v.end(), table.begin(), table.end());
    v.insert(v.end(), {0x21, 0xFF, 11});
    for (char c : std::string("NETSCAPE2.0")) v.push_back(static_cast<std::uint8_t>(c));
    v.insert(v.end(), {3, 1, 0, 0, 0});
    for (const bytevec& idx : frames) {
        // The flags leave transparency off, so the index 0 in this block marks nothing as
        // transparent and every pixel stays opaque.
        v.insert(v.end(), {0x21, 0xF9, 4, 0x04, 10, 0, 0, 0});  // disposal: leave in place
        v.push_back(0x2C); le16(v, 0); le16(v, 0); le16(v, w); le16(v, h); v.push_back(0);
        // A minimum code size of 8 fixes the rest of the stream: 256 is clear, 257 is end, and
        // codes start out 9 bits wide.
        v.push_back(8);
        bytevec codes;
        unsigned acc = 0; int nbits = 0;
        // Codes are packed lowest bit first. The opening 256 gives a byte 0 and leaves a single 1
        // bit; an index 5 after it makes 1 | 5 << 1 = 11, the next byte, with two zero bits left
        // over.
        auto put = [&](unsigned code) {
            acc |= code << nbits; nbits += 9;
            while (nbits >= 8) { codes.push_back(acc & 255); acc >>= 8; nbits -= 8; }
        };
        put(256);
        for (std::size_t i = 0; i < idx.size(); ++i) {
            // A decoder adds a table entry for each literal after the first, from 258 on, and
            // widens its codes once entry 511 is filled. 254 literals fill only up to 510, so
            // clearing here keeps every code at 9 bits.
            if (i && i % 254 == 0) put(256);
            put(idx[i]);
        }
        put(257);
        // The last bits go out in a byte padded with zeros; without this the end code could be cut
        // off.
        if (nbits) codes.push_back(acc & 255);
        // GIF data travels in blocks of at most 255 bytes, each led by its length, and a zero
        // length ends them. A frame of 200 indices makes 202 codes, 1818 bits, so 228 bytes in one
        // block.
        for (std::size_t i = 0; i < codes.size(); i += 255) {
            std::size_t n = std::min<std::size_t>(255, codes.size() - i);
            v.push_back(static_cast<std::uint8_t>(n));
            v.insert(v.end(), codes.begin() + static_cast<long>(i), codes.begin() + static_cast<long>(i + n));
        }
        v.push_back(0);
    }
    v.push_back(0x3B);
    return v;
}

// Runs kolvik with an empty palette, so the image is written as loaded.
kt::pnginfo passthrough(const kt::tempdir& d, const std::string& in, kt::runresult* rr = nullptr)
{
    std::string out = d / "out.png";
    // Callers reuse one folder for several images, so the old output goes first; otherwise a run
    // that wrote nothing would be judged by the previous picture.
    unlink(out.c_str());
    kt::runresult r = kt::runkolvik({"-p", d / "no-such-palette", in, out});
    // These checks do not stop the caller, which has to test the ok field before it trusts the
    // pixels.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    if (rr) *rr = r;
    return kt::readpng(out);
}

TEST(load, each_generated_format_gives_the_same_rgba)
{
    kt::tempdir d;
    // Width 5 makes a 15-byte BMP row, so the padding is exercised too.
    const int w = 5, h = 3;
    bytevec opaque = pattern(w, h, false), alpha = pattern(w, h, true);
    bytevec rgb8, grey8, grey16;
    bytevec greyrgba(opaque.size());
    for (std::size_t i = 0; i < opaque.size(); i += 4) {
        rgb8.insert(rgb8.end(), {opaque[i], opaque[i + 1], opaque[i + 2]});
        grey8.push_back(opaque[i]);
        // The low byte is the complement of the high one and so never equal to it: red 37 is
        // stored as 37, 218, and a loader taking the wrong byte fails at every sample.
        grey16.insert(grey16.end(), {opaque[i], static_cast<std::uint8_t>(255 - opaque[i])});  // high byte counts
        greyrgba[i] = greyrgba[i + 1] = greyrgba[i + 2] = opaque[i];
        greyrgba[i + 3] = 255;
    }
    struct tcase {
        const char* name;
        bytevec file;
        const bytevec* want;
    } cases[] = {
        {"a.png", kt::pngbytes(w, h, alpha), &alpha},
        {"a.bmp", bmp24(w, h, opaque), &opaque},
        {"a.tga", tga32(w, h, alpha), &alpha},
        {"a.ppm", pnm("P6", w, h, 255, rgb8), &opaque},
        {"a.pgm", pnm("P5", w, h, 255, grey8), &greyrgba},
        {"a16.pgm", pnm("P5", w, h, 65535, grey16), &greyrgba},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kt::writefile(d / c.name, c.file);
        kt::pnginfo png = passthrough(d, d / c.name);
        ASSERT_TRUE(png.ok);
        EXPECT_EQ(png.width, w);
        EXPECT_EQ(png.height, h);
        EXPECT_EQ(png.rgba, *c.want);
    }
}

TEST(load, gif_frames_are_stacked_first_on_top)
{
    kt::tempdir d;
    bytevec table(768);
    for (int i = 0; i < 256; ++i) {
        // Red equals the index itself, so a wrong red in a failure names the table entry that was
        // really used.
        table[i * 3] = static_cast<std::uint8_t>(i);
        table[i * 3 + 1] = static_cast<std::uint8_t>(255 - i);
        table[i * 3 + 2] = static_cast<std::uint8_t>(i * 7);
    }
    const int w = 10, h = 20;
    std::vector<bytevec> frames;
    for (int f = 0; f < 3; ++f) {
        bytevec idx(w * h);
        // Frame f uses indices f * 80 to f * 80 + 69, that is 0-69, 80-149 and 160-229. The ranges
        // do not overlap, so a pixel taken from another frame cannot pass.
        for (int i = 0; i < w * h; ++i) idx[i] = static_cast<std::uint8_t>(f * 80 + i % 70);
        frames.push_back(idx);
    }
    kt::writefile(d / "anim.gif", gif(w, h, frames, table));
    kt::pnginfo png = passthrough(d, d / "anim.gif");
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 10);
    EXPECT_EQ(png.height, 60);
    for (int f = 0; f < 3; ++f)
        for (int i = 0; i < w * h; ++i) {
            int k = f * 80 + i % 70;
            // Each frame takes w * h pixels of the stack: frame 1 starts at pixel 200, byte 800,
            // where red must be 80.
            const std::uint8_t* p = &png.rgba[(static_cast<std::size_t>(f) * w * h + i) * 4];
            ASSERT_EQ(p[0], k);
            ASSERT_EQ(p[1], 255 - k);
            // The table stored this product cut to a byte, so the expectation is cut as well: 80 *
            // 7 = 560 becomes 48.
            ASSERT_EQ(p[2], static_cast<std::uint8_t>(k * 7));
            ASSERT_EQ(p[3], 255);
        }

    // One frame keeps its height.
    kt::writefile(d / "one.gif", gif(w, h, {frames[0]}, table));
    kt::pnginfo one = passthrough(d, d / "one.gif");
    EXPECT_EQ(one.height, 20);
}

// An 8-bit BMP whose pixels index past its two-entry palette: those pixels
// are opaque black, the same on every run (the decoder's palette array is
// cleared first).
TEST(load, bmp_index_past_its_palette_is_black)
{
    kt::tempdir d;
    bytevec v = {'B', 'M'};
    const int w = 4, h = 1, stride = 4;
    le32(v, 14 + 40 + 8 + stride * h); le32(v, 0); le32(v, 14 + 40 + 8);
    le32(v, 40); le32(v, w); le32(v, h); le16(v, 1); le16(v, 8); le32(v, 0); le32(v, stride * h);
    // The last two fields set the number of colours; the 2 is what makes indices 200 and 255 fall
    // outside the palette.
    le32(v, 2835); le32(v, 2835); le32(v, 2); le32(v, 2);
    v.insert(v.end(), {10, 20, 30, 0, 40, 50, 60, 0});  // BGR0: (30,20,10) and (60,50,40)
    v.insert(v.end(), {0, 1, 200, 255});
    kt::writefile(d / "pal.bmp", v);
    // Both loads happen in one process, so anything the first leaves in the decoder would show in
    // the second.
    for (int run = 0; run < 2; ++run) {
        int iw, ih;
        kolvik::heapbuf img = kolvik::loadimg((d / "pal.bmp").c_str(), iw, ih);
        ASSERT_TRUE(img);
        ASSERT_EQ(iw, 4);
        EXPECT_EQ(bytevec(img.get(), img.get() + 16),
                  bytevec({30, 20, 10, 255, 60, 50, 40, 255, 0, 0, 0, 255, 0, 0, 0, 255}));
    }
}

// A palette PNG: IHDR (depth 8, colour type 3), PLTE, tRNS, one IDAT.
static bytevec palettepng(const bytevec& plte, const bytevec& trns, const bytevec& indices)
{
    auto be32 = [](bytevec& v, std::uint32_t x) {
        for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(x >> s));
    };
    bytevec f = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto put = [&](const char* type, const bytevec& data) {
        be32(f, static_cast<std::uint32_t>(data.size()));
        // Takes the four letters of type without the terminator. The CRC covers type and data
        // together, while the length written before counts the data alone.
        bytevec body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        f.insert(f.end(), body.begin(), body.end());
        be32(f, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
    };
    bytevec ihdr;
    // The image is a single row with one pixel for each index.
    be32(ihdr, static_cast<std::uint32_t>(indices.size()));
    be32(ihdr, 1);
    ihdr.insert(ihdr.end(), {8, 3, 0, 0, 0});
    put("IHDR", ihdr);
    put("PLTE", plte);
    // tRNS has to stand between PLTE and IDAT. With trns empty the chunk is left out and all
    // entries are opaque.
    if (!trns.empty()) put("tRNS", trns);
    // Every PNG row opens with a filter byte; 0 means the indices follow as they are.
    bytevec raw = {0};
    raw.insert(raw.end(), indices.begin(), indices.end());
    put("IDAT", kt::zcompress(raw));
    put("IEND", {});
    return f;
}

// A palette PNG whose pixels index past its two entries: those pixels are
// opaque black on every load, also right after a file whose 256 white
// entries filled the decoder's palette array (they once showed through).
TEST(load, png_index_past_its_palette_is_black)
{
    kt::tempdir d;
    kt::writefile(d / "white.png", palettepng(bytevec(256 * 3, 255), {}, {0, 1, 2, 255}));
    // The one tRNS value belongs to entry 0, giving it alpha 128; entry 1 has none and stays at
    // 255.
    kt::writefile(d / "short.png", palettepng({30, 20, 10, 60, 50, 40}, {128}, {0, 1, 2, 255}));
    for (int run = 0; run < 2; ++run) {
        int iw, ih;
        // The white file must load just before the short one on each turn. Its pixels are thrown
        // away, as only what it leaves in the decoder matters.
        ASSERT_TRUE(kolvik::loadimg((d / "white.png").c_str(), iw, ih));
        kolvik::heapbuf img = kolvik::loadimg((d / "short.png").c_str(), iw, ih);
        ASSERT_TRUE(img);
        ASSERT_EQ(iw, 4);
        EXPECT_EQ(bytevec(img.get(), img.get() + 16),
                  bytevec({30, 20, 10, 128, 60, 50, 40, 255, 0, 0, 0, 255, 0, 0, 0, 255}));
    }
}

TEST(load, refused_inputs_say_unable_to_load)
{
    kt::tempdir d;
    kt::writefile(d / "empty.png", bytevec{});
    kt::writefile(d / "text.png", std::string("not an image at all\n"));
    kt::writefile(d / "gifhead.gif", std::string("GIF87a"));
    bytevec png = kt::pngbytes(4, 4, pattern(4, 4, true));
    // The signature and IHDR take 33 bytes, so this cut keeps a valid size and breaks off inside
    // the next chunk.
    kt::writefile(d / "cut.png", bytevec(png.begin(), png.begin() + 40));
    kt::writefile(d / "radiance.hdr", std::string("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n\x80\x80\x80\x81"));
    mkdir((d / "folder").c_str(), 0755);
    // Opening a fifo that has no writer normally blocks, so a loader that simply opened it would
    // hang here instead of refusing.
    mkfifo((d / "fifo").c_str(), 0644);
    for (const char* name : {"missing.png", "empty.png", "text.png", "gifhead.gif", "cut.png", "radiance.hdr",
                             "folder", "fifo"}) {
        SCOPED_TRACE(name);
        kt::runresult r = kt::runkolvik({d / name, d / "out.png"});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Unable to load " + (d / name) + "\r\n");
        EXPECT_EQ(r.status, 2);
        EXPECT_FALSE(kt::exists(d / "out.png"));
    }
}

TEST(load, palette_and_grey_and_16bit_pngs)
{
    KT_NEED_CORPUS();
    kt::tempdir d;
    std::string suite = kt::corpus() + "/images/png/pngsuite/";
    struct tcase { const char* file; bool grey; } cases[] = {
        {"basn0g08.png", true}, {"basn2c16.png", false}, {"basn0g16.png", true},
        {"basn3p08.png", false}, {"tbbn3p08.png", false}, {"basn6a16.png", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // A skip leaves the whole test, so the cases after a lacking file are not run either.
        if (!kt::exists(suite + c.file)) GTEST_SKIP() << "corpus lacks " << c.file;
        // libpng's own decode to 8-bit RGBA is the reference (16-bit: high byte).
        int ww = 0, wh = 0;
        kt::bytevec want = kt::decodepngraw(suite + c.file, ww, wh);
        ASSERT_FALSE(want.empty());
        kt::pnginfo got = passthrough(d, suite + c.file);
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.width, ww);
        EXPECT_EQ(got.rgba, want);
        if (c.grey)
            for (std::size_t i = 0; i < got.rgba.size(); i += 4) {
                ASSERT_EQ(got.rgba[i], got.rgba[i + 1]);
                ASSERT_EQ(got.rgba[i], got.rgba[i + 2]);
            }
    }
}

// Every corpus image loads or is refused, in process and under the
// sanitizers, also when cut short at many lengths.
TEST(load, corpus_images_and_their_truncations)
{
    KT_NEED_CORPUS();
    kt::tempdir d;
    int loaded = 0, refused = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(kt::corpus() + "/images")) {
        if (!e.is_regular_file()) continue;
        std::string path = e.path().string();
        SCOPED_TRACE(path);
        // Starting from -1 shows that the zeros expected after a refusal were written by loadimg.
        int w = -1, h = -1;
        kolvik::heapbuf img = kolvik::loadimg(path.c_str(), w, h);
        // This outlives the call, so it is cleared after every load to keep one file from
        // affecting the next.
        kolvik::carriedcomment.reset();
        if (img) {
            ++loaded;
            EXPECT_GT(w, 0);
            EXPECT_GT(h, 0);
        } else {
            ++refused;
            EXPECT_EQ(w, 0);
            EXPECT_EQ(h, 0);
        }
        kt::bytevec whole = kt::readfile(path);
        if (whole.size() > 300000) continue;  // keep the sweep quick
        for (std::size_t cut : {std::size_t{1}, std::size_t{7}, std::size_t{33}, whole.size() / 3, whole.size() / 2,
                                whole.size() - 1}) {
            // Covers small files as well: for an empty one size() - 1 wraps to a huge number and
            // is dropped here.
            if (cut >= whole.size()) continue;
            kt::writefile(d / "cut", kt::bytevec(whole.begin(), whole.begin() + static_cast<long>(cut)));
            kolvik::heapbuf part = kolvik::loadimg((d / "cut").c_str(), w, h);
            kolvik::carriedcomment.reset();
            // A shortened file may still load, so either result is accepted, but a loaded one must
            // have a real size.
            if (part) {
                EXPECT_GT(w, 0);
                EXPECT_GT(h, 0);
            }
        }
    }
    // Without these floors an almost empty corpus would let the sweep pass having tested next to
    // nothing.
    EXPECT_GT(loaded, 100);
    EXPECT_GT(refused, 5);
}

TEST(load, radiance_and_16bit_pnm_from_the_corpus)
{
    KT_NEED_CORPUS();
    std::string c = kt::corpus() + "/images/";
    int w, h;
    EXPECT_FALSE(kolvik::loadimg((c + "hdr/Tigers.hdr").c_str(), w, h));
    // A 16-bit grey PNM keeps the high byte of each sample, grey into R, G, B.
    kt::bytevec raw = kt::readfile(c + "pnm/16_bit_binary.pgm");
    kolvik::heapbuf img = kolvik::loadimg((c + "pnm/16_bit_binary.pgm").c_str(), w, h);
    ASSERT_TRUE(img);
    std::size_t n = static_cast<std::size_t>(w) * h;
    // Keeps the subtraction below from wrapping. The samples are the last n * 2 bytes of the file,
    // so the text header need not be parsed.
    ASSERT_GE(raw.size(), n * 2);
    std::size_t data = raw.size() - n * 2;
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(img[i * 4], raw[data + i * 2]) << i;
        ASSERT_EQ(img[i * 4 + 1], img[i * 4]);
        ASSERT_EQ(img[i * 4 + 3], 255);
    }
}

TEST(load, gif_restoring_to_previous_frame)
{
    KT_NEED_CORPUS();
    int w, h;
    // The generated GIFs leave each frame in place; this one makes the decoder go back to an
    // earlier picture between frames.
    kolvik::heapbuf img = kolvik::loadimg((kt::corpus() + "/images/gif/dispose_prev.gif").c_str(), w, h);
    ASSERT_TRUE(img);
    EXPECT_GT(w, 0);
    EXPECT_GT(h, w);  // several frames, stacked
}

}  // namespace
