// Palettes from a GIF's global colour table, and from the pixels of any image.
#include <algorithm>
#include <cstdio>

#include "colour/colour.h"
#include "input/input.h"
#include "palette/palette.h"

namespace kolvik {

void readgif(bytes w, palrec& pal, std::uint32_t limit, const char* path)
{
    if (verbosity) std::printf("getpal: GIF %s\r\n", path);
    const std::uint32_t entries = 2u << (at(w, 10) & 7);
    const std::uint32_t n = std::min({entries, limit, static_cast<std::uint32_t>(pal.colour.size())});
    pal.count = n;
    // The table is copied as it stands, repeats included; it always fits the window.
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::size_t off = 13 + 3 * static_cast<std::size_t>(i);
        pal.colour[i] = at(w, off) | at(w, off, 1) << 8 | at(w, off, 2) << 16 | 0xFFu << 24;
    }
}

void readimage(const char* path, palrec& pal, std::uint32_t limit)
{
    int width = 0, height = 0;
    heapbuf img = loadimg(path, width, height);
    if (img && width > 0 && height > 0) {
        if (verbosity) std::printf("getpal: quantizing image %s %d x %d\r\n", path, width, height);
        const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        const unsigned char* p = img.get();
        for (std::size_t i = 0; i < n && pal.count < limit; ++i, p += 4)
            addcolor(pal, p[0], p[1], p[2], static_cast<int>(limit));
    }
    // A palette image's comment must never reach the output file.
    carriedcomment.reset();
}

}  // namespace kolvik
