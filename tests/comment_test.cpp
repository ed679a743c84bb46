// The comment capture called directly: the chunk walk, the zlib rules and
// hostile files, every fixture run through both the file and the memory pass.
#include <gtest/gtest.h>
#include <malloc.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "input/input.h"
#include "support/testutil.h"

namespace {

using kt::bytevec;
using want = std::optional<bytevec>;  // nothing in the slot, or exactly this text

bytevec bv(std::string_view s) { return bytevec(s.begin(), s.end()); }

using kt::cat;
using kt::ztxtdata;

kt::chunk comment(std::string_view text)
{
    return kt::makechunk("zTXt", ztxtdata("Comment", 0, kt::zcompress(bv(text))));
}

bytevec png(const std::vector<kt::chunk>& before, const std::vector<kt::chunk>& after = {})
{
    return kt::pngbytes(1, 1, {10, 20, 30, 255}, before, after);
}

// A chunk as stored, for files that the fixture builder cannot make.
bytevec rawchunk(std::string_view type, const bytevec& data, std::uint32_t len)
{
    // The length is written big-endian as claimed by the caller and need not match data, which is
    // how the tests make chunks that lie about their size.
    bytevec v = {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                 static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    // A PNG chunk's CRC covers type and data but not the length, so it stays correct for the
    // stored bytes even when len is false.
    bytevec td = cat(bv(type), data);
    const auto crc = static_cast<std::uint32_t>(crc32(0, td.data(), static_cast<uInt>(td.size())));
    v = cat(v, td);
    // Most significant byte first: the shifts are 24, 16, 8 and 0.
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(crc >> s));
    return v;
}
bytevec rawchunk(std::string_view type, const bytevec& data)
{
    // The honest form: the length field is the real size of the data.
    return rawchunk(type, data, static_cast<std::uint32_t>(data.size()));
}

const bytevec sig = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
bytevec iend() { return rawchunk("IEND", {}); }

// A zlib stream made with the given deflate settings.
bytevec deflatez(const bytevec& raw, int level, int windowbits, int strategy)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, windowbits, 8, strategy), Z_OK);
    // The bound is asked for after deflateInit2 so that it fits these settings. The room has to be
    // enough for one call, because the deflate below is not repeated.
    bytevec out(deflateBound(&z, static_cast<uLong>(raw.size())) + 16);
    // next_in may be declared without const, depending on how zlib is configured; deflate only
    // reads from it.
    z.next_in = const_cast<Bytef*>(raw.data());
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // Z_STREAM_END tells that all input was taken and the stream was finished, trailer included,
    // in this one call.
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    // Reached even after a failed EXPECT, so the state is released in that case too.
    deflateEnd(&z);
    return out;
}

// Raw deflate data behind two header bytes of our own choosing.
bytevec withheader(std::uint8_t b0, std::uint8_t b1, const bytevec& raw)
{
    // Negative window bits ask zlib for bare deflate data, with neither header nor Adler-32.
    // Streams built here therefore have no trailer.
    bytevec body = deflatez(raw, 9, -15, Z_DEFAULT_STRATEGY);
    bytevec s = {b0, b1};
    return cat(s, body);
}

// The second header byte that makes (b0, b1) a multiple of 31, with the
// dictionary bit as asked.
std::uint8_t checkbyte(std::uint8_t b0, bool dict)
{
    // Read as one big-endian number, the two header bytes must be a multiple of 31, and bit 0x20
    // of the second announces a preset dictionary. For b0 = 0x78, 0x7800 leaves 30, so 0x01 is the
    // first fit without a dictionary; the next multiple, 0x7820, has the bit set and is the answer
    // with one.
    for (unsigned b1 = 0; b1 < 256; ++b1)
        if (((b0 << 8) | b1) % 31 == 0 && ((b1 & 0x20) != 0) == dict) return static_cast<std::uint8_t>(b1);
    ADD_FAILURE() << "no check byte";
    return 0;
}

