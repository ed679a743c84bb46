// Error diffusion (-d): each pixel takes the palette colour nearest to its
// aim (its own colour, or where the palette cannot mix that, the mix nearest
// to it by eye: reach.cpp) plus the error its neighbours passed on, and
// passes on what that choice missed by. The error is measured and carried
// in linear light, what the eye averages, in integers, so the bytes are the
// same on every machine and at every thread count.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "colour/reach.h"
#include "colour/refine.h"
#include "colour/remap.h"

namespace kolvik {
namespace {

constexpr int one = lightone;
const std::array<std::int32_t, 256>& linear = lightof;

// How far an adjusted value may stray outside 0..1: four tenths either
// way. Clamping to the range itself throws away the error wherever the
// palette cannot reach a colour. As every colour's aim is one the palette
// can mix, error no longer piles up beside a colour it cannot reach, and a
// wider limit than the tenth above that once kept such a spill in check
// scores better: on seven photographs and three palettes, a tenth above
// 0.609 of the best peer at a blur of 1.5 pixels, four tenths 0.588 (0.591
// and 0.529 at a blur of 2); a whole one no better, and worse at the worst
// case. Below, a tenth lost a mid-grey's mean between black and white by
// 4 % (the sRGB distance's midpoint between two colours lies darker than
// their midpoint in linear light, so the error passed on is deeper below
// than above); four tenths keep it.
constexpr int overshoot = 26214, undershoot = 26214;

// The sRGB byte whose linear value is nearest to an adjusted value 0..one
// (ties to the lower byte), so that the answer of the run's own metric can
// be looked up for it. A table of every 16th value's byte gives where to
// start; the byte of a value is that one or the next. A full table of every
// value would be 64 KiB to build on every run, a sprite's too; this one is
// 4 KiB and gives the same bytes.
constexpr int coarsebits = 4;
using coarsetable = std::array<std::uint8_t, (one >> coarsebits) + 1>;

const coarsetable& bytestarts()
{
    static const coarsetable table = [] {
        coarsetable t{};
        int b = 0;
        for (std::size_t j = 0; j < t.size(); ++j) {
            const int v = static_cast<int>(j) << coarsebits;
            while (b < 255 && linear[b + 1] - v < v - linear[b]) ++b;
            t[j] = static_cast<std::uint8_t>(b);
        }
        return t;
    }();
    return table;
}

inline std::uint32_t tobyte(const coarsetable& starts, int v)
{
    int b = starts[static_cast<std::size_t>(v) >> coarsebits];
    while (b < 255 && linear[b + 1] - v < v - linear[b]) ++b;
    return static_cast<std::uint32_t>(b);
}

// With sRGB distance, an adjusted value outside the cube is compared with
// the palette as it is, not clamped to the cube first: clamping a channel
// whose error has run past the range throws that error out of the choice,
// and the other channels alone steer it (on seven photographs with the
// built-in palette this cut the score by a third). A channel's place is its
// sRGB value in bytes, the sRGB curve carried on beyond the range: its
// straight segment below 0, the 2.4 power above 1 (a place from -1318 to
// 296 at these limits).
constexpr int abovestep = 4;  // the table holds every 16th value above one
constexpr std::size_t aboveplaces = (overshoot >> abovestep) + 2;
using abovetable = std::array<std::int16_t, aboveplaces>;

// The place of each 16th value above one, by Newton's steps for the
// twelfth root of u^5 (u^(1/2.4)): plain arithmetic, the same everywhere.
// Made the first time a value above one is met.
const abovetable& placesabove()
{
    static const abovetable table = [] {
        abovetable t{};
        for (std::size_t j = 0; j < t.size(); ++j) {
            const double u = 1.0 + static_cast<double>(j << abovestep) / one;
            const double u5 = u * u * u * u * u;
            double y = 1.0;
            for (int step = 0; step < 8; ++step) {
                const double y2 = y * y, y4 = y2 * y2, y8 = y4 * y4, y11 = y8 * y2 * y;
                y -= (y11 * y - u5) / (12.0 * y11);
            }
            t[j] = static_cast<std::int16_t>((1.055 * y - 0.055) * 255 + 0.5);
        }
        return t;
    }();
    return table;
}

inline int placeof(std::int32_t v, std::uint32_t byte)
{
    if (v < 0) return -static_cast<int>((std::int64_t{-v} * 32946 + 327680) / 655360);  // 12.92 * 255 / 65536
    if (v > one) return placesabove()[static_cast<std::size_t>(v - one + 8) >> abovestep];
    return static_cast<int>(byte);
}

// Answers for recent colours, direct-mapped (all ones while empty, as no
// colour has bits above 23), in front of the answer table or, for a small
// image, of the search. Each pixel's choice waits on its lookup, as the next
// pixel's value waits on this one's error, so the lookup must be near: 1024
// slots stay in the first-level cache, and ran faster than 4096, 16384 or
// 65536 on a 20-MP photograph.
constexpr int cachebits = 10;
constexpr int cacheslots = 1 << cachebits;

struct finder {
    unsigned char* table;  // the answer table, or null
    const palsearch* s;
    std::uint32_t key[cacheslots];
    std::uint8_t idx[cacheslots];
    std::uint64_t outkey[cacheslots];  // the same for values outside the cube, by their places
    std::uint8_t outidx[cacheslots];
    int find(std::uint32_t k)
    {
        const std::uint32_t slot = (k * 0x9E3779B1u) >> (32 - cachebits);
        if (key[slot] != k) {
            key[slot] = k;
            idx[slot] = static_cast<std::uint8_t>(table ? tableanswer(table, *s, k) : nearest(*s, k));
        }
        return idx[slot];
    }
    // The same for a value outside the cube, by its places.
    int findout(const int* place)
    {
        const std::uint64_t k = static_cast<std::uint64_t>(place[0] + 32768) |
                                static_cast<std::uint64_t>(place[1] + 32768) << 16 |
                                static_cast<std::uint64_t>(place[2] + 32768) << 32;
        const std::uint32_t slot = static_cast<std::uint32_t>((k * 0x9E3779B97F4A7C15u) >> (64 - cachebits));
        if (outkey[slot] != k) {
            outkey[slot] = k;
            outidx[slot] = static_cast<std::uint8_t>(nearestrgb(*s, place[0], place[1], place[2]));
        }
        return outidx[slot];
    }
};

// The kernel: half of the error to the next pixel in scan order, a quarter
// each to the pixels below and below behind (Sierra's two-four-A). On seven
// photographs and two palettes it scored a little better than Floyd and
// Steinberg's and clearly better than the larger kernels (Sierra's two- and
// three-row ones, Jarvis, Judice and Ninke's, Stucki's), at blurs of 1, 1.5
// and 2 pixels alike. The sums are kept four times over and rounded once.
// Rows alternate direction (serpentine), which breaks up the diagonal worms
// a one-way scan draws in gradients.
struct diffusejob {
    unsigned char* img;
    int width, height, frameheight;
    const std::uint32_t* colours;
    const palsearch* s;
    unsigned char* table;
    int bandsperframe;
    const aimtable* aims;
    const unsigned char* lead;  // the original lead-in rows of each band, bandlead of them, band after band
};

// Each frame is diffused in bands of rows that do not wait on each other, so
// that threads can share a large image: a row of a serpentine scan needs the
// whole row above it first, as it starts where that row ends. A band starts
// bandlead rows early, from the original colours of the rows above it and no
// error, and writes from its own first row on: by then the error has settled
// as it would have with the rows above, and the seam does not show (with 16
// rows, a flat light grey between black and white still had a row without
// dots at each seam; with 96 its rows there have the dots of any other; a
// 20-MP photograph showed no seam). The bands are the same at any thread
// count, so the output is too. Bands of 256 rows (the lead-in costs 37 %
// more diffusion, none of the refinement after it, refine.h) give a 20-MP
// photograph's 3,391 rows to 14 threads, where 512 gave them to 7.
constexpr int bandrows = 256;
constexpr int bandlead = 96;
constexpr std::size_t threadpixels = std::size_t{1} << 18;  // the least work worth a thread

// One row of the diffusion: each pixel's adjusted value, its pick, and the
// error passed on. Untraced in a fuzz build, as the refinement is.
NOTRACE void diffuserow(const diffusejob& job, finder& f, aimfinder& aims, const coarsetable& starts, unsigned char* row,
                        std::int32_t* cur, std::int32_t* below, bool back, std::int32_t* erow, std::uint8_t* irow,
                        bool ownaims, bool extended)
{
    const int dir = back ? -1 : 1;
    for (int i = 0; i < job.width; ++i) {
        const int x = back ? job.width - 1 - i : i;
        unsigned char* p = row + static_cast<std::size_t>(x) * 4;
        std::int32_t* acc = cur + 3 * x;
        if (p[3] == 0) {
            // Transparent: the nearest colour of its own colour; the
            // error that reached it is dropped and it passes none on.
            acc[0] = acc[1] = acc[2] = 0;
            erow[3 * x] = erow[3 * x + 1] = erow[3 * x + 2] = 0;
            const std::uint32_t q = job.colours[f.find(static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16))];
            for (int c = 0; c < 3; ++c) p[c] = static_cast<unsigned char>(q >> (8 * c));
            continue;
        }
        const std::uint32_t rgb = static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16);
        const std::int32_t own[3] = {linear[p[0]], linear[p[1]], linear[p[2]]};
        const std::int32_t* aim = ownaims ? own : aims.find(rgb);
        std::int32_t v[3];
        std::uint32_t k = 0;
        bool outside = false;
        for (int c = 0; c < 3; ++c) {
            // Arithmetic shift: rounds the four-fold sum the same way on every machine.
            v[c] = std::clamp(aim[c] + ((acc[c] + 2) >> 2), -undershoot, one + overshoot);
            acc[c] = 0;
            outside |= v[c] < 0 || v[c] > one;
            k |= tobyte(starts, std::clamp(v[c], 0, one)) << (8 * c);
        }
        int pick;
        if (outside && extended) {
            int place[3];
            for (int c = 0; c < 3; ++c) place[c] = placeof(v[c], k >> (8 * c) & 0xFF);
            pick = f.findout(place);
        } else {
            pick = f.find(k);
        }
        const std::uint32_t q = job.colours[pick];
        irow[x] = static_cast<std::uint8_t>(pick);
        std::int32_t* next = acc + 3 * dir;
        std::int32_t* under = below + 3 * x;
        std::int32_t* behind = under - 3 * dir;
        for (int c = 0; c < 3; ++c) {
            const int qb = static_cast<int>(q >> (8 * c) & 0xFF);
            p[c] = static_cast<unsigned char>(qb);
            const std::int32_t e = v[c] - linear[qb];
            erow[3 * x + static_cast<std::size_t>(c)] = linear[qb] - aim[c];
            next[c] += 2 * e;
            under[c] += e;
            behind[c] += e;
        }
    }
}

