// The aim of error diffusion for each colour. Diffusing in linear light
// drives the mean of a patch towards the colour, and where the palette
// cannot mix the colour, towards the nearest mix in linear terms, which by
// eye can be far off (a light cyan in the C64's colours came out
// grey-green). So a colour the palette cannot mix is replaced, as the aim,
// by the mean of its positional mix (the mix -b makes for it, chosen by its
// L*a*b*); a colour it can mix is its own aim.
#include <algorithm>
#include <cstdlib>

#include "colour/colour.h"
#include "colour/hull.h"
#include "colour/reach.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kolvik {

// 32 MiB: 2.8 million colours' aims. With the 2 MiB of bits, 1 MiB of ranks
// and the bands' lead-in rows (16 MiB on a 20-MP photograph) a diffused
// run stays within 64 MiB of the plain one.
std::size_t aimbudget = std::size_t{32} << 20;

// Linear light in units of 1/65536: round(65536 * v) for each sRGB byte, on
// the sRGB curve (a straight segment up to 0.04045, then the 2.4 power).
// Written out so that no maths library's rounding can move a unit.
const std::array<std::int32_t, 256> lightof = {
        0,    20,    40,    60,    80,    99,   119,   139,   159,   179,   199,   219,
      241,   264,   288,   313,   340,   367,   396,   427,   458,   491,   526,   562,
      599,   637,   677,   718,   761,   805,   851,   898,   947,   997,  1048,  1101,
     1156,  1212,  1270,  1330,  1391,  1453,  1517,  1583,  1651,  1720,  1791,  1863,
     1937,  2013,  2090,  2170,  2250,  2333,  2418,  2504,  2592,  2681,  2773,  2866,
     2961,  3058,  3157,  3258,  3360,  3464,  3570,  3678,  3788,  3900,  4014,  4129,
     4247,  4366,  4488,  4611,  4736,  4864,  4993,  5124,  5257,  5392,  5530,  5669,
     5810,  5953,  6099,  6246,  6395,  6547,  6701,  6856,  7014,  7174,  7336,  7500,
     7666,  7834,  8004,  8177,  8352,  8529,  8708,  8889,  9072,  9258,  9446,  9636,
     9828, 10022, 10219, 10418, 10619, 10822, 11028, 11236, 11446, 11658, 11873, 12090,
    12309, 12531, 12754, 12981, 13209, 13440, 13673, 13909, 14147, 14387, 14629, 14874,
    15122, 15372, 15624, 15878, 16135, 16394, 16656, 16920, 17187, 17456, 17727, 18001,
    18278, 18556, 18838, 19121, 19408, 19696, 19988, 20281, 20578, 20876, 21178, 21481,
    21788, 22096, 22408, 22722, 23038, 23357, 23679, 24003, 24329, 24659, 24991, 25325,
    25662, 26002, 26344, 26689, 27036, 27387, 27739, 28095, 28453, 28813, 29177, 29543,
    29911, 30283, 30657, 31033, 31413, 31795, 32180, 32567, 32957, 33350, 33746, 34144,
    34545, 34949, 35355, 35765, 36177, 36591, 37009, 37429, 37852, 38278, 38707, 39138,
    39572, 40009, 40449, 40892, 41337, 41786, 42237, 42691, 43147, 43607, 44069, 44534,
    45003, 45474, 45947, 46424, 46904, 47386, 47871, 48360, 48851, 49345, 49842, 50342,
    50844, 51350, 51859, 52370, 52884, 53402, 53922, 54445, 54972, 55501, 56033, 56568,
    57106, 57647, 58191, 58738, 59288, 59841, 60397, 60956, 61518, 62083, 62651, 63222,
    63796, 64373, 64953, 65536,
};

