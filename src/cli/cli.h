// Command-line driver: run-wide settings, the palette record, the built-in
// palette, and the small helpers every subsystem shares.
#pragma once
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kolvik {

// A colour word holds R in bits 0-7, G 8-15, B 16-23, alpha 24-31; on a
// little-endian machine its bytes are one RGBA pixel.
struct palrec {
    std::uint32_t count;
    std::array<std::uint32_t, 256> colour;
};

struct fcloser { void operator()(std::FILE* f) const noexcept { if (f) std::fclose(f); } };
struct freer   { void operator()(void* p) const noexcept { std::free(p); } };
using fileptr = std::unique_ptr<std::FILE, fcloser>;
using heapbuf = std::unique_ptr<unsigned char[], freer>;  // from stbi_load*, malloc

// Run-wide settings, written only while the arguments are walked.
extern std::int32_t colourlimit;  // -m, start 256
extern int indexedout;            // cleared by -t
extern std::int32_t rampscount;   // -g
extern std::int32_t cie76count;   // -c
extern std::int32_t verbosity;    // -v

extern const palrec builtinpal;
extern palrec workpal;

// Runs part(arg, t) for t = 0 .. count - 1 (at most partsmost) at once:
// part 0 on the calling thread, each other on a thread of its own, or on the
// caller afterwards when no thread can be had. Returns when all are done.
constexpr int partsmost = 16;
void inparallel(int count, void (*part)(void*, int), void* arg);

// How many parts to cut work into: one per perpart units of it, no more
// than the processors this process may run on, nor than most.
int partsfor(std::size_t work, std::size_t perpart, int most);

[[noreturn]] void usage();
[[noreturn]] void nomemory();  // "Not enough memory", status 1

}  // namespace kolvik
