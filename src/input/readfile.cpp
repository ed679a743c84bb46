// Opening and reading input files, for the image loader and the palette reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "input/input.h"

namespace kolvik {

fileptr openread(const char* path)
{
    // O_NONBLOCK so that a FIFO without a writer reads as empty instead of
    // hanging the run; blocking reads are restored at once.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) ::close(fd);
    return fileptr(f);
}

// Reads f into one heap block, after the prefix bytes already read from it.
heapbuf readwhole(std::FILE* f, const unsigned char* prefix, std::size_t plen, std::size_t& size)
{
    size = plen;
    std::size_t cap = 1 << 16;
    struct stat st;
    if (::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        cap = static_cast<std::size_t>(st.st_size) + 1;
    if (cap <= plen) cap = plen + 1;
    heapbuf buf(static_cast<unsigned char*>(std::malloc(cap)));
    if (!buf) return nullptr;
    std::memcpy(buf.get(), prefix, plen);
    for (;;) {
        size += std::fread(buf.get() + size, 1, cap - size, f);
        if (size < cap) break;
        if (cap >= static_cast<std::size_t>(INT32_MAX)) return nullptr;  // stb takes an int length
        auto* grown = static_cast<unsigned char*>(std::realloc(buf.get(), cap * 2));
        if (!grown) return nullptr;
        buf.release();
        buf.reset(grown);
        cap *= 2;
    }
    if (std::ferror(f) || size > static_cast<std::size_t>(INT32_MAX)) return nullptr;
    return buf;
}

}  // namespace kolvik