namespace {

// Whether the palette can mix colour c (linear, 0..1 a channel): the
// distance from c to the palette's convex hull in linear light, by
// Frank and Wolfe's steps from the nearest entry, is under 1/256 within 64
// steps. A colour inside ends as soon as a step comes that near; one
// outside as soon as the steps' bound shows the hull cannot come that near,
// or where no entry leads nearer. Plain double arithmetic in a
// fixed order, so the answer is the same on every machine.
constexpr double nearenough = 1.0 / (256.0 * 256.0);  // squared
constexpr int hullsteps = 64;

#ifdef __SSE2__
// The first position i < count (at least 4) of the least value, where
// pair(i) gives the values of positions i and i + 1 in a register and one(i)
// that of i alone: the values four at a time, their least by minpd (which
// keeps the lane's value unless the new one is less, so it is the plain
// scan's least), then the first position of that value: the plain scan's
// answer, from the same doubles.
template <class pairfn, class onefn>
int firstleast(int count, const pairfn& pair, const onefn& one)
{
    alignas(16) double m[256];
    const int whole = count & ~3;
    __m128d lowa = pair(0), lowb = pair(2);
    _mm_store_pd(m, lowa);
    _mm_store_pd(m + 2, lowb);
    for (int j = 4; j < whole; j += 4) {
        const __m128d ma = pair(j), mb = pair(j + 2);
        _mm_store_pd(m + j, ma);
        _mm_store_pd(m + j + 2, mb);
        lowa = _mm_min_pd(ma, lowa);
        lowb = _mm_min_pd(mb, lowb);
    }
    alignas(16) double low[4];
    _mm_store_pd(low, lowa);
    _mm_store_pd(low + 2, lowb);
    double least = low[0];
    for (int i = 1; i < 4; ++i) least = low[i] < least ? low[i] : least;
    for (int j = whole; j < count; ++j) {
        m[j] = one(j);
        least = m[j] < least ? m[j] : least;
    }
    const __m128d l = _mm_set1_pd(least);
    int j = 0;
    for (; j + 2 <= count; j += 2)
        if (const int eq = _mm_movemask_pd(_mm_cmpeq_pd(_mm_load_pd(m + j), l))) return j + (eq & 1 ? 0 : 1);
    return j;  // the last position, where count is odd
}
#endif

// The first entry j with the least (g0 r_j + g1 g_j) + g2 b_j. Only the
// entries hull.h keeps are looked at: the others are never the least (the
// plain scan over every entry, at level 0, is the reference).
int lowest(const reachpal& rp, double g0, double g1, double g2)
{
#ifdef __SSE2__
    if (nearestlevel >= 1 && rp.kn >= 4) {
        const __m128d v0 = _mm_set1_pd(g0), v1 = _mm_set1_pd(g1), v2 = _mm_set1_pd(g2);
        const auto along = [&](int j) {
            return _mm_add_pd(_mm_add_pd(_mm_mul_pd(v0, _mm_loadu_pd(&rp.kr[j])), _mm_mul_pd(v1, _mm_loadu_pd(&rp.kg[j]))),
                              _mm_mul_pd(v2, _mm_loadu_pd(&rp.kb[j])));
        };
        const auto one = [&](int j) { return (g0 * rp.kr[j] + g1 * rp.kg[j]) + g2 * rp.kb[j]; };
        return rp.kidx[static_cast<std::size_t>(firstleast(rp.kn, along, one))];
    }
#endif
    const bool kept = nearestlevel >= 1;
    const int count = kept ? rp.kn : rp.n;
    double low = 0;
    int at = 0;
    for (int i = 0; i < count; ++i) {
        const int j = kept ? rp.kidx[static_cast<std::size_t>(i)] : i;
        const double m = (g0 * rp.r[j] + g1 * rp.g[j]) + g2 * rp.b[j];
        if (i == 0 || m < low) {
            low = m;
            at = j;
        }
    }
    return at;
}

// The first entry nearest to c in linear light, where the steps start.
int nearestentry(const reachpal& rp, const double* c)
{
#ifdef __SSE2__
    if (nearestlevel >= 1 && rp.n >= 4) {
        const __m128d c0 = _mm_set1_pd(c[0]), c1 = _mm_set1_pd(c[1]), c2 = _mm_set1_pd(c[2]);
        const auto dist = [&](int j) {
            const __m128d d0 = _mm_sub_pd(_mm_loadu_pd(&rp.r[j]), c0), d1 = _mm_sub_pd(_mm_loadu_pd(&rp.g[j]), c1),
                          d2 = _mm_sub_pd(_mm_loadu_pd(&rp.b[j]), c2);
            return _mm_add_pd(_mm_add_pd(_mm_mul_pd(d0, d0), _mm_mul_pd(d1, d1)), _mm_mul_pd(d2, d2));
        };
        const auto one = [&](int j) {
            const double d0 = rp.r[j] - c[0], d1 = rp.g[j] - c[1], d2 = rp.b[j] - c[2];
            return (d0 * d0 + d1 * d1) + d2 * d2;
        };
        return firstleast(rp.n, dist, one);
    }
#endif
    double best = 0;
    int at = 0;
    for (int j = 0; j < rp.n; ++j) {
        const double d0 = rp.lin[j][0] - c[0], d1 = rp.lin[j][1] - c[1], d2 = rp.lin[j][2] - c[2];
        const double d = (d0 * d0 + d1 * d1) + d2 * d2;
        if (j == 0 || d < best) {
            best = d;
            at = j;
        }
    }
    return at;
}

bool canmix(const reachpal& rp, const double* c)
{
    double x[3];
    const int start = nearestentry(rp, c);
    for (int k = 0; k < 3; ++k) x[k] = rp.lin[static_cast<std::size_t>(start)][k];
    for (int step = 0; step < hullsteps; ++step) {
        const double g0 = x[0] - c[0], g1 = x[1] - c[1], g2 = x[2] - c[2];
        if ((g0 * g0 + g1 * g1) + g2 * g2 < nearenough) return true;
        // The entry furthest along the way down, and how far towards it to go.
        const int at = lowest(rp, g0, g1, g2);
        const double d0 = rp.lin[at][0] - x[0], d1 = rp.lin[at][1] - x[1], d2 = rp.lin[at][2] - x[2];
        const double gd = (g0 * d0 + g1 * d1) + g2 * d2, dd = (d0 * d0 + d1 * d1) + d2 * d2;
        if (!(gd < 0) || dd == 0) break;
        // The hull comes no nearer than |x - c|^2 + 2 gd: c is outside for certain.
        if (((g0 * g0 + g1 * g1) + g2 * g2) + 2.0 * gd > nearenough) return false;
        const double go = std::min(1.0, -gd / dd);
        x[0] += go * d0;
        x[1] += go * d1;
        x[2] += go * d2;
    }
    const double g0 = x[0] - c[0], g1 = x[1] - c[1], g2 = x[2] - c[2];
    return (g0 * g0 + g1 * g1) + g2 * g2 < nearenough;
}

// Whether colour v (linear, units of 1/65536) lies more than 257 units
// beyond a plane that every entry lies on or below, so more than 1/256 +
// 1/65536 from every mix of the palette. Then canmix answers no: each of
// its steps' points is a mix of entries (to within 1e-13, its rounding),
// so none comes within 1/256 of v, and every way out of its steps but the
// first is no. The same answer without the 64 steps it often takes (at
// level 0 the steps alone answer, for the tests to compare).
bool beyond(const reachpal& rp, const std::int32_t* v)
{
    for (int i = 0; i < rp.nsides; ++i) {
        const hullside& h = rp.sides[static_cast<std::size_t>(i)];
        const std::int64_t s = h.n[0] * v[0] + h.n[1] * v[1] + h.n[2] * v[2] - h.d;
        if (s > 0 && static_cast<double>(s) > 257.0 * h.len) return true;
    }
    return false;
}

void linof(std::uint32_t rgb, double* c)
{
    for (int k = 0; k < 3; ++k) c[k] = static_cast<double>(lightof[rgb >> (8 * k) & 0xFF]) / lightone;
}

constexpr int prunefrom = 32;  // palettes of fewer entries are searched whole

constexpr std::size_t rankminpixels = std::size_t{1} << 16;  // below: recent colours only

}  // namespace

