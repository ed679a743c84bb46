// Which palette entries a search for the entry furthest along a direction
// need look at: not those lying deep inside the hull of the others.
#pragma once
#include <cstdint>

namespace kolvik {

// Sets keep[0 .. count - 1] to the entries of pts (n points, integer
// coordinates 0 .. 65536) in index order, leaving out only those at least
// two units inside every face of the hull of some of the others, and
// returns count; every entry when no such hull is found (fewer than four
// corners, all in a plane, or too many corners to check).
int hullkeep(int n, const std::int32_t (*pts)[3], std::uint8_t* keep);

}  // namespace kolvik
