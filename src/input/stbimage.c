/* The image decoders: the system's stb_image, with the GIF restore-to-previous
   fault mended at build time. Radiance HDR is not an accepted input. */
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#define STBI_NO_STDIO_WARNING
#include "stb_image_mended.h"
