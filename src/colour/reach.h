// What error diffusion (-d) aims at for each colour: the colour itself where
// the palette can mix it, and elsewhere the mix of palette colours that
// comes nearest to it by eye.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "colour/hull.h"
#include "colour/pattern.h"
#include "common.h"

namespace kolvik {

// Linear light in units of 1/65536 for each sRGB byte (65536 for 255).
constexpr std::int32_t lightone = 65536;
extern const std::array<std::int32_t, 256> lightof;

// The palette as the aims read it. whole is set when the palette can mix
// every colour of the cube (it holds the cube's eight corners, as the
// built-in one does): then every colour is its own aim.
struct reachpal {
    mixpal mp;
    const std::uint32_t* colours;
    int n;
    bool whole;
    std::array<std::array<double, 3>, 256> lin;  // each entry's linear light, 0..1 a channel
    std::array<double, 256> r, g, b;             // the same, a channel at a time
    // The entries a hull step's search looks at (hull.h), in index order,
    // and their channels as r, g and b above.
    int kn;
    std::array<std::uint8_t, 256> kidx;
    std::array<double, 256> kr, kg, kb;
    // Planes every entry lies on or below (hull.h), in units of 1/65536.
    int nsides;
    std::array<hullside, 128> sides;
};

// Every entry is searched, and no side is known, until prunereach: the
// entries and sides of the palette's hull (hull.h), worth their half a
// millisecond where there are many aims to make. The same answers either way.
void prepreach(reachpal& rp, int n, const std::uint32_t* colours);
void prunereach(reachpal& rp);

// The first entry j of least (g0 r_j + g1 g_j) + g2 b_j, as a plain scan of
// every entry finds it, for (g0, g1, g2) of squared length at least 1/65536:
// a hull step's search.
int furthestentry(const reachpal& rp, double g0, double g1, double g2);

// The aim of colour rgb (R, G, B in bits 0 to 23), linear light a channel.
void aimof(const reachpal& rp, std::uint32_t rgb, std::int32_t* aim);

// The aims of one image's colours, made once per distinct colour, in
// parallel, and kept by the colour's rank among the image's colours; for a
// small image, or one with too many colours for the memory, made as met
// and kept for recent colours only. A lookup's answer depends on the colour
// alone, so the bytes are the same either way and on any count of threads.
struct aimtable {
    const reachpal* rp = nullptr;
    colourranks ranks;
    std::unique_ptr<std::int32_t[], freer> aims;  // three a colour, by rank
};

// Fills t for the opaque and partly transparent pixels of img (4 bytes a
// pixel) on parts threads, pruning rp first; leaves it empty where it
// cannot be had.
void makeaims(aimtable& t, reachpal& rp, const unsigned char* img, int width, int height, int parts);

// A band's view of the aims: the table's when it was made, else a
// direct-mapped cache of recent colours.
struct aimfinder {
    static constexpr int slots = 1024;
    const aimtable* t;
    std::uint32_t key[slots];
    std::int32_t aim[slots][3];
    void start(const aimtable& table);
    const std::int32_t* find(std::uint32_t rgb);
};

// Test hook: the most bytes the aims of a large image's colours may take.
extern std::size_t aimbudget;

}  // namespace kolvik
