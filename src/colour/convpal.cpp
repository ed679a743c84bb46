// Remapping an image to the working palette by sRGB distance or CIE76, and
// the sRGB to L*a*b* conversion behind CIE76.
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "colour/colour.h"

#ifdef __SSE2__
#include <immintrin.h>
#endif

namespace kolvik {

static_assert(std::endian::native == std::endian::little, "pixels are read as colour words");

int nearestlevel = 2;
int remapthreads = 0;

float labfnear(float t);
extern const double labfbound, labfdrop, powfdev;

namespace {

// 100 times the linear value of one channel byte.
float linearise(int v)
{
    const float c = static_cast<float>(v * 0.00392156862745098);
    float lin;
    if (c > 0.04045) {
        const float t = static_cast<float>((c + 0.055) * 0.9478672985781991);
        lin = powf(t, 2.4f);
    } else {
        lin = static_cast<float>(c * 0.07739938080495357);
    }
    return lin * 100.0f;
}

// The linearisation sees one byte only, so 256 values computed once stand in
// for it exactly.
const std::array<float, 256>& lintable()
{
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int v = 0; v < 256; ++v) t[v] = linearise(v);
        return t;
    }();
    return table;
}

float labf(float t)
{
    // The exponent is the float 0.33333, a little under the float 1/3, on purpose.
    if (t > 0.008856) return powf(t, 0.33333f);
    return static_cast<float>(7.787 * t + 0.13793103448275862);
}

// The palette laid out for the searches, padded to a multiple of 8 entries
// with copies of the last one: a copy ties with its original at a higher
// index, so it can never be the answer.
struct rgbpal {
    alignas(32) std::array<std::int16_t, 512> rg;  // R, G of entry k at 2k, 2k + 1
    alignas(32) std::array<std::int16_t, 512> bz;  // B, 0
    int count;
};
// Sorted by L*, so whole blocks of 8 can be passed over when even their L*
// difference alone exceeds the best distance found so far.
struct labpal {
    alignas(32) std::array<float, 256> l, a, b;
    alignas(32) std::array<std::int32_t, 256> idx;  // palette index of each sorted entry
    std::array<float, 32> lo, hi;                   // L* range of each block
    int count, blocks;
    int n;
    std::array<lab, 256> byindex;  // the entries again, in palette order
};
using rgbfinder = int (*)(const rgbpal&, std::uint32_t);
using labfinder = int (*)(const labpal&, lab);

void preprgb(rgbpal& p, int n, const std::uint32_t* colours)
{
    p.count = (n + 7) & ~7;
    for (int k = 0; k < p.count; ++k) {
        const std::uint32_t c = colours[k < n ? k : n - 1];
        p.rg[2 * k] = static_cast<std::int16_t>(c & 0xFF);
        p.rg[2 * k + 1] = static_cast<std::int16_t>(c >> 8 & 0xFF);
        p.bz[2 * k] = static_cast<std::int16_t>(c >> 16 & 0xFF);
        p.bz[2 * k + 1] = 0;
    }
}

void preplab(labpal& p, int n, const std::uint32_t* colours)
{
    lab v[256];
    int order[256];
    for (int k = 0; k < n; ++k) {
        const std::uint32_t c = colours[k];
        v[k] = rgb2lab(static_cast<int>(c & 0xFF), static_cast<int>(c >> 8 & 0xFF), static_cast<int>(c >> 16 & 0xFF));
        order[k] = k;
    }
    // By L*, equal L* in index order.
    std::sort(order, order + n, [&v](int x, int y) { return v[x].l < v[y].l || (v[x].l == v[y].l && x < y); });
    p.n = n;
    for (int k = 0; k < n; ++k) p.byindex[k] = v[k];
    p.count = (n + 7) & ~7;
    p.blocks = p.count / 8;
    for (int j = 0; j < p.count; ++j) {
        // Padding repeats the last sorted entry, index and all: it can only tie with itself.
        const int k = order[j < n ? j : n - 1];
        p.l[j] = v[k].l;
        p.a[j] = v[k].a;
        p.b[j] = v[k].b;
        p.idx[j] = k;
    }
    for (int q = 0; q < p.blocks; ++q) {
        p.lo[q] = p.l[8 * q];
        p.hi[q] = p.l[8 * q + 7];
    }
}

// The searches return the lowest index at the smallest distance, which is
// what a scan in index order that keeps only strictly smaller distances and
// stops at the first 0 returns.
int nearestrgbplain(const rgbpal& p, std::uint32_t c)
{
    const int r = static_cast<int>(c & 0xFF), g = static_cast<int>(c >> 8 & 0xFF), b = static_cast<int>(c >> 16);
    int best = 196609, idx = 0;
    for (int k = 0; k < p.count; ++k) {
        const int dr = r - p.rg[2 * k], dg = g - p.rg[2 * k + 1], db = b - p.bz[2 * k];
        const int d = dr * dr + dg * dg + db * db;
        if (d < best) {
            best = d;
            idx = k;
            if (d == 0) break;
        }
    }
    return idx;
}

// The sorted order is not index order, so an equal distance wins here when
// its index is lower.
int nearestlabplain(const labpal& p, lab c)
{
    float best = 1.8e19f;
    int idx = 0;
    for (int j = 0; j < p.count; ++j) {
        const float dl = c.l - p.l[j], da = c.a - p.a[j], db = c.b - p.b[j];
        const float d = (dl * dl + da * da) + db * db;
        if (d < best || (d == best && p.idx[j] < idx)) {
            best = d;
            idx = p.idx[j];
        }
    }
    return idx;
}

#ifdef __SSE2__
// Distance and index in one integer, d * 256 + k (d is at most 195075): the
// smallest key is the first index at the smallest distance.
int nearestrgbsse2(const rgbpal& p, std::uint32_t c)
{
    const __m128i prg = _mm_set1_epi32(static_cast<int>((c & 0xFF) | (c >> 8 & 0xFF) << 16));
    const __m128i pb = _mm_set1_epi32(static_cast<int>(c >> 16 & 0xFF));
    __m128i best = _mm_set1_epi32(0x7FFFFFFF);
    __m128i idx = _mm_setr_epi32(0, 1, 2, 3);
    const __m128i step = _mm_set1_epi32(4);
    for (int k = 0; k < p.count; k += 4) {
        const __m128i drg = _mm_sub_epi16(prg, _mm_load_si128(reinterpret_cast<const __m128i*>(&p.rg[2 * k])));
        const __m128i db = _mm_sub_epi16(pb, _mm_load_si128(reinterpret_cast<const __m128i*>(&p.bz[2 * k])));
        const __m128i d = _mm_add_epi32(_mm_madd_epi16(drg, drg), _mm_madd_epi16(db, db));
        const __m128i key = _mm_or_si128(_mm_slli_epi32(d, 8), idx);
        const __m128i lt = _mm_cmplt_epi32(key, best);
        best = _mm_or_si128(_mm_and_si128(lt, key), _mm_andnot_si128(lt, best));
        idx = _mm_add_epi32(idx, step);
    }
    alignas(16) std::int32_t lane[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lane), best);
    std::int32_t m = lane[0];
    for (int i = 1; i < 4; ++i) m = lane[i] < m ? lane[i] : m;
    return m & 0xFF;
}

