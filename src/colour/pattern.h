// Positional dithering (-b): per colour, a mix of palette entries whose mean
// in linear light comes nearest to it by eye; a threshold matrix picks one
// entry of the mix by the pixel's place.
#pragma once
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "common.h"

namespace kolvik {

constexpr int mixlen = 64;        // entries in one colour's mix
constexpr int matrixside = 8;     // the threshold matrix is matrixside x matrixside
constexpr int mixchoices = 32;    // a mix is drawn from this many entries nearest the colour

// The palette as the mixes read it: each entry's linear value, L*a*b* and
// place in order of lightness, an entry's together (a run touches the
// first n only: a page of memory, not four).
struct mixentry {
    std::array<double, 3> lab, xyz;
    std::array<std::int32_t, 3> lin;  // 0 .. 65535 a channel
    std::uint16_t lightrank;          // 0 darkest; ties by index
};

struct mixpal {
    int n;
    std::array<mixentry, 256> e;
};

void prepmix(mixpal& mp, int n, const std::uint32_t* colours);

// The mix of colour rgb (R, G, B in bits 0 to 23): mixlen palette indices,
// darkest first.
void mixof(const mixpal& mp, std::uint32_t rgb, std::uint8_t* mix);

// The threshold at (x, y), 0 .. mixlen - 1: which entry of a mix the pixel takes.
int threshold(int x, int y);

// Linear value of a channel byte, 0 .. 65535.
std::int32_t linear16(int v);

// The distinct colours of an image: every 24-bit colour has a bit (set when
// a pixel that is not fully transparent has it), and each word of 64 bits
// the count of set bits before it, so a colour's rank is a place in a table
// of what is made once per colour (the mixes here, error diffusion's aims).
struct colourranks {
    std::unique_ptr<std::uint64_t[], freer> bits;
    std::unique_ptr<std::uint32_t[], freer> rank;
    std::uint32_t total = 0;  // colours ranked
    std::size_t of(std::uint32_t rgb) const
    {
        const std::uint64_t below = bits[rgb >> 6] & ((std::uint64_t{1} << (rgb & 63)) - 1);
        return rank[rgb >> 6] + static_cast<std::size_t>(std::popcount(below));
    }
};

// The colours of img (4 bytes a pixel) ranked on parts threads; false (and
// cr empty) without the memory.
bool rankcolours(colourranks& cr, const unsigned char* img, int width, int height, int parts);

// make(rgb, rank) for every ranked colour, the ranks shared out among parts threads.
void forranks(const colourranks& cr, int parts, const std::function<void(std::uint32_t, std::uint32_t)>& make);

// Test hook: the most bytes the mixes of a large image's colours may take at
// once; past it (or without the memory) mixes are kept for recent colours only.
extern std::size_t mixbudget;

}  // namespace kolvik
