// What the remap's files share: the search for one colour's nearest palette
// entry, and the answer table that runs it once per colour of a large image.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "colour/cells.h"
#include "colour/colour.h"

namespace kolvik {

// The palette as the searches read it, made once per call of convpal: its
// colour words and, for CIE76, their L*a*b* values.
struct palsearch {
    bool cie76;
    int n;
    const std::uint32_t* colours;
    std::array<lab, 256> labs;
    // For the SSE2 sRGB scan: R, G and B, 0 of each entry as 16-bit pairs,
    // count = n rounded up to 4, the padding repeating the last entry.
    int count;
    alignas(16) std::array<std::int16_t, 512> rg, bz;
    // The cells of a large palette (cells.h), made by the first search
    // after cellsafter, in front of the scan from then on.
    mutable std::atomic<cellgrid*> cells{nullptr};
    mutable std::atomic<int> searches{0};
    mutable std::atomic<bool> making{false};
    palsearch() = default;
    palsearch(const palsearch&) = delete;
    palsearch& operator=(const palsearch&) = delete;
    ~palsearch();
};

// Test hook: the searches of a palette before its cells are made (the
// cells cost about as much as 30,000 scans of 256 entries; after twice
// that, an image is large enough to repay them).
extern int cellsafter;

void prepsearch(palsearch& s, int n, const std::uint32_t* colours, bool cie76);

// The palette index nearest to a colour (R, G, B in bits 0 to 23): a scan in
// index order that keeps only strictly smaller distances and stops at the
// first 0, so ties go to the lowest index.
int nearest(const palsearch& s, std::uint32_t key);

// The same by squared sRGB distance alone, for channels that may lie
// outside 0..255 (as far as -1318..1317): error diffusion compares a value
// beyond the colour range as it is. Safe on threads sharing s: the first
// search past cellsafter makes the cells, which give the same answers.
int nearestrgb(const palsearch& s, int r, int g, int b);

// The answer table: one byte per 24-bit colour, at the colour's own value,
// holding index + 1 (so 0 means "not yet known", or index 255), and after
// it a bitmap of the colours known to map to 255. It is mapped from the OS,
// not taken from the heap: the pages come zeroed as they are first touched,
// so a small or flat image pays only for what it uses, and the heap's state
// after the remap is as it would be without it. at is null when it cannot
// be had.
constexpr std::size_t answerbytes = std::size_t{1} << 24;
constexpr std::size_t tablebytes = answerbytes + answerbytes / 8;
struct answermap {
    unsigned char* at = nullptr;
    answermap();
    ~answermap();
    answermap(const answermap&) = delete;
    answermap& operator=(const answermap&) = delete;
};

// A large colourful image meets most of the table, and on threads a page
// first read (mapped to the kernel's zero page) and then written costs a
// second fault and a TLB flush on every processor the run is on: from this
// many pixels, part t of count (at least 2) makes its share of the table's
// pages writable at once, the plain remap's once its band has met many
// colours, the dithered one's before it starts.
constexpr std::size_t wholetablepixels = std::size_t{1} << 22;
void answerpages(unsigned char* table, std::size_t pixels, int t, int count);

// Threads share the table: its bytes are read and written as relaxed atomics
// (plain moves), and an answer met half-written is just found again.
inline unsigned loadbyte(unsigned char* at)
{
    return std::atomic_ref<unsigned char>(*at).load(std::memory_order_relaxed);
}
void storeanswer(unsigned char* table, std::uint32_t key, int k);

// The nearest index of one colour through the table, searched and stored
// the first time the colour is met.
inline int tableanswer(unsigned char* table, const palsearch& s, std::uint32_t key)
{
    const unsigned b = loadbyte(table + key);
    if (b) return static_cast<int>(b) - 1;
    if (loadbyte(table + answerbytes + (key >> 3)) >> (key & 7) & 1) return 255;
    const int k = nearest(s, key);
    storeanswer(table, key, k);
    return k;
}

// "\rConverting %3d%%" for row r of height.
void showrow(int r, int height);

// Remaps an image through the answer table, on threads when it is large, and
// prints each row's progress line; false, with nothing done, when the table
// cannot be had. With into, an opaque image keeps its pixels and its indices
// are written to into instead (into->n > 0 then; convpal).
bool remapbytable(unsigned char* img, int width, int height, int n, const std::uint32_t* colours,
                  const palsearch& s, indexrows* into = nullptr);

// Below this many pixels the answer table and its page faults cost more
// than they save, for the plain and the dithered remap alike.
constexpr std::size_t tableminpixels = std::size_t{1} << 16;

// The dithered remaps (-d, -b): each rewrites R, G and B of every pixel with
// a palette colour, keeps every alpha, and prints each row's progress line as
// the plain remap does. frameheight divides height: the frames of an
// animation, stacked, are each dithered on their own. Threads as
// remapthreads says: any count gives the same bytes.
void diffuse(unsigned char* img, int width, int height, int frameheight, int n, const std::uint32_t* colours,
             const palsearch& s);
void patterndither(unsigned char* img, int width, int height, int frameheight, int n,
                   const std::uint32_t* colours, const palsearch& s);

}  // namespace kolvik
