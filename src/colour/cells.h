// A large palette's sRGB search by cells: the values a channel may take
// near the cube cut into cubes of 32, and for each the entries that can be
// nearest to some value in it, so that a search scans those alone.
#pragma once
#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kolvik {

struct cellgrid;

// The cells of n entries (R, G, B in bits 0 to 23); null without the memory.
cellgrid* makecells(int n, const std::uint32_t* colours);
void freecells(cellgrid* g);

// The first entry at the least squared distance from (r, g, b), as a scan
// of every entry finds it; -1 where the value lies outside the cells
// (a channel below -128 or above 383).
int cellsnearest(const cellgrid& g, int r, int gr, int b);

#ifdef __SSE2__
// The steps both sRGB scans share: keys are distance << 8 | index, so the
// least key is the nearest entry, ties to the lowest index.
inline __m128i keepleast(__m128i best, __m128i key)
{
    const __m128i lt = _mm_cmplt_epi32(key, best);
    return _mm_or_si128(_mm_and_si128(lt, key), _mm_andnot_si128(lt, best));
}

inline int leastindex(__m128i best)
{
    alignas(16) std::int32_t lane[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lane), best);
    std::int32_t m = lane[0];
    for (int i = 1; i < 4; ++i) m = lane[i] < m ? lane[i] : m;
    return m & 0xFF;
}
#endif

}  // namespace kolvik
