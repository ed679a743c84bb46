// Command-line driver: run-wide settings, the palette record, the built-in
// palette, the help text and the out-of-memory exit.
#pragma once
#include <array>
#include <cstdint>

namespace kolvik {

// A colour word holds R in bits 0-7, G 8-15, B 16-23, alpha 24-31; on a
// little-endian machine its bytes are one RGBA pixel.
struct palrec {
    std::uint32_t count;
    std::array<std::uint32_t, 256> colour;
};

// Run-wide settings, written only while the arguments are walked.
extern std::int32_t colourlimit;  // -m, start 256
extern int indexedout;            // cleared by -t
extern std::int32_t rampscount;   // -g
extern std::int32_t cie76count;   // -c
extern std::int32_t verbosity;    // -v
extern int dithering;             // 'd' for -d, 'b' for -b, 0 for neither; the last one given
extern int keeporder;             // -k: the indexed PNG keeps the palette's order
extern int quiet;                 // -q: no progress lines

extern const palrec builtinpal;
extern palrec workpal;

[[noreturn]] void usage();
[[noreturn]] void nomemory();  // "Not enough memory", status 1

}  // namespace kolvik
