// Inputs that ask for a lot: thousands of GIF frames, images at the 2^31-byte
// bound, a comment that inflates to hundreds of megabytes. Each must end with
// a defined message and status, never a crash or a hang.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "input/input.h"
#include "support/testutil.h"

namespace {

using kt::bytevec;

void le16(bytevec& v, unsigned x)
{
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}

// LZW data of a GIF frame with minimum code size 2 (codes of 3 bits): a clear
// code before every literal keeps the code width from growing.
bytevec lzwframe(const std::vector<int>& indices)
{
    std::vector<int> codes;
    for (int i : indices) codes.insert(codes.end(), {4, i});
    codes.push_back(5);
    bytevec packed;
    unsigned acc = 0, nbits = 0;
    for (int c : codes) {
        acc |= static_cast<unsigned>(c) << nbits;
        nbits += 3;
        for (; nbits >= 8; nbits -= 8, acc >>= 8) packed.push_back(static_cast<std::uint8_t>(acc));
    }
    if (nbits) packed.push_back(static_cast<std::uint8_t>(acc));
    bytevec out{2};
    for (std::size_t i = 0; i < packed.size(); i += 255) {
        std::size_t n = std::min<std::size_t>(255, packed.size() - i);
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), packed.begin() + static_cast<long>(i), packed.begin() + static_cast<long>(i + n));
    }
    out.push_back(0);
    return out;
}

// A GIF89a of a w x h screen with the colour table black, white, red, green
// and one frame per entry of frames, each fw x fh at the top left.
bytevec gifbytes(unsigned w, unsigned h, unsigned fw, unsigned fh, const std::vector<std::vector<int>>& frames)
{
    bytevec g = kt::tobytes("GIF89a");
    le16(g, w);
    le16(g, h);
    g.insert(g.end(), {0x81, 0, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 255, 0});
    for (const auto& f : frames) {
        g.push_back(0x2C);
        le16(g, 0), le16(g, 0), le16(g, fw), le16(g, fh);
        g.push_back(0);
        bytevec data = lzwframe(f);
        g.insert(g.end(), data.begin(), data.end());
    }
    g.push_back(0x3B);
    return g;
}

// A frame of an animation: its rectangle, its disposal, whether it is
// interlaced, and its colour indices in the order the data carries them.
struct gifframe {
    unsigned x, y, w, h, dispose;
    bool interlaced;
    std::vector<int> indices;
    bytevec data = {};  // LZW data as it stands, instead of the indices
};

// A GIF89a animation on a w x h screen with the colour table of gifbytes and
// background index bg, each frame after a control extension of its own.
bytevec gifanim(unsigned w, unsigned h, unsigned bg, const std::vector<gifframe>& frames)
{
    bytevec g = kt::tobytes("GIF89a");
    le16(g, w);
    le16(g, h);
    g.insert(g.end(), {0x81, static_cast<std::uint8_t>(bg), 0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 255, 0});
    for (const gifframe& f : frames) {
        g.insert(g.end(), {0x21, 0xF9, 4, static_cast<std::uint8_t>(f.dispose << 2), 0, 0, 0, 0});
        g.push_back(0x2C);
        le16(g, f.x), le16(g, f.y), le16(g, f.w), le16(g, f.h);
        g.push_back(f.interlaced ? 0x40 : 0);
        bytevec data = f.data.empty() ? lzwframe(f.indices) : f.data;
        g.insert(g.end(), data.begin(), data.end());
    }
    g.push_back(0x3B);
    return g;
}

void be32(bytevec& v, std::uint32_t x)
{
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(x >> 24), static_cast<std::uint8_t>(x >> 16),
                               static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x)};
    v.insert(v.end(), b, b + 4);
}

bytevec rawchunk(const std::string& type, const bytevec& data)
{
    bytevec c;
    c.reserve(data.size() + 12);
    be32(c, static_cast<std::uint32_t>(data.size()));
    c.insert(c.end(), type.begin(), type.end());
    c.insert(c.end(), data.begin(), data.end());
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
    crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
    be32(c, static_cast<std::uint32_t>(crc));
    return c;
}

