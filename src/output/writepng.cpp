// Encode the final RGBA buffer as an indexed (colour type 3) or RGBA PNG.
#include <png.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "cli/cli.h"
#include "common.h"
#include "input/input.h"
#include "output/deflate.h"
#include "output/output.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kolvik {
namespace {

// The first pixel at or after i that is not c (or npx): flat areas are
// compared eight pixels at a time.
std::size_t runend(const unsigned char* img, std::size_t i, std::size_t npx, std::uint32_t c)
{
#ifdef __SSE2__
    const __m128i want = _mm_set1_epi32(static_cast<int>(c));
    for (; i + 8 <= npx; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(img + i * 4));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(img + i * 4 + 16));
        const int eq = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, want))) |
                       _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(b, want))) << 4;
        if (eq != 0xFF) return i + static_cast<std::size_t>(std::countr_one(static_cast<unsigned>(eq)));
    }
#endif
    for (; i < npx; ++i) {
        std::uint32_t p;
        std::memcpy(&p, img + i * 4, 4);
        if (p != c) break;
    }
    return i;
}

// The distinct RGBA values met so far, in first-met order, in a small
// open-addressed table: exact, and no linear search.
struct colourset {
    static constexpr unsigned bits = 10;
    std::array<std::uint32_t, 1u << bits> key{};
    std::array<std::uint16_t, 1u << bits> slot{};  // palette index + 1; 0 is empty
    int n = 0;

    // The index of c, added when new; -1 when it would be the 257th.
    int find(std::uint32_t c, std::uint32_t* pal)
    {
        unsigned h = (c * 0x9E3779B1u) >> (32 - bits);
        while (slot[h] && key[h] != c) h = (h + 1) & ((1u << bits) - 1);
        if (!slot[h]) {
            if (n == 256) return -1;
            key[h] = c;
            pal[n] = c;
            slot[h] = static_cast<std::uint16_t>(++n);
        }
        return slot[h] - 1;
    }

    // Starts the set as the first count entries of pal, which stay where
    // they are: a value listed twice is found at its first place.
    void seed(const std::uint32_t* pal, int count)
    {
        for (int k = 0; k < count; ++k) {
            unsigned h = (pal[k] * 0x9E3779B1u) >> (32 - bits);
            while (slot[h] && key[h] != pal[k]) h = (h + 1) & ((1u << bits) - 1);
            if (!slot[h]) {
                key[h] = pal[k];
                slot[h] = static_cast<std::uint16_t>(k + 1);
            }
        }
        n = count;
    }
};

// Adds the distinct RGBA values of npx pixels to set in first-met order and,
// when idx is not null, writes the index of each pixel. Returns the number
// in the set, or -1 at the 257th distinct value. Untraced in a fuzz build:
// its compares are of pixel values, millions of them.
NOTRACE int scancolours(const unsigned char* img, std::size_t npx, unsigned char* idx, std::uint32_t* pal, colourset& set)
{
    for (std::size_t i = 0; i < npx;) {
        std::uint32_t c;
        std::memcpy(&c, img + i * 4, 4);
        const int found = set.find(c, pal);
        if (found < 0) return -1;
        const unsigned char k = static_cast<unsigned char>(found);
        if (idx) idx[i] = k;
        ++i;
        // The pixels that repeat this one share its index.
        std::uint32_t next;
        if (i < npx && (std::memcpy(&next, img + i * 4, 4), next == c)) {
            const std::size_t end = runend(img, i + 1, npx, c);
            if (idx) std::memset(idx + i, k, end - i);
            i = end;
        }
    }
    return set.n;
}

// A large image is scanned in parts at once, twice: part t takes the t-th
// of the pixels. First each part lists its own colours in its own first-met
// order; taken part by part, the colours new to the whole come in the whole
// image's first-met order. Then each part writes its indices from the whole
// list. The first part's own list starts the whole one, so it writes its
// indices the first time. The first seeded entries of pal start every list.
constexpr std::size_t scanpartpixels = std::size_t{1} << 19;  // the least work worth a thread
constexpr int scanpartsmost = 8;

// The scan in parts, apart from the one-part scan of a small image, whose
// frame then stays small: a stack page a run touches is a page fault.
[[gnu::noinline]] int scanparts(const unsigned char* img, std::size_t npx, unsigned char* idx, std::uint32_t* pal,
                                int seeded, int parts)
{
    auto from = [&](int t) { return npx * static_cast<std::size_t>(t) / static_cast<std::size_t>(parts); };
    struct partscan {
        int n;
        std::uint32_t pal[256];
        colourset own;
    };
    partscan part[scanpartsmost];  // 57 KiB
    forparts(parts, [&](int t) {
        if (seeded) {
            std::copy_n(pal, seeded, part[t].pal);
            part[t].own.seed(pal, seeded);
        }
        part[t].n = scancolours(img + from(t) * 4, from(t + 1) - from(t), t == 0 ? idx : nullptr, part[t].pal,
                                part[t].own);
    });
    colourset whole;
    if (seeded) whole.seed(pal, seeded);
    for (int t = 0; t < parts; ++t) {
        if (part[t].n < 0) return -1;
        for (int k = seeded; k < part[t].n; ++k)
            if (whole.find(part[t].pal[k], pal) < 0) return -1;
    }
    forparts(parts, [&](int t) {
        if (t == 0) return;
        // Every colour is in the whole list, so nothing is added to it.
        colourset mine = whole;
        scancolours(img + from(t) * 4, from(t + 1) - from(t), idx + from(t), part[t].pal, mine);
    });
    return whole.n;
}

