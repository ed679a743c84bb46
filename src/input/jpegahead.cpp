// A baseline JPEG's blocks faulted in on a thread while its entropy decode
// runs on the caller alone (the mend in cmake/stbmend/jpegahead.cmake calls
// this): the component planes a stretch at a time, each as far down as the
// others, in the order the decoder writes them, then the output. A page
// fault waits for the kernel to clear the page; the thread clears them
// where no one waits. Nothing it does changes a byte.
#include <cstddef>
#include <new>
#include <system_error>
#include <thread>

#include "common.h"
#include "input/input.h"

namespace kolvik {

bool jpegahead = true;
bool jpegaheadlast = false;

namespace {

// Blocks below this in all are faulted in where they are written: the
// thread costs more than it saves.
constexpr std::size_t aheadleast = std::size_t{8} << 20;
constexpr int stretches = 64;
constexpr int mostblocks = 5;

struct ahead {
    unsigned char* blocks[mostblocks];
    std::size_t bytes[mostblocks];
    int planes;  // the blocks written together; the rest one after another
    int count;
    std::thread th;
};

void faultin(const ahead& a)
{
    for (int s = 0; s < stretches; ++s)
        for (int k = 0; k < a.planes; ++k)
            prefault(a.blocks[k], a.bytes[k] * static_cast<std::size_t>(s) / stretches,
                     a.bytes[k] * static_cast<std::size_t>(s + 1) / stretches);
    for (int k = a.planes; k < a.count; ++k) prefault(a.blocks[k], 0, a.bytes[k]);
}

}  // namespace
}  // namespace kolvik

// Starts faulting in the count blocks (the first planes of them, the
// component planes, written together; then the output when it is there),
// or does nothing and returns null: on one processor, for small blocks, for
// a decode held to one thread, or when no thread can be had.
extern "C" void* kolvik_jpegahead(unsigned char** blocks, const std::size_t* bytes, int planes, int count)
{
    using namespace kolvik;
    jpegaheadlast = false;
    // One decode thread asked for (the decodethreads hook): no thread more.
    if (!jpegahead || decodethreads == 1 || planes < 0 || planes > count || count < 1 || count > mostblocks ||
        processors() < 2)
        return nullptr;
    std::size_t total = 0;
    for (int k = 0; k < count; ++k) total += bytes[k];
    if (total < aheadleast) return nullptr;
    ahead* a = new (std::nothrow) ahead;
    if (!a) return nullptr;
    a->count = count;
    a->planes = planes;
    for (int k = 0; k < count; ++k) {
        a->blocks[k] = blocks[k];
        a->bytes[k] = bytes[k];
    }
    try {
        a->th = std::thread([a] { faultin(*a); });
    } catch (const std::system_error&) {
        delete a;
        return nullptr;
    }
    jpegaheadlast = true;
    return a;
}

// Waits for the thread kolvik_jpegahead started, if any.
extern "C" void kolvik_jpegaheaddone(void* p)
{
    auto* a = static_cast<kolvik::ahead*>(p);
    if (!a) return;
    a->th.join();
    delete a;
}