__attribute__((target("avx2"))) int nearestrgbavx2(const rgbpal& p, std::uint32_t c)
{
    const __m256i prg = _mm256_set1_epi32(static_cast<int>((c & 0xFF) | (c >> 8 & 0xFF) << 16));
    const __m256i pb = _mm256_set1_epi32(static_cast<int>(c >> 16 & 0xFF));
    __m256i best = _mm256_set1_epi32(0x7FFFFFFF);
    __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i step = _mm256_set1_epi32(8);
    for (int k = 0; k < p.count; k += 8) {
        const __m256i drg = _mm256_sub_epi16(prg, _mm256_load_si256(reinterpret_cast<const __m256i*>(&p.rg[2 * k])));
        const __m256i db = _mm256_sub_epi16(pb, _mm256_load_si256(reinterpret_cast<const __m256i*>(&p.bz[2 * k])));
        const __m256i d = _mm256_add_epi32(_mm256_madd_epi16(drg, drg), _mm256_madd_epi16(db, db));
        best = _mm256_min_epi32(best, _mm256_or_si256(_mm256_slli_epi32(d, 8), idx));
        idx = _mm256_add_epi32(idx, step);
    }
    __m128i m = _mm_min_epi32(_mm256_castsi256_si128(best), _mm256_extracti128_si256(best, 1));
    m = _mm_min_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
    m = _mm_min_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(m) & 0xFF;
}

// The lowest index at the smallest distance over the lanes.
int firstofmin(const float* best, const std::int32_t* idx, int lanes)
{
    int j = 0;
    for (int i = 1; i < lanes; ++i)
        if (best[i] < best[j] || (best[i] == best[j] && idx[i] < idx[j])) j = i;
    return idx[j];
}

// Visits the L*-sorted blocks outwards from the pixel's L*, nearer first, and
// stops on each side at the first block whose L* gap squared is already above
// the best distance. The gap is formed with the same float subtraction and
// multiplication as a distance; rounding is monotonic, so every entry beyond
// it has a distance at least that large, and passing over it loses no entry,
// not even an equal one (an equal bound is still visited).
struct walk {
    int down, up;
};

int firstblock(const labpal& p, float l, walk& w)
{
    int s = 0;
    while (s < p.blocks - 1 && p.hi[s] < l) ++s;
    w.down = s - 1;
    w.up = s + 1;
    return s;
}

// The next block to visit given the best distance so far, or -1 when done.
int nextblock(const labpal& p, float l, float best, walk& w)
{
    const float gd = w.down >= 0 ? l - p.hi[w.down] : 0.0f, gu = w.up < p.blocks ? p.lo[w.up] - l : 0.0f;
    const float bd = w.down >= 0 ? gd * gd : INFINITY, bu = w.up < p.blocks ? gu * gu : INFINITY;
    if (bd > best && bu > best) return -1;
    return bd <= bu ? w.down-- : w.up++;
}

// Same order of operations as the scalar form, (dl*dl + da*da) + db*db, and
// no fused multiply-add, so each distance is bit for bit the scalar one.
int nearestlabsse2(const labpal& p, lab c)
{
    const __m128 pl = _mm_set1_ps(c.l), pa = _mm_set1_ps(c.a), pb = _mm_set1_ps(c.b);
    __m128 best = _mm_set1_ps(1.8e19f);
    __m128i bidx = _mm_setzero_si128();
    auto four = [&](int o) {
        const __m128 dl = _mm_sub_ps(pl, _mm_load_ps(&p.l[o]));
        const __m128 da = _mm_sub_ps(pa, _mm_load_ps(&p.a[o]));
        const __m128 db = _mm_sub_ps(pb, _mm_load_ps(&p.b[o]));
        const __m128 d = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dl, dl), _mm_mul_ps(da, da)), _mm_mul_ps(db, db));
        const __m128i idx = _mm_load_si128(reinterpret_cast<const __m128i*>(&p.idx[o]));
        const __m128i lower = _mm_and_si128(_mm_castps_si128(_mm_cmpeq_ps(d, best)), _mm_cmpgt_epi32(bidx, idx));
        const __m128i m = _mm_or_si128(_mm_castps_si128(_mm_cmplt_ps(d, best)), lower);
        best = _mm_or_ps(_mm_and_ps(_mm_castsi128_ps(m), d), _mm_andnot_ps(_mm_castsi128_ps(m), best));
        bidx = _mm_or_si128(_mm_and_si128(m, idx), _mm_andnot_si128(m, bidx));
    };
    walk w;
    for (int q = firstblock(p, c.l, w); q >= 0;) {
        four(8 * q);
        four(8 * q + 4);
        __m128 m = _mm_min_ps(best, _mm_shuffle_ps(best, best, _MM_SHUFFLE(1, 0, 3, 2)));
        m = _mm_min_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
        q = nextblock(p, c.l, _mm_cvtss_f32(m), w);
    }
    alignas(16) float b[4];
    alignas(16) std::int32_t i[4];
    _mm_store_ps(b, best);
    _mm_store_si128(reinterpret_cast<__m128i*>(i), bidx);
    return firstofmin(b, i, 4);
}

__attribute__((target("avx2"))) int nearestlabavx2(const labpal& p, lab c)
{
    const __m256 pl = _mm256_set1_ps(c.l), pa = _mm256_set1_ps(c.a), pb = _mm256_set1_ps(c.b);
    __m256 best = _mm256_set1_ps(1.8e19f);
    __m256i bidx = _mm256_setzero_si256();
    walk w;
    for (int q = firstblock(p, c.l, w); q >= 0;) {
        const int o = 8 * q;
        const __m256 dl = _mm256_sub_ps(pl, _mm256_load_ps(&p.l[o]));
        const __m256 da = _mm256_sub_ps(pa, _mm256_load_ps(&p.a[o]));
        const __m256 db = _mm256_sub_ps(pb, _mm256_load_ps(&p.b[o]));
        const __m256 d =
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dl, dl), _mm256_mul_ps(da, da)), _mm256_mul_ps(db, db));
        const __m256i idx = _mm256_load_si256(reinterpret_cast<const __m256i*>(&p.idx[o]));
        const __m256 lower =
            _mm256_and_ps(_mm256_cmp_ps(d, best, _CMP_EQ_OQ), _mm256_castsi256_ps(_mm256_cmpgt_epi32(bidx, idx)));
        const __m256 m = _mm256_or_ps(_mm256_cmp_ps(d, best, _CMP_LT_OQ), lower);
        best = _mm256_blendv_ps(best, d, m);
        bidx = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(bidx), _mm256_castsi256_ps(idx), m));
        __m128 h = _mm_min_ps(_mm256_castps256_ps128(best), _mm256_extractf128_ps(best, 1));
        h = _mm_min_ps(h, _mm_shuffle_ps(h, h, _MM_SHUFFLE(1, 0, 3, 2)));
        h = _mm_min_ps(h, _mm_shuffle_ps(h, h, _MM_SHUFFLE(2, 3, 0, 1)));
        q = nextblock(p, c.l, _mm_cvtss_f32(h), w);
    }
    alignas(32) float b[8];
    alignas(32) std::int32_t i[8];
    _mm256_store_ps(b, best);
    _mm256_store_si256(reinterpret_cast<__m256i*>(i), bidx);
    return firstofmin(b, i, 8);
}

bool hasavx2()
{
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}

#endif

rgbfinder pickfinder(const rgbpal&)
{
#ifdef __SSE2__
    if (nearestlevel >= 2 && hasavx2()) return nearestrgbavx2;
    if (nearestlevel >= 1) return nearestrgbsse2;
#endif
    return nearestrgbplain;
}

