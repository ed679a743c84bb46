// Fuzz target: a whole run on any input image. Byte 0 picks what happens to
// the pixels (built-in palette by sRGB or CIE76, ramps, or nothing), -t,
// the dithering (none, -d, -b; bits 3 and 4), bit 5 a progressive JPEG's
// scans at once and a PNG's rows (and palette lookup) on 2 threads whatever
// the image's size, and the remap and encode on 2 threads (else 1), bit 6 -k and bit 7 -q. The
// rest is the input file. The output goes to a scratch file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "colour/colour.h"
#include "fuzz.h"
#include "input/input.h"
#include "output/deflate.h"
#include "output/output.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    kolvik::fuzzdir();
    return 0;
}

namespace {
bool sizeok(int w, int h) { return w > 0 && h > 0 && std::int64_t{w} * h * 4 < (std::int64_t{1} << 31); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kolvik;
    if (size < 1) return 0;
    const int mode = data[0] & 3;
    indexedout = data[0] & 4 ? 0 : 1;
    cie76count = mode == 1;
    rampscount = mode == 2;
    const int dither[4] = {0, 'd', 'b', 0};
    dithering = dither[data[0] >> 3 & 3];
    const bool keep = data[0] & 0x40;
    quiet = data[0] & 0x80 ? 1 : 0;
    decodethreads = data[0] & 0x20 ? 2 : 0;
    pngrowthreads = decodethreads;
    // One thread or two: more only slow a fuzz build down, as every thread
    // bumps the same coverage counters.
    remapthreads = encodethreads = data[0] & 0x20 ? 2 : 1;
    ++data;
    --size;
    // A dithered pixel costs a fuzz build some microseconds: a megapixel
    // holds a dithered run to seconds, where 4 took tens of them.
    if (toolarge(data, size, dithering && mode != 2 && mode != 3 ? std::int64_t{1} << 20 : std::int64_t{4} << 20))
        return 0;
    std::string in = fuzzfile("in", data, size);
    if (in.empty()) return 0;
    static const std::string out = fuzzdir() + "/out.png";

    resetcomments();
    workpal = builtinpal;
    int width = 0, height = 0;
    bool remapped = false;
    heapbuf img = loadimg(in.c_str(), width, height);
    if (img && !sizeok(width, height)) __builtin_trap();
    if (img && rampscount) {
        img = genramps(std::move(img), width, height);
        if (img && !sizeok(width, height)) __builtin_trap();
    } else if (img && mode != 3) {
        convpal(img.get(), width, height, static_cast<int>(builtinpal.count), builtinpal.colour.data());
        remapped = true;
    }
    if (img) writepng(img.get(), width, height, out.c_str(), keep && remapped ? &builtinpal : nullptr);
    resetcomments();
    indexedout = 1;
    cie76count = rampscount = 0;
    dithering = 0;
    quiet = 0;
    workpal = builtinpal;
    return 0;
}