// The distinct values of the image after the first seeded entries of pal,
// which the set starts with; the total, or -1 past 256.
int scanimage(const unsigned char* img, std::size_t npx, unsigned char* idx, std::uint32_t* pal, int seeded)
{
    const int parts = partsfor(npx, scanpartpixels, scanpartsmost);
    if (parts >= 2) return scanparts(img, npx, idx, pal, seeded, parts);
    colourset set;
    if (seeded) set.seed(pal, seeded);
    return scancolours(img, npx, idx, pal, set);
}

// -k: the palette's entries first, in its order, each standing for its
// colour made opaque: the remap copied only R, G and B, and the entry's own
// alpha (0 in a palette taken from an image) is not the pixels'. An opaque
// pixel is thus found at the lowest entry of its R, G, B, the one the remap
// chose, as its ties went to the lowest index. Any other value, a pixel that
// is not opaque above all, becomes an entry of its own after the palette's.
int keepentries(const palrec& keep, std::uint32_t* pal)
{
    const int count = static_cast<int>(std::min<std::uint32_t>(keep.count, 256));
    for (int k = 0; k < count; ++k) pal[k] = keep.colour[static_cast<std::size_t>(k)] | 0xFF000000u;
    return count;
}

}  // namespace

bool libpngonly = false;

int writepng(const unsigned char* img, int width, int height, const char* path, const palrec* keep, indexrows* made)
{
    if (!img || !path || !*path || width <= 0 || height <= 0) return 0;

    outfile out = openout(path);

    const std::size_t npx = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const std::size_t h = static_cast<std::size_t>(height), w = static_cast<std::size_t>(width);
    const bool fast = fastencode() && !libpngonly;
    const bool given = made && made->n > 0 && made->at && indexedout;
    std::unique_ptr<png_bytep[]> rows(new (std::nothrow) png_bytep[h]);
    // Our encoder reads the indices fastest as libpng hands them to zlib, each
    // row after its filter byte: they are spread out to that layout in place,
    // so their buffer has a byte more a row. Without it, from their rows.
    heapbuf idx;
    if (given) idx = std::move(made->at);
    else if (fast) idx.reset(static_cast<unsigned char*>(std::malloc(npx + h + deflateslack)));
    bool spread = bool(idx);
    if (!idx) idx.reset(static_cast<unsigned char*>(std::malloc(npx)));
    if (!rows || !idx) {
        closeout(out, false);
        nomemory();
    }

    std::array<std::uint32_t, 256> pal;
    const int seeded = keep && indexedout ? keepentries(*keep, pal.data()) : 0;
    int n = -1;
    if (given) {
        // With -k the palette's own entries, listed above.
        if (!seeded) pal = made->pal;
        n = made->n;
    } else if (indexedout) {
        n = scanimage(img, npx, idx.get(), pal.data(), seeded);
    }
    pngimage s{rows.get(), width, height, nullptr, 0, nullptr};
    if (seeded) {
        // Only as long as the last entry that is not opaque, and only when
        // there is one: the palette's own entries are all opaque.
        s.ntrns = 0;
        for (int k = 0; k < n; ++k)
            if (pal[static_cast<std::size_t>(k)] >> 24 != 255) s.ntrns = k + 1;
    }
    const unsigned char* stream = nullptr;
    if (n > 0) {
        if (spread) {
            if (!given) {
                // Last row first, so that no row is overwritten before it moves.
                for (std::size_t y = h; y-- > 0;) {
                    std::memmove(idx.get() + y * (w + 1) + 1, idx.get() + y * w, w);
                    idx[y * (w + 1)] = 0;
                }
                std::memset(idx.get() + npx + h, 0, deflateslack);
            }
            if (fast) stream = idx.get();
            for (std::size_t y = 0; y < h; ++y) rows[y] = idx.get() + y * (w + 1) + 1;
        } else {
            for (std::size_t y = 0; y < h; ++y) rows[y] = idx.get() + y * w;
        }
        s.pal = pal.data();
        s.n = n;
    } else {
        // Straight from the image buffer: no pixel is copied.
        for (std::size_t y = 0; y < h; ++y) rows[y] = const_cast<png_bytep>(img) + y * w * 4;
        idx.reset();
    }
    if (carriedcomment && carriedcomment[0]) s.comment = carriedcomment.get();

    // Our encoder reads the rows in place, or the spread indices in one piece.
    const bool ok = fast ? encodepngfast(out.f.get(), s, stream) : encodepng(out.f.get(), s);
    return closeout(out, ok) ? 1 : 0;
}

}  // namespace kolvik
