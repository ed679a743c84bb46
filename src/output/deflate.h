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

// Writes the IDAT chunks of nrows rows of rowlen bytes each, a filter byte 0
// and then the row, whose bytes after the filter byte are at rows[y]. When
// whole is not null it holds the same stream in one piece, followed by
// deflateslack more readable bytes, and is read in place; otherwise the rows
// are read where they are, a window at a time. Returns 1 when written, 0
// when the file could not be written, -1 when the memory the encoder needs
// even on one thread could not be had: then nothing was written.
int writeidat(std::FILE* fp, const unsigned char* const* rows, std::size_t rowlen, std::size_t nrows,
              const unsigned char* whole);

// The threads writeidat may use; 0 lets it choose (the tests set it).
extern int encodethreads;
// For the tests: how many steps of the last writeidat's parse took a
// worker's answer without looking at the hash chains (data that compresses
// very well, on threads); 0 otherwise.
extern std::size_t fromrecords;
// For the tests, on such data: how far before its segment a worker's parse
// starts (-1: as chosen), and, when not 0, every how many of its records a
// worker drops, so that the replay searches there itself.
extern long encodeoverlap;
extern int encodedrop;

// Whether the build's probe found that the system's zlib writes what
// writeidat writes; the writer uses writeidat only then.
bool fastencode();

}  // namespace kolvik
