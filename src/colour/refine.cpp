// The refinement after error diffusion (refine.h). A pixel's change of
// colour by d changes the blurred error's sum of squares by
// 2 d.C + |d|^2 h(0), where C is the error blurred twice (by the blur's
// square h) at the pixel: so C, kept up to date within the row, says at once
// which entry lowers it most. Integer values throughout (held as doubles
// where that is faster, exactly, as all stay below 2^53): the same bytes on
// any machine.
#include "colour/refine.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "cli/cli.h"
#include "common.h"

namespace kolvik {
namespace {

constexpr int reach = refinereach;
// A change of one pixel's colour (not a swap) must also bring the error's
// sum over a box around it, 2 * wide + 1 pixels by the window's rows,
// nearer to zero in each channel without passing it. The blurred error
// alone would drop a sparse tone's dots (one white dot costs more through
// a blur of 1.5 pixels than its absence): a dark grey of black and white
// lost all its dots, and with half a dot of slack a fifth of them.
constexpr std::size_t wide = 15;

// The blur's square: a Gaussian of 1.5 * sqrt(2) pixels (the square of
// one of 1.5), one side of it, in 256ths a way (49 + 2 * (43 + 31 + 18 + 8
// + 3) = 255). Tuned for a blur of 1.5 pixels, it scored best at blurs of 1,
// 1.5 and 2 alike among those tuned for 1.25, 1.5 and 1.75.
constexpr std::array<std::int32_t, reach + 1> g = {49, 43, 31, 18, 8, 3};

NOTRACE void change(refiner& r, std::size_t x, std::int32_t* err, double* c, std::uint8_t* idx, unsigned char* p, int a,
            int pick)
{
    const auto& pa = r.pal[static_cast<std::size_t>(a)];
    const auto& pb = r.pal[static_cast<std::size_t>(pick)];
    for (int ch = 0; ch < 3; ++ch) {
        const std::int32_t d = pb[static_cast<std::size_t>(ch)] - pa[static_cast<std::size_t>(ch)];
        err[3 * x + static_cast<std::size_t>(ch)] += d;
        for (int dx = -reach; dx <= reach; ++dx)
            c[3 * dx + ch] += static_cast<double>(g[0] * g[static_cast<std::size_t>(std::abs(dx))] * d);
    }
    idx[x] = static_cast<std::uint8_t>(pick);
    const std::uint32_t q = r.colours[pick];
    for (int ch = 0; ch < 3; ++ch) p[ch] = static_cast<unsigned char>(q >> (8 * ch));
}

NOTRACE void refinerow(refiner& r, long long y)
{
    const int slot = static_cast<int>(y % refiner::slots);
    unsigned char* out = r.out[slot];
    if (!out) return;
    // Only a pixel with error of its own is looked at (one at its aim, or
    // transparent, stays as it is), and those lie in the row's stretch
    // rlo..rhi, which its changes and swaps keep to. C is wanted there
    // alone, and so the blurred error within reach of it, lo..hi.
    const std::size_t rlo = r.lo[slot], rhi = r.hi[slot];
    if (rlo > rhi) return;
    const std::size_t w = static_cast<std::size_t>(r.width);
    const std::size_t lo = rlo >= wide ? rlo - wide : 0, hi = std::min(w - 1, rhi + wide);
    // The sums are of integers below 2^53, so doubles hold them exactly, in
    // any order, and SSE2 adds two at a time.
    const std::size_t vals = w * 3;
    // vsum and vbox are all zeros between rows: each row clears what it wrote.
    double* v = r.vsum.get() + 3 * reach;
    std::int32_t* vb = r.vbox.data();
    for (int dy = -reach; dy <= reach; ++dy) {
        const long long yy = y + dy;
        if (yy < 0 || yy > r.newest || yy <= r.newest - refiner::slots) continue;
        const int s = static_cast<int>(yy % refiner::slots);
        if (!r.have[s]) continue;
        const double gw = g[static_cast<std::size_t>(std::abs(dy))];
        // Only the row's own stretch of error (it is zero elsewhere) within lo..hi.
        const std::size_t slo = std::max(r.lo[s], lo), shi = std::min(r.hi[s], hi);
        if (slo > shi) continue;
        const std::int32_t* e = r.err.get() + static_cast<std::size_t>(s) * vals;
        std::size_t i = 3 * slo;
        const std::size_t till = 3 * (shi + 1);
#ifdef __SSE2__
        const __m128d gv = _mm_set1_pd(gw);
        for (; i + 4 <= till; i += 4) {
            const __m128i e4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(vb + i),
                             _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(vb + i)), e4));
            _mm_storeu_pd(v + i, _mm_add_pd(_mm_loadu_pd(v + i), _mm_mul_pd(_mm_cvtepi32_pd(e4), gv)));
            _mm_storeu_pd(v + i + 2, _mm_add_pd(_mm_loadu_pd(v + i + 2),
                                                _mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(e4, 0xEE)), gv)));
        }