// n must not exceed the size of s.
bytevec dropped(const bytevec& s, std::size_t n) { return bytevec(s.begin(), s.end() - static_cast<long>(n)); }
// fromend counts from the back: 1 is the last byte and s.size() the first, while 0 would be out of
// range. x must not be 0 or nothing changes. The copy is altered, not the caller's stream.
bytevec flipped(bytevec s, std::size_t fromend, std::uint8_t x)
{
    s[s.size() - fromend] ^= x;
    return s;
}

class commentcapture : public testing::Test {
protected:
    void SetUp() override
    {
        // Both slots are globals that outlive a test. They are emptied before and after each one,
        // so that no text passes from test to test and no block is left for the leak checker.
        kolvik::pendingcomment.reset();
        kolvik::carriedcomment.reset();
    }
    void TearDown() override
    {
        kolvik::pendingcomment.reset();
        kolvik::carriedcomment.reset();
    }

    // The slot holds nothing, or exactly want's bytes and one NUL in a block
    // of that size (exact under ASan, which reports the requested size).
    static void expectslot(const kolvik::textbuf& slot, const want& w)
    {
        // An empty optional stands for a null slot. That differs from bv(""), which wants a block
        // holding just the closing NUL: a comment chunk was met but gave no text.
        if (!w) {
            EXPECT_FALSE(slot) << "holds \"" << slot.get() << "\"";
            return;
        }
        ASSERT_TRUE(slot);
        const std::size_t n = w->size();
        // The allocator may round a block up, so without ASan only a lower bound can be asked for.
        ASSERT_GE(malloc_usable_size(slot.get()), n + 1);
#ifdef __SANITIZE_ADDRESS__
        EXPECT_EQ(malloc_usable_size(slot.get()), n + 1);
#endif
        const auto* p = reinterpret_cast<const std::uint8_t*>(slot.get());
        // Compared by length and not as a C string, because a text may hold NULs of its own.
        EXPECT_TRUE(bytevec(p, p + n) == *w) << "holds \"" << slot.get() << "\"";
        EXPECT_EQ(p[n], 0);
    }

    // Runs the memory pass, then the file pass on the same bytes; both must
    // leave w in the pending slot, and the file must be back at its start.
    void expectcapture(const bytevec& file, const want& w)
    {
        // A file without a comment leaves the slot alone, so an old text has to go first or it
        // would look like a result.
        kolvik::pendingcomment.reset();
        kolvik::capturecomment(file.data(), file.size());
        {
            SCOPED_TRACE("memory");
            expectslot(kolvik::pendingcomment, w);
        }
        // Emptied again so that the file pass cannot succeed on what the memory pass left behind.
        kolvik::pendingcomment.reset();
        kt::writefile(path, file);
        kolvik::fileptr f(std::fopen(path.c_str(), "rb"));
        ASSERT_TRUE(f);
        // The pass borrows the handle and leaves it open; f goes on to use it and closes it at the
        // end of the scope.
        kolvik::capturecomment(f.get());
        {
            SCOPED_TRACE("file");
            expectslot(kolvik::pendingcomment, w);
            EXPECT_EQ(std::ftell(f.get()), 0);
            // Reads one byte to show that the stream really delivers from the start, or EOF if the
            // file is empty.
            EXPECT_EQ(std::fgetc(f.get()), file.empty() ? EOF : file[0]);
        }
        kolvik::pendingcomment.reset();
    }

    kt::tempdir dir;
    // Built from dir, which must stay declared above it, since members are initialised in the
    // order of their declaration.
    std::string path = dir / "in.png";
};

struct tcase {
    const char* why;
    bytevec file;
    want w;
};

