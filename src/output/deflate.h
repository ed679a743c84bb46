// The image data of a PNG, compressed and cut into IDAT chunks exactly as
// libpng 1.6 hands it to zlib 1.2.13 at our settings (level 9, memory
// level 5, default strategy), but on as many threads as help.
#pragma once
#include <cstddef>
#include <cstdio>

namespace kolvik {

// Bytes that must follow the stream, readable (any value): the length
// compare reads eight bytes at a time.
constexpr std::size_t deflateslack = 16;

// Writes the IDAT chunks of rows rows of rowlen bytes each (a filter byte,
// then the row) that lie one after the other at stream, followed by
// deflateslack more bytes. False when the file could not be written.
bool writeidat(std::FILE* fp, const unsigned char* stream, std::size_t rowlen, std::size_t rows);

// The threads writeidat may use; 0 lets it choose (the tests set it).
extern int encodethreads;

// Whether the build's probe found that the system's zlib writes what
// writeidat writes; the writer uses writeidat only then.
bool fastencode();

}  // namespace kolvik