#endif
        for (; i < till; ++i) {
            v[i] += gw * e[i];
            vb[i] += e[i];
        }
    }
    // The box's sums along the row's stretch, as a running sum.
    std::int32_t run[3] = {0, 0, 0};
    for (std::size_t x = lo; x < std::min(w, rlo + wide); ++x)
        for (int c = 0; c < 3; ++c) run[c] += vb[3 * x + c];
    for (std::size_t x = rlo; x <= rhi; ++x)
        for (int c = 0; c < 3; ++c) {
            if (x + wide < w) run[c] += vb[3 * (x + wide) + c];
            if (x > wide) run[c] -= vb[3 * (x - wide - 1) + c];
            r.box[3 * x + c] = run[c];
        }
    double* cs = r.csum.get() + 3 * reach;
    {
        std::size_t i = 3 * rlo;
        const std::size_t till = 3 * (rhi + 1);
#ifdef __SSE2__
        for (; i + 2 <= till; i += 2) {
            __m128d sum = _mm_mul_pd(_mm_set1_pd(g[0]), _mm_loadu_pd(v + i));
            for (std::size_t d = 1; d <= reach; ++d)
                sum = _mm_add_pd(sum, _mm_mul_pd(_mm_set1_pd(g[d]), _mm_add_pd(_mm_loadu_pd(v + i - 3 * d), _mm_loadu_pd(v + i + 3 * d))));
            _mm_storeu_pd(cs + i, sum);
        }
#endif
        for (; i < till; ++i) {
            double sum = g[0] * v[i];
            for (std::size_t d = 1; d <= reach; ++d) sum += g[d] * (*(v + i - 3 * d) + v[i + 3 * d]);
            cs[i] = sum;
        }
    }
    std::int32_t* err = r.err.get() + static_cast<std::size_t>(slot) * w * 3;
    std::uint8_t* idx = r.idx.get() + static_cast<std::size_t>(slot) * w;
    const bool back = y & 1;
    const int n = r.n;
    for (std::size_t i = 0; i <= rhi - rlo; ++i) {
        const std::size_t x = back ? rhi - i : rlo + i;
        unsigned char* p = out + 4 * x;
        // A pixel at its aim exactly (a flat field of a palette colour) stays
        // as it is, and trades with none: else the error of a colour next to
        // it that the palette nearly mixes drew a line of dots into it.
        if (p[3] == 0 || !(err[3 * x] | err[3 * x + 1] | err[3 * x + 2])) continue;
        const int a = idx[x];
        double* c = cs + 3 * x;
        double tbest = 0;
        int pick = a;
        // No entry can do better unless one lies nearer than 2|C| / h(0)
        // (the change d costs |d| (|d| h(0) - 2|C|) at the least); the
        // doubles of these integers err far less than the margin.
        const double c0 = c[0], c1 = c[1], c2 = c[2];
        // An entry d away can lower the cost only if |d| < 2|C| / h(0) (the
        // change costs |d| (|d| h(0) - 2|C|) at the least): the others are
        // taken nearest first, up to that bound. The values are integers
        // below 2^53, so the doubles are exact; the bound's margin covers
        // the rounding of its squares.
        const double bound = 4 * (c0 * c0 + c1 * c1 + c2 * c2) * (1 + 1e-9);
        const std::size_t row = static_cast<std::size_t>(a) * static_cast<std::size_t>(n);
        const double ca = r.pr[static_cast<std::size_t>(a)] * c0 + r.pg[static_cast<std::size_t>(a)] * c1 +
                          r.pb[static_cast<std::size_t>(a)] * c2;
        const std::int32_t* bx = r.box.data() + 3 * x;
        const auto& pa0 = r.pal[static_cast<std::size_t>(a)];
        for (int k = 0; k + 1 < n; ++k) {
            const double reach2 = r.byreach[row + static_cast<std::size_t>(k)];
            if (!(reach2 < bound)) break;
            const int b = r.order[row + static_cast<std::size_t>(k)];
            const std::size_t kb = static_cast<std::size_t>(b);
            const double d = r.pr[kb] * c0 + r.pg[kb] * c1 + r.pb[kb] * c2 - ca;
            const double dj = (d + d) + r.costd[row + kb];
            // The least, ties to the lowest index, as a scan in index order gives.
            if (!(dj < tbest || (dj == tbest && dj < 0 && b < pick))) continue;
            const auto& pb = r.pal[kb];
            bool ok = true;
            for (int ch = 0; ch < 3; ++ch) {
                const std::int32_t m = bx[ch], m2 = m + pb[static_cast<std::size_t>(ch)] - pa0[static_cast<std::size_t>(ch)];
                if (m2 != 0 && ((m2 > 0) != (m > 0) || std::abs(m2) > std::abs(m))) ok = false;
            }
            if (!ok) continue;
            tbest = dj;
            pick = b;
        }
        // Swap with the pixel before or after: keeps the mean. (Swaps with
        // pixels up to 2 or 5 away scored no better.)
        const auto& pa = r.pal[static_cast<std::size_t>(a)];
        double best = 0;
        std::size_t with = x;
        const std::size_t lo = x >= 1 ? x - 1 : 0, hi = std::min(w - 1, x + 1);
        for (std::size_t z = lo; z <= hi; ++z) {
            if (z == x || out[4 * z + 3] == 0 || !(err[3 * z] | err[3 * z + 1] | err[3 * z + 2])) continue;
            const int bz = idx[z];
            if (bz == a) continue;
            const auto& pb = r.pal[static_cast<std::size_t>(bz)];
            const double* cz = cs + 3 * z;
            const double d0 = pb[0] - pa[0], d1 = pb[1] - pa[1], d2 = pb[2] - pa[2];
            const double dj = 2 * (d0 * (c[0] - cz[0]) + d1 * (c[1] - cz[1]) + d2 * (c[2] - cz[2])) +
                              2 * (d0 * d0 + d1 * d1 + d2 * d2) * (g[0] * g[0] - g[0] * g[1]);
            if (dj < best) {
                best = dj;
                with = z;
            }
        }
        if (pick != a && tbest <= best) {
            change(r, x, err, c, idx, p, a, pick);
            const auto& pb = r.pal[static_cast<std::size_t>(pick)];
            const std::size_t lo2 = x >= wide ? x - wide : 0, hi2 = std::min(w - 1, x + wide);
            for (std::size_t z = lo2; z <= hi2; ++z)
                for (int ch = 0; ch < 3; ++ch) r.box[3 * z + ch] += pb[static_cast<std::size_t>(ch)] - pa[static_cast<std::size_t>(ch)];
        } else if (with != x) {
            const int bz = idx[with];
            change(r, x, err, c, idx, p, a, bz);
            change(r, with, err, cs + 3 * with, idx, out + 4 * with, bz, a);
        }
    }
    // C needs no clearing: it is read only within rlo..rhi, where this row
    // wrote it first.
    std::fill(v + 3 * lo, v + 3 * (hi + 1), 0.0);
    std::fill(vb + 3 * lo, vb + 3 * (hi + 1), 0);
}

}  // namespace

