// Palette ramp sheets (still to come).
#include "colour/colour.h"

namespace kolvik {

heapbuf genramps(heapbuf img, int&, int&) { return img; }

}  // namespace kolvik
