// The image data of a PNG: zlib streams of every kind a file may hold, and
// what loading the PNG gives for each. The answers are those of stb's own
// inflater, which libdeflate now stands in for wherever the result is
// certainly the same; the table checks both paths give them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "input/input.h"
#include "support/testutil.h"

namespace {

using kt::bytevec;

void be32(bytevec& v, std::uint32_t x)
{
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(x >> s));
}

// A PNG of this header whose image data is stream, cut into IDAT chunks of
// at most piece bytes (0: one chunk), with an empty IDAT after the first.
bytevec pngof(int w, int h, int depth, int colour, int interlace, const bytevec& stream, std::size_t piece = 0,
              bool empty = false)
{
    bytevec ihdr;
    be32(ihdr, static_cast<std::uint32_t>(w));
    be32(ihdr, static_cast<std::uint32_t>(h));
    ihdr.push_back(static_cast<std::uint8_t>(depth));
    ihdr.push_back(static_cast<std::uint8_t>(colour));
    ihdr.push_back(0);
    ihdr.push_back(0);
    ihdr.push_back(static_cast<std::uint8_t>(interlace));
    auto put = [](bytevec& f, const kt::chunk& c) {
        be32(f, static_cast<std::uint32_t>(c.data.size()));
        f.insert(f.end(), c.type.begin(), c.type.end());
        f.insert(f.end(), c.data.begin(), c.data.end());
        std::uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(c.type.data()), 4);
        crc = crc32(crc, c.data.data(), static_cast<uInt>(c.data.size()));
        be32(f, crc);
    };
    bytevec f = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    put(f, {"IHDR", ihdr});
    const std::size_t step = piece ? piece : stream.size() + 1;
    for (std::size_t at = 0; at < stream.size() || at == 0; at += step) {
        const std::size_t n = std::min(step, stream.size() - at);
        put(f, {"IDAT", bytevec(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n))});
        if (empty && at == 0) put(f, {"IDAT", {}});
        if (stream.empty()) break;
    }
    put(f, {"IEND", {}});
    return f;
}

// The test image: 37 x 9 RGB, rows unfiltered, with runs and repeats in it
// so that a compressor finds matches, and noise so that it finds literals.
constexpr int imgw = 37, imgh = 9;

bytevec rawrows(int rows = imgh)
{
    bytevec raw;
    std::uint32_t seed = 12345;
    for (int y = 0; y < rows; ++y) {
        raw.push_back(0);
        for (int x = 0; x < imgw; ++x) {
            seed = seed * 1103515245u + 12345u;
            const bool flat = (x / 6 + y) % 3 == 0;
            raw.push_back(flat ? 200 : static_cast<std::uint8_t>(seed >> 24));
            raw.push_back(flat ? 200 : static_cast<std::uint8_t>(x * 7 + y));
            raw.push_back(flat ? 200 : static_cast<std::uint8_t>(seed >> 16));
        }
    }
    return raw;
}

bytevec rgbaof(const bytevec& raw, int rows)
{
    bytevec px;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < imgw; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * (1 + imgw * 3) + 1 + x * 3;
            px.insert(px.end(), {raw[at], raw[at + 1], raw[at + 2], 255});
        }
    return px;
}

std::uint32_t adler(const bytevec& raw) { return static_cast<std::uint32_t>(adler32(1, raw.data(), static_cast<uInt>(raw.size()))); }