labfinder pickfinder(const labpal&)
{
#ifdef __SSE2__
    if (nearestlevel >= 2 && hasavx2()) return nearestlabavx2;
    if (nearestlevel >= 1) return nearestlabsse2;
#endif
    return nearestlabplain;
}

// Answers per colour for a large image: one byte per 24-bit colour holding
// index + 1 (so 0 means "not yet known", or index 255), and a bitmap of the
// colours known to map to 255. The OS zero-fills the pages as they are
// touched, so a small or flat image pays only for what it uses.
constexpr std::size_t answerbytes = std::size_t{1} << 24;
constexpr std::size_t topbytes = answerbytes / 8;
constexpr std::size_t cachebytes = answerbytes + topbytes;

// Below this many pixels the mapping and its page faults cost more than
// scanning the palette for every change of colour.
constexpr std::size_t cacheminpixels = std::size_t{1} << 16;

// The cache is laid out with the bits of R, G and B interleaved, so colours
// that are close in every channel share cache lines and pages.
constexpr std::array<std::uint32_t, 256> spread = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t v = 0; v < 256; ++v)
        for (int bit = 0; bit < 8; ++bit) t[v] |= (v >> bit & 1u) << (3 * bit);
    return t;
}();

std::uint32_t cacheat(std::uint32_t key)
{
    return spread[key & 0xFF] | spread[key >> 8 & 0xFF] << 1 | spread[key >> 16] << 2;
}

// With the cache, pixels go in chunks: a first pass writes every pixel from
// the answer its colour has (no branch on the answer), and notes the pixels
// whose colour has none yet; a second pass finds those and rewrites them.
constexpr int chunkpixels = 512;

struct pendingpx {
    std::uint32_t at, key;  // pixel offset in the chunk, colour
};

// The colour for each cache byte: byte k + 1 for index k, byte 0 for index 255
// (a byte of 0 is only trusted after a look at the bitmap, in the second pass).
void bytetable(std::uint32_t* out, int n, const std::uint32_t* colours)
{
    for (int b = 0; b < 256; ++b) {
        const int k = b == 0 ? 255 : b - 1;
        out[b] = k < n ? colours[k] & 0xFFFFFFu : 0;
    }
}

// Threads share the answer cache: its bytes are read and written as relaxed
// atomics (plain moves), and an answer met half-written is just found again.
inline unsigned loadanswer(const unsigned char* at) { return __atomic_load_n(at, __ATOMIC_RELAXED); }

// One pixel of the first pass; returns whether its colour had no answer yet.
inline bool lookupone(unsigned char* p, const unsigned char* cache, const std::uint32_t* bytergb, std::uint32_t& key,
                      std::uint32_t& rgb)
{
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    key = word & 0xFFFFFFu;
    const unsigned b = loadanswer(cache + cacheat(key));
    rgb = bytergb[b];
    word = (word & 0xFF000000u) | rgb;
    std::memcpy(p, &word, 4);
    return b == 0;
}

// The first pass over len pixels; runs of the previous colour go four
// (or eight) at a time. Returns the count of pixels noted in pend.
using lookupfn = int (*)(unsigned char*, int, const unsigned char*, const std::uint32_t*, std::uint32_t&,
                         std::uint32_t&, pendingpx*);

// Pixels from..len - 1 one by one, noted from pend[m] on; returns the new count.
int lookuptail(unsigned char* p, int from, int len, const unsigned char* cache, const std::uint32_t* bytergb,
               std::uint32_t& lastkey, std::uint32_t& lastrgb, pendingpx* pend, int m)
{
    std::uint32_t prevkey = lastkey, prevrgb = lastrgb;
    for (int i = from; i < len; ++i) {
        std::uint32_t key, rgb;
        const bool miss = lookupone(p + 4 * i, cache, bytergb, key, rgb);
        pend[m] = {static_cast<std::uint32_t>(i), key};
        m += miss;
        prevkey = miss ? 0xFFFFFFFFu : key;
        prevrgb = rgb;
    }
    lastkey = prevkey;
    lastrgb = prevrgb;
    return m;
}

int lookupplain(unsigned char* p, int len, const unsigned char* cache, const std::uint32_t* bytergb,
                std::uint32_t& lastkey, std::uint32_t& lastrgb, pendingpx* pend)
{
    return lookuptail(p, 0, len, cache, bytergb, lastkey, lastrgb, pend, 0);
}

#ifdef __SSE2__
// A run of one colour: true when the colour has an answer, which is then in
// prevrgb, and the colour in prevkey.
inline bool runanswer(std::uint32_t first, const unsigned char* cache, const std::uint32_t* bytergb,
                      std::uint32_t& prevkey, std::uint32_t& prevrgb)
{
    if (first != prevkey) {
        const unsigned b = loadanswer(cache + cacheat(first));
        if (b != 0) {
            prevkey = first;
            prevrgb = bytergb[b];
        }
    }
    return first == prevkey;
}

// A group of count pixels from pixel i, one by one, noted from pend[m] on;
// the last one's colour and answer are the previous ones after it.
template <int count>
inline int lookupgroup(unsigned char* q, int i, const unsigned char* cache, const std::uint32_t* bytergb,
                       std::uint32_t& prevkey, std::uint32_t& prevrgb, pendingpx* pend, int m)
{
    bool miss = false;
    std::uint32_t key = 0, rgb = 0;
    for (int j = 0; j < count; ++j) {
        miss = lookupone(q + 4 * j, cache, bytergb, key, rgb);
        pend[m] = {static_cast<std::uint32_t>(i + j), key};
        m += miss;
    }
    prevkey = miss ? 0xFFFFFFFFu : key;
    prevrgb = rgb;
    return m;
}

int lookupsse2(unsigned char* p, int len, const unsigned char* cache, const std::uint32_t* bytergb,
               std::uint32_t& lastkey, std::uint32_t& lastrgb, pendingpx* pend)
{
    std::uint32_t prevkey = lastkey, prevrgb = lastrgb;
    const __m128i low = _mm_set1_epi32(0xFFFFFF);
    int m = 0, i = 0;
    for (; i + 4 <= len; i += 4) {
        unsigned char* q = p + 4 * i;
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        const __m128i rgbs = _mm_and_si128(v, low);
        const std::uint32_t first = static_cast<std::uint32_t>(_mm_cvtsi128_si32(rgbs));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(rgbs, _mm_set1_epi32(static_cast<int>(first)))) == 0xFFFF) {
            if (runanswer(first, cache, bytergb, prevkey, prevrgb)) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(q),
                                 _mm_or_si128(_mm_andnot_si128(low, v), _mm_set1_epi32(static_cast<int>(prevrgb))));
                continue;
            }
        }
        m = lookupgroup<4>(q, i, cache, bytergb, prevkey, prevrgb, pend, m);
    }
    lastkey = prevkey;
    lastrgb = prevrgb;
    return lookuptail(p, i, len, cache, bytergb, lastkey, lastrgb, pend, m);
}

