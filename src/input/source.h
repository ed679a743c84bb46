// What the image loader's files share: the bytes a decoder reads, and the
// checks of what a file's header claims against what the file holds.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "stb_image_mended.h"

namespace kolvik {

// The whole buffer must stay below 2^31 bytes, as the writer's sizes are 32-bit.
inline bool sizeok(std::int64_t w, std::int64_t h)
{
    return w > 0 && h > 0 && w * h < (std::int64_t{1} << 29);
}

// The bytes the decoder reads, from a block in memory or from an open file.
// stb takes the end of the file for zero bytes, silently; this notes when
// it asked for bytes that the file does not have.
struct source {
    const unsigned char* data = nullptr;  // in memory, size bytes;
    std::FILE* f = nullptr;               // or from this file
    std::uint64_t size = 0;
    std::uint64_t pos = 0;                // in memory
    char* fill = nullptr;                 // the decoder's own read-ahead buffer
    bool past = false;                    // it wanted bytes past the end

    // Back to the start, for the next decode.
    void start()
    {
        pos = 0;
        fill = nullptr;
        past = false;
        if (f) {
            std::clearerr(f);
            std::fseek(f, 0, SEEK_SET);
        }
    }
    // Up to n bytes at off, beside the decoder's reading; how many there were.
    std::size_t peek(std::uint64_t off, unsigned char* buf, std::size_t n) const
    {
        if (off >= size) return 0;
        if (n > size - off) n = static_cast<std::size_t>(size - off);
        if (data) {
            std::memcpy(buf, data + off, n);
            return n;
        }
        const ssize_t got = ::pread(::fileno(f), buf, n, static_cast<off_t>(off));
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
};

// The decoder reads a source through these.
extern const stbi_io_callbacks srcio;

// The fewest bytes that the decoder reads for the pixels the header of src
// claims, for the formats that fill the whole image before they meet the
// end of the file; 0 when there is nothing to say.
std::uint64_t leastbytes(source& src);
// Whether src is a PNG that lacks only the checksum of its IEND chunk,
// which the decoder reads after every pixel and never checks.
bool pngcrcgone(const source& src);
// The pixels of a progressive JPEG's frame; 0 for any other file.
std::uint64_t jpegprogressive(const source& src);
// The threads for the scans of a progressive JPEG of this many pixels
// (jpegscans.cpp); under 2, its scans are decoded one after another.
int jpegscanthreads(std::uint64_t pixels);
// Whether a JPEG's scans cannot cover the frame it declares.
bool jpegshort(const source& src);

}  // namespace kolvik
