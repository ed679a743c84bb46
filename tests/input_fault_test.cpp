// The loader under damaged inputs: a file that ends early is refused, not
// padded out with black; a header that claims more pixels than its file can
// hold is refused before anything is decoded.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "input/input.h"
#include "support/testutil.h"

namespace {

using kt::bytevec;

void le16(bytevec& v, unsigned x) { v.push_back(x & 255); v.push_back((x >> 8) & 255); }
void le32(bytevec& v, unsigned x) { le16(v, x & 0xFFFF); le16(v, x >> 16); }
void be16(bytevec& v, unsigned x) { v.push_back((x >> 8) & 255); v.push_back(x & 255); }
void be32(bytevec& v, unsigned x) { be16(v, x >> 16); be16(v, x & 0xFFFF); }

struct decoded {
    bool ok = false;
    int w = 0, h = 0;
    bytevec rgba;
};

decoded load(const std::string& path)
{
    decoded d;
    kolvik::heapbuf img = kolvik::loadimg(path.c_str(), d.w, d.h);
    kolvik::carriedcomment.reset();
    if (img) {
        d.ok = true;
        d.rgba.assign(img.get(), img.get() + static_cast<std::size_t>(d.w) * d.h * 4);
    }
    return d;
}

bool isgif(const bytevec& v) { return v.size() >= 4 && std::memcmp(v.data(), "GIF8", 4) == 0; }

// Every corpus image cut short is refused, or decodes as the whole file does
// (only bytes after its pixels were lost), or, for a GIF cut between frames,
// as the whole file's first frames.
TEST(truncated, corpus_images_cut_short_are_refused_or_whole)
{
    KT_NEED_CORPUS();
    kt::tempdir d;
    int files = 0, cuts = 0, refused = 0, same = 0, fewerframes = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(kt::corpus() + "/images")) {
        if (!e.is_regular_file()) continue;
        const std::string path = e.path().string();
        const bytevec whole = kt::readfile(path);
        const decoded all = load(path);
        ++files;
        std::vector<std::size_t> at = {1, 7, 13, 18, 33, 54, 100, 300};
        for (int k = 1; k < 10; ++k) at.push_back(whole.size() * k / 10);
        at.push_back(whole.size() - 2);
        at.push_back(whole.size() - 1);
        for (std::size_t cut : at) {
            if (cut == 0 || cut >= whole.size()) continue;
            SCOPED_TRACE(path + " cut to " + std::to_string(cut) + " of " + std::to_string(whole.size()));
            kt::writefile(d / "cut", bytevec(whole.begin(), whole.begin() + static_cast<long>(cut)));
            const decoded part = load(d / "cut");
            ++cuts;
            if (!part.ok) {
                ++refused;
                EXPECT_EQ(part.w, 0);
                EXPECT_EQ(part.h, 0);
                continue;
            }
            ASSERT_TRUE(all.ok) << "the cut file loads where the whole one does not";
            ASSERT_EQ(part.w, all.w);
            if (part.h == all.h) {
                EXPECT_TRUE(part.rgba == all.rgba) << "pixels differ from the whole file's";
                ++same;
                continue;
            }
            // Fewer frames: the whole file's first frames, byte for byte.
            ASSERT_TRUE(isgif(whole)) << "a different height from the whole file's";
            ASSERT_LT(part.h, all.h);
            EXPECT_TRUE(std::equal(part.rgba.begin(), part.rgba.end(), all.rgba.begin()))
                << "not the whole file's first frames";
            ++fewerframes;
        }
    }
    EXPECT_GT(files, 100);
    EXPECT_GT(refused, cuts / 2);
    std::printf("%d files, %d cuts: %d refused, %d as the whole file, %d with fewer GIF frames\n", files, cuts, refused,
                same, fewerframes);
}