__attribute__((target("avx2"))) int lookupavx2(unsigned char* p, int len, const unsigned char* cache,
                                                const std::uint32_t* bytergb, std::uint32_t& lastkey,
                                                std::uint32_t& lastrgb, pendingpx* pend)
{
    std::uint32_t prevkey = lastkey, prevrgb = lastrgb;
    const __m256i low = _mm256_set1_epi32(0xFFFFFF);
    int m = 0, i = 0;
    for (; i + 8 <= len; i += 8) {
        unsigned char* q = p + 4 * i;
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
        const __m256i rgbs = _mm256_and_si256(v, low);
        const std::uint32_t first = static_cast<std::uint32_t>(_mm256_cvtsi256_si32(rgbs));
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(rgbs, _mm256_set1_epi32(static_cast<int>(first)))) == -1) {
            // Eight of one colour: one answer for all, when the colour has one.
            if (runanswer(first, cache, bytergb, prevkey, prevrgb)) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(q),
                                    _mm256_or_si256(_mm256_andnot_si256(low, v),
                                                    _mm256_set1_epi32(static_cast<int>(prevrgb))));
                continue;
            }
        }
        m = lookupgroup<8>(q, i, cache, bytergb, prevkey, prevrgb, pend, m);
    }
    lastkey = prevkey;
    lastrgb = prevrgb;
    return lookuptail(p, i, len, cache, bytergb, lastkey, lastrgb, pend, m);
}
#endif

lookupfn picklookup()
{
#ifdef __SSE2__
    if (nearestlevel >= 2 && hasavx2()) return lookupavx2;
    if (nearestlevel >= 1) return lookupsse2;
#endif
    return lookupplain;
}

// The second pass: answers for the noted pixels, found once per colour. The
// colours still without one are gathered first and searched one after the
// other before any answer is stored, so no search waits on another's store.
template <typename finder>
void resolve(unsigned char* p, const pendingpx* pend, int m, unsigned char* cache, const std::uint32_t* bytergb,
             finder& nearest)
{
    unsigned char* top = cache + answerbytes;
    std::uint32_t fresh[chunkpixels];
    int u = 0;
    for (int i = 0; i < m; ++i) {
        const std::uint32_t at = cacheat(pend[i].key);
        fresh[u] = pend[i].key;
        u += loadanswer(cache + at) == 0 && !(loadanswer(top + (at >> 3)) >> (at & 7) & 1);
    }
    std::uint8_t answer[chunkpixels];
    for (int j = 0; j < u; ++j) answer[j] = static_cast<std::uint8_t>(nearest(fresh[j]));
    for (int j = 0; j < u; ++j) {
        const std::uint32_t at = cacheat(fresh[j]);
        __atomic_store_n(cache + at, static_cast<unsigned char>((answer[j] + 1) & 0xFF), __ATOMIC_RELAXED);
        if (answer[j] == 255)
            __atomic_fetch_or(top + (at >> 3), static_cast<unsigned char>(1u << (at & 7)), __ATOMIC_RELAXED);
    }
    // Every colour here has its answer now; a byte of 0 is index 255.
    for (int i = 0; i < m; ++i) {
        unsigned char* q = p + 4 * pend[i].at;
        std::uint32_t word;
        std::memcpy(&word, q, 4);
        word = (word & 0xFF000000u) | bytergb[loadanswer(cache + cacheat(pend[i].key))];
        std::memcpy(q, &word, 4);
    }
}

// Without the large cache, answers for recent colours: direct-mapped, a
// colour word in each slot (all ones while empty, as no colour has bits above
// 23), so a small image that keeps coming back to a few colours searches the
// palette about once for each. 1 KiB to clear.
constexpr int recentslots = 256;

struct recentcache {
    std::array<std::uint32_t, recentslots> key;
    std::array<std::uint32_t, recentslots> rgb;
};

inline std::uint32_t recentslot(std::uint32_t key) { return (key * 0x9E3779B1u) >> 24; }

// "\rConverting %3d%%" for row r, put together by hand: printf's parsing cost
// a tenth of the time of a flat image.
void showrow(int r, int height)
{
    char line[] = "\rConverting   0%";
    const int pct = static_cast<int>(static_cast<std::int64_t>(r) * 100 / height);  // 0 to 99
    line[13] = pct >= 10 ? static_cast<char>('0' + pct / 10) : ' ';
    line[14] = static_cast<char>('0' + pct % 10);
    std::fwrite(line, 1, sizeof line - 1, stdout);
}

// A large image is remapped by several threads sharing the answer cache, a
// block of rows at a time. Only the calling thread prints: the progress lines
// of the blocks done so far in order, so the bytes are those of one thread.
constexpr std::size_t threadpixels = std::size_t{1} << 19;  // the least work worth a thread
constexpr int threadmost = 8;                                // memory bandwidth is spent by then
constexpr std::size_t blockpixels = std::size_t{1} << 16;
constexpr std::size_t blocksmost = 4096;

template <typename finder>
struct remapjob {
    unsigned char* img;
    int width, height;
    unsigned char* cache;
    finder* nearest;
    lookupfn lookup;
    std::uint32_t bytergb[256];
    int rowsper, blocks;
    int lanes, perlane;      // blocks split into lanes of perlane, one lane a thread
    int next;                // the next block to take
    unsigned char* done;     // a flag per block
    int shown;               // blocks whose progress lines are out (calling thread only)

    // A block goes column of chunks by column: the colours of one stretch of
    // a few rows stay close, so their answers stay in the processor's cache.
    void rows(int from, int to, pendingpx* pend, std::uint32_t& prevkey, std::uint32_t& prevrgb)
    {
        for (int x = 0; x < width; x += chunkpixels) {
            const int len = width - x < chunkpixels ? width - x : chunkpixels;
            for (int r = from; r < to; ++r) {
                unsigned char* q = img + (static_cast<std::size_t>(r) * static_cast<std::size_t>(width) +
                                          static_cast<std::size_t>(x)) * 4;
                const int m = lookup(q, len, cache, bytergb, prevkey, prevrgb, pend);
                if (m) {
                    resolve(q, pend, m, cache, bytergb, *nearest);
                    prevkey = 0xFFFFFFFFu;
                }
            }
        }
    }

    // Out go the lines of the blocks done, in order, and of the block the
    // calling thread is about to start, once those before it are done.
    void show(int starting)
    {
        while (shown < blocks && (shown == starting || __atomic_load_n(done + shown, __ATOMIC_ACQUIRE))) {
            const int to = (shown + 1) * rowsper < height ? (shown + 1) * rowsper : height;
            for (int r = shown * rowsper; r < to; ++r) showrow(r, height);
            ++shown;
        }
    }

    void work(bool caller)
    {
        pendingpx pend[chunkpixels];
        std::uint32_t prevkey = 0xFFFFFFFFu, prevrgb = 0;  // no colour has bits above 23
        for (int j; (j = __atomic_fetch_add(&next, 1, __ATOMIC_RELAXED)) < lanes * perlane;) {
            // Blocks are taken lane by lane across the image, so the threads
            // work far apart, on other colours and other cache lines.
            const int b = j % lanes * perlane + j / lanes;
            if (b >= blocks) continue;
            if (caller) show(b);
            const int to = (b + 1) * rowsper < height ? (b + 1) * rowsper : height;
            rows(b * rowsper, to, pend, prevkey, prevrgb);
            __atomic_store_n(done + b, 1, __ATOMIC_RELEASE);
        }
    }
};

int threadsfor(std::size_t pixels)
{
    if (remapthreads > 0) return std::min(remapthreads, partsmost);
    return partsfor(pixels, threadpixels, threadmost);
}

