// The remap of a large image: an answer table that holds each colour's
// nearest palette index once it is found, shared by threads that each take
// a band of rows.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "colour/remap.h"
#include "output/deflate.h"
#include "output/output.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kolvik {

int nearestlevel = 1;
int remapthreads = 0;

answermap::answermap()
{
    void* m = mmap(nullptr, tablebytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED) at = static_cast<unsigned char*>(m);
}

answermap::~answermap()
{
    if (at) munmap(at, tablebytes);
}

void answerpages(unsigned char* table, std::size_t pixels, int t, int count)
{
    if (!table || pixels < wholetablepixels || count < 2) return;
    prefault(table, tablebytes * static_cast<std::size_t>(t) / static_cast<std::size_t>(count),
             tablebytes * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(count));
}

void storeanswer(unsigned char* table, std::uint32_t key, int k)
{
    std::atomic_ref<unsigned char>(table[key]).store(static_cast<unsigned char>((k + 1) & 0xFF),
                                                     std::memory_order_relaxed);
    if (k == 255)
        std::atomic_ref<unsigned char>(table[answerbytes + (key >> 3)])
            .fetch_or(static_cast<unsigned char>(1u << (key & 7)), std::memory_order_relaxed);
}

namespace {

// Pixels go in chunks: a first pass writes every pixel from the answer its
// colour has (no branch on the answer), and notes the pixels whose colour has
// none yet; a second pass finds those and rewrites them.
constexpr int chunkpixels = 512;

struct pendingpx {
    std::uint32_t at, key;  // pixel offset in the chunk, colour
};

// What every part reads: the image, the table, and the colour of each table
// byte (byte k + 1 for index k, byte 0 for index 255; a byte of 0 is only
// trusted after a look at the bitmap, in the second pass). With idx, the
// pixels are left as they are and each one's palette index is written there
// instead, rows of width + 1 bytes after a filter byte 0, as the writer
// reads them.
struct remapjob {
    unsigned char* img;
    int width, height;
    unsigned char* table;
    std::size_t pixels;
    const palsearch* search;
    unsigned char* idx;
    bool keep;  // the indices as the palette's (-k)
    std::uint32_t bytergb[256];
    // Once a part meets a pixel that is not opaque, the indices alone no
    // longer tell the image's values: every part rewrites its pixels.
    std::atomic<bool> mixed{false};
};

// What a part met while writing indices: the palette indices in first-met
// order, each one's place in it (the index the part writes: its own
// first-met order; with -k every index is its own place), and the alpha
// bits of its pixels ANDed.
struct metorder {
    std::uint8_t order[256];
    std::uint8_t place[256] = {};
    int count = 0;
    bool seen[256] = {};
    bool unseen = false;  // a pixel of an index not yet in order was met since the last look
    std::uint32_t alpha = 0xFFFFFFFFu;
    void ownorder()
    {
        for (int k = 0; k < 256; ++k) {
            place[k] = static_cast<std::uint8_t>(k);
            seen[k] = true;
        }
    }
};

// One pixel of the first pass, to the pixel itself or to its place out;
// returns whether its colour had no answer yet (the place then a guess).
template <bool ix>
inline bool lookupone(const remapjob& job, unsigned char* p, unsigned char* out, std::uint32_t& key,
                      std::uint32_t& val, const metorder& met, std::uint32_t& alpha, bool& unseen)
{
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    key = word & 0xFFFFFFu;
    const unsigned b = loadbyte(job.table + key);
    if constexpr (ix) {
        val = (b - 1) & 0xFF;
        *out = met.place[val];
        alpha &= word;
        unseen |= b != 0 && !met.seen[val];
    } else {
        val = job.bytergb[b];
        word = (word & 0xFF000000u) | val;
        std::memcpy(p, &word, 4);
    }
    return b == 0;
}

// The first pass over len pixels; four pixels of one colour that has an
// answer take it at once. prevkey is the last colour met with an answer (all
// ones when none: no colour has bits above 23), prevval that answer (its
// colour, or with ix its index). Returns the count of pixels noted in pend.
template <bool ix>
int lookup(const remapjob& job, unsigned char* p, unsigned char* out, int len, std::uint32_t& prevkey,
           std::uint32_t& prevval, metorder& met, pendingpx* pend)
{
    int m = 0, i = 0;
    std::uint32_t alpha = 0xFFFFFFFFu;  // kept here: met's stay in memory
    bool unseen = false;
#ifdef __SSE2__
    const __m128i low = _mm_set1_epi32(0xFFFFFF);
    __m128i alphas = _mm_set1_epi32(-1);
    for (; nearestlevel >= 1 && i + 4 <= len; i += 4) {
        unsigned char* q = p + 4 * i;
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        if constexpr (ix) alphas = _mm_and_si128(alphas, v);
        const __m128i rgbs = _mm_and_si128(v, low);
        const auto first = static_cast<std::uint32_t>(_mm_cvtsi128_si32(rgbs));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(rgbs, _mm_set1_epi32(static_cast<int>(first)))) == 0xFFFF) {
            if (first != prevkey) {
                const unsigned b = loadbyte(job.table + first);
                if (b != 0) {
                    prevkey = first;
                    prevval = ix ? b - 1 : job.bytergb[b];
                }
            }
            if (first == prevkey) {
                if constexpr (ix) {
                    const std::uint32_t four = met.place[prevval] * 0x01010101u;
                    std::memcpy(out + i, &four, 4);
                    unseen |= !met.seen[prevval];
                } else {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(q),
                                     _mm_or_si128(_mm_andnot_si128(low, v), _mm_set1_epi32(static_cast<int>(prevval))));
                }
                continue;
            }
        }
        bool miss = false;
        std::uint32_t key = 0, val = 0;
        for (int j = 0; j < 4; ++j) {
            miss = lookupone<ix>(job, q + 4 * j, ix ? out + i + j : nullptr, key, val, met, alpha, unseen);
            pend[m] = {static_cast<std::uint32_t>(i + j), key};
            m += miss;
        }
        prevkey = miss ? 0xFFFFFFFFu : key;
        prevval = val;
    }
    if constexpr (ix) {
        alphas = _mm_and_si128(alphas, _mm_shuffle_epi32(alphas, 0x4E));
        alphas = _mm_and_si128(alphas, _mm_shuffle_epi32(alphas, 0xB1));
        alpha &= static_cast<std::uint32_t>(_mm_cvtsi128_si32(alphas));
    }