void startrefiner(refiner& r, int width, int n, const std::uint32_t* colours, const std::int32_t (*lin)[3])
{
    const std::size_t w = static_cast<std::size_t>(width);
    r.width = width;
    r.n = n;
    r.colours = colours;
    for (int k = 0; k < n; ++k)
        for (int c = 0; c < 3; ++c) r.pal[static_cast<std::size_t>(k)][static_cast<std::size_t>(c)] = lin[k][c];
    const std::int64_t g0 = g[0];
    r.cost.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), 0);
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b) {
            std::int64_t s = 0;
            for (int c = 0; c < 3; ++c) {
                const std::int64_t d = lin[b][c] - lin[a][c];
                s += d * d;
            }
            r.cost[static_cast<std::size_t>(a) * static_cast<std::size_t>(n) + static_cast<std::size_t>(b)] = s * g0 * g0;
        }
    for (int k = 0; k < n; ++k) {
        const auto& q = r.pal[static_cast<std::size_t>(k)];
        r.pr[static_cast<std::size_t>(k)] = q[0];
        r.pg[static_cast<std::size_t>(k)] = q[1];
        r.pb[static_cast<std::size_t>(k)] = q[2];
    }
    // For each entry the others nearest first (ties by index), with their
    // |d|^2 h(0)^2 to hold against the bound.
    const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    r.costd.assign(nn, 0.0);
    r.order.assign(nn, 0);
    r.byreach.assign(nn, 0.0);
    for (int a = 0; a < n; ++a) {
        const std::size_t row = static_cast<std::size_t>(a) * static_cast<std::size_t>(n);
        std::vector<int> others;
        for (int b = 0; b < n; ++b) {
            r.costd[row + static_cast<std::size_t>(b)] = static_cast<double>(r.cost[row + static_cast<std::size_t>(b)]);
            if (b != a) others.push_back(b);
        }
        std::stable_sort(others.begin(), others.end(), [&](int p, int q) {
            return r.cost[row + static_cast<std::size_t>(p)] < r.cost[row + static_cast<std::size_t>(q)];
        });
        for (std::size_t k = 0; k < others.size(); ++k) {
            r.order[row + k] = static_cast<std::uint8_t>(others[k]);
            r.byreach[row + k] = static_cast<double>(r.cost[row + static_cast<std::size_t>(others[k])]) * static_cast<double>(g0 * g0);
        }
    }
    r.err.reset(new (std::nothrow) std::int32_t[static_cast<std::size_t>(refiner::slots) * w * 3]);
    r.idx.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(refiner::slots) * w]);
    r.vsum.reset(new (std::nothrow) double[(w + 2 * reach) * 3]());
    r.csum.reset(new (std::nothrow) double[(w + 2 * reach) * 3]());
    if (!r.err || !r.idx || !r.vsum || !r.csum) nomemory();
    r.vbox.assign(w * 3, 0);
    r.box.assign(w * 3, 0);
    r.newest = -1;
    std::fill(std::begin(r.have), std::end(r.have), false);
}

