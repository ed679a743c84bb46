// A large palette's sRGB search by cells: the values a channel may take
// near the cube cut into cubes of 32, and for each the entries that can be
// nearest to some value in it, so that a search scans those alone.
#pragma once
#include <cstdint>

namespace kolvik {

struct cellgrid;

// The cells of n entries (R, G, B in bits 0 to 23); null without the memory.
cellgrid* makecells(int n, const std::uint32_t* colours);
void freecells(cellgrid* g);

// The first entry at the least squared distance from (r, g, b), as a scan
// of every entry finds it; -1 where the value lies outside the cells
// (a channel below -128 or above 383).
int cellsnearest(const cellgrid& g, int r, int gr, int b);

}  // namespace kolvik
