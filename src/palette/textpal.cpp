// Text palettes: JASC-PAL and GIMP (decimal lines) and paint.net (hex lines).
#include <cstdlib>

#include "palette/palette.h"

namespace kolvik {

namespace {

constexpr bool lineend(std::uint8_t c) { return c == '\r' || c == '\n' || c == 0; }
constexpr bool isdec(std::uint8_t c) { return c >= '0' && c <= '9'; }

// A window that does not end in NUL would let strtol run off its end.
bool terminated(bytes w) { return !w.empty() && w.back() == 0; }

// First CR, LF or NUL at or after i (the closing NUL when there is none).
std::size_t findend(bytes w, std::size_t i)
{
    while (i < w.size() && !lineend(w[i])) ++i;
    return i;
}

// The low 8 bits of strtol at i. The window ends in NUL, so strtol stops inside it.
std::uint32_t decimal(bytes w, std::size_t i)
{
    const long v = std::strtol(reinterpret_cast<const char*>(w.data() + i), nullptr, 10);
    return static_cast<std::uint32_t>(static_cast<unsigned long>(v) & 0xFF);
}

std::size_t skipover(bytes w, std::size_t i, bool (*pred)(std::uint8_t))
{
    while (i < w.size() && pred(w[i])) ++i;
    return i;
}

// Spaces and tabs separate the numbers: a tab where a space would be reads
// as one, as strtol itself passes over both.
bool isblankbyte(std::uint8_t c) { return c == ' ' || c == '\t'; }
bool isdigitbyte(std::uint8_t c) { return isdec(c); }

// Lines of three decimal numbers (red, green, blue), from byte i on.
bool readdecimal(bytes w, std::size_t i, palrec& pal, std::uint32_t limit)
{
    if (!terminated(w)) return false;
    while (i < w.size() && w[i] != 0) {
        const std::uint8_t c = w[i];
        if (c == '\r' || c == '\n') {
            ++i;
        } else if (isdec(c) || c == ' ') {
            // The cursor passes digits, spaces and tabs only; strtol itself
            // skips any white space, line ends included. A line is a colour
            // line by its first byte alone: one that begins with a tab is not.
            i = skipover(w, i, isblankbyte);
            const std::uint32_t r = decimal(w, i);
            i = skipover(w, skipover(w, i, isdigitbyte), isblankbyte);
            const std::uint32_t g = decimal(w, i);
            i = skipover(w, skipover(w, i, isdigitbyte), isblankbyte);
            const std::uint32_t b = decimal(w, i);
            if (inspal(pal, r | g << 8 | b << 16 | 0xFF000000u, limit)) return true;
            i = findend(w, i) + 1;
        } else {
            i = findend(w, i + 1) + 1;
        }
    }
    return false;
}

int hexdigit(std::uint32_t c)
{
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    return -1;
}

// Two hex digits at s; one digit alone counts by itself, none gives 0. A
// field past the window's end reads as zero bytes, like bytes past the file.
std::uint32_t hexfield(bytes w, std::size_t s)
{
    const int hi = hexdigit(at(w, s));
    if (hi < 0) return 0;
    const int lo = hexdigit(at(w, s, 1));
    return static_cast<std::uint32_t>(lo < 0 ? hi : hi * 16 + lo);
}

}  // namespace

bool readgimp(bytes w, palrec& pal, std::uint32_t limit) { return readdecimal(w, 0, pal, limit); }

bool readjasc(bytes w, palrec& pal, std::uint32_t limit)
{
    // Header, version and count lines; blank lines between them do not count.
    std::size_t i = 0;
    for (int line = 0; line < 3; ++line) {
        i = findend(w, i);
        if (i >= w.size() || w[i] == 0) break;
        while (i < w.size() && (w[i] == '\r' || w[i] == '\n')) ++i;
    }
    return readdecimal(w, i, pal, limit);
}

bool readpaintnet(bytes w, palrec& pal, std::uint32_t limit)
{
    std::size_t i = 0;
    while (i < w.size() && w[i] != 0) {
        const std::uint8_t c = w[i];
        if (c == ';') {
            i = findend(w, i + 1);
            if (i >= w.size() || w[i] == 0) return false;
            ++i;
        } else if (c == '\r' || c == '\n' || c == ' ') {
            ++i;
        } else {
            std::size_t s = i;
            std::size_t len = 0;
            while (s + len < w.size() && !lineend(w[s + len]) && w[s + len] != ' ') ++len;
            std::uint32_t alpha = 255;
            if (len == 8) {
                alpha = hexfield(w, s);
                s += 2;
            }
            // Fixed positions from the line start, whatever the line's length.
            const std::uint32_t colour = hexfield(w, s) | hexfield(w, s + 2) << 8 | hexfield(w, s + 4) << 16 |
                                         alpha << 24;
            if (inspal(pal, colour, limit)) return true;
            i = findend(w, s + 1) + 1;
        }
    }
    return false;
}

}  // namespace kolvik
