// The parts of a decode step that may run at once, for stb (the mends in
// cmake/stbmend/jpegparts.cmake and jpegrows.cmake call this): a
// progressive JPEG's dequantising and inverse DCT, block row by block row,
// once every scan is decoded, and any JPEG's upsampling and colour
// conversion, output row by row. Each block is
// transformed alone into rows of its own, and each output row is made from
// component rows that only the row's number picks, so the pixels are the
// same at any count.
#include <algorithm>
#include <cstddef>

#include "common.h"
#include "input/input.h"

namespace kolvik {

int decodethreads = 0;
int decodepartslast = 0;

int decodepartsfor(std::size_t pixels, int forced)
{
    return forced > 0 ? std::min(forced, partsmost) : partsfor(pixels, std::size_t{1} << 19, 8);
}

}  // namespace kolvik

// Runs part(ctx, t, count) for t = 0 .. count - 1 at once, count chosen for
// a step over this many pixels.
extern "C" void kolvik_decodeparts(std::size_t pixels, void (*part)(void*, int, int), void* ctx)
{
    const int count = kolvik::decodepartsfor(pixels, kolvik::decodethreads);
    kolvik::decodepartslast = count;
    kolvik::forparts(count, [&](int t) { part(ctx, t, count); });
}

// The parts for a JPEG's rows of this many pixels, upsampled and
// colour-converted at once.
extern "C" int kolvik_decoderowparts(std::size_t pixels)
{
    return kolvik::decodepartsfor(pixels, kolvik::decodethreads);
}

// Runs part(ctx, t, count) for t = 0 .. count - 1 at once.
extern "C" void kolvik_decoderows(int count, void (*part)(void*, int, int), void* ctx)
{
    kolvik::forparts(count, [&](int t) { part(ctx, t, count); });
}