template <typename finder>
void remapcached(unsigned char* img, int width, int height, int n, const std::uint32_t* colours, unsigned char* cache,
                 finder& nearest)
{
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    remapjob<finder> job;
    job.img = img;
    job.width = width;
    job.height = height;
    job.cache = cache;
    job.nearest = &nearest;
    job.lookup = picklookup();
    bytetable(job.bytergb, n, colours);
    // At most blocksmost blocks, so their flags fit on the stack.
    job.rowsper = static_cast<int>(std::max({std::size_t{1}, blockpixels / static_cast<std::size_t>(width),
                                             (static_cast<std::size_t>(height) + blocksmost - 1) / blocksmost}));
    job.blocks = static_cast<int>((static_cast<std::size_t>(height) + static_cast<std::size_t>(job.rowsper) - 1) /
                                  static_cast<std::size_t>(job.rowsper));
    job.next = 0;
    job.shown = 0;
    // One thread takes the blocks in order and prints each block's lines
    // before it, as the rows go.
    const int threads = threadsfor(pixels);
    job.lanes = threads;
    job.perlane = (job.blocks + threads - 1) / threads;
    unsigned char done[blocksmost] = {};
    job.done = done;
    forparts(threads, [&job](int t) { job.work(t == 0); });
    job.show(-1);
}

template <typename finder>
void remaprows(unsigned char* img, int width, int height, int n, const std::uint32_t* colours, unsigned char* cache,
               finder nearest)
{
    if (cache) {
        remapcached(img, width, height, n, colours, cache, nearest);
        return;
    }
    std::uint32_t prevkey = 0xFFFFFFFFu;  // no colour has bits above 23
    std::uint32_t prevrgb = 0;
    recentcache recent;
    recent.key.fill(0xFFFFFFFFu);
    for (int r = 0; r < height; ++r) {
        showrow(r, height);
        unsigned char* p = img + static_cast<std::size_t>(r) * static_cast<std::size_t>(width) * 4;
        for (int x = 0; x < width; ++x, p += 4) {
            std::uint32_t word;
            std::memcpy(&word, p, 4);
            const std::uint32_t key = word & 0xFFFFFFu;
            if (key != prevkey) {
                prevkey = key;
                const std::uint32_t slot = recentslot(key);
                if (recent.key[slot] != key) {
                    recent.key[slot] = key;
                    recent.rgb[slot] = colours[nearest(key)] & 0xFFFFFFu;
                }
                prevrgb = recent.rgb[slot];
            }
            word = (word & 0xFF000000u) | prevrgb;
            std::memcpy(p, &word, 4);
        }
    }
}

// Most new colours are settled without powf: an L*a*b* value from a cheap
// cube root whose distance from powf's is bounded (labfbound, checked by the
// tests over every float in the range), and a search over the few palette
// entries that can be nearest anywhere in the colour's cell of 8 x 8 x 8.
// When the nearest and the next are closer than the bound allows to tell
// apart, the colour takes the exact conversion and scan instead.
struct rootseg {
    double base, inv;  // t0^e and 1 / t0 at the start of the segment
};

// Segments by exponent (-7 to 0) and the top 7 bits of the mantissa.
const std::array<rootseg, 1024>& roottable()
{
    static const std::array<rootseg, 1024> table = [] {
        std::array<rootseg, 1024> t{};
        for (int j = 0; j < 1024; ++j) {
            const double t0 = std::ldexp(1.0 + (j & 127) / 128.0, (j >> 7) - 7);
            t[j] = {std::pow(t0, static_cast<double>(0.33333f)), 1.0 / t0};
        }
        return t;
    }();
    return table;
}

// The bound as seen from the L*a*b* values: how far an approximate L*, a*, b*
// can lie from the exact one, summed over the three (which bounds the
// Euclidean length). Each term is the spread of the f values carried through
// the formula, plus one unit in the last place of the result's range.
double labslack();

// f for a colour component, exact on the straight segment and near on the curve.
inline float labfnearany(float t)
{
    if (t > 0.008856) return labfnear(t);
    return static_cast<float>(7.787 * t + 0.13793103448275862);
}

// rgb2lab with the cube root of labfnear; false when a component is out of its range.
bool rgb2labnear(std::uint32_t key, lab& out)
{
    const std::array<float, 256>& lin = lintable();
    const double lr = lin[key & 0xFF], lg = lin[key >> 8 & 0xFF], lb = lin[key >> 16 & 0xFF];
    const float x = static_cast<float>((0.4124 * lr + 0.3576 * lg + 0.1805 * lb) * 0.010521110608435826);
    const float y = static_cast<float>((0.2126 * lr + 0.7152 * lg + 0.0722 * lb) * 0.01);
    const float z = static_cast<float>((0.0193 * lr + 0.1192 * lg + 0.9505 * lb) * 0.009184170164304804);
    if (!(x < 2.0f && y < 2.0f && z < 2.0f)) return false;
    const float fx = labfnearany(x), fy = labfnearany(y), fz = labfnearany(z);
    out.l = static_cast<float>(116.0 * fy - 16.0);
    out.a = (fx - fy) * 500.0f;
    out.b = (fy - fz) * 200.0f;
    return true;
}

// Bounds on f over every float component in [tlo, thi].
void fbounds(float tlo, float thi, double& lo, double& hi)
{
    lo = INFINITY;
    hi = -INFINITY;
    if (tlo <= 0.008856) {
        // The straight segment is monotonic, and so is its rounding.
        lo = static_cast<float>(7.787 * tlo + 0.13793103448275862);
        hi = static_cast<float>(7.787 * (thi < 0.008856 ? static_cast<double>(thi) : 0.008856) + 0.13793103448275862);
    }
    if (thi > 0.008856) {
        // The first float on the curve is where the checked range of labfnear starts.
        static const float first = 0.008856f > 0.008856 ? 0.008856f : std::nextafter(0.008856f, 1.0f);
        const float from = tlo > 0.008856 ? tlo : first;
        const double wide = labfbound + labfdrop;
        lo = std::fmin(lo, labfnear(from) - wide);
        hi = std::fmax(hi, labfnear(thi) + wide);
    }
}

// Half the spread, with room to spare, that the rounding of L*, a*, b* adds
// to the linear image of the f values: a unit in the last place below 128, and
// for a* and b* also that of fx - fy and fy - fz times 500 and 200.
constexpr double roundl = 1e-4, rounda = 1e-3, roundb = 1e-3;

// The weights that give X, Y and Z from the three linear values.
constexpr double xyzrows[3][3] = {
    {0.4124 * 0.010521110608435826, 0.3576 * 0.010521110608435826, 0.1805 * 0.010521110608435826},
    {0.2126 * 0.01, 0.7152 * 0.01, 0.0722 * 0.01},
    {0.0193 * 0.009184170164304804, 0.1192 * 0.009184170164304804, 0.9505 * 0.009184170164304804}};

// What is known of the colours of a cell. The linear values lie in the box
// [linlo, linhi]; X, Y, Z are those times the rows above (to within 1.2e-7,
// their rounding); f of each lies within [dlo, dhi] of the line alpha + beta t;
// L*, a*, b* are linear in the f values, to within the rounding above; and
// lo, hi is a looser box around L*, a*, b*.
struct labbox {
    double linlo[3], linhi[3];
    double alpha[3], beta[3], dlo[3], dhi[3];
    double lo[3], hi[3];
};

