// Remapping an image to the working palette by sRGB distance or CIE76, and
// the sRGB to L*a*b* conversion behind CIE76.
#include <sys/mman.h>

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
        // Insertion sort by L*, equal L* in index order.
        int j = k;
        for (; j > 0 && v[order[j - 1]].l > v[k].l; --j) order[j] = order[j - 1];
        order[j] = k;
    }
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

// One pixel of the first pass; returns whether its colour had no answer yet.
inline bool lookupone(unsigned char* p, const unsigned char* cache, const std::uint32_t* bytergb, std::uint32_t& key,
                      std::uint32_t& rgb)
{
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    key = word & 0xFFFFFFu;
    const unsigned b = cache[cacheat(key)];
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
            if (first != prevkey) {
                const unsigned b = cache[cacheat(first)];
                if (b != 0) {
                    prevkey = first;
                    prevrgb = bytergb[b];
                }
            }
            if (first == prevkey) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(q),
                                 _mm_or_si128(_mm_andnot_si128(low, v), _mm_set1_epi32(static_cast<int>(prevrgb))));
                continue;
            }
        }
        bool miss = false;
        std::uint32_t key = 0, rgb = 0;
        for (int j = 0; j < 4; ++j) {
            miss = lookupone(q + 4 * j, cache, bytergb, key, rgb);
            pend[m] = {static_cast<std::uint32_t>(i + j), key};
            m += miss;
        }
        prevkey = miss ? 0xFFFFFFFFu : key;
        prevrgb = rgb;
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
            if (first != prevkey) {
                const unsigned b = cache[cacheat(first)];
                if (b != 0) {
                    prevkey = first;
                    prevrgb = bytergb[b];
                }
            }
            if (first == prevkey) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(q),
                                    _mm256_or_si256(_mm256_andnot_si256(low, v),
                                                    _mm256_set1_epi32(static_cast<int>(prevrgb))));
                continue;
            }
        }
        bool miss = false;
        std::uint32_t key = 0, rgb = 0;
        for (int j = 0; j < 8; ++j) {
            miss = lookupone(q + 4 * j, cache, bytergb, key, rgb);
            pend[m] = {static_cast<std::uint32_t>(i + j), key};
            m += miss;
        }
        prevkey = miss ? 0xFFFFFFFFu : key;
        prevrgb = rgb;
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

// The second pass: answers for the noted pixels, found once per colour.
template <typename finder>
void resolve(unsigned char* p, const pendingpx* pend, int m, unsigned char* cache, const std::uint32_t* bytergb,
             finder& nearest)
{
    unsigned char* top = cache + answerbytes;
    for (int i = 0; i < m; ++i) {
        const std::uint32_t key = pend[i].key, at = cacheat(key);
        unsigned b = cache[at];
        if (b == 0 && !(top[at >> 3] >> (at & 7) & 1)) {
            const int k = nearest(key);
            b = static_cast<unsigned>(k + 1) & 0xFF;
            cache[at] = static_cast<unsigned char>(b);
            if (k == 255) top[at >> 3] = static_cast<unsigned char>(top[at >> 3] | 1u << (at & 7));
        }
        unsigned char* q = p + 4 * pend[i].at;
        std::uint32_t word;
        std::memcpy(&word, q, 4);
        word = (word & 0xFF000000u) | bytergb[b];
        std::memcpy(q, &word, 4);
    }
}

template <typename finder>
void remaprows(unsigned char* img, int width, int height, int n, const std::uint32_t* colours, unsigned char* cache,
               finder nearest)
{
    std::uint32_t bytergb[256];
    bytetable(bytergb, n, colours);
    const lookupfn lookup = picklookup();
    pendingpx pend[chunkpixels];
    std::uint32_t prevkey = 0xFFFFFFFFu;  // no colour has bits above 23
    std::uint32_t prevrgb = 0;
    for (int r = 0; r < height; ++r) {
        std::printf("\rConverting %3d%%", static_cast<int>(static_cast<std::int64_t>(r) * 100 / height));
        unsigned char* p = img + static_cast<std::size_t>(r) * static_cast<std::size_t>(width) * 4;
        if (cache) {
            for (int x = 0; x < width; x += chunkpixels) {
                const int len = width - x < chunkpixels ? width - x : chunkpixels;
                unsigned char* q = p + static_cast<std::size_t>(x) * 4;
                const int m = lookup(q, len, cache, bytergb, prevkey, prevrgb, pend);
                if (m) {
                    resolve(q, pend, m, cache, bytergb, nearest);
                    prevkey = 0xFFFFFFFFu;
                }
            }
            continue;
        }
        for (int x = 0; x < width; ++x, p += 4) {
            std::uint32_t word;
            std::memcpy(&word, p, 4);
            const std::uint32_t key = word & 0xFFFFFFu;
            if (key != prevkey) {
                prevkey = key;
                prevrgb = colours[nearest(key)] & 0xFFFFFFu;
            }
            word = (word & 0xFF000000u) | prevrgb;
            std::memcpy(p, &word, 4);
        }
    }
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
        remaprows(img, width, height, n, colours, cache, [&](std::uint32_t key) {
            return find(pal, rgb2lab(key & 0xFF, key >> 8 & 0xFF, key >> 16));
        });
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