// Raw deflate data of raw by zlib, at this level and strategy.
bytevec deflated(const bytevec& raw, int level = 9, int strategy = Z_DEFAULT_STRATEGY, const bytevec& dict = {})
{
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 9, strategy), Z_OK);
    if (!dict.empty()) deflateSetDictionary(&zs, dict.data(), static_cast<uInt>(dict.size()));
    bytevec out(deflateBound(&zs, static_cast<uLong>(raw.size())) + 16);
    zs.next_in = const_cast<Bytef*>(raw.data());
    zs.avail_in = static_cast<uInt>(raw.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// A zlib stream: the two header bytes, the deflate data, the Adler-32 of raw.
bytevec zwrap(const bytevec& data, const bytevec& raw, std::uint8_t cmf = 0x78, int flg = -1)
{
    std::uint8_t f = 0xDA & 0xC0;
    if (flg >= 0) f = static_cast<std::uint8_t>(flg);
    f = static_cast<std::uint8_t>(f + (31 - (cmf * 256 + f) % 31) % 31);
    bytevec z(data.size() + 2);
    z[0] = cmf;
    z[1] = f;
    std::copy(data.begin(), data.end(), z.begin() + 2);
    be32(z, adler(raw));
    return z;
}

// Deflate data written by hand, bit by bit as RFC 1951 packs them, for the
// codes no compressor writes.
struct bitwriter {
    bytevec out;
    std::uint32_t acc = 0;
    int n = 0;
    void bits(std::uint32_t v, int count)  // value's low bit first
    {
        for (int i = 0; i < count; ++i) {
            acc |= ((v >> i) & 1u) << n;
            if (++n == 8) {
                out.push_back(static_cast<std::uint8_t>(acc));
                acc = 0;
                n = 0;
            }
        }
    }
    void code(std::uint32_t c, int len)  // a Huffman code, its high bit first
    {
        for (int i = len - 1; i >= 0; --i) bits((c >> i) & 1u, 1);
    }
    bytevec done()
    {
        if (n) out.push_back(static_cast<std::uint8_t>(acc));
        acc = 0;
        n = 0;
        return out;
    }
    // A symbol of the fixed literal/length code.
    void fixed(int sym)
    {
        if (sym < 144) code(0x30 + sym, 8);
        else if (sym < 256) code(0x190 + sym - 144, 9);
        else if (sym < 280) code(sym - 256, 7);
        else code(0xC0 + sym - 280, 8);
    }
};

// raw as one fixed-code block of literals, but with the match that insert
// writes at byte at (the bits after the length symbol, and how many bytes of
// raw it stands for) in place of those literals.
template <typename F>
bytevec fixedblock(const bytevec& raw, std::size_t at, std::size_t covers, F insert)
{
    bitwriter b;
    b.bits(1, 1);  // final
    b.bits(1, 2);  // fixed codes
    for (std::size_t i = 0; i < raw.size();) {
        if (i == at) {
            insert(b);
            if (covers) {
                i += covers;
                continue;
            }
        }
        b.fixed(raw[i++]);
    }
    b.fixed(256);
    return b.done();
}

// Where raw has four equal bytes in a row: a match of length 3 at distance
// 1 can stand for the last three.
std::size_t runat(const bytevec& raw)
{
    for (std::size_t i = 1; i + 2 < raw.size(); ++i)
        if (raw[i - 1] == raw[i] && raw[i] == raw[i + 1] && raw[i] == raw[i + 2]) return i;
    ADD_FAILURE() << "no run of four in the test image";
    return 0;
}

// A dynamic block whose distance code has a single code word, '0', of
// length 1; the one match of length 3 at distance 1 is written with distword
// (0: the code word, 1: the word the code leaves unassigned).
bytevec onedistance(const bytevec& raw, int distword)
{
    bitwriter b;
    b.bits(1, 1);  // final
    b.bits(2, 2);  // dynamic codes
    b.bits(258 - 257, 5);  // literals 0-255, end of block, length 3
    b.bits(1 - 1, 5);      // one distance symbol
    // Code-length code: 8 in one bit, 9 and 1 in two (order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1).
    b.bits(18 - 4, 4);
    const int order[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
    for (int s : order) b.bits(s == 8 ? 1 : s == 9 || s == 1 ? 2 : 0, 3);
    // Canonical codes: 8 -> 0, 1 -> 10, 9 -> 11.
    auto len = [&](int l) { l == 8 ? b.code(0, 1) : l == 1 ? b.code(2, 2) : b.code(3, 2); };
    // Literal lengths: 0-253 of 8 bits, 254, 255, end and length 3 of 9.
    for (int s = 0; s < 258; ++s) len(s < 254 ? 8 : 9);
    len(1);  // the single distance symbol, 0 (distance 1)
    auto lit = [&](int s) { s < 254 ? b.code(s, 8) : b.code(0x1FC + (s - 254), 9); };
    const std::size_t at = runat(raw);
    for (std::size_t i = 0; i < raw.size();) {
        if (i == at) {
            lit(257);
            b.bits(static_cast<std::uint32_t>(distword), 1);
            i += 3;
            continue;
        }
        lit(raw[i++]);
    }
    lit(256);
    return b.done();
}

kt::loaded loadbytes(const bytevec& file)
{
    kt::tempdir dir;
    kt::writefile(dir / "t.png", file);
    return kt::loadfile(dir / "t.png");
}

// What loading gives: refused; loaded, the stream inflated by stb's
// inflater or by libdeflate; or, where the mend differs from stb by name,
// loaded by libdeflate where stb's inflater refuses it.
enum outcome { refused, bystb, bylib, named };

struct tcase {
    const char* why;
    bytevec stream;
    outcome out;
    int rows = imgh;  // the image's height, and the rows the stream is of
};

std::vector<tcase> cases()
{
    const bytevec raw = rawrows();
    const bytevec d9 = deflated(raw);
    const bytevec good = zwrap(d9, raw);
    std::vector<tcase> t;
    auto add = [&](const char* why, bytevec s, outcome out) { t.push_back({why, std::move(s), out, imgh}); };

    add("a zlib stream as zlib writes it", good, bylib);
    add("stored blocks", zwrap(deflated(raw, 0), raw), bylib);
    add("fixed codes", zwrap(deflated(raw, 9, Z_FIXED), raw), bylib);
    add("Huffman codes only", zwrap(deflated(raw, 9, Z_HUFFMAN_ONLY), raw), bylib);
    add("runs only", zwrap(deflated(raw, 9, Z_RLE), raw), bylib);
    add("fastest level", zwrap(deflated(raw, 1), raw), bylib);

    // The Adler-32 trailer is never checked.
    bytevec s = good;
    s[s.size() - 1] ^= 0x5A;
    add("a wrong Adler-32", s, bystb);
    s = good;
    for (int i = 0; i < 4; ++i) s[s.size() - 1 - i] = 0;
    add("an Adler-32 of zeros", s, bystb);

    // stb reads ahead 16 bits before each code, as zeros past the end,
    // but fails when the end is reached at a code with less than 16 bits in
    // hand. So a stream that lacks its trailer may or may not load, by
    // where its last codes fall: each of these as stb decides it.
    static const char* cutwhy[] = {"", "three bytes of the Adler-32", "two bytes of the Adler-32",
                                   "one byte of the Adler-32", "no Adler-32"};
    for (int rows : {imgh, 8}) {
        const bytevec r = rawrows(rows);
        for (int cut = 1; cut <= 4; ++cut) {
            s = zwrap(deflated(r), r);
            s.resize(s.size() - static_cast<std::size_t>(cut));
            t.push_back({cutwhy[cut], s, rows == imgh || cut <= 2 ? bystb : refused, rows});
        }
    }
    // A stored block at the end needs no read-ahead.
    s = zwrap(deflated(raw, 0), raw);
    s.resize(s.size() - 4);
    add("stored blocks and no Adler-32", s, bystb);

    // Bytes after the end of the stream are not read.
    s = good;
    s.insert(s.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9});
    add("nine bytes after the Adler-32", s, bylib);
    s = good;
    s.insert(s.end(), good.begin(), good.end());
    add("the stream twice", s, bylib);

    // A stream that ends early: the image cannot be had.
    s = good;
    s.resize(good.size() / 2);
    add("the stream cut in half", s, refused);
    s = good;
    s.resize(good.size() - 8);
    add("the stream cut eight bytes short", s, refused);
    add("the header alone", bytevec(good.begin(), good.begin() + 2), refused);
    add("the header and one byte", bytevec(good.begin(), good.begin() + 3), refused);
    add("no image data at all", bytevec{}, refused);

    // The header: a multiple of 31, deflate, no preset dictionary; the
    // window size is not looked at.
    s = good;
    s[1] ^= 1;
    add("a header that is no multiple of 31", s, refused);
    add("compression method 7", zwrap(d9, raw, 0x77), refused);
    add("a window of 2^23 bytes (CINFO 15)", zwrap(d9, raw, 0xF8), bylib);
    add("a window of 256 bytes (CINFO 0)", zwrap(d9, raw, 0x08), bylib);
    bytevec dict(raw.begin(), raw.begin() + 40);
    s = zwrap(deflated(raw, 9, Z_DEFAULT_STRATEGY, dict), raw, 0x78, 0xC0 | 0x20);
    s.insert(s.begin() + 2, {0, 0, 0, 0});
    const std::uint32_t did = adler(dict);
    for (int i = 0; i < 4; ++i) s[2 + i] = static_cast<std::uint8_t>(did >> (24 - 8 * i));
    add("a preset dictionary", s, refused);
    add("the preset dictionary bit set on a plain stream", zwrap(d9, raw, 0x78, 0x20), refused);

    // The stream's output: too short fails, longer than the image is fine.
    bytevec shortraw(raw.begin(), raw.end() - 1);
    add("one byte short of the image", zwrap(deflated(shortraw), shortraw), refused);
    bytevec longraw = rawrows(imgh + 1);
    add("a row more than the image", zwrap(deflated(longraw), longraw), bystb);
    longraw = rawrows(imgh * 40);
    add("forty times the image", zwrap(deflated(longraw), longraw), bystb);

    // A corrupt code in the deflate data.
    // Corrupt deflate data.
    bitwriter b;
    b.bits(1, 1);
    b.bits(3, 2);
    add("block type 3", zwrap(b.done(), raw), refused);
    b = {};
    b.bits(1, 1);
    b.bits(1, 2);
    b.fixed(257);  // a match of 3 before any output
    b.bits(0, 5);
    b.fixed(256);
    add("a distance before the start", zwrap(b.done(), raw), refused);

    // The length symbols 286 and 287 exist only in the fixed code; stb takes
    // them for matches of no bytes, and reads the distance after them.
    const std::size_t run = runat(raw);
    add("a length symbol 286 among the literals", zwrap(fixedblock(raw, run, 0, [](bitwriter& w) {
                                                                w.fixed(286);
                                                                w.bits(0, 5);
                                                            }), raw),
        bystb);

    // Distance symbols 30 and 31 have no distance: a match that used one
    // copied bytes not yet written (refused since the mend); a match of no
    // bytes copies nothing.
    add("a match at distance symbol 30", zwrap(fixedblock(raw, run, 3, [](bitwriter& w) {
                                                 w.fixed(257);
                                                 w.code(30, 5);
                                             }), raw),
        refused);
    add("a length symbol 287 and distance symbol 31", zwrap(fixedblock(raw, run, 0, [](bitwriter& w) {
                                                               w.fixed(287);
                                                               w.code(31, 5);
                                                           }), raw),
        bystb);

    // A distance code of a single word of one bit: the word '0' is it, the
    // word '1' is no code at all.
    add("a single distance code word", zwrap(onedistance(raw, 0), raw), bylib);
    // The named difference: libdeflate reads the unassigned word as the
    // one there is, and the Adler-32 of what it read lets its reading stand.
    add("the distance word a single code leaves unused", zwrap(onedistance(raw, 1), raw), named);
    s = zwrap(onedistance(raw, 1), raw);
    s[s.size() - 1] ^= 1;
    add("the distance word a single code leaves unused, and a wrong Adler-32", s, refused);
    return t;
}

// Each case as kolvik loads it, and as stb's own inflater alone does.
TEST(inflate, crafted_streams_load_as_stb_reads_them)
{
    for (const tcase& c : cases()) {
        SCOPED_TRACE(c.why);
        SCOPED_TRACE(c.rows);
        const bytevec want = rgbaof(rawrows(c.rows), c.rows);
        for (int stbonly = 0; stbonly < 2; ++stbonly)
            for (int split = 0; split < 2; ++split) {
                SCOPED_TRACE(stbonly ? "stb's inflater alone" : "as kolvik loads it");
                SCOPED_TRACE(split ? "in IDAT chunks of 7 bytes and an empty one" : "in one IDAT chunk");
                kolvik::stbinflateonly = stbonly == 1;
                const long before = kolvik::libinflated;
                const kt::loaded r = loadbytes(pngof(imgw, c.rows, 8, 2, 0, c.stream, split ? 7 : 0, split == 1));
                kolvik::stbinflateonly = false;
                const bool lib = kolvik::libinflated != before;
                const bool loads = c.out == bystb || c.out == bylib || (c.out == named && !stbonly);
                EXPECT_EQ(r.ok, loads);
                EXPECT_EQ(lib, !stbonly && (c.out == bylib || c.out == named));
                if (r.ok) {
                    EXPECT_EQ(r.w, imgw);
                    EXPECT_EQ(r.h, c.rows);
                    EXPECT_TRUE(r.px == want);
                }
            }
    }
}

}  // namespace

