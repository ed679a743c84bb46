// A palette PNG's indices looked up in its palette on threads (the mend in
// cmake/stbmend/png.cmake calls this from stb's palette expansion): each part
// takes its own run of pixels, and every pixel is its palette entry, so the
// bytes are those of one pass.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common.h"
#include "input/input.h"
#include "input/source.h"

namespace kolvik {

int pngpalettelast = 0;

}  // namespace kolvik

// in: count palette indices; out: room for count pixels of n (3 or 4)
// channels; palette: 256 entries of 4 bytes. 1 when out holds the pixels;
// 0 leaves out for stb's own loop (a small image).
extern "C" int kolvik_pngpalette(const unsigned char* in, unsigned char* out, std::size_t count,
                                 const unsigned char* palette, int n)
{
    using namespace kolvik;
    pngpalettelast = 0;
    if (stbrowsonly || (n != 3 && n != 4)) return 0;
    const int parts = decodepartsfor(count, pngrowthreads);
    if (parts < 2 && pngrowthreads <= 0) return 0;
    const std::size_t bytes = count * static_cast<std::size_t>(n);
    bigpages(out, bytes);
    forparts(parts, [&](int t) {
        const std::size_t from = count * t / parts, to = count * (t + 1) / parts;
        if (bytes >= std::size_t{8} << 20) prefault(out, from * n, to * n);
        unsigned char* d = out + from * n;
        if (n == 4) {
            for (std::size_t i = from; i < to; ++i, d += 4) std::memcpy(d, palette + in[i] * 4, 4);
        } else {
            for (std::size_t i = from; i < to; ++i, d += 3) std::memcpy(d, palette + in[i] * 4, 3);
        }
    });
    pngpalettelast = parts;
    return 1;
}