// A line under f over the floats of [tlo, thi] and how far above it f can be.
void fline(float tlo, float thi, double& alpha, double& beta, double& dlo, double& dhi)
{
    constexpr double e = static_cast<double>(0.33333f), tiny = 1e-12;
    if (tlo > 0.008856) {
        // t^e is concave: above its chord, and at most the chord's greatest
        // gap to the curve above it. powf is within powfdev of t^e.
        const double t1 = tlo, t2 = thi, f1 = std::pow(t1, e), f2 = std::pow(t2, e);
        beta = t2 > t1 ? (f2 - f1) / (t2 - t1) : 0.0;
        alpha = f1 - beta * t1;
        double gap = 0;
        if (beta > 0) {
            const double at = std::fmin(std::fmax(std::pow(beta / e, 1.0 / (e - 1.0)), t1), t2);
            gap = std::pow(at, e) - (alpha + beta * at);
        }
        dlo = -powfdev - tiny;
        dhi = std::fmax(gap, 0.0) + powfdev + tiny;
    } else if (thi <= 0.008856) {
        // The straight segment, rounded to single precision.
        alpha = 0.13793103448275862;
        beta = 7.787;
        dlo = -3e-8;
        dhi = 3e-8;
    } else {
        // Across the join: a flat line under the lowest value.
        double lo, hi;
        fbounds(tlo, thi, lo, hi);
        alpha = lo;
        beta = 0;
        dlo = 0;
        dhi = hi - lo;
    }
    // X, Y, Z are rounded from the products with the rows: 1.2e-7 either way.
    dlo -= std::fabs(beta) * 1.2e-7;
    dhi += std::fabs(beta) * 1.2e-7;
}

// What is known of the exact L*a*b* of every colour with channels from r0,
// g0, b0 to r0 + side - 1 and so on. X, Y and Z grow with every linear value
// (positive weights, monotonic rounding), so the corners bound them.
labbox cellbox(int r0, int g0, int b0, int side)
{
    const std::array<float, 256>& lin = lintable();
    labbox box;
    const int from[3] = {r0, g0, b0};
    for (int c = 0; c < 3; ++c) {
        box.linlo[c] = INFINITY;
        box.linhi[c] = -INFINITY;
        for (int v = from[c]; v < from[c] + side; ++v) {
            box.linlo[c] = std::fmin(box.linlo[c], lin[v]);
            box.linhi[c] = std::fmax(box.linhi[c], lin[v]);
        }
    }
    auto xyz = [](const double* v, float* t) {
        t[0] = static_cast<float>((0.4124 * v[0] + 0.3576 * v[1] + 0.1805 * v[2]) * 0.010521110608435826);
        t[1] = static_cast<float>((0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2]) * 0.01);
        t[2] = static_cast<float>((0.0193 * v[0] + 0.1192 * v[1] + 0.9505 * v[2]) * 0.009184170164304804);
    };
    float tl[3], th[3];
    xyz(box.linlo, tl);
    xyz(box.linhi, th);
    double flo[3], fhi[3];
    for (int c = 0; c < 3; ++c) {
        fbounds(tl[c], th[c], flo[c], fhi[c]);
        fline(tl[c], th[c], box.alpha[c], box.beta[c], box.dlo[c], box.dhi[c]);
    }
    box.lo[0] = 116.0 * flo[1] - 16.0 - roundl;
    box.hi[0] = 116.0 * fhi[1] - 16.0 + roundl;
    box.lo[1] = (flo[0] - fhi[1]) * 500.0 - rounda;
    box.hi[1] = (fhi[0] - flo[1]) * 500.0 + rounda;
    box.lo[2] = (flo[1] - fhi[2]) * 200.0 - roundb;
    box.hi[2] = (fhi[1] - flo[2]) * 200.0 + roundb;
    return box;
}

// The greatest squared length from entry e to the loose box.
double farthest(const labbox& box, const lab& e)
{
    const double v[3] = {e.l, e.a, e.b};
    double s = 0;
    for (int c = 0; c < 3; ++c) {
        const double far = std::fmax(std::fabs(box.lo[c] - v[c]), std::fabs(box.hi[c] - v[c]));
        s += far * far;
    }
    return s;
}

// Whether entry j is strictly nearer than entry k, in float distances, for
// every colour of the box. |P - Qk|^2 - |P - Qj|^2 is linear in P, so in the
// f values, and through the lines under f in the linear values, whose box
// gives its least value corner by corner. The float distances are within 6
// units in the last place of the squared lengths, which the margin of 1e-5
// of their sum covers.
bool beats(const labbox& box, const lab& j, const lab& k, double farj, double fark)
{
    const double wl = static_cast<double>(k.l) - j.l, wa = static_cast<double>(k.a) - j.a,
                 wb = static_cast<double>(k.b) - j.b;
    const double kk = static_cast<double>(k.l) * k.l + static_cast<double>(k.a) * k.a + static_cast<double>(k.b) * k.b;
    const double jj = static_cast<double>(j.l) * j.l + static_cast<double>(j.a) * j.a + static_cast<double>(j.b) * j.b;
    // w . P = c . (fx, fy, fz) - 16 wl, and f = alpha + beta t + [dlo, dhi].
    const double c[3] = {500.0 * wa, 116.0 * wl - 500.0 * wa + 200.0 * wb, -200.0 * wb};
    double most = 0, g[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        most += c[i] * box.alpha[i] + std::fmax(c[i] * box.dlo[i], c[i] * box.dhi[i]);
        for (int ch = 0; ch < 3; ++ch) g[ch] += c[i] * box.beta[i] * xyzrows[i][ch];
    }
    for (int ch = 0; ch < 3; ++ch) most += std::fmax(g[ch] * box.linlo[ch], g[ch] * box.linhi[ch]);
    const double least = kk - jj + 32.0 * wl - 2.0 * most -
                         2.0 * (std::fabs(wl) * roundl + std::fabs(wa) * rounda + std::fabs(wb) * roundb);
    return least > 1e-5 * (farj + fark) + 1e-6;
}

// Of the entries in from (palette indices, in order), those that no pivot
// beats over the whole box, kept in order. The pivots are the few entries
// nearest the colour in the middle of the cell.
int choose(const labpal& p, const labbox& box, lab mid, const unsigned char* from, int m, unsigned char* out)
{
    constexpr int pivots = 8;
    int piv[pivots];
    double pd[pivots];
    for (int i = 0; i < pivots; ++i) {
        piv[i] = -1;
        pd[i] = INFINITY;
    }
    for (int i = 0; i < m; ++i) {
        const lab& e = p.byindex[from[i]];
        const double dl = e.l - mid.l, da = e.a - mid.a, db = e.b - mid.b;
        double d = dl * dl + da * da + db * db;
        int at = i;
        for (int q = 0; q < pivots; ++q)
            if (d < pd[q]) {
                std::swap(d, pd[q]);
                std::swap(at, piv[q]);
            }
    }
    double pfar[pivots];
    for (int q = 0; q < pivots; ++q) pfar[q] = piv[q] >= 0 ? farthest(box, p.byindex[from[piv[q]]]) : 0;
    int c = 0;
    for (int i = 0; i < m; ++i) {
        const lab& e = p.byindex[from[i]];
        const double far = farthest(box, e);
        bool beaten = false;
        for (int q = 0; q < pivots && !beaten; ++q)
            if (piv[q] >= 0 && piv[q] != i) beaten = beats(box, p.byindex[from[piv[q]]], e, pfar[q], far);
        if (!beaten) out[c++] = from[i];
    }
    return c;
}