void prepreach(reachpal& rp, int n, const std::uint32_t* colours)
{
    prepmix(rp.mp, n, colours);
    rp.colours = colours;
    rp.n = n;
    for (int j = 0; j < n; ++j) {
        linof(colours[j], rp.lin[j].data());
        rp.r[j] = rp.lin[j][0];
        rp.g[j] = rp.lin[j][1];
        rp.b[j] = rp.lin[j][2];
    }
    rp.kn = n;
    for (int j = 0; j < n; ++j) {
        rp.kidx[static_cast<std::size_t>(j)] = static_cast<std::uint8_t>(j);
        rp.kr[static_cast<std::size_t>(j)] = rp.r[static_cast<std::size_t>(j)];
        rp.kg[static_cast<std::size_t>(j)] = rp.g[static_cast<std::size_t>(j)];
        rp.kb[static_cast<std::size_t>(j)] = rp.b[static_cast<std::size_t>(j)];
    }
    rp.nsides = 0;
    // The distance to a convex hull is largest at a corner of the cube.
    rp.whole = true;
    for (std::uint32_t corner = 0; corner < 8 && rp.whole; ++corner) {
        double c[3];
        linof((corner & 1 ? 0xFFu : 0) | (corner & 2 ? 0xFF00u : 0) | (corner & 4 ? 0xFF0000u : 0), c);
        rp.whole = canmix(rp, c);
    }
}

