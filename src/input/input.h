// Image input: decode an image file to an RGBA buffer, and carry the comment
// of a PNG input over to the output.
#pragma once
#include <cstddef>
#include <cstdio>
#include <memory>

#include "common.h"

namespace kolvik {

using textbuf = std::unique_ptr<char[], freer>;  // heap text ending in NUL

// The two comment slots; the slot that holds a text owns it.
extern textbuf pendingcomment;
extern textbuf carriedcomment;

// Opens a file for reading without blocking on a FIFO that has no writer.
fileptr openread(const char* path);
// Reads the rest of f into one heap block, after the prefix bytes already
// read from it; size is the whole. Null when it cannot be had.
heapbuf readwhole(std::FILE* f, const unsigned char* prefix, std::size_t plen, std::size_t& size);

// Decodes path to width x height RGBA pixels (all GIF frames stacked), or
// returns null with width and height 0. Never prints, never exits.
heapbuf loadimg(const char* path, int& width, int& height);

// The frames that the last image loadimg returned holds, stacked top to
// bottom: a GIF's frame count, 1 for every other file.
extern int loadedframes;

// Scans the PNG chunks of f (from its current start) for zTXt "Comment" and
// leaves the last one found in the pending slot. f is rewound afterwards.
void capturecomment(std::FILE* f);
// Same pass over a PNG file held in memory.
void capturecomment(const unsigned char* data, std::size_t size);

// Moves the pending comment to the caller (the hand-over).
textbuf takepending();

// Hooks of the PNG inflate (inflate.cpp) for tests: stbinflateonly sends
// every stream to stb's own inflater; libinflated counts the streams that
// libdeflate inflated.
extern bool stbinflateonly;
extern long libinflated;

// Hooks of a PNG's rows unfiltered on threads (pngrows.cpp) for tests:
// stbrowsonly sends every image to stb's own row decoder (and palette
// lookup); pngrowthreads > 0 sets the threads, and takes that path for an
// image of any size;
// pngrowslast is the threads of the last image that took it, 0 for stb's.
extern bool stbrowsonly;
extern int pngrowthreads;
extern int pngrowslast;
// The parts of the last palette PNG's lookup on threads (pngpalette.cpp;
// the same two hooks above send it to stb's loop or set its parts), 0 for
// stb's loop.
extern int pngpalettelast;

// Hooks of the decode's parts on threads (decodeparts.cpp) for tests:
// decodethreads > 0 sets their count, and the threads of a progressive
// JPEG's scans; decodepartslast is the count of the last step that ran in
// parts.
extern int decodethreads;
extern int decodepartslast;
// The scans of the last progressive JPEG that loadimg decoded at once
// (jpegscans.cpp); 0 when they were decoded one after another.
extern int decodescanslast;

// A baseline JPEG's blocks faulted in on a thread while it decodes
// (jpegahead.cpp): jpegahead false turns that off (for tests), and
// jpegaheadlast says whether the last JPEG decode had the thread.
extern bool jpegahead;
extern bool jpegaheadlast;

// The parts of a decode step over this many pixels: one for each 2^19, up
// to 8, as the remap takes them; a test hook's count (forced > 0) instead.
int decodepartsfor(std::size_t pixels, int forced);

}  // namespace kolvik