// Raw deflate of the bytes of lead and nz zeros, ended by a full flush: byte
// aligned and with no history, so such pieces can follow one another.
bytevec rawpiece(const bytevec& lead, std::size_t nz)
{
    bytevec in = lead;
    in.resize(lead.size() + nz, 0);
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    bytevec out(deflateBound(&zs, static_cast<uLong>(in.size())) + 16);
    zs.next_in = in.data();
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FULL_FLUSH);
    out.erase(out.end() - static_cast<long>(zs.avail_out), out.end());
    deflateEnd(&zs);
    return out;
}

// zlib stream of the bytes of lead and then n zeros. One deflated megabyte
// of zeros is repeated, so that gigabytes cost milliseconds to make.
bytevec zeros(std::uint64_t n, const bytevec& lead = {})
{
    constexpr std::size_t piece = 1 << 20;
    bytevec z{0x78, 0xDA};
    const std::size_t first = n < piece ? static_cast<std::size_t>(n) : piece;
    bytevec p = rawpiece(lead, first);
    z.insert(z.end(), p.begin(), p.end());
    n -= first;
    uLong adler = adler32(adler32(1, nullptr, 0), lead.data(), static_cast<uInt>(lead.size()));
    const bytevec zero(piece, 0);
    adler = adler32(adler, zero.data(), static_cast<uInt>(first));
    const bytevec seg = rawpiece({}, piece);
    const uLong segadler = adler32(1, zero.data(), piece);
    for (; n >= piece; n -= piece) {
        z.insert(z.end(), seg.begin(), seg.end());
        adler = adler32_combine(adler, segadler, piece);
    }
    if (n) {
        p = rawpiece({}, static_cast<std::size_t>(n));
        z.insert(z.end(), p.begin(), p.end());
        adler = adler32(adler, zero.data(), static_cast<uInt>(n));
    }
    z.insert(z.end(), {0x03, 0x00});  // an empty final block
    be32(z, static_cast<std::uint32_t>(adler));
    return z;
}