int furthestentry(const reachpal& rp, double g0, double g1, double g2)
{
    return lowest(rp, g0, g1, g2);
}

void prunereach(reachpal& rp)
{
    // A small palette is scanned whole: its few entries cost less than the hull.
    if (rp.n < prunefrom) return;
    std::int32_t pts[256][3];
    for (int j = 0; j < rp.n; ++j)
        for (int k = 0; k < 3; ++k) pts[j][k] = lightof[rp.colours[j] >> (8 * k) & 0xFF];
    rp.kn = hullkeep(rp.n, pts, rp.kidx.data(), rp.sides.data(), static_cast<int>(rp.sides.size()), rp.nsides);
    for (int i = 0; i < rp.kn; ++i) {
        const std::size_t j = rp.kidx[static_cast<std::size_t>(i)];
        rp.kr[static_cast<std::size_t>(i)] = rp.r[j];
        rp.kg[static_cast<std::size_t>(i)] = rp.g[j];
        rp.kb[static_cast<std::size_t>(i)] = rp.b[j];
    }
}

void aimof(const reachpal& rp, std::uint32_t rgb, std::int32_t* aim)
{
    for (int k = 0; k < 3; ++k) aim[k] = lightof[rgb >> (8 * k) & 0xFF];
    if (rp.whole) return;
    double c[3];
    linof(rgb, c);
    if (!(nearestlevel >= 1 && beyond(rp, aim)) && canmix(rp, c)) return;
    std::uint8_t mix[mixlen];
    mixof(rp.mp, rgb, mix);
    std::int64_t sum[3] = {0, 0, 0};
    for (int i = 0; i < mixlen; ++i)
        for (int k = 0; k < 3; ++k) sum[k] += lightof[rp.colours[mix[i]] >> (8 * k) & 0xFF];
    for (int k = 0; k < 3; ++k) aim[k] = static_cast<std::int32_t>((sum[k] + mixlen / 2) / mixlen);
}

void makeaims(aimtable& t, reachpal& rp, const unsigned char* img, int width, int height, int parts)
{
    t.rp = &rp;
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (rp.whole || pixels < rankminpixels) return;
    prunereach(rp);
    if (!rankcolours(t.ranks, img, width, height, parts)) return;
    if (static_cast<std::size_t>(t.ranks.total) * 12 <= aimbudget)
        t.aims.reset(static_cast<std::int32_t*>(std::malloc(static_cast<std::size_t>(t.ranks.total) * 12 + 12)));
    if (!t.aims) {
        t.ranks = colourranks{};
        return;
    }
    forranks(t.ranks, parts, [&](std::uint32_t key, std::uint32_t at) {
        aimof(rp, key, t.aims.get() + static_cast<std::size_t>(at) * 3);
    });
}

void aimfinder::start(const aimtable& table)
{
    t = &table;
    std::fill(std::begin(key), std::end(key), 0xFFFFFFFFu);
}

const std::int32_t* aimfinder::find(std::uint32_t rgb)
{
    if (t->aims) return t->aims.get() + t->ranks.of(rgb) * 3;
    const std::uint32_t slot = (rgb * 0x9E3779B1u) >> 22;
    if (key[slot] != rgb) {
        key[slot] = rgb;
        aimof(*t->rp, rgb, aim[slot]);
    }
    return aim[slot];
}

}  // namespace kolvik
