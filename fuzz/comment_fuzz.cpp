// Fuzz target: the PNG comment pass over any bytes, in memory and through a
// stream; both must leave the same comment.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz.h"
#include "input/input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kolvik;
    resetcomments();
    capturecomment(data, size);
    textbuf frommemory = takepending();

    if (size > 0) {
        // fmemopen wants a writable buffer, even for reading.
        heapbuf copy(static_cast<unsigned char*>(std::malloc(size)));
        if (!copy) return 0;
        std::memcpy(copy.get(), data, size);
        fileptr f(::fmemopen(copy.get(), size, "rb"));
        if (f) {
            capturecomment(f.get());
            textbuf fromstream = takepending();
            if (!frommemory != !fromstream) __builtin_trap();
            if (frommemory && std::strcmp(frommemory.get(), fromstream.get()) != 0) __builtin_trap();
        }
    }
    resetcomments();
    return 0;
}