// A PNG header claiming w x h RGBA, with the given IDAT and extra chunks.
bytevec pngclaim(std::uint32_t w, std::uint32_t h, const bytevec& idat, const bytevec& extra = {})
{
    bytevec p{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    bytevec ihdr;
    be32(ihdr, w);
    be32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    for (const bytevec& c : {rawchunk("IHDR", ihdr), extra, rawchunk("IDAT", idat), rawchunk("IEND", {})})
        p.insert(p.end(), c.begin(), c.end());
    return p;
}

TEST(bounds, gif_of_five_thousand_frames_stacks)
{
    kt::tempdir dir;
    // Frame k shows colour k % 3 (black, white, red) in its first pixel, and
    // green in the other three: all four are built-in colours, kept as they are.
    std::vector<std::vector<int>> frames;
    for (int k = 0; k < 5000; ++k) frames.push_back({k % 3, 3, 3, 3});
    kt::writefile(dir / "many.gif", gifbytes(2, 2, 2, 2, frames));

    kt::runresult r = kt::runkolvik({dir / "many.gif", dir / "out.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    kt::pnginfo png = kt::readpng(dir / "out.png");
    ASSERT_TRUE(png.ok);
    ASSERT_EQ(png.width, 2);
    ASSERT_EQ(png.height, 10000);
    const std::uint8_t first[3][3] = {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}};
    for (int k = 0; k < 5000; ++k) {
        const std::uint8_t* top = &png.rgba[static_cast<std::size_t>(k) * 16];
        ASSERT_EQ(std::memcmp(top, first[k % 3], 3), 0) << "frame " << k;
        ASSERT_EQ(top[4 + 1], 255) << "frame " << k << " second pixel is green";
        ASSERT_EQ(top[8 + 4 + 1], 255) << "frame " << k << " last pixel is green";
    }
}

// Frames composed one on another as the animation shows them: a frame left
// in place, one restored to what was under it, one restored to the frame
// before, the first frame's undrawn pixels in the background colour, an
// interlaced frame restored row by row, a frame that fails. Each frame is a
// canvas of its own.
struct composed {
    const char* why;
    unsigned w, h, bg;
    std::vector<gifframe> frames;
    std::vector<std::uint32_t> want;  // the frames' pixels, stacked
};

std::vector<composed> composedcases()
{
    const std::uint32_t k = kt::rgba(0, 0, 0), w = kt::rgba(255, 255, 255), r = kt::rgba(255, 0, 0),
                        g = kt::rgba(0, 255, 0), none = kt::rgba(0, 0, 0, 0);
    const std::vector<int> red16(16, 2);
    return {
        {"left in place, restored to what was under it, restored to the frame before", 4, 4, 0,
         {{0, 0, 4, 4, 1, false, red16}, {1, 1, 2, 2, 2, false, {3, 3, 3, 3}}, {0, 0, 1, 1, 3, false, {1}},
          {3, 3, 1, 1, 0, false, {0}}},
         {r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r,
          r, r, r, r, r, g, g, r, r, g, g, r, r, r, r, r,
          w, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r,
          r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, k}},
        {"the first frame's undrawn pixels in the background colour; its restoring to the frame before, with none, "
         "restores what was under it",
         3, 2, 3, {{1, 0, 1, 1, 3, false, {2}}, {2, 1, 1, 1, 0, false, {1}}},
         {g, r, g, g, g, g,
          g, none, g, g, g, w}},
        {"an interlaced frame restored to what was under it", 3, 10, 0,
         {{0, 0, 3, 10, 1, false, std::vector<int>(30, 2)},
          {1, 1, 2, 8, 2, true, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}},
          {0, 0, 1, 1, 0, false, {3}}},
         {r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r,
          r, r, r, r, k, k, r, w, w, r, k, k, r, w, w, r, k, k, r, w, w, r, k, k, r, w, w, r, r, r,
          g, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r}},
        // Code 7 right after a clear code, when the next free entry is 6.
        {"a later frame that fails to decode leaves the frames before it", 4, 4, 0,
         {{0, 0, 4, 4, 1, false, red16}, {0, 0, 1, 1, 0, false, {}, {2, 1, 0x3C, 0}}},
         std::vector<std::uint32_t>(16, r)},
    };
}

TEST(bounds, gif_frames_are_composed_and_disposed_of)
{
    kt::tempdir dir;
    for (const composed& c : composedcases()) {
        SCOPED_TRACE(c.why);
        kt::writefile(dir / "anim.gif", gifanim(c.w, c.h, c.bg, c.frames));
        int iw = 0, ih = 0;
        kolvik::heapbuf img = kolvik::loadimg((dir / "anim.gif").c_str(), iw, ih);
        kolvik::carriedcomment.reset();
        ASSERT_TRUE(img);
        ASSERT_EQ(iw, static_cast<int>(c.w));
        ASSERT_EQ(static_cast<std::size_t>(iw) * ih, c.want.size());
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            std::uint32_t got;
            std::memcpy(&got, &img[4 * i], 4);
            EXPECT_EQ(got, c.want[i]) << "pixel " << i % c.w << ", " << i / c.w;
        }
    }
}

// A frame whose LZW data is too short to code its rectangle is refused (the
// decoder left the rest as the canvas was); coded whole, it loads.
TEST(bounds, gif_frame_whose_data_cannot_cover_it_is_refused)
{
    kt::tempdir dir;
    std::vector<int> all(200 * 100);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i % 3);
    kt::writefile(dir / "whole.gif", gifbytes(200, 100, 200, 100, {all}));
    int w = 0, h = 0;
    kolvik::heapbuf img = kolvik::loadimg((dir / "whole.gif").c_str(), w, h);
    kolvik::carriedcomment.reset();
    ASSERT_TRUE(img);
    ASSERT_EQ(w, 200);
    ASSERT_EQ(h, 100);
    const std::uint32_t colour[3] = {kt::rgba(0, 0, 0), kt::rgba(255, 255, 255), kt::rgba(255, 0, 0)};
    for (std::size_t i = 0; i < all.size(); ++i) {
        std::uint32_t got;
        std::memcpy(&got, &img[4 * i], 4);
        ASSERT_EQ(got, colour[all[i]]) << "pixel " << i;
    }
    // Two pixels' codes for 20000 pixels.
    const std::string thin = dir / "thin.gif";
    kt::writefile(thin, gifbytes(200, 100, 200, 100, {{1, 2}}));
    kt::runresult r = kt::runkolvik({thin, dir / "out.png"});
    EXPECT_EQ(r.err, "Unable to load " + thin + "\r\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(kt::exists(dir / "out.png"));
}