#endif
    for (; i < len; ++i) {
        std::uint32_t key, val;
        const bool miss = lookupone<ix>(job, p + 4 * i, ix ? out + i : nullptr, key, val, met, alpha, unseen);
        pend[m] = {static_cast<std::uint32_t>(i), key};
        m += miss;
        prevkey = miss ? 0xFFFFFFFFu : key;
        prevval = val;
    }
    if constexpr (ix) {
        met.alpha &= alpha;
        met.unseen = met.unseen || unseen;
    }
    return m;
}

// The second pass: answers for the noted pixels, found once per colour. The
// colours still without one are gathered first and searched one after the
// other before any answer is stored, so no search waits on another's store.
template <bool ix>
int resolve(const remapjob& job, unsigned char* p, unsigned char* out, const pendingpx* pend, int m, metorder& met)
{
    unsigned char* top = job.table + answerbytes;
    std::uint32_t fresh[chunkpixels];
    int u = 0;
    for (int i = 0; i < m; ++i) {
        const std::uint32_t key = pend[i].key;
        fresh[u] = key;
        u += loadbyte(job.table + key) == 0 && !(loadbyte(top + (key >> 3)) >> (key & 7) & 1);
    }
    std::uint8_t answer[chunkpixels];
    for (int j = 0; j < u; ++j) answer[j] = static_cast<std::uint8_t>(nearest(*job.search, fresh[j]));
    for (int j = 0; j < u; ++j) storeanswer(job.table, fresh[j], answer[j]);
    // Every colour here has its answer now; a byte of 0 is index 255.
    for (int i = 0; i < m; ++i) {
        const unsigned b = loadbyte(job.table + pend[i].key);
        if constexpr (ix) {
            const unsigned k = (b - 1) & 0xFF;
            out[pend[i].at] = met.place[k];
            met.unseen |= !met.seen[k];
        } else {
            unsigned char* q = p + 4 * pend[i].at;
            std::uint32_t word;
            std::memcpy(&word, q, 4);
            word = (word & 0xFF000000u) | job.bytergb[b];
            std::memcpy(q, &word, 4);
        }
    }
    return u;
}

