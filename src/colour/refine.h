// After error diffusion, a second look at each pixel: its palette index is
// changed where another entry lowers the blurred linear-light error of its
// neighbourhood (the difference between the output and the aims, as the eye
// sees it from a little way off). Each row is looked at twice, refinereach
// and twice that many rows behind the diffusion, so that a band needs no
// more than a window of rows at once; the rows below a row refined are
// those the diffusion made, the rows above are refined already.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kolvik {

// How far, in pixels, a change of one pixel is weighed each way.
constexpr int refinereach = 5;

struct refiner {
    int width = 0, n = 0;
    const std::uint32_t* colours = nullptr;
    std::array<std::array<std::int32_t, 3>, 256> pal{};  // each entry's linear light
    std::vector<std::int64_t> cost;                      // |entry a - entry b|^2 times the blur's centre, n by n
    // The same as doubles, a channel at a time; the costs as doubles; and
    // for each entry the others nearest first with their costs times the
    // centre, n rows of n (the last of each unused).
    std::array<double, 256> pr{}, pg{}, pb{};
    std::vector<double> costd, byreach;
    std::vector<std::uint8_t> order;                  // for each entry, the least cost to another, times the centre
    // The window: rows of error (three a pixel), indices and where each row is written (null: context only).
    static constexpr int slots = 3 * refinereach + 1;
    std::unique_ptr<std::int32_t[]> err;
    std::unique_ptr<std::uint8_t[]> idx;
    unsigned char* out[slots] = {};
    bool have[slots] = {};
    // The first and last column of each row's error that is not zero (rows
    // and stretches of transparent pixels have none), lo past hi for none.
    std::size_t lo[slots] = {}, hi[slots] = {};
    long long newest = -1;  // the row number of the newest row taken in, -1 for none
    std::unique_ptr<double[]> vsum;  // the vertical blur of the row being refined, with margins
    std::unique_ptr<double[]> csum;  // its blur both ways
    std::vector<std::int32_t> vbox, box;
};

// Readies r for rows of width pixels and the palette's n colours.
void startrefiner(refiner& r, int width, int n, const std::uint32_t* colours, const std::int32_t (*lin)[3]);

// The slot of row number y (counted from the band's first row): its error
// and index rows to fill, row y then being taken in by takerow.
std::int32_t* refineerr(refiner& r, long long y);
std::uint8_t* refineidx(refiner& r, long long y);

// Takes in row y (the next in order; out null for a row that is only
// context) and refines the row refinereach rows above it.
void takerow(refiner& r, long long y, unsigned char* out);

// Refines the rows still waiting, with nothing below them; r is then empty.
void flushrefiner(refiner& r);

}  // namespace kolvik