// The candidates of a cell, eight to a group, padded with entries so far off
// that they are never nearest nor next.
struct cellgroup {
    alignas(32) float l[8];
    alignas(32) float a[8];
    alignas(32) float b[8];
    alignas(32) std::int32_t idx[8];
};

constexpr int cellcount = 1 << 15;   // cells of 8 x 8 x 8 colours
constexpr int parentcount = 1 << 9;  // 32 x 32 x 32, the first sieve for their cells
constexpr int cellmost = 64;         // with more candidates a cell searches the whole palette
constexpr std::uint32_t cellwhole = 511;

// Shared by the remap's threads: a thread claims a cell (or parent) by
// marking it busy, and publishes its word (release) after its groups.
struct cellstore {
    std::uint32_t cell[cellcount];  // first group << 9 | candidate count; 0 while not made
    std::uint16_t parentn[parentcount];  // candidate count + 1; 0 while not made
    unsigned char parentlist[parentcount][256];
    std::uint32_t used;
    cellgroup groups[cellcount * cellmost / 8];
};

// A cell or parent being made by another thread reads as busy: the colours
// in it meanwhile take the whole palette, and nobody waits.
constexpr std::uint32_t cellbusy = 0xFFFFFFFFu;  // its count field reads as cellwhole
constexpr std::uint16_t parentbusy = 0xFFFF;

std::uint32_t buildcell(cellstore& cs, const labpal& p, std::uint32_t cid)
{
    const int ri = static_cast<int>(cid & 31), gi = static_cast<int>(cid >> 5 & 31), bi = static_cast<int>(cid >> 10);
    const int pid = ri >> 2 | (gi >> 2) << 3 | (bi >> 2) << 6;
    unsigned char all[256];
    for (int k = 0; k < p.n; ++k) all[k] = static_cast<unsigned char>(k);
    std::uint16_t pn = __atomic_load_n(&cs.parentn[pid], __ATOMIC_ACQUIRE);
    if (pn == 0) {
        std::uint16_t expect = 0;
        if (__atomic_compare_exchange_n(&cs.parentn[pid], &expect, parentbusy, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_ACQUIRE)) {
            const int r0 = ri >> 2 << 5, g0 = gi >> 2 << 5, b0 = bi >> 2 << 5;
            const labbox box = cellbox(r0, g0, b0, 32);
            const lab mid = rgb2lab(r0 + 16, g0 + 16, b0 + 16);
            pn = static_cast<std::uint16_t>(choose(p, box, mid, all, p.n, cs.parentlist[pid]) + 1);
            __atomic_store_n(&cs.parentn[pid], pn, __ATOMIC_RELEASE);
        } else {
            pn = expect;
        }
    }
    // Every entry a parent drops is beaten all over it, so all over the cell:
    // starting from the whole palette gives the same answers, only slower.
    const bool parent = pn != 0 && pn != parentbusy;
    const unsigned char* from = parent ? cs.parentlist[pid] : all;
    const int fromn = parent ? pn - 1 : p.n;
    unsigned char list[256];
    const int c = choose(p, cellbox(ri << 3, gi << 3, bi << 3, 8), rgb2lab((ri << 3) + 4, (gi << 3) + 4, (bi << 3) + 4),
                         from, fromn, list);
    if (c > cellmost) return cellwhole;
    // Each cell is made once and takes at most cellmost / 8 groups, so the store never runs out.
    const std::uint32_t first = __atomic_fetch_add(&cs.used, static_cast<std::uint32_t>((c + 7) / 8), __ATOMIC_RELAXED);
    for (int j = 0; j < (c + 7) / 8 * 8; ++j) {
        cellgroup& g = cs.groups[first + j / 8];
        if (j < c) {
            const lab& e = p.byindex[list[j]];
            g.l[j % 8] = e.l;
            g.a[j % 8] = e.a;
            g.b[j % 8] = e.b;
            g.idx[j % 8] = list[j];
        } else {
            g.l[j % 8] = g.a[j % 8] = g.b[j % 8] = 1e18f;
            g.idx[j % 8] = list[0];
        }
    }
    return first << 9 | static_cast<std::uint32_t>(c);
}

std::uint32_t makecell(cellstore& cs, const labpal& p, std::uint32_t cid)
{
    std::uint32_t expect = 0;
    if (!__atomic_compare_exchange_n(&cs.cell[cid], &expect, cellbusy, false, __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE))
        return expect;
    const std::uint32_t w = buildcell(cs, p, cid);
    __atomic_store_n(&cs.cell[cid], w, __ATOMIC_RELEASE);
    return w;
}

// Nearest and next distances over a cell's candidates, and the nearest's index.
using nearfinder = int (*)(const cellgroup*, int, lab, float&, float&);

int nearcellplain(const cellgroup* g, int groups, lab c, float& best, float& next)
{
    best = next = INFINITY;
    int idx = 0;
    for (int j = 0; j < groups * 8; ++j) {
        const float dl = c.l - g[j / 8].l[j % 8], da = c.a - g[j / 8].a[j % 8], db = c.b - g[j / 8].b[j % 8];
        const float d = (dl * dl + da * da) + db * db;
        if (d < best) {
            next = best;
            best = d;
            idx = g[j / 8].idx[j % 8];
        } else if (d < next) {
            next = d;
        }
    }
    return idx;
}

