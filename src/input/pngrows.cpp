// A PNG's rows unfiltered and widened to stb's output layout on threads (the
// mend in cmake/stbmend/png.cmake calls this from stb's row decoder). Each thread
// takes a strip of the columns, every row top to bottom. None and Up need
// only the row above in the same columns; Sub, Average and Paeth also need
// the bytes just left of the strip, so such a row waits until the strip to
// its left has made it. The bytes are those of the filters run one row after
// another.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common.h"
#include "input/input.h"
#include "input/source.h"

namespace kolvik {

bool stbrowsonly = false;
int pngrowthreads = 0;
int pngrowslast = 0;

namespace {

int paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    if (pb <= pc) return b;
    return c;
}

// Unfilters bytes [c0, c1) of cur in place; prior is the row above,
// unfiltered (zeros above the first row), bpp the bytes a filter reaches back.
void unfilter(unsigned char* cur, const unsigned char* prior, int filter, std::size_t bpp, std::size_t c0,
              std::size_t c1)
{
    std::size_t k = c0;
    switch (filter) {
    case 1:
        for (k = std::max(k, bpp); k < c1; ++k) cur[k] = static_cast<unsigned char>(cur[k] + cur[k - bpp]);
        break;
    case 2:
        for (; k < c1; ++k) cur[k] = static_cast<unsigned char>(cur[k] + prior[k]);
        break;
    case 3:
        for (; k < std::min(bpp, c1); ++k) cur[k] = static_cast<unsigned char>(cur[k] + (prior[k] >> 1));
        for (; k < c1; ++k) cur[k] = static_cast<unsigned char>(cur[k] + ((prior[k] + cur[k - bpp]) >> 1));
        break;
    case 4:
        for (; k < std::min(bpp, c1); ++k) cur[k] = static_cast<unsigned char>(cur[k] + prior[k]);
        for (; k < c1; ++k)
            cur[k] = static_cast<unsigned char>(cur[k] + paeth(cur[k - bpp], prior[k], prior[k - bpp]));
        break;
    default: break;
    }
}

// Blocks this large are faulted in by the threads that fill them, each its share.
constexpr std::size_t prefaultleast = std::size_t{8} << 20;

struct rows {
    unsigned char* raw;  // y rows of a filter byte and w bytes, unfiltered in place
    unsigned char* out;
    std::uint32_t x, y;
    std::size_t w, bpp, outrow;
    int imgn, outn, depth, colour, strips;
    const unsigned char* zeros;        // the row above the first
    std::atomic<std::uint32_t>* done;  // rows that each strip has unfiltered
};

// Pixels [p0, p1) of a row's unfiltered bytes s in stb's layout at d (the
// row's starts): 8-bit samples as they are, 16-bit ones in the machine's
// order, 1, 2 and 4 bits widened to a byte (grey scaled to 0..255), and a
// fully opaque alpha where out has one more channel than the file.
void widen(const rows& r, const unsigned char* s, unsigned char* d, std::size_t p0, std::size_t p1)
{
    const std::size_t bytes = r.depth == 16 ? 2 : 1;
    d += p0 * r.outn * bytes;
    if (r.depth == 8) {
        s += p0 * r.imgn;
        if (r.outn == r.imgn) {
            std::memcpy(d, s, (p1 - p0) * r.imgn);
        } else if (r.imgn == 3) {
            // Four bytes a load and a store, the fourth replaced by the
            // alpha; the strip's last pixel alone, as its fourth byte is the
            // next strip's, or the next row's filter byte.
            std::size_t i = p0;
            for (; i + 1 < p1; ++i, s += 3, d += 4) {
                std::uint32_t v;
                std::memcpy(&v, s, 4);
                v |= 0xff000000u;
                std::memcpy(d, &v, 4);
            }
            for (; i < p1; ++i, s += 3, d += 4) {
                d[0] = s[0];
                d[1] = s[1];
                d[2] = s[2];
                d[3] = 255;
            }
        } else {
            const int m = r.imgn;
            for (std::size_t i = p0; i < p1; ++i, d += m + 1) {
                for (int c = 0; c < m; ++c) d[c] = *s++;
                d[m] = 255;
            }
        }
    } else if (r.depth == 16) {
        const int m = r.imgn;
        s += p0 * m * 2;
        for (std::size_t i = p0; i < p1; ++i) {
            for (int c = 0; c < m; ++c, s += 2, d += 2) {
                const auto v = static_cast<std::uint16_t>(s[0] << 8 | s[1]);
                std::memcpy(d, &v, 2);
            }
            if (r.outn != m) {
                d[0] = d[1] = 255;
                d += 2;
            }
        }
    } else {
        static const unsigned char scale[9] = {0, 0xff, 0x55, 0, 0x11, 0, 0, 0, 0x01};
        const unsigned mul = r.colour == 0 ? scale[r.depth] : 1;
        const std::size_t per = 8 / static_cast<std::size_t>(r.depth);
        const int mask = (1 << r.depth) - 1;
        for (std::size_t i = p0; i < p1; ++i) {
            const int shift = 8 - r.depth * (static_cast<int>(i % per) + 1);
            *d++ = static_cast<unsigned char>(mul * ((s[i / per] >> shift) & mask));
            if (r.outn == 2) *d++ = 255;
        }
    }
}

// Waits until the strip has unfiltered at least need rows.
void await(std::atomic<std::uint32_t>& done, std::uint32_t need)
{
    std::uint32_t v = done.load(std::memory_order_acquire);
    for (int spin = 0; v < need && spin < 256; ++spin) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        v = done.load(std::memory_order_acquire);
    }
    while (v < need) {
        done.wait(v, std::memory_order_acquire);
        v = done.load(std::memory_order_acquire);
    }
}