// A 6 x 4 GIF of three frames, each a colour of its own, built with the
// decoder's own literal-code LZW (9-bit codes, a clear code first).
bytevec threeframes(std::vector<std::size_t>& frameend)
{
    const int w = 6, h = 4;
    bytevec v = kt::tobytes("GIF89a");
    le16(v, w); le16(v, h); v.insert(v.end(), {0xF1, 0, 0});  // 4-colour global table
    v.insert(v.end(), {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255});
    for (int f = 1; f <= 3; ++f) {
        v.insert(v.end(), {0x21, 0xF9, 4, 0x04, 10, 0, 0, 0});
        v.push_back(0x2C); le16(v, 0); le16(v, 0); le16(v, w); le16(v, h); v.push_back(0);
        v.push_back(8);
        bytevec codes;
        unsigned acc = 0;
        int nbits = 0;
        auto put = [&](unsigned code) {
            acc |= code << nbits;
            nbits += 9;
            while (nbits >= 8) { codes.push_back(acc & 255); acc >>= 8; nbits -= 8; }
        };
        put(256);
        for (int i = 0; i < w * h; ++i) put(static_cast<unsigned>(f));
        put(257);
        if (nbits) codes.push_back(acc & 255);
        v.push_back(static_cast<std::uint8_t>(codes.size()));
        v.insert(v.end(), codes.begin(), codes.end());
        v.push_back(0);
        frameend.push_back(v.size());
    }
    v.push_back(0x3B);
    return v;
}

TEST(truncated, gif_keeps_complete_frames_refuses_a_cut_one)
{
    kt::tempdir d;
    std::vector<std::size_t> ends;
    const bytevec g = threeframes(ends);
    kt::writefile(d / "whole.gif", g);
    const decoded all = load(d / "whole.gif");
    ASSERT_TRUE(all.ok);
    ASSERT_EQ(all.h, 12);
    const std::size_t frame = 6 * 4 * 4;
    struct tcase { const char* why; std::size_t len; int frames; };
    const tcase cases[] = {
        {"no trailer", g.size() - 1, 3},
        {"after the second frame", ends[1], 2},
        {"in the third frame's control extension", ends[1] + 4, 2},
        {"after the first frame", ends[0], 1},
        {"in the third frame's image data", ends[1] + 8 + 10 + 5, 0},
        {"before the third frame's last sub-block ends", ends[2] - 1, 0},
        {"in the second frame's descriptor", ends[0] + 8 + 4, 0},
        {"in the first frame's image data", ends[0] - 6, 0},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.why);
        kt::writefile(d / "cut.gif", bytevec(g.begin(), g.begin() + static_cast<long>(c.len)));
        const decoded part = load(d / "cut.gif");
        if (c.frames == 0) {
            EXPECT_FALSE(part.ok);
            continue;
        }
        ASSERT_TRUE(part.ok);
        EXPECT_EQ(part.w, 6);
        EXPECT_EQ(part.h, 4 * c.frames);
        EXPECT_TRUE(std::equal(part.rgba.begin(), part.rgba.end(), all.rgba.begin()));
        EXPECT_EQ(part.rgba.size(), frame * c.frames);
    }
}

bytevec bmp24(int w, int h, std::uint8_t fill)
{
    const int stride = (w * 3 + 3) & ~3;
    bytevec v = {'B', 'M'};
    le32(v, 54 + stride * h); le32(v, 0); le32(v, 54);
    le32(v, 40); le32(v, w); le32(v, h); le16(v, 1); le16(v, 24); le32(v, 0); le32(v, stride * h);
    le32(v, 2835); le32(v, 2835); le32(v, 0); le32(v, 0);
    v.resize(54 + static_cast<std::size_t>(stride) * h, fill);
    return v;
}

bytevec tga(int type, int w, int h, int bits, std::size_t data, std::uint8_t fill)
{
    bytevec v = {0, 0, static_cast<std::uint8_t>(type), 0, 0, 0, 0, 0, 0, 0, 0, 0};
    le16(v, w); le16(v, h); v.push_back(static_cast<std::uint8_t>(bits)); v.push_back(0x20);
    v.resize(v.size() + data, fill);
    return v;
}

bytevec psd(int compression, int w, int h, std::size_t data, std::uint8_t fill)
{
    bytevec v = kt::tobytes("8BPS");
    be16(v, 1); v.resize(v.size() + 6, 0); be16(v, 3); be32(v, h); be32(v, w); be16(v, 8); be16(v, 3);
    be32(v, 0); be32(v, 0); be32(v, 0); be16(v, compression);
    v.resize(v.size() + data, fill);
    return v;
}