// A chunk of len pixels that met an index new to the part: its places
// again, in pixel order, each new index taken into the order where it is
// first met (every colour of the chunk has its answer by now).
void notemet(const remapjob& job, const unsigned char* p, unsigned char* out, int len, metorder& met)
{
    met.unseen = false;
    for (int i = 0; i < len; ++i) {
        std::uint32_t word;
        std::memcpy(&word, p + 4 * i, 4);
        const unsigned k = (loadbyte(job.table + (word & 0xFFFFFFu)) - 1) & 0xFF;  // 0: index 255
        if (!met.seen[k]) {
            met.seen[k] = true;
            met.place[k] = static_cast<std::uint8_t>(met.count);
            met.order[met.count++] = static_cast<std::uint8_t>(k);
        }
        out[i] = met.place[k];
    }
}

// Places to those in table place.
void placeall(unsigned char* out, std::size_t len, const std::uint8_t* place)
{
    for (std::size_t i = 0; i < len; ++i) out[i] = place[out[i]];
}

// A band that has met this many colours new to the table belongs to an
// image that meets most of it: its part makes its share writable then.
constexpr int manycolours = 1024;

// Rows from..to - 1, chunk by chunk, each row's progress line first when
// show is set and the row is not yet shown (shown: the first row that is
// not); the band of part t of count. With ix, the indices to job.idx, and
// false as soon as the image proves not to be opaque (then none of the
// band's pixels is changed).
template <bool ix>
bool remaprows(remapjob& job, int from, int to, bool show, int& shown, int t, int count, metorder& met)
{
    pendingpx pend[chunkpixels];
    std::uint32_t prevkey = 0xFFFFFFFFu, prevval = 0;
    int fresh = 0;
    const std::size_t w = static_cast<std::size_t>(job.width);
    for (int r = from; r < to; ++r) {
        if (ix && job.mixed.load(std::memory_order_relaxed)) return false;
        if (show && r >= shown) {
            showrow(r, job.height);
            shown = r + 1;
        }
        unsigned char* row = job.img + static_cast<std::size_t>(r) * w * 4;
        unsigned char* out = nullptr;
        if constexpr (ix) {
            out = job.idx + static_cast<std::size_t>(r) * (w + 1);
            *out++ = 0;  // the filter byte: None
        }
        for (int x = 0; x < job.width; x += chunkpixels) {
            const int len = std::min(job.width - x, chunkpixels);
            unsigned char* px = row + static_cast<std::size_t>(x) * 4;
            unsigned char* o = ix ? out + x : nullptr;
            const int m = lookup<ix>(job, px, o, len, prevkey, prevval, met, pend);
            if (m) {
                const int u = resolve<ix>(job, px, o, pend, m, met);
                if (fresh < manycolours && (fresh += u) >= manycolours) answerpages(job.table, job.pixels, t, count);
                prevkey = 0xFFFFFFFFu;
            }
            if constexpr (ix) {
                if (met.alpha >> 24 != 0xFF) {
                    job.mixed.store(true, std::memory_order_relaxed);
                    return false;
                }
                if (met.unseen) notemet(job, px, o, len, met);
            }
        }
    }
    return true;
}

// A band's remap: its indices when job.idx is set and the image stays
// opaque, else its pixels rewritten from its first row (each line printed
// once all the same). Returns whether it wrote indices.
bool remapband(remapjob& job, int from, int to, bool show, int t, int count, metorder& met)
{
    int shown = from;
    if (job.idx && remaprows<true>(job, from, to, show, shown, t, count, met)) return true;
    remaprows<false>(job, from, to, show, shown, t, count, met);
    return false;
}

