// The output side of the encoder: the deflate stream's bits packed as
// trees.c packs them, and the zlib stream cut into IDAT chunks as libpng cuts
// them.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "output/deflate/encoder.h"

namespace kolvik::encoder {

// trees.c's bi_windup: up to the next byte boundary with zero bits.
void bitwriter::windup()
{
    while (nbits > 0) {
        out.push_back(static_cast<unsigned char>(acc));
        acc >>= 8;
        nbits = nbits > 8 ? nbits - 8 : 0;
    }
    acc = 0;
}

// One IDAT chunk of the bytes gathered: length, type, data, CRC.
void idatsink::chunk()
{
    unsigned char head[8] = {static_cast<unsigned char>(used >> 24), static_cast<unsigned char>(used >> 16),
                             static_cast<unsigned char>(used >> 8), static_cast<unsigned char>(used), 'I', 'D', 'A', 'T'};
    uLong crc = crc32(0L, head + 4, 4);
    crc = crc32(crc, buf, static_cast<uInt>(used));
    const unsigned char tail[4] = {static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
                                   static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
    ok = ok && std::fwrite(head, 1, 8, fp) == 8 && std::fwrite(buf, 1, used, fp) == used &&
         std::fwrite(tail, 1, 4, fp) == 4;
    used = 0;
}

void idatsink::put(const unsigned char* p, std::size_t k)
{
    while (k) {
        const std::size_t t = std::min(k, idatsize - used);
        std::memcpy(buf + used, p, t);
        used += t;
        p += t;
        k -= t;
        if (used == idatsize) chunk();
    }
}

void idatsink::finish()
{
    if (used) chunk();
}

}  // namespace kolvik::encoder
