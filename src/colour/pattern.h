// Positional dithering (-b): per colour, a mix of palette entries whose mean
// in linear light comes nearest to it by eye; a threshold matrix picks one
// entry of the mix by the pixel's place.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace kolvik {

constexpr int mixlen = 64;        // entries in one colour's mix
constexpr int matrixside = 8;     // the threshold matrix is matrixside x matrixside
constexpr int mixchoices = 32;    // a mix is drawn from this many entries nearest the colour

// The palette as the mixes read it: each entry's linear value, L*a*b* and
// place in order of lightness.
struct mixpal {
    int n;
    std::array<std::array<std::int32_t, 3>, 256> lin;  // 0 .. 65535 a channel
    std::array<std::array<double, 3>, 256> lab, xyz;
    std::array<std::uint16_t, 256> lightrank;         // 0 darkest; ties by index
};

void prepmix(mixpal& mp, int n, const std::uint32_t* colours);

// The mix of colour rgb (R, G, B in bits 0 to 23): mixlen palette indices,
// darkest first.
void mixof(const mixpal& mp, std::uint32_t rgb, std::uint8_t* mix);

// The threshold at (x, y), 0 .. mixlen - 1: which entry of a mix the pixel takes.
int threshold(int x, int y);

// Linear value of a channel byte, 0 .. 65535.
std::int32_t linear16(int v);

// Test hook: the most bytes the mixes of a large image's colours may take at
// once; past it (or without the memory) mixes are kept for recent colours only.
extern std::size_t mixbudget;

}  // namespace kolvik
