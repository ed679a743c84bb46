// Large blocks and their pages: 2 MiB pages asked for, pages faulted in
// ahead of the threads that fill them.
#include <sys/mman.h>

#include <cstdint>

#include "common.h"

namespace kolvik {

// Large buffers are asked for in 2 MiB pages where the kernel leaves that to
// the program: a 4 KiB page fault each 4 KiB of a 60 MB image costs more than
// filling it. Only the whole 2 MiB pages inside the block are advised.
void bigpages(void* p, std::size_t n)
{
    constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
    if (n < 4 * huge) return;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t from = (at + huge - 1) & ~(huge - 1), to = (at + n) & ~(huge - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// Faults in bytes [from, to) of a block (page-aligned inward) for writing,
// so that the threads that fill a block need not each wait in turn for the
// kernel to clear the page they share.
void prefault(unsigned char* block, std::size_t from, std::size_t to)
{
    constexpr std::uintptr_t page = 4096;
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t a = (at + from + page - 1) & ~(page - 1), b = (at + to) & ~(page - 1);
    if (b > a) ::madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_WRITE);
}

}  // namespace kolvik
