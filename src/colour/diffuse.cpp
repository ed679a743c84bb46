// Error diffusion (-d): each pixel takes the palette colour nearest to its
// own colour plus the error its neighbours passed on, and passes on what that
// choice missed by. The error is measured and carried in linear light, what
// the eye averages, in integers, so the bytes are the same on every machine
// and at every thread count.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "colour/remap.h"

namespace kolvik {
namespace {

// Linear light in units of 1/65536: round(65536 * v) for each sRGB byte, on
// the sRGB curve (a straight segment up to 0.04045, then the 2.4 power).
// Written out so that no maths library's rounding can move a unit.
constexpr int one = 65536;
constexpr std::array<std::int32_t, 256> linear = {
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

// How far an adjusted value may stray outside 0..1: a tenth above, four
// tenths below. Clamping to the range itself throws away the error wherever
// the palette cannot reach a colour; no limit at all lets error pile up
// beside a colour the palette cannot reach and spill far into a flat area
// next to it (with these limits such a spill stays within three pixels of
// the edge). Below goes further because the choice is made by sRGB
// distance, whose midpoint between two colours lies darker than their
// midpoint in linear light: a pixel takes the lighter colour early, and the
// error it passes on is deeper below than it ever is above. A limit of a
// tenth below lost a mid-grey's mean between black and white by 4 %;
// four tenths keep it, and cost the photos 3 % of their score.
constexpr int overshoot = 6554, undershoot = 26214;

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
    int find(std::uint32_t k)
    {
        const std::uint32_t slot = (k * 0x9E3779B1u) >> (32 - cachebits);
        if (key[slot] != k) {
            key[slot] = k;
            idx[slot] = static_cast<std::uint8_t>(table ? tableanswer(table, *s, k) : nearest(*s, k));
        }
        return idx[slot];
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
// count, so the output is too; the lead-in costs a fifth more work.
constexpr int bandrows = 512;
constexpr int bandlead = 96;
constexpr std::size_t threadpixels = std::size_t{1} << 18;  // the least work worth a thread

// Bands from..to - 1 (counted over every frame); each written row's
// progress line first when show is set.
void diffusebands(const diffusejob& job, int from, int to, bool show)
{
    const coarsetable& starts = bytestarts();
    std::unique_ptr<finder> f(new (std::nothrow) finder);
    const std::size_t w = static_cast<std::size_t>(job.width);
    // Two rows of error sums, this one and the next, a pixel of margin at each end.
    std::unique_ptr<std::int32_t[]> err(new (std::nothrow) std::int32_t[(w + 2) * 3 * 2]);
    std::unique_ptr<unsigned char[]> scratch(new (std::nothrow) unsigned char[w * 4]);
    if (!f || !err || !scratch) nomemory();
    f->table = job.table;
    f->s = job.s;
    std::fill(std::begin(f->key), std::end(f->key), 0xFFFFFFFFu);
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
            const int dir = back ? -1 : 1;
            for (int i = 0; i < job.width; ++i) {
                const int x = back ? job.width - 1 - i : i;
                unsigned char* p = row + static_cast<std::size_t>(x) * 4;
                std::int32_t* acc = cur + 3 * x;
                if (p[3] == 0) {
                    // Transparent: the nearest colour of its own colour; the
                    // error that reached it is dropped and it passes none on.
                    acc[0] = acc[1] = acc[2] = 0;
                    const std::uint32_t q = job.colours[f->find(static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16))];
                    for (int c = 0; c < 3; ++c) p[c] = static_cast<unsigned char>(q >> (8 * c));
                    continue;
                }
                std::int32_t v[3];
                std::uint32_t k = 0;
                for (int c = 0; c < 3; ++c) {
                    // Arithmetic shift: rounds the four-fold sum the same way on every machine.
                    v[c] = std::clamp(linear[p[c]] + ((acc[c] + 2) >> 2), -undershoot, one + overshoot);
                    acc[c] = 0;
                    k |= tobyte(starts, std::clamp(v[c], 0, one)) << (8 * c);
                }
                const std::uint32_t q = job.colours[f->find(k)];
                std::int32_t* next = acc + 3 * dir;
                std::int32_t* under = below + 3 * x;
                std::int32_t* behind = under - 3 * dir;
                for (int c = 0; c < 3; ++c) {
                    const int qb = static_cast<int>(q >> (8 * c) & 0xFF);
                    p[c] = static_cast<unsigned char>(qb);
                    const std::int32_t e = v[c] - linear[qb];
                    next[c] += 2 * e;
                    under[c] += e;
                    behind[c] += e;
                }
            }
            // What ran off the ends of this row goes nowhere; the margins start the next row clean.
            for (int c = 0; c < 3; ++c) cur[-3 + c] = cur[3 * job.width + c] = 0;
        }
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
    const diffusejob job{img, width, height, frameheight, colours, &s, map && map->at ? map->at : nullptr,
                         bandsperframe, lead.get()};
    int parts = remapthreads > 0 ? std::min(remapthreads, partsmost)
                                 : partsfor(pixels, threadpixels, partsmost);
    parts = std::min(parts, bands);
    auto share = [&](int t) { return static_cast<int>(static_cast<std::int64_t>(bands) * t / parts); };
    forparts(parts, [&](int t) { diffusebands(job, share(t), share(t + 1), t == 0); });
    // The first row the other parts wrote: the first row of part 1's first band.
    const int b1 = share(1);
    for (int y = b1 / bandsperframe * frameheight + b1 % bandsperframe * bandrows; y < height; ++y) showrow(y, height);
}

}  // namespace kolvik
