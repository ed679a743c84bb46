// Built and run at configure time: writes probe images through libpng and
// zlib and through our encoder, and says whether every file is the same.
// Exit status 0 and the zlib version on stdout when they are.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "output/deflate.h"
#include "output/output.h"

// The encoder and the libpng frame, compiled into this program alone.
#include "common.cpp"
#include "output/deflate/bits.cpp"
#include "output/deflate/codeline.cpp"
#include "output/deflate/runahead.cpp"
#include "output/deflate/parse.cpp"
#include "output/deflate/pngwindow.cpp"
#include "output/deflate/trees.cpp"
#include "output/pngframe.cpp"

namespace {

std::vector<unsigned char> bytesof(std::FILE* f)
{
    std::vector<unsigned char> v;
    std::rewind(f);
    int c;
    while ((c = std::fgetc(f)) != EOF) v.push_back(static_cast<unsigned char>(c));
    return v;
}

// One probe: rows of w pixels of bpp bytes (1: indexed, 4: RGBA) made by fn.
template <typename F>
bool same(int w, int h, int bpp, F fn)
{
    const std::size_t rowlen = static_cast<std::size_t>(w) * bpp + 1;
    std::vector<unsigned char> stream(rowlen * h + kolvik::deflateslack);
    std::vector<unsigned char*> rows(h);
    for (int y = 0; y < h; ++y) {
        rows[y] = stream.data() + y * rowlen + 1;
        for (int x = 0; x < w * bpp; ++x) rows[y][x] = fn(x, y);
    }
    std::uint32_t pal[256];
    for (int k = 0; k < 256; ++k) pal[k] = 0xff000000u | (k * 0x010203u);
    const kolvik::pngimage img{rows.data(), w, h, bpp == 1 ? pal : nullptr, 256, "probe"};
    std::FILE* a = std::tmpfile();
    std::FILE* b = std::tmpfile();
    const bool ok = a && b && kolvik::encodepng(a, img) && kolvik::encodepngfast(b, img, stream.data()) &&
                    bytesof(a) == bytesof(b);
    if (a) std::fclose(a);
    if (b) std::fclose(b);
    if (!ok) std::printf("differs at %dx%d, %d bytes a pixel; ", w, h, bpp);
    return ok;
}

}  // namespace

int main()
{
    kolvik::encodethreads = 1;
    unsigned r = 12345;
    auto rnd = [&r] { return (r = r * 1103515245u + 12345u) >> 16; };
    bool ok = same(1, 1, 1, [](int, int) { return 7; });
    ok = same(17, 3, 4, [](int x, int y) { return (x * 7 + y) & 255; }) && ok;
    ok = same(100, 100, 1, [&](int, int) { return rnd() & 3; }) && ok;
    ok = same(300, 200, 4, [&](int x, int y) { return (x + y + (rnd() & 7)) & 255; }) && ok;
    ok = same(1000, 700, 1, [&](int x, int y) { return ((x / 9) ^ (y / 5)) % 5 + ((rnd() & 63) == 0); }) && ok;
    ok = same(2000, 300, 1, [&](int x, int y) { return y < 150 ? (x * y) & 255 : rnd() & 255; }) && ok;
    // Rows repeated at distances about zlib's limit of 32768 - 262.
    for (int w : {32505, 32506, 32767}) {
        std::vector<unsigned char> row(w);
        for (auto& b : row) b = static_cast<unsigned char>(rnd());
        ok = same(w, 3, 1, [&](int x, int) { return row[x]; }) && ok;
    }
    // Matches of three bytes near and beyond 4096 bytes, which zlib drops.
    std::vector<unsigned char> phrase(1500);
    for (auto& b : phrase) b = static_cast<unsigned char>(rnd());
    ok = same(4100, 20, 1, [&](int x, int y) {
        const long i = static_cast<long>(y) * 4100 + x;
        return i % 3 == 0 ? phrase[i / 3 % 1500] : static_cast<unsigned char>(rnd());
    }) && ok;
    // Copies of three bytes from 4096 and 4097 bytes back in random bytes:
    // zlib keeps a match of three only up to 4096 bytes away.
    std::vector<unsigned char> lone(30000);
    for (auto& b : lone) b = static_cast<unsigned char>(rnd());
    for (int at : {5000, 9000, 17000}) std::memcpy(&lone[at], &lone[at - 4096], 3);
    for (int at : {13000, 21000}) std::memcpy(&lone[at], &lone[at - 4097], 3);
    ok = same(30000, 1, 1, [&](int x, int) { return lone[x]; }) && ok;
    // A hash chain of more than 4096 positions (three bytes of one hash,
    // each different, four bytes apart), zeros, and one long match with the
    // chain's 4096th: zlib walks 4096 candidates and no more.
    {
        const unsigned want = 0x5a7;  // a hash: (b0 << 8 ^ b1 << 4 ^ b2) & 0xfff
        auto hash = [](const unsigned char* p) { return ((p[0] << 8) ^ (p[1] << 4) ^ p[2]) & 0xfffu; };
        std::vector<unsigned char> z(30100, 0);  // the stream: a filter byte 0, then one row
        for (std::size_t i = 1; i < 17000; ++i) z[i] = static_cast<unsigned char>(rnd());
        for (std::size_t at = 1, i = 0; at + 4 < 17000; at += 4, ++i) {
            const unsigned b1 = i % 256, hi = i / 256 % 16;
            const unsigned b0 = (hi << 4) | (((want >> 8) ^ (b1 >> 4)) & 15);
            z[at] = static_cast<unsigned char>(b0);
            z[at + 1] = static_cast<unsigned char>(b1);
            z[at + 2] = static_cast<unsigned char>((want ^ (b0 << 8) ^ (b1 << 4)) & 0xff);
        }
        const std::size_t s = 25000;
        std::vector<std::size_t> chain;  // newest first
        for (std::size_t p = s; p-- > 1;)
            if (hash(&z[p]) == want) chain.push_back(p);
        std::memcpy(&z[s], &z[chain[4095]], 20);
        ok = same(30099, 1, 1, [&](int x, int) { return z[x + 1]; }) && ok;
    }
    // Smooth tones with grain: long chains, quartered ones, matches of 258.
    ok = same(1800, 600, 1, [&](int x, int y) {
        return ((x * 3 + y * 2) / 17 + ((x / 40) ^ (y / 30)) % 5 + static_cast<int>(rnd() % 3)) % 24;
    }) && ok;
    std::printf("zlib %s", zlibVersion());
    return ok ? 0 : 1;
}