// A PNG of the signature, an IHDR of w x h RGBA and these chunks.
bytevec pngclaim(unsigned w, unsigned h, const std::vector<kt::chunk>& chunks)
{
    bytevec v = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    bytevec ihdr;
    be32(ihdr, w); be32(ihdr, h); ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    std::vector<kt::chunk> all = {kt::makechunk("IHDR", ihdr)};
    all.insert(all.end(), chunks.begin(), chunks.end());
    all.push_back(kt::makechunk("IEND", {}));
    for (const kt::chunk& c : all) {
        be32(v, static_cast<unsigned>(c.data.size()));
        bytevec typed = kt::cat(kt::tobytes(c.type), c.data);
        v.insert(v.end(), typed.begin(), typed.end());
        be32(v, static_cast<unsigned>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
    }
    return v;
}

// A Softimage PIC of w x h: the header, one packet of RGB (channels 0xE0)
// in the given coding, then the rows as given.
bytevec pic(int w, int h, int coding, const bytevec& rows)
{
    bytevec v = {0x53, 0x80, 0xF6, 0x34};
    v.resize(88, 0);
    v.insert(v.end(), {'P', 'I', 'C', 'T'});
    be16(v, w); be16(v, h);
    v.resize(v.size() + 8, 0);  // ratio, fields, pad
    v.insert(v.end(), {0, 8, static_cast<std::uint8_t>(coding), 0xE0});
    v.insert(v.end(), rows.begin(), rows.end());
    return v;
}

bytevec pnm(const std::string& head, std::size_t data, std::uint8_t fill)
{
    bytevec v = kt::tobytes(head);
    v.resize(v.size() + data, fill);
    return v;
}

// Small files of each format that stb pads out: a few bytes short of whole,
// and a header alone. The whole file loads; the cut ones are refused.
TEST(truncated, formats_padded_by_the_decoder_are_refused)
{
    kt::tempdir d;
    struct tcase { const char* why; bytevec whole; std::size_t cut; };
    // A run-length TGA of 8 x 2: one run packet per row.
    bytevec rle = tga(10, 8, 2, 24, 0, 0);
    for (int row = 0; row < 2; ++row) rle.insert(rle.end(), {0x87, 10, 20, 30});
    const tcase cases[] = {
        {"BMP, last row half there", bmp24(5, 3, 90), 54 + 16 * 2 + 7},
        {"BMP, header and palette-free start", bmp24(5, 3, 90), 60},
        {"TGA raw, last pixel short", tga(2, 4, 3, 32, 48, 77), 18 + 47},
        {"TGA raw, header alone", tga(2, 4, 3, 32, 48, 77), 18},
        {"TGA run-length, last packet short", rle, rle.size() - 1},
        {"PSD raw, blue plane short", psd(0, 3, 2, 18, 60), 26 + 14 + 17},
        {"PPM, one sample short", pnm("P6\n4 3\n255\n", 36, 200), 11 + 35},
        {"PPM, the first 13 bytes", pnm("P6\n257 189\n255\n", 257 * 189 * 3, 200), 13},
        {"PGM 16-bit, half a sample short", pnm("P5\n3 2\n65535\n", 12, 50), 13 + 11},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.why);
        kt::writefile(d / "whole", c.whole);
        EXPECT_TRUE(load(d / "whole").ok);
        kt::writefile(d / "cut", bytevec(c.whole.begin(), c.whole.begin() + static_cast<long>(c.cut)));
        EXPECT_FALSE(load(d / "cut").ok);
        // From a pipe too, which the loader reads whole into memory first.
        kt::runresult r;
        {
            std::string sh = "cat '" + (d / "cut") + "' | '" KOLVIK_BIN "' /dev/stdin '" + (d / "out.png") + "'";
            int outp[2];
            ASSERT_EQ(pipe(outp), 0);
            pid_t pid = fork();
            if (pid == 0) {
                dup2(outp[1], 2);
                close(outp[0]);
                close(outp[1]);
                execl("/bin/sh", "sh", "-c", sh.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            close(outp[1]);
            char buf[256];
            ssize_t n;
            while ((n = read(outp[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<std::size_t>(n));
            close(outp[0]);
            int st = 0;
            waitpid(pid, &st, 0);
            r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        EXPECT_EQ(r.err, "Unable to load /dev/stdin\r\n");
        EXPECT_EQ(r.status, 2);
        EXPECT_FALSE(kt::exists(d / "out.png"));
    }
}

// A PIC at its fewest bytes for each coding loads, with its pixels; a byte
// less is refused. Raw: 3 bytes a pixel; pure runs: a count and a value for
// at most 255 pixels; mixed runs: one run of 300 as a count, a 16-bit count
// and a value.
TEST(truncated, pic_at_its_fewest_bytes_loads)
{
    kt::tempdir d;
    const int w = 300, h = 2;
    bytevec raw, pure, mixed;
    for (int y = 0; y < h; ++y) {
        const auto b = static_cast<std::uint8_t>(y);
        for (int x = 0; x < w; ++x) raw.insert(raw.end(), {static_cast<std::uint8_t>(x), 7, b});
        pure.insert(pure.end(), {255, 0, 7, b, 45, 44, 7, b});
        mixed.insert(mixed.end(), {0x80, 0x01, 0x2C, 0, 7, b});
    }
    struct tcase { const char* why; int coding; bytevec rows; };
    const tcase cases[] = {
        {"raw", 0, raw},
        {"pure runs", 1, pure},
        {"mixed runs", 2, mixed},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.why);
        const bytevec file = pic(w, h, c.coding, c.rows);
        kt::writefile(d / "whole.pic", file);
        const decoded all = load(d / "whole.pic");
        ASSERT_TRUE(all.ok);
        ASSERT_EQ(all.w, w);
        ASSERT_EQ(all.h, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::uint8_t* p = &all.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
                const int red = c.coding == 0 ? x % 256 : c.coding == 1 && x >= 255 ? 44 : 0;
                ASSERT_EQ(p[0], red) << x << "," << y;
                ASSERT_EQ(p[1], 7);
                ASSERT_EQ(p[2], y);
                ASSERT_EQ(p[3], 255);
            }
        kt::writefile(d / "cut.pic", bytevec(file.begin(), file.end() - 1));
        EXPECT_FALSE(load(d / "cut.pic").ok);
    }
}

std::vector<kt::regressinput> regress()
{
    return {
        {"pic-header-only", pic(2048, 2048, 0, {})},
        {"gif-no-frame", kt::cat(kt::tobytes("GIF89a"), {0, 4, 0, 4, 0x80, 0, 0, 0, 0, 0, 255, 255, 255, 0x3B})},
    };
}

// Inputs of fuzz/regress/run made here, for the replay under the sanitizers.
TEST(truncated, regression_inputs_are_the_fixtures)
{
    EXPECT_EQ(kt::regressinputs(regress(), false), std::vector<std::string>{})
        << "remake: kolviktests --gtest_also_run_disabled_tests --gtest_filter=truncated.DISABLED_write*";
}

TEST(truncated, DISABLED_write_regression_inputs) { kt::regressinputs(regress(), true); }

// Deflate codes at most 258 bytes in 2 bits: a PNG whose IDAT data is less
// than a 1032nd of its rows is refused before it is inflated. Zeros at
// zlib's best come close (1029 to 1) and load; half of them do not.
TEST(truncated, png_at_deflates_best_ratio_loads)
{
    kt::tempdir d;
    const unsigned n = 4096;
    const bytevec rows((n * 4 + 1) * std::size_t{n}, 0);
    for (unsigned kept : {n, n / 2}) {
        SCOPED_TRACE(std::to_string(kept) + " of the rows");
        uLongf zlen = compressBound(static_cast<uLong>(rows.size()));
        bytevec z(zlen);
        ASSERT_EQ(compress2(z.data(), &zlen, rows.data(), (n * 4 + 1) * kept, 9), Z_OK);
        z.resize(zlen);
        ASSERT_GT(z.size() * 1032, rows.size() * kept / n);
        kt::writefile(d / "zeros.png", pngclaim(n, n, {kt::makechunk("IDAT", z)}));
        const decoded img = load(d / "zeros.png");
        EXPECT_EQ(img.ok, kept == n);
        if (img.ok) {
            EXPECT_EQ(img.w, static_cast<int>(n));
            EXPECT_TRUE(std::all_of(img.rgba.begin(), img.rgba.end(), [](std::uint8_t b) { return b == 0; }));
        }
    }
}

// The decoder reads a PNG's last four bytes, the IEND chunk's checksum,
// after every pixel and never checks them: a PNG that lacks only those
// loads as it always did. One that lacks more is refused.
TEST(truncated, png_lacking_only_its_last_checksum_loads_as_whole)
{
    kt::tempdir d;
    bytevec rgba(5 * 3 * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7);
    const bytevec png = kt::pngbytes(5, 3, rgba);
    kt::writefile(d / "whole.png", png);
    const decoded all = load(d / "whole.png");
    ASSERT_TRUE(all.ok);
    for (std::size_t gone = 1; gone <= 6; ++gone) {
        SCOPED_TRACE(std::to_string(gone) + " bytes gone");
        kt::writefile(d / "cut.png", bytevec(png.begin(), png.end() - static_cast<long>(gone)));
        const decoded part = load(d / "cut.png");
        if (gone <= 4) {
            ASSERT_TRUE(part.ok);
            EXPECT_TRUE(part.rgba == all.rgba);
        } else {
            EXPECT_FALSE(part.ok);
        }
    }
}

// Headers alone that claim 16384 x 16384, in every format: refused before
// the decoder allocates and fills the image, so the run stays small.
// (Before, all but PNG took hundreds of megabytes to gigabytes and up to
// seconds, then wrote a black or transparent image or were refused. The
// JPEG headers are in jpegscan_test.cpp.)
TEST(truncated, header_claiming_huge_size_is_refused_before_decoding)
{
    kt::tempdir d;
    const unsigned n = 16384;
    bytevec bmp = {'B', 'M'};
    le32(bmp, 54); le32(bmp, 0); le32(bmp, 54);
    le32(bmp, 40); le32(bmp, n); le32(bmp, n); le16(bmp, 1); le16(bmp, 24); le32(bmp, 0); le32(bmp, 0);
    le32(bmp, 0); le32(bmp, 0); le32(bmp, 0); le32(bmp, 0);
    // The run-length forms claim it with a file smaller than the fewest
    // packets that could cover so many pixels.
    bytevec tgarle = tga(10, static_cast<int>(n), static_cast<int>(n), 32, 0, 0);
    tgarle.insert(tgarle.end(), {0xFF, 1, 2, 3, 4});
    struct tcase { const char* name; bytevec file; };
    const tcase cases[] = {
        {"h.png", pngclaim(n, n, {})},
        {"hz.png", pngclaim(n, n, {kt::makechunk("IDAT", kt::zcompress({}))})},
        {"h.bmp", bmp},
        {"h.tga", tga(2, static_cast<int>(n), static_cast<int>(n), 32, 0, 0)},
        {"hrle.tga", tgarle},
        {"h.psd", psd(0, static_cast<int>(n), static_cast<int>(n), 0, 0)},
        {"hrle.psd", psd(1, static_cast<int>(n), static_cast<int>(n), 1000, 0x80)},
        {"h.ppm", kt::tobytes("P6\n16384 16384\n255\n")},
        {"h.pgm", kt::tobytes("P5\n16384 16384\n65535\n")},
        {"h.pic", pic(static_cast<int>(n), static_cast<int>(n), 0, {})},
        {"hrle.pic", pic(static_cast<int>(n), static_cast<int>(n), 2, {0x80, 0x40, 0, 1, 2, 3})},
        // A logical screen and no frame: no picture at all.
        {"h.gif", kt::cat(kt::tobytes("GIF89a"), {0, 0x40, 0, 0x40, 0x80, 0, 0, 0, 0, 0, 255, 255, 255, 0x3B})},
        // A frame as large, with no LZW data: the decoder drew nothing and
        // passed the transparent screen off as its picture.
        {"hframe.gif", kt::cat(kt::tobytes("GIF89a"), {0, 0x40, 0, 0x40, 0x80, 0, 0, 0, 0, 0, 255, 255, 255, 0x2C, 0, 0,
                                                       0, 0, 0, 0x40, 0, 0x40, 0, 2, 0, 0x3B})},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.name);
        kt::writefile(d / c.name, c.file);
        EXPECT_FALSE(load(d / c.name).ok);
        const kt::measured m = kt::runmeasured(d / c.name, d / "out.png");
        EXPECT_EQ(m.status, 2);
        // A decode would touch the claimed picture's pages (hundreds of MiB at
        // least): the peak shows it was refused before decoding.
        EXPECT_LT(m.maxrsskb, 64 * 1024) << "peak resident set " << m.maxrsskb << " KiB";
        EXPECT_FALSE(kt::exists(d / "out.png"));
    }
}

}  // namespace