std::int32_t* refineerr(refiner& r, long long y)
{
    return r.err.get() + static_cast<std::size_t>(y % refiner::slots) * static_cast<std::size_t>(r.width) * 3;
}

std::uint8_t* refineidx(refiner& r, long long y)
{
    return r.idx.get() + static_cast<std::size_t>(y % refiner::slots) * static_cast<std::size_t>(r.width);
}

void takerow(refiner& r, long long y, unsigned char* out)
{
    const int s = static_cast<int>(y % refiner::slots);
    r.out[s] = out;
    r.have[s] = true;
    // The columns of the row's first and last error (none: lo past hi).
    const std::int32_t* e = refineerr(r, y);
    const std::size_t w = static_cast<std::size_t>(r.width);
    r.lo[s] = w;
    r.hi[s] = 0;
    for (std::size_t x = 0; x < w; ++x)
        if (e[3 * x] | e[3 * x + 1] | e[3 * x + 2]) {
            r.lo[s] = std::min(r.lo[s], x);
            r.hi[s] = x;
        }
    r.newest = y;
    if (y >= reach) refinerow(r, y - reach);
    if (y >= 2 * reach) refinerow(r, y - 2 * reach);
}

void flushrefiner(refiner& r)
{
    // As if empty rows kept coming: each pass's rows in the order they would have been refined.
    for (long long k = 1; k <= 2 * reach; ++k) {
        const long long y1 = r.newest + k - reach, y2 = r.newest + k - 2 * reach;
        if (k <= reach && y1 >= 0) refinerow(r, y1);
        if (y2 >= 0) refinerow(r, y2);
    }
    r.newest = -1;
    std::fill(std::begin(r.have), std::end(r.have), false);
    std::fill(std::begin(r.out), std::end(r.out), nullptr);
}

}  // namespace kolvik
