// PLACEHOLDER: the nearest colour of every pixel, until the dithering is built.
#include <cstring>

#include "colour/remap.h"

namespace kolvik {

void patterndither(unsigned char* img, int width, int height, int, int, const std::uint32_t* colours, const palsearch& s)
{
    for (int r = 0; r < height; ++r) {
        showrow(r, height);
        unsigned char* p = img + static_cast<std::size_t>(r) * static_cast<std::size_t>(width) * 4;
        for (int x = 0; x < width; ++x, p += 4) {
            std::uint32_t word;
            std::memcpy(&word, p, 4);
            word = (word & 0xFF000000u) | (colours[nearest(s, word & 0xFFFFFFu)] & 0xFFFFFFu);
            std::memcpy(p, &word, 4);
        }
    }
}

}  // namespace kolvik
