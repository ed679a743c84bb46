// Palette file reader (formats still to come).
#include "palette/palette.h"

namespace kolvik {

void getpal(const char*, palrec& pal, int) { pal = {}; }

}  // namespace kolvik