// Bands from..to - 1 (counted over every frame); each written row's
// progress line first when show is set.
void diffusebands(const diffusejob& job, int from, int to, bool show)
{
    const coarsetable& starts = bytestarts();
    std::unique_ptr<finder> f(new (std::nothrow) finder);
    std::unique_ptr<aimfinder> aims(new (std::nothrow) aimfinder);
    const std::size_t w = static_cast<std::size_t>(job.width);
    // Two rows of error sums, this one and the next, a pixel of margin at each end.
    std::unique_ptr<std::int32_t[]> err(new (std::nothrow) std::int32_t[(w + 2) * 3 * 2]);
    std::unique_ptr<unsigned char[]> scratch(new (std::nothrow) unsigned char[w * 4]);
    if (!f || !aims || !err || !scratch) nomemory();
    f->table = job.table;
    f->s = job.s;
    std::fill(std::begin(f->key), std::end(f->key), 0xFFFFFFFFu);
    // No places are this far out, so no key of them is all ones.
    std::fill(std::begin(f->outkey), std::end(f->outkey), ~std::uint64_t{0});
    aims->start(*job.aims);
    std::int32_t pallin[256][3];
    for (int k = 0; k < job.s->n; ++k)
        for (int c = 0; c < 3; ++c) pallin[k][c] = linear[job.colours[k] >> (8 * c) & 0xFF];
    std::unique_ptr<refiner> rf(new (std::nothrow) refiner);
    if (!rf) nomemory();
    startrefiner(*rf, job.width, job.s->n, job.colours, pallin);
    const bool ownaims = job.aims->rp->whole, extended = !job.s->cie76;
    for (int band = from; band < to; ++band) {
        const int frame = band / job.bandsperframe, first = band % job.bandsperframe * bandrows;
        const int last = std::min(first + bandrows, job.frameheight);
        const int start = std::max(0, first - bandlead);
        std::fill(err.get(), err.get() + (w + 2) * 3 * 2, 0);
        for (int fy = start; fy < last; ++fy) {
            const int y = frame * job.frameheight + fy;
            unsigned char* row = job.img + static_cast<std::size_t>(y) * w * 4;
            if (fy < first) {
                // A lead-in row: its original colours, on a scratch row, written nowhere.
                std::memcpy(scratch.get(),
                            job.lead + (static_cast<std::size_t>(band) * bandlead + static_cast<std::size_t>(fy - start)) * w * 4,
                            w * 4);
                row = scratch.get();
            } else if (show) {
                showrow(y, job.height);
            }
            std::int32_t* cur = err.get() + (w + 2) * 3 * static_cast<std::size_t>(fy & 1) + 3;
            std::int32_t* below = err.get() + (w + 2) * 3 * static_cast<std::size_t>(~fy & 1) + 3;
            const bool back = fy & 1;
            std::int32_t* erow = refineerr(*rf, fy - start);
            std::uint8_t* irow = refineidx(*rf, fy - start);
            diffuserow(job, *f, *aims, starts, row, cur, below, back, erow, irow, ownaims, extended);
            // What ran off the ends of this row goes nowhere; the margins start the next row clean.
            for (int c = 0; c < 3; ++c) cur[-3 + c] = cur[3 * job.width + c] = 0;
            takerow(*rf, fy - start, fy < first ? nullptr : row);
        }
        flushrefiner(*rf);
    }
}

}  // namespace

