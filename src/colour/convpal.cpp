// Remapping to the working palette (still to come).
#include "colour/colour.h"

namespace kolvik {

void convpal(unsigned char*, int, int, int, const std::uint32_t*) {}

}  // namespace kolvik