TEST_F(commentcapture, which_chunks_count)
{
    const bytevec text = kt::zcompress(bv("abc"));
    const bytevec pngfile = png({});
    // Without its eight signature bytes, so that a case can put a chunk between the signature and
    // IHDR.
    const bytevec plain(pngfile.begin() + 8, pngfile.end());  // its chunks without the signature
    // Position does not matter, but the type must be exactly zTXt and the data must begin with
    // "Comment" and a NUL. Seven data bytes lack that NUL and do not count; eight do, and give an
    // empty text since no stream follows. The method byte is ignored. A matching chunk replaces
    // the pending text even if its own stream fails, and leaves the empty text then. NULs inside a
    // text are kept at this stage.
    const std::vector<tcase> cases = {
        {"one comment", png({comment("abc")}), bv("abc")},
        {"no text chunk at all", png({}), std::nullopt},
        {"two comments: the last wins", png({comment("first"), comment("second")}), bv("second")},
        {"one before and one after the image data", png({comment("first")}, {comment("second")}), bv("second")},
        {"after the image data", png({}, {comment("abc")}), bv("abc")},
        {"between two image data chunks", png({kt::makechunk("IDAT", {}), comment("abc")}), bv("abc")},
        {"before the header chunk", cat(cat(sig, rawchunk("zTXt", ztxtdata("Comment", 0, text))), plain), bv("abc")},
        {"lower-case keyword", png({kt::makechunk("zTXt", ztxtdata("comment", 0, text))}), std::nullopt},
        {"keyword Comments", png({kt::makechunk("zTXt", ztxtdata("Comments", 0, text))}), std::nullopt},
        {"keyword Author", png({kt::makechunk("zTXt", ztxtdata("Author", 0, text))}), std::nullopt},
        {"keyword with a leading space", png({kt::makechunk("zTXt", ztxtdata(" Comment", 0, text))}), std::nullopt},
        {"keyword cut short", png({kt::makechunk("zTXt", ztxtdata("Commen", 0, text))}), std::nullopt},
        {"another zTXt after the comment leaves it", png({comment("abc"), kt::makechunk("zTXt", ztxtdata("Author", 0, text))}),
         bv("abc")},
        {"tEXt Comment", png({kt::makechunk("tEXt", bv(std::string_view("Comment\0abc", 11)))}), std::nullopt},
        {"iTXt Comment, plain", png({kt::makechunk("iTXt", bv(std::string_view("Comment\0\0\0\0\0abc", 15)))}),
         std::nullopt},
        {"iTXt Comment, compressed",
         png({kt::makechunk("iTXt", cat(bv(std::string_view("Comment\0\1\0\0\0", 10)), text))}), std::nullopt},
        {"chunk type in the wrong case", png({kt::makechunk("ztXt", ztxtdata("Comment", 0, text))}), std::nullopt},
        {"method byte 1", png({kt::makechunk("zTXt", ztxtdata("Comment", 1, text))}), bv("abc")},
        {"method byte 255", png({kt::makechunk("zTXt", ztxtdata("Comment", 255, text))}), bv("abc")},
        {"7 data bytes: no keyword terminator", png({kt::makechunk("zTXt", bv("Comment"))}), std::nullopt},
        {"8 data bytes", png({kt::makechunk("zTXt", bv(std::string_view("Comment\0", 8)))}), bv("")},
        {"9 data bytes", png({kt::makechunk("zTXt", bv(std::string_view("Comment\0\0", 9)))}), bv("")},
        {"empty text, compressed", png({comment("")}), bv("")},
        {"a NUL inside the text is kept", png({comment(std::string_view("ab\0cd", 5))}), bv(std::string_view("ab\0cd", 5))},
        {"a comment whose text fails still replaces the one before",
         png({comment("first"), kt::makechunk("zTXt", ztxtdata("Comment", 0, {0x78, 0x9C, 0xFF, 0xFF}))}), bv("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        expectcapture(c.file, c.w);
    }
}

TEST_F(commentcapture, zlib_header_and_stream_rules)
{
    const bytevec abc = bv("abc");
    // Copies from about 1000 bytes back: beyond the 256-byte window the header claims.
    bytevec far(40000);
    // The seed is fixed, and mt19937 gives the same numbers on every platform, so a failure can be
    // repeated.
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < 1000; ++i) far[i] = static_cast<std::uint8_t>(rng());
    // Each byte is copied from 994 to 1000 places back, depending on i % 7: i = 1000 has remainder
    // 6 and reads far[6], i = 1001 has 0 and reads far[1]. The source is always filled already.
    for (std::size_t i = 1000; i < far.size(); ++i) far[i] = far[i - 1000 + (i % 7)];
    const bytevec good = kt::zcompress(abc);
    bytevec longtext(5000);
    // Random letters compress poorly, so the stream is much longer than the 60 bytes that one case
    // keeps of it.
    for (auto& b : longtext) b = static_cast<std::uint8_t>('a' + rng() % 26);
    const bytevec longstream = kt::zcompress(longtext);

    struct zcase {
        const char* why;
        bytevec stream;
        want w;
    };
    // In the first header byte the low four bits are the method, where only 8 is accepted, and the
    // high four give the window size. 0xF8 claims too large a window and 0x08 one of 256 bytes,
    // yet neither claim limits the decoding. What counts is reaching the end of the final block:
    // the last case holds all of "xyz" in a stored block without the final bit, so its text is
    // dropped, while the same block with that bit gives "xyz".
    const std::vector<zcase> cases = {
        {"ordinary stream", good, abc},
        {"Adler-32 wrong", flipped(good, 1, 0x5A), abc},
        {"Adler-32 missing", dropped(good, 4), abc},
        {"Adler-32 half there", dropped(good, 2), abc},
        {"garbage after the trailer", cat(good, {1, 2, 3}), abc},
        {"header check fails", flipped(good, good.size() - 1, 1), bv("")},
        {"method 9 in the first byte", withheader(0x79, checkbyte(0x79, false), abc), bv("")},
        {"method 7 in the first byte", withheader(0x77, checkbyte(0x77, false), abc), bv("")},
        {"preset dictionary bit set", withheader(0x78, checkbyte(0x78, true), abc), bv("")},
        {"window bits 15 (not a legal zlib window)", withheader(0xF8, checkbyte(0xF8, false), abc), abc},
        {"window bits 0, distances beyond 256", withheader(0x08, checkbyte(0x08, false), far), far},
        {"header alone", {0x78, 0x9C}, bv("")},
        {"one header byte", {0x78}, bv("")},
        {"header and an incomplete block", {0x78, 0x9C, 0x03}, bv("")},
        {"header and an empty fixed block", {0x78, 0x9C, 0x03, 0x00}, bv("")},
        {"reserved block type", {0x78, 0x9C, 0xFF, 0xFF, 0xFF}, bv("")},
        {"stored block whose lengths disagree", {0x78, 0x9C, 0x01, 0x05, 0x00, 0x00, 0x00, 'a', 'b', 'c', 'd', 'e'},
         bv("")},
        {"stored block, complete, no trailer", {0x78, 0x01, 0x01, 0x03, 0x00, 0xFC, 0xFF, 'x', 'y', 'z'}, bv("xyz")},
        {"cut inside the data", bytevec(longstream.begin(), longstream.begin() + 60), bv("")},
        {"cut one byte before the trailer", dropped(longstream, 5), bv("")},
        {"a non-final block and then nothing", {0x78, 0x01, 0x00, 0x03, 0x00, 0xFC, 0xFF, 'x', 'y', 'z'}, bv("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The keyword and method byte are good in each case, so a failure lies in the stream and
        // must leave an empty text, not an empty slot.
        expectcapture(png({kt::makechunk("zTXt", ztxtdata("Comment", 0, c.stream))}), c.w);
    }
}

// Many streams, not one lucky one: every text must come through with its
// trailer intact, altered, partly or wholly missing; and any cut inside the
// deflate data must fail.
TEST_F(commentcapture, random_streams_ignore_the_trailer)
{
    std::mt19937 rng(20240517);
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    for (int i = 0; i < 200; ++i) {
        // From 0 to 20000 bytes, so the empty text can come up as well.
        const std::size_t len = rng() % 20001;
        bytevec text(len);
        const unsigned alphabet = 1 + rng() % 256;  // from one repeated byte to any byte
        for (auto& b : text) b = static_cast<std::uint8_t>(rng() % alphabet);
        // Level 0 only stores, so stored blocks are covered besides the compressed kinds.
        const int level = static_cast<int>(rng() % 10);
        // Gives 9 to 15. A window of 8 is left out; zlib turns it into 9 for this format anyway.
        const int wbits = 9 + static_cast<int>(rng() % 7);
        const int strategy = strategies[rng() % 5];
        const bytevec s = deflatez(text, level, wbits, strategy);
        SCOPED_TRACE("text " + std::to_string(i) + ", " + std::to_string(len) + " bytes, level " +
                     std::to_string(level) + ", window " + std::to_string(wbits) + ", strategy " +
                     std::to_string(strategy));
        // Two header bytes, at least one byte of deflate data and four of trailer. The cuts below
        // subtract up to 4 from the size and rely on this.
        ASSERT_GE(s.size(), 7u);

        const std::size_t cut = 1 + rng() % 4;  // how much of the trailer goes
        // Counted from the end, 1 to 4 falls within the Adler-32, so the deflate data stays whole.
        // The XOR value below runs from 1 to 255 and therefore always changes the byte.
        const std::size_t spoil = 1 + rng() % 4;
        const bytevec variants[] = {s, dropped(s, 4), dropped(s, cut),
                                    flipped(s, spoil, static_cast<std::uint8_t>(1 + rng() % 255))};
        for (const auto& v : variants) {
            const bytevec file = png({kt::makechunk("zTXt", ztxtdata("Comment", 0, v))});
            // The file pass is slower; every fourth text runs both.
            if (i % 4 == 0) {
                expectcapture(file, text);
            } else {
                kolvik::capturecomment(file.data(), file.size());
                expectslot(kolvik::pendingcomment, text);
            }
        }
        // Cut somewhere inside the deflate data: the final block never ends.
        const std::size_t keep = rng() % (s.size() - 4);
        const bytevec file = png({kt::makechunk("zTXt", ztxtdata("Comment", 0, bytevec(s.begin(), s.begin() + keep)))});
        SCOPED_TRACE("cut to " + std::to_string(keep) + " of " + std::to_string(s.size()));
        kolvik::capturecomment(file.data(), file.size());
        // The chunk still counts as a comment, so the slot holds the empty text and not the one
        // from the loop above.
        expectslot(kolvik::pendingcomment, bv(""));
    }
}

TEST_F(commentcapture, hostile_and_broken_files)
{
    const bytevec z = ztxtdata("Comment", 0, kt::zcompress(bv("second")));
    // Each file starts with a complete comment "first", so the result shows whether the later
    // chunk was accepted or the earlier text stayed. The 13 zero bytes do for IHDR because the
    // capture does not interpret the header.
    const bytevec start = cat(cat(sig, rawchunk("IHDR", bytevec(13))), rawchunk("zTXt", ztxtdata("Comment", 0, kt::zcompress(bv("first")))));
    bytevec badcrc = rawchunk("zTXt", z);
    badcrc.back() ^= 0xFF;
    const bytevec whole = rawchunk("zTXt", z);
    // The 64 filler bytes give the walk something to read after the false length, though far less
    // than it claims.
    const bytevec lying = cat(rawchunk("zTXt", z, 0xFFFFFFF0u), bytevec(64, 'x'));
    // A chunk counts if all its data is in the file; the CRC may be wrong or cut. Dropping 2 bytes
    // leaves the data whole, dropping 6 takes the CRC and two data bytes. After the chunk header
    // z.size() + 4 bytes remain, so a length of z.size() + 5 is one too many. A chunk that
    // overruns the file ends the walk, whatever its type, and the text found so far stays. The
    // last six files do not open with the full signature, or hold nothing behind it, and leave the
    // slot null.
    const std::vector<tcase> cases = {
        {"bad CRC is not checked", cat(cat(start, badcrc), iend()), bv("second")},
        {"no IEND", cat(start, whole), bv("second")},
        {"the file ends in the CRC", dropped(cat(start, whole), 2), bv("second")},
        {"the file ends in the data", dropped(cat(start, whole), 6), bv("first")},
        {"the file ends in a chunk header", cat(start, {0, 0, 0}), bv("first")},
        {"length claims 4 GiB", cat(start, lying), bv("first")},
        {"length claims 2 GiB", cat(start, cat(rawchunk("zTXt", z, 0x80000000u), bytevec(64, 'x'))), bv("first")},
        {"length one past the end", cat(start, rawchunk("zTXt", z, static_cast<std::uint32_t>(z.size() + 5))), bv("first")},
        {"a lying chunk of another type ends the pass",
         cat(cat(start, rawchunk("tEXt", bytevec(10), 0x7FFFFFFFu)), cat(whole, iend())), bv("first")},
        {"nothing after IEND", cat(cat(start, iend()), whole), bv("first")},
        {"empty file", {}, std::nullopt},
        {"signature only", sig, std::nullopt},
        {"seven signature bytes", dropped(sig, 1), std::nullopt},
        {"signature with one byte wrong", cat(flipped(sig, 4, 0x20), bytevec(start.begin() + 8, start.end())), std::nullopt},
        {"BMP", cat(bv("BM"), bytevec(start.begin(), start.end())), std::nullopt},
        {"GIF", cat(bv("GIF89a"), bytevec(start.begin(), start.end())), std::nullopt},
        {"PNM", cat(bv("P6\n1 1\n255\n\1\2\3"), bytevec(start.begin(), start.end())), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        expectcapture(c.file, c.w);
    }
}

// A text of many megabytes grows the block many times over and still ends in
// a block of exactly its size.
TEST_F(commentcapture, large_text)
{
    bytevec text(16u << 20);
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>("kolvik "[i % 7]);
    // Breaks the repeating pattern at the very end, so that a lost or misplaced tail cannot go
    // unnoticed.
    text[text.size() - 1] = '!';
    expectcapture(png({kt::makechunk("zTXt", ztxtdata("Comment", 0, kt::zcompress(text)))}), text);
}

// The file is left at its start whatever was read from it before.
TEST_F(commentcapture, file_is_rewound)
{
    const bytevec f = png({comment("abc")});
    kt::writefile(path, f);
    kolvik::fileptr fp(std::fopen(path.c_str(), "rb"));
    ASSERT_TRUE(fp);
    // Twenty bytes reach past the signature and into the data of IHDR. A walk that started from
    // there would not see a signature, so the pass has to go back to the start before reading, not
    // just afterwards.
    unsigned char head[20];
    ASSERT_EQ(std::fread(head, 1, sizeof head, fp.get()), sizeof head);
    kolvik::capturecomment(fp.get());
    EXPECT_EQ(std::ftell(fp.get()), 0);
    expectslot(kolvik::pendingcomment, bv("abc"));
    // Reading the whole file once more shows that the handle is fit for a decoder that expects to
    // begin at the first byte.
    bytevec again(f.size());
    EXPECT_EQ(std::fread(again.data(), 1, again.size(), fp.get()), f.size());
    EXPECT_TRUE(again == f);
}

// A pending text is replaced by the next comment chunk (the old block is
// released: the leak checker would see it) and kept through files without one.
TEST_F(commentcapture, pending_text_is_replaced_or_kept)
{
    const bytevec withcomment = png({comment("new")});
    const bytevec without = png({});
    kolvik::capturecomment(withcomment.data(), withcomment.size());
    // This file has no comment chunk, so the pass must neither clear nor replace the pending text.
    kolvik::capturecomment(without.data(), without.size());
    expectslot(kolvik::pendingcomment, bv("new"));
    kolvik::capturecomment(withcomment.data(), withcomment.size());
    // Ownership moves to t, which frees the block, and the slot is left null.
    kolvik::textbuf t = kolvik::takepending();
    expectslot(t, bv("new"));
    EXPECT_FALSE(kolvik::pendingcomment);
}

TEST_F(commentcapture, loadimg_hands_the_comment_over)
{
    bytevec rgba(4 * 4 * 4, 200);
    bytevec good = kt::pngbytes(4, 4, rgba, {comment("abc")});
    // Image data that inflates to garbage: the decoder fails after the comment.
    bytevec broken = kt::pngbytes(4, 4, rgba, {comment("abc"), kt::makechunk("IDAT", {0x78, 0x9C, 0xFF, 0xFF})});
    struct lcase {
        const char* why;
        bytevec file;
        bool decodes;
        want carried;
    };
    // The comment is captured independently of the decoding, so it is handed over even when
    // loadimg returns no image. In the fifth case the IEND is dropped and a chunk with a false
    // length takes its place: decoding fails, but the comment before it was complete. The PNM has
    // a PNG with a comment behind its pixel, and that one must not be found.
    const std::vector<lcase> cases = {
        {"a PNG with a comment", good, true, bv("abc")},
        {"a PNG that fails to decode after its comment", broken, false, bv("abc")},
        {"a PNG with the comment after the image", kt::pngbytes(4, 4, rgba, {}, {comment("late")}), true, bv("late")},
        {"a PNG without one", kt::pngbytes(4, 4, rgba), true, std::nullopt},
        {"a PNG ending in a chunk that claims 4 GiB, after its comment",
         cat(dropped(good, 12), {0xFF, 0xFF, 0xFF, 0xF0, 'z', 'T', 'X', 't', 'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0}),
         false, bv("abc")},
        {"a PNM", cat(bv("P6\n1 1\n255\n\1\2\3"), good), true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        kt::writefile(path, c.file);
        // Emptied for each case, so that a text found afterwards can only come from this call.
        kolvik::carriedcomment.reset();
        int w = -1, h = -1;
        kolvik::heapbuf img = kolvik::loadimg(path.c_str(), w, h);
        EXPECT_EQ(static_cast<bool>(img), c.decodes);
        expectslot(kolvik::carriedcomment, c.carried);
        // Nothing may stay pending after the handover, or a later load could pick up this file's
        // comment.
        EXPECT_FALSE(kolvik::pendingcomment);
    }

    // A file that cannot be opened leaves both slots as they were.
    kolvik::carriedcomment.reset(static_cast<char*>(std::malloc(4)));
    std::memcpy(kolvik::carriedcomment.get(), "old", 4);
    int w = -1, h = -1;
    // The failed open must come before anything touches the carried text, so "old" is still there.
    EXPECT_FALSE(kolvik::loadimg((dir / "missing.png").c_str(), w, h));
    expectslot(kolvik::carriedcomment, bv("old"));
}

// Real files with text chunks that are not a zTXt "Comment"; and one of them
// with such a chunk spliced in behind its own text chunks.
TEST_F(commentcapture, corpus_near_misses)
{
    KT_NEED_CORPUS();
    const std::string dirs = kt::corpus() + "/images/png/";
    for (const char* name : {"itxt_chunks.png", "hopper_idat_after_image_end.png", "pngsuite/ctzn0g04.png"}) {
        SCOPED_TRACE(name);
        const bytevec f = kt::readfile(dirs + name);
        ASSERT_GT(f.size(), 8u);
        // These are genuine encoder outputs with text chunks of their own; neither pass may take
        // one of them for the comment.
        expectcapture(f, std::nullopt);
    }
    const bytevec f = kt::readfile(dirs + "pngsuite/ctzn0g04.png");
    // Splice after IHDR (8 signature bytes + 25 bytes of chunk).
    ASSERT_GT(f.size(), 33u);
    // IHDR takes 25 bytes: four of length, four of type, 13 of data and four of CRC. The first 33
    // bytes therefore end exactly on a chunk boundary.
    bytevec spliced(f.begin(), f.begin() + 33);
    spliced = cat(spliced, rawchunk("zTXt", ztxtdata("Comment", 0, kt::zcompress(bv("spliced")))));
    spliced.insert(spliced.end(), f.begin() + 33, f.end());
    // The rest of the file follows the new chunk, so its own text chunks are walked afterwards and
    // must leave the captured text in place.
    expectcapture(spliced, bv("spliced"));
}

}  // namespace
