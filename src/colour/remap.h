// What the remap's files share: the search for one colour's nearest palette
// entry, and the answer table that runs it once per colour of a large image.
#pragma once
#include <array>
#include <cstdint>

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
};

void prepsearch(palsearch& s, int n, const std::uint32_t* colours, bool cie76);

// The palette index nearest to a colour (R, G, B in bits 0 to 23): a scan in
// index order that keeps only strictly smaller distances and stops at the
// first 0, so ties go to the lowest index.
int nearest(const palsearch& s, std::uint32_t key);

// "\rConverting %3d%%" for row r of height.
void showrow(int r, int height);

// Remaps an image through the answer table, on threads when it is large, and
// prints each row's progress line; false, with nothing done, when the table
// cannot be had.
bool remapbytable(unsigned char* img, int width, int height, int n, const std::uint32_t* colours,
                  const palsearch& s);

// The dithered remaps (-d, -b): each rewrites R, G and B of every pixel with
// a palette colour, keeps every alpha, and prints each row's progress line as
// the plain remap does. frameheight divides height: the frames of an
// animation, stacked, are each dithered on their own.
void diffuse(unsigned char* img, int width, int height, int frameheight, int n, const std::uint32_t* colours,
             const palsearch& s);
void patterndither(unsigned char* img, int width, int height, int frameheight, int n,
                   const std::uint32_t* colours, const palsearch& s);

}  // namespace kolvik