// The whole image's first-met order from the parts' own, taken part by part:
// the palette of the indices written, and for each part the place in it of
// each of its own (part 0's own order starts the whole one).
int firstmet(const metorder* met, int parts, const std::uint32_t* colours, std::uint32_t* pal,
             std::uint8_t (*places)[256])
{
    bool listed[256] = {};
    std::uint8_t whole[256];
    int total = 0;
    for (int t = 0; t < parts; ++t)
        for (int j = 0; j < met[t].count; ++j) {
            const unsigned k = met[t].order[j];
            if (!listed[k]) {
                listed[k] = true;
                whole[k] = static_cast<std::uint8_t>(total);
                pal[total++] = (colours[k] & 0xFFFFFFu) | 0xFF000000u;
            }
            places[t][j] = whole[k];
        }
    return total;
}

constexpr std::size_t threadpixels = std::size_t{1} << 19;  // the least work worth a thread
constexpr int threadmost = 8;                                // memory bandwidth is spent by then

int threadsfor(std::size_t pixels)
{
    if (remapthreads > 0) return std::min(remapthreads, partsmost);
    return partsfor(pixels, threadpixels, threadmost);
}

}  // namespace

// Part t takes band t of the rows. Only the caller prints: part 0 runs on it
// and prints its rows' lines as it goes, and the other bands' lines follow in
// order once every band is done, so the bytes are those of one thread.
bool remapbytable(unsigned char* img, int width, int height, int n, const std::uint32_t* colours,
                  const palsearch& s, indexrows* into)
{
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (width <= 0 || height <= 0 || pixels < tableminpixels) return false;
    const answermap table;
    if (!table.at) return false;
    const std::size_t h = static_cast<std::size_t>(height), w = static_cast<std::size_t>(width);
    heapbuf idx(into ? static_cast<unsigned char*>(std::malloc(pixels + h + deflateslack)) : nullptr);
    remapjob job;
    job.img = img;
    job.width = width;
    job.height = height;
    job.table = table.at;
    job.pixels = pixels;
    job.search = &s;
    job.idx = idx.get();
    job.keep = into && into->keep;
    for (int b = 0; b < 256; ++b) {
        const int k = b == 0 ? 255 : b - 1;
        job.bytergb[b] = k < n ? colours[k] & 0xFFFFFFu : 0;
    }
    const int parts = threadsfor(pixels);
    auto band = [&](int t) { return static_cast<int>(static_cast<std::int64_t>(height) * t / parts); };
    metorder met[partsmost];
    if (job.keep)
        for (metorder& m : met) m.ownorder();
    bool gave[partsmost] = {};
    forparts(parts, [&](int t) { gave[t] = remapband(job, band(t), band(t + 1), t == 0, t, parts, met[t]); });
    if (job.idx && job.mixed.load(std::memory_order_relaxed)) {
        // A band that finished before another met a pixel that is not opaque
        // has its pixels rewritten too; its lines are printed already.
        forparts(parts, [&](int t) {
            int shown = band(t + 1);
            if (gave[t]) remaprows<false>(job, band(t), band(t + 1), false, shown, t, parts, met[t]);
        });
    } else if (job.idx) {
        if (job.keep) {
            // -k: each pixel at its own entry; the writer lists the palette.
            into->n = n;
        } else {
            // Part 0 wrote the whole image's places already; the others'
            // are taken there, each thread a share of their rows.
            std::uint8_t places[partsmost][256];
            into->n = firstmet(met, parts, colours, into->pal.data(), places);
            bool moved[partsmost] = {};
            bool any = false;
            for (int t = 1; t < parts; ++t) {
                for (int j = 0; j < met[t].count; ++j) moved[t] = moved[t] || places[t][j] != j;
                any = any || moved[t];
            }
            const int rest = height - band(1);
            if (any)
                forparts(parts, [&](int t) {
                    const int a = band(1) + static_cast<int>(static_cast<std::int64_t>(rest) * t / parts);
                    const int b = band(1) + static_cast<int>(static_cast<std::int64_t>(rest) * (t + 1) / parts);
                    int part = 1;
                    for (int r = a; r < b; ++r) {
                        while (r >= band(part + 1)) ++part;
                        if (moved[part]) placeall(job.idx + static_cast<std::size_t>(r) * (w + 1) + 1, w, places[part]);
                    }
                });
        }
        std::memset(job.idx + pixels + h, 0, deflateslack);
        into->at = std::move(idx);
    }
    for (int r = band(1); r < height; ++r) showrow(r, height);
    return true;
}

}  // namespace kolvik
