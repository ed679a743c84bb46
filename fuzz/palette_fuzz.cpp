// Fuzz target: the palette file reader on any read window, name and limit.
// Byte 0 picks the limit, byte 1 the name's ending and the verbosity; the
// rest is the file. The image reader opens the file by name, so the same
// bytes are also written to a scratch file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz.h"
#include "input/input.h"
#include "palette/palette.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    kolvik::fuzzdir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kolvik;
    if (size < 2) return 0;
    const std::uint32_t limit = 2 + data[0] % 255;
    static const char* const names[] = {"pal", "pal.aco", "pal.ACO", "pal.aco.gif"};
    const char* name = names[data[1] & 3];
    verbosity = data[1] & 4 ? 1 : 0;
    data += 2;
    size -= 2;
    if (toolarge(data, size)) return 0;
    std::string path = fuzzfile(name, data, size);
    if (path.empty()) return 0;

    window w{};
    std::memcpy(w.data(), data, size < w.size() - 1 ? size : w.size() - 1);
    static palrec pal;
    pal = {};
    palfromwindow(w, path.c_str(), pal, limit);

    // What every reader promises: no more than the limit, nothing past the
    // count, and no palette image's comment left behind for the output.
    if (pal.count > limit) __builtin_trap();
    for (std::uint32_t k = pal.count; k < pal.colour.size(); ++k)
        if (pal.colour[k] != 0) __builtin_trap();
    if (carriedcomment || pendingcomment) __builtin_trap();
    resetcomments();
    verbosity = 0;
    return 0;
}