// Strip t of the image's columns, every row, top to bottom. None and Up
// need nothing left of the strip; Sub, Average and Paeth need the strip to
// the left to have made this row (and so the row above) first. A strip only
// waits for the one to its left, so strips run late on the caller (no
// thread to be had) still finish.
void work(rows& r, int t)
{
    const std::size_t units = r.w / r.bpp;  // whole pixels, or bytes below 8 bits
    const std::size_t c0 = units * t / r.strips * r.bpp;
    const std::size_t c1 = t + 1 == r.strips ? r.w : units * (t + 1) / r.strips * r.bpp;
    const std::size_t per = r.depth < 8 ? 8 / static_cast<std::size_t>(r.depth) : 1;
    const std::size_t p0 = r.depth < 8 ? c0 * per : c0 / r.bpp;
    const std::size_t p1 = r.depth < 8 ? std::min<std::size_t>(r.x, c1 * per) : c1 / r.bpp;
    if (r.outrow * r.y >= prefaultleast)
        prefault(r.out, r.outrow * r.y * t / r.strips, r.outrow * r.y * (t + 1) / r.strips);
    for (std::uint32_t j = 0; j < r.y; ++j) {
        unsigned char* cur = r.raw + static_cast<std::size_t>(j) * (r.w + 1) + 1;
        const unsigned char* prior = j ? cur - (r.w + 1) : r.zeros;
        const int filter = cur[-1];
        if (t > 0 && filter != 0 && filter != 2) await(r.done[t - 1], j + 1);
        unfilter(cur, prior, filter, r.bpp, c0, c1);
        r.done[t].store(j + 1, std::memory_order_release);
        r.done[t].notify_all();
        widen(r, cur, r.out + r.outrow * j, p0, p1);
    }
}

}  // namespace

}  // namespace kolvik

// raw: y rows of a filter byte and the row's bytes, as many as stb's checks
// found there; out: room for x * y pixels of outn channels (2 bytes each at
// depth 16). 1 when out holds the image as stb's own row decoder makes it;
// 0 leaves both untouched for stb's decoder, which then decides (and refuses
// a filter above 4).
extern "C" int kolvik_pngrows(unsigned char* raw, unsigned char* out, std::uint32_t x, std::uint32_t y, int imgn,
                              int outn, int depth, int colour)
{
    using namespace kolvik;
    pngrowslast = 0;
    if (stbrowsonly || x == 0 || y == 0) return 0;
    // Below a byte a sample, only one channel packs whole pixels into a byte.
    if (depth < 8 && imgn != 1) return 0;
    const std::size_t pixels = std::size_t{x} * y;
    const int count = decodepartsfor(pixels, pngrowthreads);
    if (count < 2 && pngrowthreads <= 0) return 0;
    const std::size_t bytes = depth == 16 ? 2 : 1;
    const std::size_t w = (static_cast<std::size_t>(imgn) * x * depth + 7) >> 3;
    if (w > 0xffffffffu) return 0;
    for (std::uint32_t j = 0; j < y; ++j)
        if (raw[static_cast<std::size_t>(j) * (w + 1)] > 4) return 0;

    const std::size_t bpp = depth < 8 ? 1 : static_cast<std::size_t>(imgn) * bytes;
    // Strips of at least 64 pixels (or bytes), so that a strip's row is worth a wait.
    const std::size_t least = pngrowthreads > 0 ? 1 : 64;
    const int strips = static_cast<int>(std::min<std::size_t>(count, std::max<std::size_t>(1, w / bpp / least)));
    std::unique_ptr<unsigned char[]> zeros(new (std::nothrow) unsigned char[w]());
    if (!zeros) return 0;
    std::atomic<std::uint32_t> done[partsmost];
    for (auto& d : done) d.store(0, std::memory_order_relaxed);
    bigpages(out, pixels * static_cast<std::size_t>(outn) * bytes);

    rows r;
    r.raw = raw;
    r.out = out;
    r.x = x;
    r.y = y;
    r.w = w;
    r.bpp = bpp;
    r.outrow = static_cast<std::size_t>(x) * outn * bytes;
    r.imgn = imgn;
    r.outn = outn;
    r.depth = depth;
    r.colour = colour;
    r.zeros = zeros.get();
    r.strips = strips;
    r.done = done;
    forparts(strips, [&](int t) { work(r, t); });
    pngrowslast = strips;
    return 1;
}
