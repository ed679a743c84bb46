// Colour processing: colour sets, remapping to a palette, palette ramps.
#pragma once
#include <cstdint>

#include "cli/cli.h"
#include "common.h"

namespace kolvik {

struct lab { float l, a, b; };

// Adds (r, g, b) to a colour set: exact matches skipped, near ones merged.
void addcolor(palrec& set, int r, int g, int b, int limit);

// sRGB bytes to CIE L*a*b* (D65), rounded as the single-precision steps say.
lab rgb2lab(int r, int g, int b);

struct indexrows;

// Rewrites R, G, B of every pixel with its nearest palette colour. With into,
// a large opaque image may instead be left as it is and its indices written
// to into, as the writer would list them (output.h); into->n says whether.
void convpal(unsigned char* img, int width, int height, int n, const std::uint32_t* colours,
             indexrows* into = nullptr);

// Instructions convpal's answer lookup and sRGB search may use: 1 (or more)
// SSE2 where the compiler has it, 0 plain C. Every level gives the same answers; tests lower
// it to cover each one.
extern int nearestlevel;

// Threads for a large image's remap: 0 chooses by its size and the processors
// this process may use; tests and the benchmark set a count. Any count gives
// the same pixels and the same progress bytes.
extern int remapthreads;

// Hue index, saturation, value of a colour word, each 0..255.
void rgb2hsv(std::uint32_t colour, int& hue, int& sat, int& val);

// qsort comparators over items of two words (sort key, colour word).
int cmpkey(const void* a, const void* b);
int cmpbright(const void* a, const void* b);

// Takes over img, returns the ramp sheet and sets width and height to its size.
heapbuf genramps(heapbuf img, int& width, int& height);

}  // namespace kolvik
