// Which palette entries a search for the entry furthest along a direction
// need look at: not those lying deep inside the hull of the others.
#pragma once
#include <cstdint>

namespace kolvik {

// A side of the palette's hull: n.x <= d for every entry; len = |n|.
struct hullside {
    std::int64_t n[3], d;
    double len;
};

// Sets keep[0 .. count - 1] to the entries of pts (n points, integer
// coordinates 0 .. 65536) in index order, leaving out only those at least
// two units inside every face of the hull of some of the others, and
// returns count; every entry when no such hull is found (fewer than four
// corners, all in a plane, or too many corners to check). Sets sides[0 ..
// nsides - 1] to at most maxsides planes that every entry lies on or below,
// one along each face of that hull (none where there is no such hull).
int hullkeep(int n, const std::int32_t (*pts)[3], std::uint8_t* keep, hullside* sides, int maxsides, int& nsides);

}  // namespace kolvik
