// PNG output: encode the final RGBA buffer as an indexed or RGBA PNG.
#pragma once
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "cli/cli.h"
#include "common.h"

namespace kolvik {

// One image as the writer hands it to libpng: rows of palette indices (with
// n colour words of palette) or, with pal null, rows of RGBA pixels.
struct pngimage {
    unsigned char** rows;
    int width, height;
    const std::uint32_t* pal;
    int n;
    const char* comment;  // written as zTXt "Comment" when not null
    int ntrns = -1;       // tRNS entries: -1 for all n, 0 for no tRNS chunk
};

// Encodes img to fp with the fixed settings: level 9, memory level 5, filter
// None, bit depth 8. False when libpng fails (it has said why on stderr).
bool encodepng(std::FILE* fp, const pngimage& img);

// The same file, libpng writing the chunks before the image data and
// writeidat the rest (output/deflate.h), reading img.rows where they are; or,
// when stream is not null, reading it in place: the rows as libpng would hand
// them to zlib, each a filter byte 0 and the row, followed by deflateslack
// readable bytes. libpng writes the image data after all when the encoder
// cannot have the memory it needs.
bool encodepngfast(std::FILE* fp, const pngimage& img, const unsigned char* stream);

// Where the bytes of an output go. A regular file is written through a
// temporary file beside it, renamed over it once complete; an existing one
// is never written in place.
struct outfile {
    fileptr f;
    std::string temp;      // empty when writing in place
    std::string dest;
    bool created = false;  // written in place into a file this run made
};
// Opens path for writing; ends the process with "Unable to write" when it
// cannot be had, or when it is a file the user may not write.
outfile openout(const char* path);
// Closes the file and, when written through a temporary file, moves it into
// place when ok or removes it otherwise (as it does a file this run made).
// Returns whether all went well.
bool closeout(outfile& out, bool ok);
// Removes the file that openout made and closeout has not yet settled, if
// any. Async-signal-safe: for the handlers of the signals that end a run.
void droptemp() noexcept;

// An opaque image's palette indices as the remap found them, so that the
// writer need not list the image's colours (convpal): height rows of width
// + 1 bytes, each a filter byte 0 and the row's indices, then deflateslack
// zero bytes, as our encoder reads them; pal holds n entries in the order
// the writer would list them, so the file is the same (with keep, the
// indices are the palette's and the writer lists it itself). n 0: none made.
struct indexrows {
    bool keep = false;  // asked for: the palette's own order (-k)
    heapbuf at;
    std::array<std::uint32_t, 256> pal{};
    int n = 0;
};

// Returns 1 when the file was written completely, 0 otherwise. Ends the
// process when the output cannot be opened (status 2) or memory runs out (1).
// With keep, an image remapped to that palette: an indexed PNG then lists
// its entries first, in order, and each pixel is the entry it was remapped
// to (-k).
// With made (n > 0) and indexed output, its indices are written, and img is
// not read.
int writepng(const unsigned char* img, int width, int height, const char* path, const palrec* keep = nullptr,
             indexrows* made = nullptr);

// Test hook: writepng writes through libpng alone, as where the build's
// probe failed.
extern bool libpngonly;
// Test hook: whether the image data of the last file written went through our
// encoder (false: libpng's).
extern bool wroteours;

}  // namespace kolvik
