// Colour set accumulation: skip exact matches, merge into a near entry, or append.
#include "colour/colour.h"

namespace kolvik {

void addcolor(palrec& set, int r, int g, int b, int limit)
{
    std::uint32_t best = set.count;  // none yet
    int bestdist = 4;                // a candidate is never farther than 3
    for (std::uint32_t k = 0; k < set.count; ++k) {
        const std::uint32_t c = set.colour[k];
        const int cr = static_cast<int>(c & 0xFF), cg = static_cast<int>(c >> 8 & 0xFF),
                  cb = static_cast<int>(c >> 16 & 0xFF);
        if (cr == r && cg == g && cb == b) return;  // an exact match anywhere wins
        if (cr >> 1 != r >> 1 || cg >> 1 != g >> 1 || cb >> 1 != b >> 1) continue;
        const int d = (cr - r) * (cr - r) + (cg - g) * (cg - g) + (cb - b) * (cb - b);
        if (d < bestdist) {  // strictly smaller: ties keep the lower index
            bestdist = d;
            best = k;
        }
    }
    if (best < set.count) {
        const std::uint32_t c = set.colour[best];
        const std::uint32_t nr = ((c & 0xFF) + static_cast<std::uint32_t>(r)) >> 1;
        const std::uint32_t ng = ((c >> 8 & 0xFF) + static_cast<std::uint32_t>(g)) >> 1;
        const std::uint32_t nb = ((c >> 16 & 0xFF) + static_cast<std::uint32_t>(b)) >> 1;
        set.colour[best] = (c & 0xFF000000u) | nr | ng << 8 | nb << 16;
        return;
    }
    // Callers stop at the limit; the guard only keeps a careless call in bounds.
    if (set.count >= static_cast<std::uint32_t>(limit) || set.count >= set.colour.size()) return;
    std::uint32_t& slot = set.colour[set.count];
    slot = (slot & 0xFF000000u) | static_cast<std::uint32_t>(r & 0xFF) |
           static_cast<std::uint32_t>(g & 0xFF) << 8 | static_cast<std::uint32_t>(b & 0xFF) << 16;
    ++set.count;
}

}  // namespace kolvik