// A valid 35-byte GIF: a 16384 x 16384 screen and one white 1 x 1 frame.
// Its picture is the whole screen, transparent but for that pixel; it costs
// one 1 GiB canvas and the writer's index rows (before: two canvases, a
// map and a copy, 2.36 GB). The output is checked row by row as it inflates.
TEST(bounds, gif_of_a_large_screen_and_a_small_frame_costs_one_canvas)
{
    kt::tempdir dir;
    // Header, a black and white table, the frame's descriptor, then codes
    // clear, 1, end of 3 bits each.
    const bytevec gif = {'G', 'I', 'F', '8', '9', 'a', 0, 0x40, 0, 0x40, 0x80, 0, 0, 0, 0, 0, 255, 255,
                         255, 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x4C, 0x01, 0, 0x3B};
    ASSERT_EQ(gif.size(), 35u);
    kt::writefile(dir / "screen.gif", gif);
    const kt::measured m = kt::runmeasured(dir / "screen.gif", dir / "out.png");
    ASSERT_EQ(m.status, 0);
    EXPECT_LT(m.maxrsskb, 1600000000 / 1024) << "peak resident set " << m.maxrsskb << " KiB";

    const bytevec png = kt::readfile(dir / "out.png");
    std::vector<std::string> types;
    bytevec idat;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t len = static_cast<std::size_t>(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
        const std::string type(png.begin() + static_cast<long>(at) + 4, png.begin() + static_cast<long>(at) + 8);
        const bytevec data(png.begin() + static_cast<long>(at) + 8, png.begin() + static_cast<long>(at + 8 + len));
        const bytevec ihdr{0, 0, 0x40, 0, 0, 0, 0x40, 0, 8, 3, 0, 0, 0}, plte{255, 255, 255, 0, 0, 0}, trns{255, 0};
        EXPECT_TRUE(type != "IHDR" || data == ihdr) << "16384 x 16384, 8-bit indexed";
        EXPECT_TRUE(type != "PLTE" || data == plte) << "white, black";
        EXPECT_TRUE(type != "tRNS" || data == trns) << "opaque, transparent";
        if (type == "IDAT") idat.insert(idat.end(), data.begin(), data.end());
        if (types.empty() || types.back() != type) types.push_back(type);
        at += 12 + len;
    }
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "PLTE", "tRNS", "IDAT", "IEND"}));
    // Every row: filter 0, then index 1 (transparent) but for the first pixel, index 0 (white).
    z_stream zs{};
    ASSERT_EQ(inflateInit(&zs), Z_OK);
    zs.next_in = idat.data();
    zs.avail_in = static_cast<uInt>(idat.size());
    bytevec row(16385);
    int ret = Z_OK;
    for (int y = 0; y < 16384; ++y) {
        zs.next_out = row.data();
        zs.avail_out = static_cast<uInt>(row.size());
        while (zs.avail_out && ret == Z_OK) ret = inflate(&zs, Z_NO_FLUSH);
        ASSERT_EQ(zs.avail_out, 0u) << "row " << y;
        ASSERT_EQ(row[0], 0) << "row " << y;
        ASSERT_EQ(row[1], y == 0 ? 0 : 1) << "row " << y;
        ASSERT_EQ(std::count(row.begin() + 2, row.end(), 1), 16383) << "row " << y;
    }
    std::uint8_t more;
    zs.next_out = &more;
    zs.avail_out = 1;
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(zs.avail_out, 1u);
    inflateEnd(&zs);
}

