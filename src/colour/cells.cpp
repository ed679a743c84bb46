// The cells of an sRGB search. A value q in a cell has its nearest entry no
// further than the least, over the entries, of the squared distance from an
// entry to the cell's furthest corner (M); an entry whose squared distance to
// the cell's nearest point exceeds M is further from q than that, so it is
// neither the nearest nor tied with it, and the cell's list leaves it out.
// The lists keep the entries' indices, and a search takes the least of
// distance * 256 + index as the scan of every entry does, so ties still go
// to the lowest index. All in integers: the answers are the scan's.
#include "colour/cells.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kolvik {

namespace {

constexpr int side = 32, across = 12, origin = -64;  // -64 .. 319 a channel
constexpr int cellcount = across * across * across;

}  // namespace

// start[c] .. start[c + 1]: cell c's entries in index order, four at a
// time (the last repeated to fill a four). For each: R and G, B and 0 as
// 16-bit pairs, and the entry's index.
struct cellgrid {
    std::uint32_t start[cellcount + 1];
    std::int16_t* rg;
    std::int16_t* bz;
    std::int32_t* idx;
};

void freecells(cellgrid* g)
{
    if (!g) return;
    std::free(g->rg);
    std::free(g->bz);
    std::free(g->idx);
    std::free(g);
}

cellgrid* makecells(int n, const std::uint32_t* colours)
{
    // A channel's part of the squared distance from each entry to the
    // nearest and the furthest value of each slab of cells.
    struct parts {
        std::array<std::array<std::array<std::int32_t, 256>, across>, 3> nearpart, farpart;
    };
    std::unique_ptr<parts, freer> p(static_cast<parts*>(std::malloc(sizeof(parts))));
    if (!p) return nullptr;
    auto& nearpart = p->nearpart;
    auto& farpart = p->farpart;
    for (int k = 0; k < 3; ++k)
        for (int c = 0; c < across; ++c) {
            const int lo = origin + c * side, hi = lo + side - 1;
            for (int j = 0; j < n; ++j) {
                const int e = static_cast<int>(colours[j] >> (8 * k) & 0xFF);
                const int nd = std::max({0, lo - e, e - hi}), fd = std::max(e - lo, hi - e);
                nearpart[k][c][j] = nd * nd;
                farpart[k][c][j] = fd * fd;
            }
        }
    // Each cell's entries as a bit a entry, then counted and laid out.
    auto* g = static_cast<cellgrid*>(std::malloc(sizeof(cellgrid)));
    auto* bits = static_cast<std::uint64_t*>(std::calloc(static_cast<std::size_t>(cellcount) * 4, sizeof(std::uint64_t)));
    if (!g || !bits) {
        std::free(g);
        std::free(bits);
        return nullptr;
    }
    std::uint32_t total = 0;
    for (int c = 0; c < cellcount; ++c) {
        const auto& n0 = nearpart[0][c / (across * across)];
        const auto& n1 = nearpart[1][c / across % across];
        const auto& n2 = nearpart[2][c % across];
        const auto& f0 = farpart[0][c / (across * across)];
        const auto& f1 = farpart[1][c / across % across];
        const auto& f2 = farpart[2][c % across];
        std::int32_t most = 0x7FFFFFFF;
        for (int j = 0; j < n; ++j) most = std::min(most, f0[j] + f1[j] + f2[j]);
        std::uint32_t count = 0;
        std::uint64_t* b = bits + static_cast<std::size_t>(c) * 4;
        for (int j = 0; j < n; ++j)
            if (n0[j] + n1[j] + n2[j] <= most) {
                b[j >> 6] |= std::uint64_t{1} << (j & 63);
                ++count;
            }
        g->start[c] = total;
        total += (count + 3) & ~3u;
    }
    g->start[cellcount] = total;
    g->rg = static_cast<std::int16_t*>(std::malloc(std::size_t{total} * 2 * sizeof(std::int16_t)));
    g->bz = static_cast<std::int16_t*>(std::malloc(std::size_t{total} * 2 * sizeof(std::int16_t)));
    g->idx = static_cast<std::int32_t*>(std::malloc(std::size_t{total} * sizeof(std::int32_t)));
    if (!g->rg || !g->bz || !g->idx) {
        std::free(bits);
        freecells(g);
        return nullptr;
    }
    const auto put = [&](std::uint32_t at, int j) {
        const std::uint32_t e = colours[j];
        g->rg[2 * at] = static_cast<std::int16_t>(e & 0xFF);
        g->rg[2 * at + 1] = static_cast<std::int16_t>(e >> 8 & 0xFF);
        g->bz[2 * at] = static_cast<std::int16_t>(e >> 16 & 0xFF);
        g->bz[2 * at + 1] = 0;
        g->idx[at] = j;
    };
    for (int c = 0; c < cellcount; ++c) {
        const std::uint64_t* b = bits + static_cast<std::size_t>(c) * 4;
        std::uint32_t at = g->start[c];
        int last = 0;
        for (int j = 0; j < n; ++j)
            if (b[j >> 6] >> (j & 63) & 1) {
                put(at++, j);
                last = j;
            }
        while (at < g->start[c + 1]) put(at++, last);
    }
    std::free(bits);
    return g;
}

int cellsnearest(const cellgrid& g, int r, int gr, int b)
{
    const unsigned ur = static_cast<unsigned>(r - origin), ug = static_cast<unsigned>(gr - origin),
                   ub = static_cast<unsigned>(b - origin);
    constexpr unsigned span = side * across;
    if (ur >= span || ug >= span || ub >= span) return -1;
    const int c = static_cast<int>((ur / side * across + ug / side) * across + ub / side);
    const std::uint32_t from = g.start[c], to = g.start[c + 1];
#ifdef __SSE2__
    const auto half = [](int v) { return static_cast<std::uint32_t>(static_cast<std::uint16_t>(v)); };
    const __m128i prg = _mm_set1_epi32(static_cast<int>(half(r) | half(gr) << 16));
    const __m128i pb = _mm_set1_epi32(static_cast<int>(half(b)));
    __m128i best = _mm_set1_epi32(0x7FFFFFFF);
    for (std::uint32_t k = from; k < to; k += 4) {
        __m128i e;
        std::memcpy(&e, &g.rg[2 * k], sizeof e);
        const __m128i drg = _mm_sub_epi16(prg, e);
        std::memcpy(&e, &g.bz[2 * k], sizeof e);
        const __m128i db = _mm_sub_epi16(pb, e);
        const __m128i d = _mm_add_epi32(_mm_madd_epi16(drg, drg), _mm_madd_epi16(db, db));
        std::memcpy(&e, &g.idx[k], sizeof e);
        const __m128i key = _mm_or_si128(_mm_slli_epi32(d, 8), e);
        best = keepleast(best, key);
    }
    return leastindex(best);
#else
    std::int32_t m = 0x7FFFFFFF;
    for (std::uint32_t k = from; k < to; ++k) {
        const int dr = r - g.rg[2 * k], dg = gr - g.rg[2 * k + 1], db = b - g.bz[2 * k];
        m = std::min(m, (dr * dr + dg * dg + db * db) << 8 | g.idx[k]);
    }
    return m & 0xFF;
#endif
}

}  // namespace kolvik