namespace {

// Every PNG of the corpus and of examples/ loads as stb's inflater alone
// loads it, pixel for pixel, or is refused as it refuses it; and every one
// that loads, but the two whose image data has no zlib header (Apple's
// CgBI files), was inflated by libdeflate.
TEST(inflate, corpus_pngs_load_as_with_stbs_inflater)
{
    KT_NEED_CORPUS();
    std::vector<std::string> paths;
    for (const auto& e : std::filesystem::recursive_directory_iterator(kt::corpus() + "/images/png"))
        if (e.is_regular_file() && e.path().extension() == ".png") paths.push_back(e.path().string());
    for (const auto& e : std::filesystem::directory_iterator(KOLVIK_SOURCE_DIR "/examples"))
        if (e.is_regular_file() && e.path().extension() == ".png") paths.push_back(e.path().string());
    ASSERT_GT(paths.size(), 50u);
    int bylib = 0;
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        int w1, h1, w2, h2;
        kolvik::stbinflateonly = true;
        kolvik::heapbuf stb = kolvik::loadimg(path.c_str(), w1, h1);
        kolvik::stbinflateonly = false;
        const long before = kolvik::libinflated;
        kolvik::heapbuf now = kolvik::loadimg(path.c_str(), w2, h2);
        const bool lib = kolvik::libinflated != before;
        ASSERT_EQ(now != nullptr, stb != nullptr);
        if (!now) continue;
        ASSERT_EQ(w1, w2);
        ASSERT_EQ(h1, h2);
        EXPECT_EQ(std::memcmp(now.get(), stb.get(), static_cast<std::size_t>(w1) * h1 * 4), 0);
        const bool cgbi = path.find("/iphone_") != std::string::npos;
        EXPECT_EQ(lib, !cgbi);
        bylib += lib;
    }
    EXPECT_GT(bylib, 40);
}

}  // namespace