// Part t takes a share of the bands. Only the caller prints: part 0 prints
// its rows' lines as it goes, the other parts' lines follow in order once
// every part is done, so the bytes are those of one thread.
void diffuse(unsigned char* img, int width, int height, int frameheight, int, const std::uint32_t* colours,
             const palsearch& s)
{
    if (width <= 0 || height <= 0) return;
    if (frameheight <= 0 || height % frameheight) frameheight = height;
    const int frames = height / frameheight;
    const int bandsperframe = (frameheight + bandrows - 1) / bandrows;
    const int bands = frames * bandsperframe;
    const std::size_t rowbytes = static_cast<std::size_t>(width) * 4;
    // The lead-in rows of every band, copied before any band overwrites them.
    std::unique_ptr<unsigned char[]> lead;
    if (bandsperframe > 1) {
        lead.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(bands) * bandlead * rowbytes]);
        if (!lead) nomemory();
        for (int band = 0; band < bands; ++band) {
            const int frame = band / bandsperframe, first = band % bandsperframe * bandrows;
            if (first == 0) continue;
            std::memcpy(lead.get() + static_cast<std::size_t>(band) * bandlead * rowbytes,
                        img + (static_cast<std::size_t>(frame) * static_cast<std::size_t>(frameheight) +
                               static_cast<std::size_t>(first - bandlead)) * rowbytes,
                        bandlead * rowbytes);
        }
    }
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::unique_ptr<answermap> map;
    if (pixels >= tableminpixels) map.reset(new (std::nothrow) answermap);
    int parts = remapthreads > 0 ? std::min(remapthreads, partsmost)
                                 : partsfor(pixels, threadpixels, partsmost);
    // The aims of the image's colours, before any pixel is overwritten.
    std::unique_ptr<reachpal> rp(new (std::nothrow) reachpal);
    if (!rp) nomemory();
    prepreach(*rp, s.n, colours);
    aimtable aims;
    makeaims(aims, *rp, img, width, height, std::min(parts, height));
    const diffusejob job{img, width, height, frameheight, colours, &s, map && map->at ? map->at : nullptr,
                         bandsperframe, &aims, lead.get()};
    parts = std::min(parts, bands);
    auto share = [&](int t) { return static_cast<int>(static_cast<std::int64_t>(bands) * t / parts); };
    forparts(parts, [&](int t) {
        answerpages(job.table, pixels, t, parts);
        diffusebands(job, share(t), share(t + 1), t == 0);
    });
    // The first row the other parts wrote: the first row of part 1's first band.
    const int b1 = share(1);
    for (int y = b1 / bandsperframe * frameheight + b1 % bandsperframe * bandrows; y < height; ++y) showrow(y, height);
}

}  // namespace kolvik
