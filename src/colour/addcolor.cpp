// Colour set accumulation (still to come).
#include "colour/colour.h"

namespace kolvik {

void addcolor(palrec&, int, int, int, int) {}

}  // namespace kolvik
