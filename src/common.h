// What every subsystem shares: owners for C files and heap blocks, and
// running the parts of one step at once on the processors we may use.
#pragma once
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

// A fuzz build traces every comparison; the per-pixel arithmetic of the
// dithering makes millions, none of them a path an input could open, and
// traced they made one image's run take minutes. Such functions are left
// untraced (a lambda inside one is traced all the same: use a function).
#if defined(__clang__)
#define NOTRACE __attribute__((no_sanitize("coverage")))
#else
#define NOTRACE
#endif

namespace kolvik {

struct fcloser { void operator()(std::FILE* f) const noexcept { if (f) std::fclose(f); } };
struct freer   { void operator()(void* p) const noexcept { std::free(p); } };
using fileptr = std::unique_ptr<std::FILE, fcloser>;
using heapbuf = std::unique_ptr<unsigned char[], freer>;  // from stbi_load*, malloc

// Asks for a large block's pages to be 2 MiB ones where the kernel leaves
// that to the program (pages.cpp); before the block is first written.
void bigpages(void* p, std::size_t n);
// Faults in bytes [from, to) of block for writing, ahead of the writes.
void prefault(unsigned char* block, std::size_t from, std::size_t to);

// The processors this process may run on (its affinity mask), at least 1.
int processors();

// How many parts to cut work into: one per perpart units of it, no more
// than processors(), nor than most. Small work asks the kernel nothing.
int partsfor(std::size_t work, std::size_t perpart, int most);

// Runs part(t) for t = 0 .. count - 1 at once: part 0 on the caller, each
// other on a thread of its own, or on the caller afterwards when no thread
// can be had. Returns when every part is done.
constexpr int partsmost = 16;
template <typename F>
void forparts(int count, F&& part)
{
    if (count > partsmost) count = partsmost;
    std::thread th[partsmost];
    for (int t = 1; t < count; ++t) {
        try {
            th[t] = std::thread([&part, t] { part(t); });
        } catch (const std::system_error&) {
            // No thread to be had: this part runs on the caller below.
        }
    }
    part(0);
    for (int t = 1; t < count; ++t) {
        if (th[t].joinable())
            th[t].join();
        else
            part(t);
    }
}

}  // namespace kolvik
