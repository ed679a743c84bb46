// PNG output: encode the final RGBA buffer as an indexed or RGBA PNG.
#pragma once

namespace kolvik {

// Returns 1 when the file was written completely, 0 otherwise. Ends the
// process when the output cannot be opened (status 2) or memory runs out (1).
int writepng(const unsigned char* img, int width, int height, const char* path);

}  // namespace kolvik
