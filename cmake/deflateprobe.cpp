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
#include "output/deflate.cpp"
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
    if (!ok) std::printf("differs at %dx%d, %d bytes a pixel\n", w, h, bpp);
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
    std::printf("%s", zlibVersion());
    return ok ? 0 : 1;
}
