// Palette files: recognise a file by its name and first bytes, fill a palette.
#pragma once
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "cli/cli.h"
#include "common.h"

namespace kolvik {

using window = std::array<std::uint8_t, 16384>;  // filled from at most 16383 bytes
using bytes = std::span<const std::uint8_t>;

void getpal(const char* path, palrec& pal, int limit);
// The part of getpal after the window is filled: detect the format and read
// it. pal must be cleared and limit already clamped to 2..256.
void palfromwindow(const window& w, const char* path, palrec& pal, std::uint32_t limit);

// Insertion rule: drop exact duplicates, append the rest. Returns true when
// the palette has reached the limit, which ends getpal at once.
bool inspal(palrec& pal, std::uint32_t colour, std::uint32_t limit);

// Format readers; each returns true when the limit was reached.
bool readaco(bytes w, palrec& pal, std::uint32_t limit);
bool readase(bytes w, palrec& pal, std::uint32_t limit);
bool readjasc(bytes w, palrec& pal, std::uint32_t limit);
bool readgimp(bytes w, palrec& pal, std::uint32_t limit);
bool readpaintnet(bytes w, palrec& pal, std::uint32_t limit);
void readgif(bytes w, palrec& pal, std::uint32_t limit, const char* path);
void readimage(const char* path, palrec& pal, std::uint32_t limit);

std::uint32_t hsv2rgb(int alpha, int h, int s, int v);
std::uint32_t cmyk2rgb(float c, float m, float y, float k);
std::uint32_t lab2rgb(float l, float a, float b);
// The low 8 bits of v truncated toward zero, for any v: no out-of-range cast.
// NaN and infinities give 0.
std::uint32_t lowbyte(double v);

// Byte k of the field at off; bytes outside the window read as zero, as bytes
// past a short file do. Never forms off + k unless it is inside the window.
constexpr std::uint32_t at(bytes w, std::size_t off, std::size_t k = 0)
{
    return off < w.size() && k < w.size() - off ? w[off + k] : 0;
}
constexpr std::uint32_t be16(bytes w, std::size_t off) { return at(w, off) << 8 | at(w, off, 1); }
constexpr std::uint32_t be32(bytes w, std::size_t off)
{
    return be16(w, off) << 16 | at(w, off, 2) << 8 | at(w, off, 3);
}
inline float bef32(bytes w, std::size_t off) { return std::bit_cast<float>(be32(w, off)); }
// Does [off, off + n) lie wholly inside w? Cannot wrap.
constexpr bool fits(bytes w, std::size_t off, std::size_t n) { return n <= w.size() && off <= w.size() - n; }

}  // namespace kolvik
