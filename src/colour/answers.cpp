// The remap of a large image: an answer table that holds each colour's
// nearest palette index once it is found, shared by threads that each take
// a band of rows.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "colour/remap.h"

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
// trusted after a look at the bitmap, in the second pass).
struct remapjob {
    unsigned char* img;
    int width, height;
    unsigned char* table;
    std::size_t pixels;
    const palsearch* search;
    std::uint32_t bytergb[256];
};

// One pixel of the first pass; returns whether its colour had no answer yet.
inline bool lookupone(const remapjob& job, unsigned char* p, std::uint32_t& key, std::uint32_t& rgb)
{
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    key = word & 0xFFFFFFu;
    const unsigned b = loadbyte(job.table + key);
    rgb = job.bytergb[b];
    word = (word & 0xFF000000u) | rgb;
    std::memcpy(p, &word, 4);
    return b == 0;
}

// The first pass over len pixels; four pixels of one colour that has an
// answer take it at once. prevkey is the last colour met with an answer (all
// ones when none: no colour has bits above 23), prevrgb that answer. Returns
// the count of pixels noted in pend.
int lookup(const remapjob& job, unsigned char* p, int len, std::uint32_t& prevkey, std::uint32_t& prevrgb,
           pendingpx* pend)
{
    int m = 0, i = 0;
#ifdef __SSE2__
    const __m128i low = _mm_set1_epi32(0xFFFFFF);
    for (; nearestlevel >= 1 && i + 4 <= len; i += 4) {
        unsigned char* q = p + 4 * i;
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        const __m128i rgbs = _mm_and_si128(v, low);
        const auto first = static_cast<std::uint32_t>(_mm_cvtsi128_si32(rgbs));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(rgbs, _mm_set1_epi32(static_cast<int>(first)))) == 0xFFFF) {
            if (first != prevkey) {
                const unsigned b = loadbyte(job.table + first);
                if (b != 0) {
                    prevkey = first;
                    prevrgb = job.bytergb[b];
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
            miss = lookupone(job, q + 4 * j, key, rgb);
            pend[m] = {static_cast<std::uint32_t>(i + j), key};
            m += miss;
        }
        prevkey = miss ? 0xFFFFFFFFu : key;
        prevrgb = rgb;
    }
#endif
    for (; i < len; ++i) {
        std::uint32_t key, rgb;
        const bool miss = lookupone(job, p + 4 * i, key, rgb);
        pend[m] = {static_cast<std::uint32_t>(i), key};
        m += miss;
        prevkey = miss ? 0xFFFFFFFFu : key;
        prevrgb = rgb;
    }
    return m;
}

// The second pass: answers for the noted pixels, found once per colour. The
// colours still without one are gathered first and searched one after the
// other before any answer is stored, so no search waits on another's store.
int resolve(const remapjob& job, unsigned char* p, const pendingpx* pend, int m)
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
        unsigned char* q = p + 4 * pend[i].at;
        std::uint32_t word;
        std::memcpy(&word, q, 4);
        word = (word & 0xFF000000u) | job.bytergb[loadbyte(job.table + pend[i].key)];
        std::memcpy(q, &word, 4);
    }
    return u;
}

// A band that has met this many colours new to the table belongs to an
// image that meets most of it: its part makes its share writable then.
constexpr int manycolours = 1024;

// Rows from..to - 1, chunk by chunk, each row's progress line first when
// show is set; the band of part t of count.
void remapband(const remapjob& job, int from, int to, bool show, int t, int count)
{
    pendingpx pend[chunkpixels];
    std::uint32_t prevkey = 0xFFFFFFFFu, prevrgb = 0;
    int met = 0;
    for (int r = from; r < to; ++r) {
        if (show) showrow(r, job.height);
        unsigned char* row = job.img + static_cast<std::size_t>(r) * static_cast<std::size_t>(job.width) * 4;
        for (int x = 0; x < job.width; x += chunkpixels) {
            const int m = lookup(job, row + static_cast<std::size_t>(x) * 4, std::min(job.width - x, chunkpixels),
                                 prevkey, prevrgb, pend);
            if (m) {
                const int fresh = resolve(job, row + static_cast<std::size_t>(x) * 4, pend, m);
                if (met < manycolours && (met += fresh) >= manycolours) answerpages(job.table, job.pixels, t, count);
                prevkey = 0xFFFFFFFFu;
            }
        }
    }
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
                  const palsearch& s)
{
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (width <= 0 || height <= 0 || pixels < tableminpixels) return false;
    const answermap table;
    if (!table.at) return false;
    remapjob job;
    job.img = img;
    job.width = width;
    job.height = height;
    job.table = table.at;
    job.pixels = pixels;
    job.search = &s;
    for (int b = 0; b < 256; ++b) {
        const int k = b == 0 ? 255 : b - 1;
        job.bytergb[b] = k < n ? colours[k] & 0xFFFFFFu : 0;
    }
    const int parts = threadsfor(pixels);
    auto band = [&](int t) { return static_cast<int>(static_cast<std::int64_t>(height) * t / parts); };
    forparts(parts, [&](int t) { remapband(job, band(t), band(t + 1), t == 0, t, parts); });
    for (int r = band(1); r < height; ++r) showrow(r, height);
    return true;
}

}  // namespace kolvik
