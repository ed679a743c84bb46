// Fuzz target: our encoder against libpng and zlib on rows of any bytes and
// any size. Bytes 0-1 give the width, byte 2 the height and the bytes a
// pixel (1, indexed, or 4, RGBA), byte 3 the threads; the rest, repeated,
// fills the rows. Both files must be the same byte for byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "output/deflate.h"
#include "output/output.h"

namespace {

std::vector<unsigned char> written(bool ours, const kolvik::pngimage& img, const unsigned char* stream)
{
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    if (!f) std::abort();
    const bool ok = ours ? kolvik::encodepngfast(f, img, stream) : kolvik::encodepng(f, img);
    std::fclose(f);
    std::vector<unsigned char> v(buf, buf + len);
    std::free(buf);
    if (!ok) __builtin_trap();
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 5) return 0;
    const int bpp = data[2] & 128 ? 4 : 1;
    const int w = 1 + (data[0] | data[1] << 8) % (bpp == 1 ? 8192 : 2048);
    const int h = 1 + (data[2] & 127);
    const int threads = 1 + data[3] % 16;
    const bool apart = data[3] & 128;  // rows read where they are, not the stream in place
    const unsigned char* fill = data + 4;
    const std::size_t nfill = size - 4;
    const std::size_t rowlen = static_cast<std::size_t>(w) * bpp + 1;
    std::vector<unsigned char> stream(rowlen * h + kolvik::deflateslack);
    std::vector<unsigned char*> rows(h);
    std::size_t k = 0;
    for (int y = 0; y < h; ++y) {
        stream[y * rowlen] = 0;
        rows[y] = stream.data() + y * rowlen + 1;
        for (std::size_t x = 0; x + 1 < rowlen; ++x) rows[y][x] = fill[k++ % nfill];
    }
    std::uint32_t pal[256];
    for (int i = 0; i < 256; ++i) pal[i] = 0xff000000u | static_cast<std::uint32_t>(i) * 0x010101u;
    const kolvik::pngimage img{rows.data(), w, h, bpp == 1 ? pal : nullptr, 256, nullptr};
    kolvik::encodethreads = threads;
    const auto ours = written(true, img, apart ? nullptr : stream.data());
    kolvik::encodethreads = 0;
    if (ours != written(false, img, stream.data())) __builtin_trap();
    return 0;
}
