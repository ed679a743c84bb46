// The nearest palette colour of one colour, by sRGB distance or by CIE76: the
// plain scan over the palette in index order, and the sRGB one four entries
// at a time with SSE2, which a photo with a 256-colour palette pays for once
// the encode is fast; for a large palette searched many times, the entries
// of the value's cell alone (cells.h).
#include <cstdint>

#include "colour/remap.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kolvik {
namespace {

#ifdef __SSE2__
// Distance and index in one integer, d * 256 + k: the smallest key is the
// first index at the smallest distance, as the plain scan's; a padding entry
// repeats the last one and so never wins. The channels may lie outside
// 0..255 as far as -1318..1317 (d up to 3 * 1573^2), and the key still fits.
int nearestrgbsse2(const palsearch& s, int r, int g, int b)
{
    const auto half = [](int v) { return static_cast<std::uint32_t>(static_cast<std::uint16_t>(v)); };
    const __m128i prg = _mm_set1_epi32(static_cast<int>(half(r) | half(g) << 16));
    const __m128i pb = _mm_set1_epi32(static_cast<int>(half(b)));
    __m128i best = _mm_set1_epi32(0x7FFFFFFF);
    __m128i idx = _mm_setr_epi32(0, 1, 2, 3);
    const __m128i step = _mm_set1_epi32(4);
    for (int k = 0; k < s.count; k += 4) {
        const __m128i drg = _mm_sub_epi16(prg, _mm_load_si128(reinterpret_cast<const __m128i*>(&s.rg[2 * k])));
        const __m128i db = _mm_sub_epi16(pb, _mm_load_si128(reinterpret_cast<const __m128i*>(&s.bz[2 * k])));
        const __m128i d = _mm_add_epi32(_mm_madd_epi16(drg, drg), _mm_madd_epi16(db, db));
        const __m128i key = _mm_or_si128(_mm_slli_epi32(d, 8), idx);
        best = keepleast(best, key);
        idx = _mm_add_epi32(idx, step);
    }
    return leastindex(best);
}
#endif

// Below this many entries a scan of them all is as quick as the cells.
constexpr int cellsfrom = 32;

}  // namespace

int cellsafter = 1 << 16;

palsearch::~palsearch()
{
    freecells(cells.load());
}

void prepsearch(palsearch& s, int n, const std::uint32_t* colours, bool cie76)
{
    freecells(s.cells.exchange(nullptr));
    s.searches = 0;
    s.making = false;
    s.cie76 = cie76;
    s.n = n;
    s.colours = colours;
    s.count = (n + 3) & ~3;
    for (int k = 0; k < s.count; ++k) {
        const std::uint32_t c = colours[k < n ? k : n - 1];
        s.rg[2 * k] = static_cast<std::int16_t>(c & 0xFF);
        s.rg[2 * k + 1] = static_cast<std::int16_t>(c >> 8 & 0xFF);
        s.bz[2 * k] = static_cast<std::int16_t>(c >> 16 & 0xFF);
        s.bz[2 * k + 1] = 0;
    }
    if (cie76)
        for (int k = 0; k < n; ++k)
            s.labs[k] = rgb2lab(static_cast<int>(colours[k] & 0xFF), static_cast<int>(colours[k] >> 8 & 0xFF),
                                static_cast<int>(colours[k] >> 16 & 0xFF));
}

int nearest(const palsearch& s, std::uint32_t key)
{
    const int r = static_cast<int>(key & 0xFF), g = static_cast<int>(key >> 8 & 0xFF), b = static_cast<int>(key >> 16 & 0xFF);
    if (s.cie76) {
        int idx = 0;
        const lab c = rgb2lab(r, g, b);
        float best = 1.8e19f;
        for (int k = 0; k < s.n; ++k) {
            const float dl = c.l - s.labs[k].l, da = c.a - s.labs[k].a, db = c.b - s.labs[k].b;
            const float d = (dl * dl + da * da) + db * db;
            if (d < best) {
                best = d;
                idx = k;
                if (d == 0) break;
            }
        }
        return idx;
    }
    return nearestrgb(s, r, g, b);
}

int nearestrgb(const palsearch& s, int r, int g, int b)
{
#ifdef __SSE2__
    if (nearestlevel >= 1) {
        if (s.n >= cellsfrom) {
            if (const cellgrid* c = s.cells.load(std::memory_order_acquire)) {
                if (const int k = cellsnearest(*c, r, g, b); k >= 0) return k;
            } else if (const int m = s.searches.load(std::memory_order_relaxed); m < cellsafter) {
                // A count, not a tally: threads may lose each other's steps,
                // which only makes the cells a little later, and a plain
                // store costs a search nothing.
                s.searches.store(m + 1, std::memory_order_relaxed);
            } else if (!s.making.exchange(true, std::memory_order_relaxed)) {
                // One search makes them; the others scan meanwhile.
                s.cells.store(makecells(s.n, s.colours), std::memory_order_release);
            }
        }
        return nearestrgbsse2(s, r, g, b);
    }
#endif
    int best = 0, idx = 0;
    for (int k = 0; k < s.n; ++k) {
        const std::uint32_t e = s.colours[k];
        const int dr = r - static_cast<int>(e & 0xFF), dg = g - static_cast<int>(e >> 8 & 0xFF),
                  db = b - static_cast<int>(e >> 16 & 0xFF);
        const int d = dr * dr + dg * dg + db * db;
        if (k == 0 || d < best) {
            best = d;
            idx = k;
            if (d == 0) break;
        }
    }
    return idx;
}

}  // namespace kolvik
