/* The image decoders: the system's stb_image, with its known faults mended at
   build time. Radiance HDR is not an accepted input. */
#include <stdlib.h>

#ifdef KOLVIK_FUZZ_ALLOC_CAP
/* Fuzzing only: a decoder allocation above the cap fails as out of memory
   does, so that one input cannot make the fuzzer itself run out. */
static void* capmalloc(size_t n) { return n > KOLVIK_FUZZ_ALLOC_CAP ? NULL : malloc(n); }
static void* caprealloc(void* p, size_t n) { return n > KOLVIK_FUZZ_ALLOC_CAP ? NULL : realloc(p, n); }
#define STBI_MALLOC(n) capmalloc(n)
#define STBI_REALLOC(p, n) caprealloc(p, n)
#define STBI_FREE(p) free(p)
#endif

#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#include "stb_image_mended.h"
