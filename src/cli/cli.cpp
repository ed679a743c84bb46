// Run-wide settings, the built-in palette and the help text.
#include "cli/cli.h"

#include <cstdio>
#include <cstdlib>

namespace kolvik {

// main hands this to getpal the moment -p is met, so an -m placed after -p comes too late for that
// palette.
std::int32_t colourlimit = 256;
int indexedout = 1;
// Nonzero makes main take genramps instead of convpal, so workpal is then not remapped to.
std::int32_t rampscount = 0;
std::int32_t cie76count = 0;
std::int32_t verbosity = 0;
int dithering = 0;
int keeporder = 0;
int quiet = 0;

// Entry 12 is (130, 127, 0) and entry 13 repeats black: both as shipped.
const palrec builtinpal = {24, {
    0xFF000000, 0xFF0000FF, 0xFFFF00FF, 0xFFFF0000, 0xFFFFFF00, 0xFF00FF00,
    0xFF00FFFF, 0xFF00007F, 0xFF7F007F, 0xFF7F0000, 0xFF7F7F00, 0xFF007F00,
    0xFF007F82, 0xFF000000, 0xFF191919, 0xFF333333, 0xFF4C4C4C, 0xFF666666,
    0xFF7F7F7F, 0xFF999999, 0xFFB2B2B2, 0xFFCCCCCC, 0xFFE5E5E5, 0xFFFFFFFF}};

// Starts as a copy that -p loads into, leaving builtinpal intact; main skips the remap when its
// count is 0.
palrec workpal = builtinpal;

// main relies on this not returning: after a trailing -m it would go on to read argv[i + 1].
void usage()
{
    std::fputs("kolvik - remap an image to a palette, or paint its palette ramps\r\n"
               "Further options (-v, -d, -b and more) are in man kolvik.\r\n"
               "\r\n"
               "./kolvik [-m <num>] [-p <palfile>] [-c] [-t] [-g] <input image> <output png>\r\n\r\n"
               " -m <num>       set the maximum number of colours\r\n"
               " -p <palfile>   load palette (aco, ase, jasc-pal, gpl, paint.net, any image)\r\n"
               " -c             use CIE76 method instead of sRGB distance\r\n"
               " -t             make the output a truecolor image\r\n"
               " -g             generate palette ramps\r\n"
               " <input image>  input image (png, jpg, gif, tga, bmp, pnm, psd)\r\n"
               " <output png>   output image, always png (truecolor or indexed if possible)\r\n\r\n",
               stdout);
    // Status 0 even when a malformed command line led here.
    std::exit(0);
}

void nomemory()
{
    std::fputs("Not enough memory\r\n", stderr);
    // Status 1 stays distinct from the 2 main gives for a failed load or write.
    std::exit(1);
}

}  // namespace kolvik