TEST(bounds, images_at_the_size_bound_fail_to_load)
{
    struct tcase {
        const char* why;
        std::uint32_t w, h;
        bool fulldata;
    };
    const tcase cases[] = {
        {"16384 x 32768: exactly 2^31 bytes of RGBA, every row present", 16384, 32768, true},
        {"23171 x 23171: just past 2^29 pixels, header only", 23171, 23171, false},
        {"65536 x 65536: the product wraps 32 bits, header only", 65536, 65536, false},
        {"23170 x 23170: just below the bound, data cut short", 23170, 23170, false},
    };
    kt::tempdir dir;
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.why);
        // All-zero rows: a filter byte 0 and 4 * w zeros each.
        bytevec idat = c.fulldata ? zeros((std::uint64_t{c.w} * 4 + 1) * c.h) : zeros(4096);
        const std::string in = dir / "big.png";
        kt::writefile(in, pngclaim(c.w, c.h, idat));
        kt::runresult r = kt::runkolvik({in, dir / "out.png"});
        EXPECT_EQ(r.err, "Unable to load " + in + "\r\n");
        EXPECT_EQ(r.status, 2);
        EXPECT_FALSE(kt::exists(dir / "out.png"));
    }
}

TEST(bounds, gif_stacked_past_two_gigabytes_fails_to_load)
{
    // 520 frames of a 1024 x 1024 screen, each drawing one pixel: the stacked
    // buffer would be 2.03 GiB. The frames are counted before decoding, so
    // this is refused at once, without the decoder holding gigabytes.
    kt::tempdir dir;
    std::vector<std::vector<int>> frames(520, std::vector<int>{1});
    const std::string in = dir / "tall.gif";
    kt::writefile(in, gifbytes(1024, 1024, 1, 1, frames));
    kt::runresult r = kt::runkolvik({in, dir / "out.png"});
    EXPECT_EQ(r.err, "Unable to load " + in + "\r\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(kt::exists(dir / "out.png"));
}

TEST(bounds, comment_that_inflates_to_hundreds_of_megabytes)
{
    // 300 MB of text: "bomb" and then zero bytes, so the comment that reaches
    // the output is the four letters before the first NUL.
    kt::tempdir dir;
    bytevec ztxt = kt::tobytes(std::string("Comment\0\0", 9));
    bytevec z = zeros(300u << 20, kt::tobytes("bomb"));
    ztxt.insert(ztxt.end(), z.begin(), z.end());
    bytevec pixels(4 * 4 * 4, 255);
    kt::writefile(dir / "bomb.png", kt::pngbytes(4, 4, pixels, {kt::makechunk("zTXt", ztxt)}));

    kt::runresult r = kt::runkolvik({dir / "bomb.png", dir / "out.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    kt::pnginfo png = kt::readpng(dir / "out.png");
    ASSERT_TRUE(png.ok);
    int found = 0;
    for (const kt::chunk& c : png.chunks) {
        if (c.type != "zTXt") continue;
        ++found;
        ASSERT_GT(c.data.size(), 9u);
        EXPECT_EQ(std::string(c.data.begin(), c.data.begin() + 9), std::string("Comment\0\0", 9));
        bool ok = false;
        bytevec text = kt::zinflate(bytevec(c.data.begin() + 9, c.data.end()), ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(std::string(text.begin(), text.end()), "bomb");
    }
    EXPECT_EQ(found, 1);
}

std::vector<kt::regressinput> regress()
{
    const char* names[] = {"gif-dispose-in-rectangles", "gif-first-frame-background", "gif-interlaced-dispose",
                           "gif-later-frame-fails"};
    std::vector<kt::regressinput> all;
    const std::vector<composed> cases = composedcases();
    for (std::size_t i = 0; i < cases.size(); ++i)
        all.push_back({names[i], gifanim(cases[i].w, cases[i].h, cases[i].bg, cases[i].frames)});
    // The replay skips images past 4 megapixels: a smaller screen for it.
    all.push_back({"gif-large-screen-small-frame", gifbytes(512, 512, 1, 1, {{1}})});
    all.push_back({"gif-frame-without-data", gifbytes(512, 512, 512, 512, {{}})});
    return all;
}

// Inputs of fuzz/regress/run made here, for the replay under the sanitizers.
TEST(bounds, regression_inputs_are_the_fixtures)
{
    EXPECT_EQ(kt::regressinputs(regress(), false), std::vector<std::string>{})
        << "remake: kolviktests --gtest_also_run_disabled_tests --gtest_filter=bounds.DISABLED_write*";
}

TEST(bounds, DISABLED_write_regression_inputs) { kt::regressinputs(regress(), true); }

}  // namespace
