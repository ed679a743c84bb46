// libpng's rules for the zlib stream of a small image: a smaller window, and
// the zlib header rewritten to match (png_deflate_claim, optimize_cmf).
#include "output/deflate/encoder.h"

namespace kolvik::encoder {

// libpng's png_deflate_claim: for a data size of at most 16384 bytes the
// window is halved while the data and zlib's 262 bytes of lookahead fit in
// half of it.
unsigned windowbits(std::size_t datasize)
{
    unsigned bits = 15;
    if (datasize <= 16384) {
        unsigned half = 1u << (bits - 1);
        while (datasize + 262 <= half) {
            half >>= 1;
            --bits;
        }
    }
    return bits;
}

// The zlib header as deflate() writes it (level 9: FLEVEL 3), then as
// libpng's optimize_cmf rewrites it to the smallest window that holds the
// data.
void zlibheader(unsigned bits, std::size_t datasize, unsigned char out[2])
{
    unsigned header = (8 + ((bits - 8) << 4)) << 8;
    header |= 3 << 6;
    header += 31 - (header % 31);
    out[0] = static_cast<unsigned char>(header >> 8);
    out[1] = static_cast<unsigned char>(header);
    if (datasize <= 16384) {
        unsigned cmf = out[0];
        if ((cmf & 0x0f) == 8 && (cmf & 0xf0) <= 0x70) {
            unsigned cinfo = cmf >> 4;
            unsigned half = 1u << (cinfo + 7);
            if (datasize <= half) {
                do {
                    half >>= 1;
                    --cinfo;
                } while (cinfo > 0 && datasize <= half);
                cmf = (cmf & 0x0f) | (cinfo << 4);
                out[0] = static_cast<unsigned char>(cmf);
                unsigned tmp = out[1] & 0xe0;
                tmp += 0x1f - ((cmf << 8) + tmp) % 0x1f;
                out[1] = static_cast<unsigned char>(tmp);
            }
        }
    }
}

}  // namespace kolvik::encoder
