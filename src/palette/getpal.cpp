// Palette file reader: fill the read window, recognise the format, run its reader.
#include <algorithm>
#include <cstdio>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "input/input.h"
#include "palette/palette.h"

namespace kolvik {

namespace {

bool startswith(bytes w, std::string_view magic)
{
    return magic.size() <= w.size() &&
           std::equal(magic.begin(), magic.end(), w.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

bool ishex(std::uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// The first bytes of a JASC-PAL, GIMP or paint.net file, as the tests below
// see them: "ASEF" would be ASE, though its 'A' is a hexadecimal digit.
bool textstart(bytes w)
{
    if (startswith(w, "ASEF")) return false;
    return startswith(w, "JASC-PA") || startswith(w, "GIMP") || (!w.empty() && (ishex(w[0]) || w[0] == ';'));
}

// Windows tools often begin a text palette with a UTF-8 byte-order mark. It
// is passed over when a text palette follows it; any other file is left to
// the tests as it stands.
std::size_t textoffset(bytes w)
{
    constexpr std::size_t bom = 3;
    const bool mark = w.size() > bom && w[0] == 0xEF && w[1] == 0xBB && w[2] == 0xBF;
    return mark && textstart(w.subspan(bom)) ? bom : 0;
}

// Only a lower-case ".aco" that ends the path counts; ".ACO" and "x.aco.bak" do not.
bool aconame(std::string_view p)
{
    const std::size_t dot = p.rfind('.');
    return dot != std::string_view::npos && p.substr(dot) == ".aco";
}

}  // namespace

bool inspal(palrec& pal, std::uint32_t colour, std::uint32_t limit)
{
    const std::uint32_t cap = std::min<std::uint32_t>(limit, static_cast<std::uint32_t>(pal.colour.size()));
    // The same linear scan, four entries to a compare and sixteen to a branch;
    // only whether the colour is there matters, not where.
    const std::uint32_t n = std::min<std::uint32_t>(pal.count, static_cast<std::uint32_t>(pal.colour.size()));
    std::uint32_t k = 0;
#ifdef __SSE2__
    const __m128i want = _mm_set1_epi32(static_cast<int>(colour));
    auto at = [&](std::uint32_t i) {
        return _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&pal.colour[i])), want);
    };
    for (; k + 16 <= n; k += 16)
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(at(k), at(k + 4)), _mm_or_si128(at(k + 8), at(k + 12)))))
            return pal.count >= cap;
    for (; k + 4 <= n; k += 4)
        if (_mm_movemask_epi8(at(k))) return pal.count >= cap;
#endif
    for (; k < n; ++k)
        if (pal.colour[k] == colour) return pal.count >= cap;
    if (pal.count >= cap) return true;  // a careless caller: stay in bounds
    pal.colour[pal.count++] = colour;
    return pal.count >= cap;
}

void palfromwindow(const window& w, const char* path, palrec& pal, std::uint32_t limit)
{
    limit = std::clamp<std::uint32_t>(limit, 2, 256);
    // The text readers rely on the closing NUL; a window filled to its last
    // byte by a caller other than getpal is read as if that byte were 0.
    window fixed;
    const window* src = &w;
    if (w.back() != 0) {
        fixed = w;
        fixed.back() = 0;
        src = &fixed;
    }
    const bytes b(*src);
    const window& win = *src;
    const bool verbose = verbosity != 0;
    // The text formats are recognised and read after a byte-order mark; the
    // binary ones begin otherwise, so their tests stay on the window itself.
    const std::size_t skip = textoffset(b);
    const bytes text = b.subspan(skip);

    bool full = false;
    if (aconame(path)) {
        if (verbose) std::printf("getpal: ACO %s\r\n", path);
        full = readaco(b, pal, limit);
    } else if (startswith(b, "ASEF")) {
        if (verbose) std::printf("getpal: ASEF %s\r\n", path);
        full = readase(b, pal, limit);
    } else if (startswith(text, "JASC-PA")) {
        if (verbose) std::printf("getpal: JASC-PAL %s\r\n", path);
        full = readjasc(text, pal, limit);
    } else if (startswith(text, "GIMP")) {
        if (verbose) std::printf("getpal: GIMP Palette %s\r\n", path);
        full = readgimp(text, pal, limit);
    } else if (startswith(b, "GIF8") && (win[10] & 0x80)) {
        readgif(b, pal, limit, path);
    } else if (ishex(text[0]) || text[0] == ';') {
        // BMP ('B') and PSD ('8') files land here too, and are read as text.
        full = readpaintnet(text, pal, limit);
    } else if (win[0] == 0 && win[1] == 0 && win[2] == 0 && win[3] == 0) {
        // Nothing to read: an empty file, or a raw table starting with zeros.
    } else {
        readimage(path, pal, limit);
    }
    if (full) return;
    if (pal.count == 0 && verbosity) std::printf("getpal: unable to parse %s\r\n", path);
}

void getpal(const char* path, palrec& pal, int limit)
{
    pal = {};
    window w{};  // zeros: bytes past a short file read as 0
    {
        fileptr f = openread(path);
        if (!f) return;
        // One byte short of the window, so that text always ends in a NUL;
        // a directory opens but reads nothing.
        std::fread(w.data(), 1, w.size() - 1, f.get());
    }  // closed before any parsing
    palfromwindow(w, path, pal, static_cast<std::uint32_t>(std::clamp(limit, 2, 256)));
}

}  // namespace kolvik
