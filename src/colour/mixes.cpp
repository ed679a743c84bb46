// The mix of one colour for positional dithering: palette entries picked one
// at a time, each the one that brings the mean of the mix so far, in linear
// light, nearest to the colour in L*a*b*, with a penalty on entries that
// would show as dots against the colour. Linear light because the
// eye averages neighbouring pixels there; L*a*b* because that is how far apart
// the eye sees the result and the colour, which matters where the palette
// cannot reach the colour (a dark photo and a palette with no black). Then
// single picks move between entries where that lowers the error of the mean
// plus the ripple the mix's tile shows through a viewer's blur. All in
// integers and doubles with +, -, *, / only, in a fixed order: the same mix on
// every machine.
#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "colour/pattern.h"
#include "common.h"

namespace kolvik {

namespace {

// round(65535 * linear(v / 255)) with the sRGB curve, for each byte v.
constexpr std::int32_t lintable[256] = {
        0,    20,    40,    60,    80,    99,   119,   139,   159,   179,   199,   219,   241,   264,   288,   313,
      340,   367,   396,   427,   458,   491,   526,   562,   599,   637,   677,   718,   761,   805,   851,   898,
      947,   997,  1048,  1101,  1156,  1212,  1270,  1330,  1391,  1453,  1517,  1583,  1651,  1720,  1790,  1863,
     1937,  2013,  2090,  2170,  2250,  2333,  2418,  2504,  2592,  2681,  2773,  2866,  2961,  3058,  3157,  3258,
     3360,  3464,  3570,  3678,  3788,  3900,  4014,  4129,  4247,  4366,  4488,  4611,  4736,  4864,  4993,  5124,
     5257,  5392,  5530,  5669,  5810,  5953,  6099,  6246,  6395,  6547,  6700,  6856,  7014,  7174,  7335,  7500,
     7666,  7834,  8004,  8177,  8352,  8528,  8708,  8889,  9072,  9258,  9445,  9635,  9828, 10022, 10219, 10417,
    10619, 10822, 11028, 11235, 11446, 11658, 11873, 12090, 12309, 12530, 12754, 12980, 13209, 13440, 13673, 13909,
    14146, 14387, 14629, 14874, 15122, 15371, 15623, 15878, 16135, 16394, 16656, 16920, 17187, 17456, 17727, 18001,
    18277, 18556, 18837, 19121, 19407, 19696, 19987, 20281, 20577, 20876, 21177, 21481, 21787, 22096, 22407, 22721,
    23038, 23357, 23678, 24002, 24329, 24658, 24990, 25325, 25662, 26001, 26344, 26688, 27036, 27386, 27739, 28094,
    28452, 28813, 29176, 29542, 29911, 30282, 30656, 31033, 31412, 31794, 32179, 32567, 32957, 33350, 33745, 34143,
    34544, 34948, 35355, 35764, 36176, 36591, 37008, 37429, 37852, 38278, 38706, 39138, 39572, 40009, 40449, 40891,
    41337, 41785, 42236, 42690, 43147, 43606, 44069, 44534, 45002, 45473, 45947, 46423, 46903, 47385, 47871, 48359,
    48850, 49344, 49841, 50341, 50844, 51349, 51858, 52369, 52884, 53401, 53921, 54445, 54971, 55500, 56032, 56567,
    57105, 57646, 58190, 58737, 59287, 59840, 60396, 60955, 61517, 62082, 62650, 63221, 63795, 64372, 64952, 65535,
};

// The L*a*b* function f(t) = cbrt(t) above 216/24389, straight below, in
// steps of 1/4096 over 0 .. 1.125, read between steps by interpolation. The
// cube roots by Newton's method at compile time: no library function, so no
// machine can round them otherwise.
constexpr int fsteps = 4608;

constexpr double cuberoot(double t)
{
    double x = 1.0;
    for (int i = 0; i < 60; ++i) x = (2.0 * x + t / (x * x)) / 3.0;
    return x;
}

struct ftable {
    double v[fsteps + 2];
};

constexpr ftable makef()
{
    ftable f{};
    for (int i = 0; i <= fsteps + 1; ++i) {
        const double t = i / 4096.0;
        f.v[i] = t > 216.0 / 24389.0 ? cuberoot(t) : (24389.0 / 27.0 * t + 16.0) / 116.0;
    }
    return f;
}

constexpr ftable ftab = makef();

NOTRACE double labf(double t)
{
    if (t <= 0) return ftab.v[0];
    double u = t * 4096.0;
    if (u >= fsteps) u = fsteps;
    const int i = static_cast<int>(u);
    return ftab.v[i] + (ftab.v[i + 1] - ftab.v[i]) * (u - i);
}

// f and its slope between the two steps around t.
NOTRACE void labfd(double t, double& f, double& slope)
{
    double u = t <= 0 ? 0 : t * 4096.0;
    if (u >= fsteps) u = fsteps;
    const int i = static_cast<int>(u);
    slope = (ftab.v[i + 1] - ftab.v[i]) * 4096.0;
    f = ftab.v[i] + (ftab.v[i + 1] - ftab.v[i]) * (u - i);
}

// X, Y, Z of a linear colour (channels 0 .. 65535) over those of D65 white.
NOTRACE std::array<double, 3> xyzof(double r, double g, double b)
{
    constexpr double sx = 1.0 / (65535.0 * 0.95047), sy = 1.0 / 65535.0, sz = 1.0 / (65535.0 * 1.08883);
    return {(0.4124564 * r + 0.3575761 * g + 0.1804375 * b) * sx, (0.2126729 * r + 0.7151522 * g + 0.0721750 * b) * sy,
            (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) * sz};
}

// L*a*b* (D65) of a linear colour, channels 0 .. 65535.
NOTRACE std::array<double, 3> labof(double r, double g, double b)
{
    const std::array<double, 3> xyz = xyzof(r, g, b);
    const double fx = labf(xyz[0]), fy = labf(xyz[1]), fz = labf(xyz[2]);
    return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

NOTRACE double dist2(const std::array<double, 3>& a, const std::array<double, 3>& b)
{
    const double dl = a[0] - b[0], da = a[1] - b[1], db = a[2] - b[2];
    return (dl * dl + da * da) + db * db;
}

// Bayer's 8 x 8 matrix: the bits of x ^ y and y interleaved, reversed.
struct bayer {
    std::uint8_t v[matrixside][matrixside];
};

constexpr bayer makebayer()
{
    bayer m{};
    for (int y = 0; y < matrixside; ++y)
        for (int x = 0; x < matrixside; ++x) {
            int v = 0;
            for (int b = 0; b < 3; ++b) v = v << 2 | ((x ^ y) >> b & 1) << 1 | (y >> b & 1);
            m.v[y][x] = static_cast<std::uint8_t>(v);
        }
    return m;
}

constexpr bayer bayer8 = makebayer();

// A mix's tile (its entries darkest first, laid by the matrix) shows a
// ripple at the matrix's lowest frequencies that a viewer's blur does not
// quite smooth away. For each of those frequencies u, the sums of
// e^(-2 pi i u . p / 8) over the cells p of the thresholds below t, so that
// a run of entries over thresholds s .. e - 1 adds its colour times
// (sum(e) - sum(s)).
constexpr int ripples = 4;  // even: judged() takes two to a register
constexpr int ripplefreq[ripples][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};

// The ripple's weight in a mix's error: the variance of the tile through a
// Gaussian blur of 1.5 pixels (2 / 64^2 times exp(-pi^2 1.5^2 |u|^2 / 16) for
// each u and its mirror), taken twice, which scored best at blurs of 1.0 to
// 2.0 alike. Higher frequencies come through the blur at under 1 %.
constexpr double rippleweight[ripples] = {0.00024374574016074386, 0.00024374574016074386, 6.083787350682508e-05,
                                          6.083787350682508e-05};

struct rippletable {
    double re[ripples][mixlen + 1], im[ripples][mixlen + 1];
};

constexpr rippletable makeripples()
{
    constexpr double h = 0.70710678118654752440;
    constexpr double cosine[8] = {1, h, 0, -h, -1, -h, 0, h};
    constexpr double minussine[8] = {0, -h, -1, -h, 0, h, 1, h};
    int px[mixlen] = {}, py[mixlen] = {};
    for (int y = 0; y < matrixside; ++y)
        for (int x = 0; x < matrixside; ++x) {
            px[bayer8.v[y][x]] = x;
            py[bayer8.v[y][x]] = y;
        }
    rippletable r{};
    for (int u = 0; u < ripples; ++u)
        for (int t = 0; t < mixlen; ++t) {
            const int a = ((ripplefreq[u][0] * px[t] + ripplefreq[u][1] * py[t]) % 8 + 8) % 8;
            r.re[u][t + 1] = r.re[u][t] + cosine[a];
            r.im[u][t + 1] = r.im[u][t] + minussine[a];
        }
    return r;
}

constexpr rippletable ripple = makeripples();

// After the picks, single picks move from one entry to another while that
// lowers the squared L*a*b* error of the mix's mean plus its tile's ripple.
// The picks aim at the mean alone (the penalty only keeps early picks near
// the colour); this is what weighs the pattern, at a few moves a colour.
constexpr int movetargets = 4;  // a pick may move to one of the 4 nearest entries or one in the mix
constexpr int moverounds = 4;

struct moveset {
    int n;
    int at[mixchoices];                  // place in the candidates, darkest first
    std::int64_t lin[mixchoices][3];
    double v[mixchoices][3];             // first-order L*a*b* change, per unit of linear light
    int count[mixchoices];
};

// The L*a*b* of the mean of picks summing to sum, less the colour's.
NOTRACE std::array<double, 3> meanoff(const std::int64_t* sum, const std::array<double, 3>& want)
{
    constexpr double per = 1.0 / mixlen;
    const std::array<double, 3> mean = labof(static_cast<double>(sum[0]) * per, static_cast<double>(sum[1]) * per,
                                             static_cast<double>(sum[2]) * per);
    return {mean[0] - want[0], mean[1] - want[1], mean[2] - want[2]};
}

// The tile's low frequencies, and the running sums over the boundaries of
// their change when each boundary moves down (lo) or up (hi) one threshold.
struct alignas(16) boundary {
    double lore[3][ripples], loim[3][ripples], hire[3][ripples], hiim[3][ripples];
};

struct alignas(16) boundarysums {
    double fre[3][ripples], fim[3][ripples];
    boundary at[mixchoices];  // a boundary's sums together: a mix of few entries touches little memory
};

// The error of the mix after moving a pick from entry a to entry b (a == b:
// no move), its mean's L*a*b* off the colour by dl, da, db. A free function,
// not a lambda, so that a fuzz build leaves it untraced too.
NOTRACE double judged(const boundarysums& bs, int a, int b, double dl, double da, double db)
{
    const bool down = a <= b;
    const auto& ar = down ? bs.at[b].lore : bs.at[a].hire;
    const auto& ai = down ? bs.at[b].loim : bs.at[a].hiim;
    const auto& br = down ? bs.at[a].lore : bs.at[b].hire;
    const auto& bi = down ? bs.at[a].loim : bs.at[b].hiim;
    double e = (dl * dl + da * da) + db * db;
    alignas(16) double q[ripples];
#ifdef __SSE2__
    // Two frequencies to a register, each lane in the order of the loop below.
    for (int u = 0; u < ripples; u += 2) {
        __m128d sq = _mm_setzero_pd();
        for (int c = 0; c < 3; ++c) {
            const __m128d r =
                _mm_add_pd(_mm_load_pd(&bs.fre[c][u]), _mm_sub_pd(_mm_load_pd(&ar[c][u]), _mm_load_pd(&br[c][u])));
            const __m128d i =
                _mm_add_pd(_mm_load_pd(&bs.fim[c][u]), _mm_sub_pd(_mm_load_pd(&ai[c][u]), _mm_load_pd(&bi[c][u])));
            sq = _mm_add_pd(sq, _mm_add_pd(_mm_mul_pd(r, r), _mm_mul_pd(i, i)));
        }
        _mm_store_pd(&q[u], sq);
    }
#else
    for (int u = 0; u < ripples; ++u) {
        q[u] = 0;
        for (int c = 0; c < 3; ++c) {
            const double r = bs.fre[c][u] + (ar[c][u] - br[c][u]), i = bs.fim[c][u] + (ai[c][u] - bi[c][u]);
            q[u] += r * r + i * i;
        }
    }
#endif
    for (int u = 0; u < ripples; ++u) e += rippleweight[u] * q[u];
    return e;
}

NOTRACE void movepicks(const mixpal& mp, const int* choice, int m, int* count, const std::array<double, 3>& want)
{
    moveset s;
    s.n = 0;
    std::int64_t sum[3] = {};
    for (int j = 0; j < m; ++j) {
        for (int c = 0; c < 3; ++c) sum[c] += count[j] * std::int64_t{mp.e[choice[j]].lin[c]};
        if (j >= movetargets && count[j] == 0) continue;
        int at = s.n++;
        while (at > 0 && mp.e[choice[s.at[at - 1]]].lightrank > mp.e[choice[j]].lightrank) {
            s.at[at] = s.at[at - 1];
            --at;
        }
        s.at[at] = j;
    }
    constexpr double per = 1.0 / mixlen;
    const std::array<double, 3> mx = xyzof(static_cast<double>(sum[0]) * per, static_cast<double>(sum[1]) * per,
                                           static_cast<double>(sum[2]) * per);
    double f, g0, g1, g2;
    // The ripple's L*a*b* by the slope of f at twice the mean: f flattens
    // above the mean, so the bright side of a ripple over a dark mean shows
    // less than the slope at the mean says (taken there, black and white
    // tiles of dark greys looked worse through a blur than with no moves).
    labfd(2 * mx[0], f, g0);
    labfd(2 * mx[1], f, g1);
    labfd(2 * mx[2], f, g2);
    for (int o = 0; o < s.n; ++o) {
        const int j = s.at[o];
        const auto& q = mp.e[choice[j]].xyz;
        for (int c = 0; c < 3; ++c) s.lin[o][c] = mp.e[choice[j]].lin[c];
        const double ux = g0 * q[0], uy = g1 * q[1], uz = g2 * q[2];
        s.v[o][0] = 116.0 * uy;
        s.v[o][1] = 500.0 * (ux - uy);
        s.v[o][2] = 200.0 * (uy - uz);
        s.count[o] = count[j];
    }
    // The tile's low frequencies are sums over the boundaries between
    // neighbouring entries (darkest first, empty ones included): boundary o,
    // after the first S(o) thresholds, adds (v(o) - v(o + 1)) times the sums
    // at S(o). A move from entry a to a later entry b takes one from each S
    // in a .. b - 1 (to an earlier one adds one), so every move is judged
    // from running sums over the boundaries. The move's change to the mean
    // is judged to first order, as in the later picks.
    double d[mixchoices][3];
    for (int o = 0; o + 1 < s.n; ++o)
        for (int c = 0; c < 3; ++c) d[o][c] = s.v[o][c] - s.v[o + 1][c];
    for (int round = 0; round < moverounds; ++round) {
        const std::array<double, 3> off = meanoff(sum, want);
        boundarysums bs;
        int at = 0;
        for (int u = 0; u < ripples; ++u)
            for (int c = 0; c < 3; ++c) {
                bs.fre[c][u] = bs.fim[c][u] = 0;
                bs.at[0].lore[c][u] = bs.at[0].loim[c][u] = bs.at[0].hire[c][u] = bs.at[0].hiim[c][u] = 0;
            }
        for (int o = 0; o + 1 < s.n; ++o) {
            at += s.count[o];
            const int down = at > 0 ? at - 1 : at, up = at < mixlen ? at + 1 : at;
            for (int u = 0; u < ripples; ++u) {
                const double pr = ripple.re[u][at], pi = ripple.im[u][at];
                const double lr = ripple.re[u][down] - pr, li = ripple.im[u][down] - pi;
                const double hr = ripple.re[u][up] - pr, hi = ripple.im[u][up] - pi;
                for (int c = 0; c < 3; ++c) {
                    bs.fre[c][u] += d[o][c] * pr;
                    bs.fim[c][u] += d[o][c] * pi;
                    bs.at[o + 1].lore[c][u] = bs.at[o].lore[c][u] + d[o][c] * lr;
                    bs.at[o + 1].loim[c][u] = bs.at[o].loim[c][u] + d[o][c] * li;
                    bs.at[o + 1].hire[c][u] = bs.at[o].hire[c][u] + d[o][c] * hr;
                    bs.at[o + 1].hiim[c][u] = bs.at[o].hiim[c][u] + d[o][c] * hi;
                }
            }
        }
        int from = -1, to = -1;
        double best = judged(bs, 0, 0, off[0], off[1], off[2]);
        for (int a = 0; a < s.n; ++a) {
            if (s.count[a] == 0) continue;
            for (int b = 0; b < s.n; ++b) {
                if (b == a) continue;
                const double dl = off[0] + (s.v[b][0] - s.v[a][0]) * per, da = off[1] + (s.v[b][1] - s.v[a][1]) * per,
                             db = off[2] + (s.v[b][2] - s.v[a][2]) * per;
                // The ripple only adds to the error of the mean: a move whose
                // mean alone is no better than the best so far is not judged.
                if (!((dl * dl + da * da) + db * db < best)) continue;
                const double e = judged(bs, a, b, dl, da, db);
                if (e < best) {
                    best = e;
                    from = a;
                    to = b;
                }
            }
        }
        if (from < 0) break;
        --s.count[from];
        ++s.count[to];
        for (int c = 0; c < 3; ++c) sum[c] += s.lin[to][c] - s.lin[from][c];
    }
    for (int o = 0; o < s.n; ++o) count[s.at[o]] = s.count[o];
}

}  // namespace

std::int32_t linear16(int v) { return lintable[v & 0xFF]; }

int threshold(int x, int y) { return bayer8.v[y & (matrixside - 1)][x & (matrixside - 1)]; }

void prepmix(mixpal& mp, int n, const std::uint32_t* colours)
{
    mp.n = n;
    std::int64_t light[256];
    for (int k = 0; k < n; ++k) {
        mixentry& e = mp.e[k];
        for (int c = 0; c < 3; ++c) e.lin[c] = lintable[colours[k] >> (8 * c) & 0xFF];
        e.lab = labof(e.lin[0], e.lin[1], e.lin[2]);
        e.xyz = xyzof(e.lin[0], e.lin[1], e.lin[2]);
        light[k] = 2126 * std::int64_t{e.lin[0]} + 7152 * std::int64_t{e.lin[1]} + 722 * std::int64_t{e.lin[2]};
    }
    for (int k = 0; k < n; ++k) {
        int r = 0;
        for (int j = 0; j < n; ++j) r += light[j] < light[k] || (light[j] == light[k] && j < k);
        mp.e[k].lightrank = static_cast<std::uint16_t>(r);
    }
}

// The picks after the first few judge each entry by the first-order change
// it makes to the mean's L*a*b* (the slope of f at the mean), which is what
// makes a mix cheap enough for a photo's hundreds of thousands of colours.
constexpr int exactpicks = 2;

NOTRACE void mixof(const mixpal& mp, std::uint32_t rgb, std::uint8_t* mix)
{
    const std::int32_t cr = lintable[rgb & 0xFF], cg = lintable[rgb >> 8 & 0xFF], cb = lintable[rgb >> 16 & 0xFF];
    const std::array<double, 3> want = labof(cr, cg, cb);
    // The mixchoices entries nearest the colour, nearest first (ties to the lower index).
    int choice[mixchoices] = {};
    double far[mixchoices] = {};
    int m = 0;
    for (int k = 0; k < mp.n; ++k) {
        const double d = dist2(mp.e[k].lab, want);
        if (m == mixchoices && !(d < far[m - 1])) continue;
        int at = m < mixchoices ? m++ : m - 1;
        while (at > 0 && d < far[at - 1]) {
            far[at] = far[at - 1];
            choice[at] = choice[at - 1];
            --at;
        }
        far[at] = d;
        choice[at] = k;
    }
    // A palette colour is its own mix (the picks below would come to the same).
    if (far[0] == 0) {
        for (int i = 0; i < mixlen; ++i) mix[i] = static_cast<std::uint8_t>(choice[0]);
        return;
    }
    double qx[mixchoices], qy[mixchoices], qz[mixchoices];
    for (int j = 0; j < m; ++j) {
        qx[j] = mp.e[choice[j]].xyz[0];
        qy[j] = mp.e[choice[j]].xyz[1];
        qz[j] = mp.e[choice[j]].xyz[2];
    }
    // Each entry's penalty: how far apart it and the colour look as a dot in
    // the colour's surround, by the first-order change of L*a*b* at the
    // colour (a light dot on a dark colour shows more than the L*a*b*
    // distance of the two says), 20 times; it falls off over the picks.
    double dot[mixchoices];
    {
        const std::array<double, 3> cx = xyzof(cr, cg, cb);
        double f0, f1, f2, g0, g1, g2;
        labfd(cx[0], f0, g0);
        labfd(cx[1], f1, g1);
        labfd(cx[2], f2, g2);
        for (int j = 0; j < m; ++j) {
            const auto& q = mp.e[choice[j]].xyz;
            const double ux = g0 * (q[0] - cx[0]), uy = g1 * (q[1] - cx[1]), uz = g2 * (q[2] - cx[2]);
            const double dl = 116.0 * uy, da = 500.0 * (ux - uy), db = 200.0 * (uy - uz);
            dot[j] = 20.0 * ((dl * dl + da * da) + db * db);
        }
    }
    int count[mixchoices] = {};
    std::int64_t sr = 0, sg = 0, sb = 0;
    for (int i = 0; i < mixlen; ++i) {
        const double inv = 1.0 / (i + 1);
        // The penalty falls off faster than a pick's weight in the mean (1 / (i + 1)),
        // so that it chooses among near entries early on but cannot hold the mean
        // off the colour later (with 1 / (i + 1)^2 a light grey came out lighter).
        const double penalty = inv * inv * inv;
        double best = 0;
        int pick = 0;
        if (i < exactpicks) {
            for (int j = 0; j < m; ++j) {
                const auto& p = mp.e[choice[j]].lin;
                const std::array<double, 3> mean =
                    labof(static_cast<double>(sr + p[0]) * inv, static_cast<double>(sg + p[1]) * inv,
                          static_cast<double>(sb + p[2]) * inv);
                const double d = dist2(mean, want) + penalty * dot[j];
                if (j == 0 || d < best) {
                    best = d;
                    pick = j;
                }
            }
        } else {
            // The mean so far, its X, Y, Z and the slope of f there.
            const double in = 1.0 / i;
            const std::array<double, 3> xyz = xyzof(static_cast<double>(sr) * in, static_cast<double>(sg) * in,
                                                    static_cast<double>(sb) * in);
            double fx, fy, fz, gx, gy, gz;
            labfd(xyz[0], fx, gx);
            labfd(xyz[1], fy, gy);
            labfd(xyz[2], fz, gz);
            gx *= inv;
            gy *= inv;
            gz *= inv;
            const double rl = (116.0 * fy - 16.0) - want[0], ra = 500.0 * (fx - fy) - want[1],
                         rb = 200.0 * (fy - fz) - want[2];
            // Each entry apart, in a loop the compiler may run two at a time.
            double d[mixchoices];
            for (int j = 0; j < m; ++j) {
                const double ux = gx * (qx[j] - xyz[0]), uy = gy * (qy[j] - xyz[1]), uz = gz * (qz[j] - xyz[2]);
                const double dl = rl + 116.0 * uy, da = ra + 500.0 * (ux - uy), db = rb + 200.0 * (uy - uz);
                d[j] = ((dl * dl + da * da) + db * db) + penalty * dot[j];
            }
            // The least value, then the first entry of that value: the
            // first entry at the least, as a scan with < finds it.
            best = d[0];
            int j = 1;
#ifdef __SSE2__
            if (m >= 4) {
                __m128d low = _mm_min_pd(_mm_loadu_pd(d), _mm_loadu_pd(d + 2));
                for (j = 4; j + 1 < m; j += 2) low = _mm_min_pd(low, _mm_loadu_pd(d + j));
                low = _mm_min_sd(low, _mm_unpackhi_pd(low, low));
                best = _mm_cvtsd_f64(low);
            }
#endif
            for (; j < m; ++j)
                if (d[j] < best) best = d[j];
            while (d[pick] != best) ++pick;
        }
        ++count[pick];
        const auto& p = mp.e[choice[pick]].lin;
        sr += p[0];
        sg += p[1];
        sb += p[2];
    }
    movepicks(mp, choice, m, count, want);
    // Darkest first, so that the matrix spreads each entry evenly over its cells.
    int order[mixchoices];
    for (int j = 0; j < m; ++j) {
        int at = j;
        while (at > 0 && mp.e[choice[order[at - 1]]].lightrank > mp.e[choice[j]].lightrank) {
            order[at] = order[at - 1];
            --at;
        }
        order[at] = j;
    }
    int i = 0;
    for (int o = 0; o < m; ++o)
        for (int c = 0; c < count[order[o]]; ++c) mix[i++] = static_cast<std::uint8_t>(choice[order[o]]);
}

}  // namespace kolvik
