// Fuzz target: the PNG comment pass over any bytes, in memory and through an
// opened file (which it reads by offset, so a real file); both must leave the
// same comment.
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

    std::string path = fuzzfile("in.png", data, size);
    if (!path.empty()) {
        fileptr f(std::fopen(path.c_str(), "rb"));
        if (f) {
            capturecomment(f.get());
            if (std::ftell(f.get()) != 0) __builtin_trap();  // left rewound for the decoder
            textbuf fromstream = takepending();
            if (!frommemory != !fromstream) __builtin_trap();
            if (frommemory && std::strcmp(frommemory.get(), fromstream.get()) != 0) __builtin_trap();
        }
    }
    resetcomments();
    return 0;
}
