// Palettes from GIF colour tables and from any image (still to come).
#include "palette/palette.h"

namespace kolvik {

void readgif(bytes, palrec&, std::uint32_t, const char*) {}
void readimage(const char*, palrec&, std::uint32_t) {}

}  // namespace kolvik