#ifdef __SSE2__
__attribute__((target("avx2"))) int nearcellavx2(const cellgroup* g, int groups, lab c, float& best, float& next)
{
    const __m256 pl = _mm256_set1_ps(c.l), pa = _mm256_set1_ps(c.a), pb = _mm256_set1_ps(c.b);
    __m256 b1 = _mm256_set1_ps(INFINITY), b2 = b1;
    __m256i bidx = _mm256_setzero_si256();
    for (int q = 0; q < groups; ++q) {
        const __m256 dl = _mm256_sub_ps(pl, _mm256_load_ps(g[q].l));
        const __m256 da = _mm256_sub_ps(pa, _mm256_load_ps(g[q].a));
        const __m256 db = _mm256_sub_ps(pb, _mm256_load_ps(g[q].b));
        const __m256 d =
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dl, dl), _mm256_mul_ps(da, da)), _mm256_mul_ps(db, db));
        b2 = _mm256_min_ps(b2, _mm256_max_ps(b1, d));
        const __m256 lt = _mm256_cmp_ps(d, b1, _CMP_LT_OQ);
        b1 = _mm256_min_ps(b1, d);
        bidx = _mm256_castps_si256(
            _mm256_blendv_ps(_mm256_castsi256_ps(bidx), _mm256_castsi256_ps(_mm256_load_si256(
                                                            reinterpret_cast<const __m256i*>(g[q].idx))),
                             lt));
    }
    // The lane of the nearest; when two lanes hold it, the next is as near.
    __m256 m = _mm256_min_ps(b1, _mm256_permute2f128_ps(b1, b1, 1));
    m = _mm256_min_ps(m, _mm256_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
    m = _mm256_min_ps(m, _mm256_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
    const __m256 at = _mm256_cmp_ps(b1, m, _CMP_EQ_OQ);
    const unsigned lanes = static_cast<unsigned>(_mm256_movemask_ps(at));
    __m256 n = _mm256_blendv_ps(b1, b2, at);
    n = _mm256_min_ps(n, _mm256_permute2f128_ps(n, n, 1));
    n = _mm256_min_ps(n, _mm256_shuffle_ps(n, n, _MM_SHUFFLE(1, 0, 3, 2)));
    n = _mm256_min_ps(n, _mm256_shuffle_ps(n, n, _MM_SHUFFLE(2, 3, 0, 1)));
    best = _mm256_cvtss_f32(m);
    next = (lanes & (lanes - 1)) ? best : _mm256_cvtss_f32(n);
    const int w = __builtin_ctz(lanes);
    return _mm256_cvtsi256_si32(_mm256_permutevar8x32_epi32(bidx, _mm256_set1_epi32(w)));
}
#endif

// The exact scan over a cell's candidates, which are in index order.
int exactcell(const cellgroup* g, int count, lab c)
{
    float best = 1.8e19f;
    int idx = 0;
    for (int j = 0; j < count; ++j) {
        const float dl = c.l - g[j / 8].l[j % 8], da = c.a - g[j / 8].a[j % 8], db = c.b - g[j / 8].b[j % 8];
        const float d = (dl * dl + da * da) + db * db;
        if (d < best) {
            best = d;
            idx = g[j / 8].idx[j % 8];
        }
    }
    return idx;
}

// Whether the nearest found from the approximate L*a*b* is the nearest from
// the exact one. Distances d are within 5 units in the last place of the
// squared lengths, the lengths from the two points differ by at most the
// slack, so a gap of twice the slack (and a little) between the roots settles it.
bool settled(float best, float next)
{
    const double sb = std::sqrt(static_cast<double>(best)), sn = std::sqrt(static_cast<double>(next));
    return sn * (1.0 - 1e-6) - sb * (1.0 + 1e-6) > 2.001 * labslack();
}

int nearestbycell(cellstore& cs, const labpal& p, labfinder whole, nearfinder nearcell, std::uint32_t key)
{
    const std::uint32_t cid = (key >> 3 & 31) | (key >> 11 & 31) << 5 | (key >> 19 & 31) << 10;
    std::uint32_t w = __atomic_load_n(&cs.cell[cid], __ATOMIC_ACQUIRE);
    if (!w) w = makecell(cs, p, cid);
    const int count = static_cast<int>(w & 511);
    // Before the groups are looked at: a busy cell's word points nowhere.
    if (count == cellwhole) return whole(p, rgb2lab(key & 0xFF, key >> 8 & 0xFF, key >> 16));
    const cellgroup* g = cs.groups + (w >> 9);
    if (count == 1) return g->idx[0];
    lab c;
    if (rgb2labnear(key, c)) {
        float best, next;
        const int k = nearcell(g, (count + 7) / 8, c, best, next);
        if (settled(best, next)) return k;
    }
    return exactcell(g, count, rgb2lab(key & 0xFF, key >> 8 & 0xFF, key >> 16));
}

nearfinder picknear()
{
#ifdef __SSE2__
    if (nearestlevel >= 2 && hasavx2()) return nearcellavx2;
#endif
    return nearcellplain;
}

double labslack()
{
    constexpr double e = 2.4e-7;  // spacing of the floats below 2, so of f and of fx - fy
    static const double slack = (116.0 * labfbound + 7.7e-6) + (500.0 * (2.0 * labfbound + e) + 6.2e-5) +
                                (200.0 * (2.0 * labfbound + e) + 3.1e-5);
    return slack;
}

}  // namespace

lab rgb2lab(int r, int g, int b)
{
    const std::array<float, 256>& lin = lintable();
    // Bytes by contract; the mask only keeps a stray value inside the table.
    const double lr = lin[r & 0xFF], lg = lin[g & 0xFF], lb = lin[b & 0xFF];
    const float x = static_cast<float>((0.4124 * lr + 0.3576 * lg + 0.1805 * lb) * 0.010521110608435826);
    const float y = static_cast<float>((0.2126 * lr + 0.7152 * lg + 0.0722 * lb) * 0.01);
    const float z = static_cast<float>((0.0193 * lr + 0.1192 * lg + 0.9505 * lb) * 0.009184170164304804);
    const float fx = labf(x), fy = labf(y), fz = labf(z);
    lab out;
    out.l = static_cast<float>(116.0 * fy - 16.0);
    out.a = (fx - fy) * 500.0f;
    out.b = (fy - fz) * 200.0f;
    return out;
}

// Every float t in (0.008856, 2) gives |labfnear(t) - powf(t, 0.33333f)| <=
// labfbound, and labfnear(t) - labfnear(t') <= labfdrop for t < t'.
extern const double labfbound = 2.4e-7;
extern const double labfdrop = 1.2e-7;
// And |powf(t, 0.33333f) - t^0.33333f| <= powfdev, t^0.33333f taken in double.
extern const double powfdev = 1.2e-7;

float labfnear(float t)
{
    std::uint32_t bits;
    std::memcpy(&bits, &t, 4);
    const rootseg& s = roottable()[(bits >> 16) - (120u << 7)];
    const std::uint32_t headbits = bits & 0xFFFF0000u;
    float head;
    std::memcpy(&head, &headbits, 4);
    // (1 + x)^e to the x^4 term; x < 1/128 leaves about 1e-12.
    constexpr double e = static_cast<double>(0.33333f);
    constexpr double c1 = e, c2 = c1 * (e - 1) / 2, c3 = c2 * (e - 2) / 3, c4 = c3 * (e - 3) / 4;
    const double x = static_cast<double>(t - head) * s.inv;
    return static_cast<float>(s.base * (1.0 + x * (c1 + x * (c2 + x * (c3 + x * c4)))));
}

void convpal(unsigned char* img, int width, int height, int n, const std::uint32_t* colours)
{
    const bool cie76 = cie76count != 0;
    if (verbosity) std::printf("convpal: converting using %s distance\r\n", cie76 ? "CIE76" : "sRGB");
    // With no entry the scan would end on index 0, as it does with one.
    if (n < 1) n = 1;
    if (n > 256) n = 256;

    unsigned char* cache = nullptr;
    if (width > 0 && height > 0 &&
        static_cast<std::size_t>(width) * static_cast<std::size_t>(height) >= cacheminpixels) {
        void* m = mmap(nullptr, cachebytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // Without the cache the remap is slower, never different.
        if (m != MAP_FAILED) cache = static_cast<unsigned char*>(m);
    }

    if (cie76) {
        labpal pal;
        preplab(pal, n, colours);
        const labfinder find = pickfinder(pal);
        cellstore* cells = nullptr;
        if (cache) {
            void* m = mmap(nullptr, sizeof(cellstore), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m != MAP_FAILED) cells = static_cast<cellstore*>(m);
        }
        if (cells) {
            const nearfinder nearcell = picknear();
            remaprows(img, width, height, n, colours, cache,
                      [&](std::uint32_t key) { return nearestbycell(*cells, pal, find, nearcell, key); });
            munmap(cells, sizeof(cellstore));
        } else {
            remaprows(img, width, height, n, colours, cache, [&](std::uint32_t key) {
                return find(pal, rgb2lab(key & 0xFF, key >> 8 & 0xFF, key >> 16));
            });
        }
    } else {
        rgbpal pal;
        preprgb(pal, n, colours);
        const rgbfinder find = pickfinder(pal);
        remaprows(img, width, height, n, colours, cache, [&](std::uint32_t key) { return find(pal, key); });
    }

    if (cache) munmap(cache, cachebytes);
    std::fputs("\rDone.           \r\n", stdout);
}

}  // namespace kolvik
