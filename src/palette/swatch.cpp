// Adobe swatch files: ACO colour swatches and ASE swatch exchange files.
#include <cstdio>

#include "palette/palette.h"

namespace kolvik {

namespace {

constexpr std::uint32_t greyword(std::uint32_t g) { return g | g << 8 | g << 16 | 0xFF000000u; }

// One ACO colour record; false when the space is not one we read.
bool acocolour(std::uint32_t space, std::uint32_t w, std::uint32_t x, std::uint32_t y, std::uint32_t z,
               std::uint32_t& colour)
{
    switch (space) {
    case 0:  // RGB
        colour = (w >> 8) | (x >> 8) << 8 | (y >> 8) << 16 | 0xFF000000u;
        return true;
    case 1:  // HSB
        colour = hsv2rgb(255, static_cast<int>(w >> 8), static_cast<int>(x >> 8), static_cast<int>(y >> 8));
        return true;
    case 2: {  // CMYK, 65535 = no ink: the percentages are what is left of white
        const double c = static_cast<float>(w * 100.0 / 65535.0);
        const double m = static_cast<float>(x * 100.0 / 65535.0);
        const double ye = static_cast<float>(y * 100.0 / 65535.0);
        const double k = static_cast<float>(z * 100.0 / 65535.0);
        colour = lowbyte(c * k * 255.0 / 10000.0) | lowbyte(m * k * 255.0 / 10000.0) << 8 |
                 lowbyte(ye * k * 255.0 / 10000.0) << 16 | 0xFF000000u;
        return true;
    }
    case 7:  // L*a*b*: L in hundredths of 0..100, a and b signed hundredths
        colour = lab2rgb(static_cast<float>(w / 100.0),
                         static_cast<float>(static_cast<std::int16_t>(x) / 100.0),
                         static_cast<float>(static_cast<std::int16_t>(y) / 100.0));
        return true;
    case 8:  // grey, 0..10000
        colour = greyword(w * 255 / 10000 & 0xFF);
        return true;
    case 9:  // wide CMYK, 0 = no ink, 10000 = full ink
        colour = cmyk2rgb(static_cast<float>(w * 0.0001), static_cast<float>(x * 0.0001),
                          static_cast<float>(y * 0.0001), static_cast<float>(z * 0.0001));
        return true;
    default: return false;
    }
}

}  // namespace

bool readaco(bytes w, palrec& pal, std::uint32_t limit)
{
    const bool named = at(w, 1) == 2;
    const std::uint32_t count = be16(w, 2);
    std::size_t off = 4;
    for (std::uint32_t k = 0; k < count && k < 256; ++k) {
        // A record, name included, that does not lie wholly inside the window
        // ends the walk: nothing past the window is read, not even as zeros.
        std::size_t len = named ? 14 : 10;
        if (!fits(w, off, len)) return false;
        if (named) len += 2 * at(w, off + 13);
        if (!fits(w, off, len)) return false;
        const std::uint32_t space = at(w, off + 1);
        std::uint32_t colour = 0;
        if (acocolour(space, be16(w, off + 2), be16(w, off + 4), be16(w, off + 6), be16(w, off + 8), colour)) {
            if (inspal(pal, colour, limit)) return true;
        } else if (verbosity) {
            std::printf("getpal: unsupported color space %02x\r\n", space);
        }
        off += len;
    }
    return false;
}

bool readase(bytes w, palrec& pal, std::uint32_t limit)
{
    const std::uint32_t blocks = be16(w, 10);
    std::size_t off = 12;
    for (std::uint32_t k = 0; k < blocks && off < w.size(); ++k) {
        // Same rule as ACO: a block header, name, model or values that run
        // past the window end the walk there.
        if (!fits(w, off, 6)) return false;
        const std::uint32_t type = be16(w, off);
        const std::size_t len = be32(w, off + 2);
        if (type == 0x0001) {
            if (!fits(w, off + 6, 2)) return false;
            const std::size_t model = off + 8 + 2 * std::size_t{be16(w, off + 6)};
            if (!fits(w, model, 4)) return false;
            const std::size_t vals = model + 4;
            const auto ch = static_cast<char>(at(w, model));
            const std::size_t nvals = ch == 'R' || ch == 'L' ? 3 : ch == 'C' ? 4 : ch == 'G' ? 1 : 0;
            if (!fits(w, vals, 4 * nvals)) return false;
            std::uint32_t colour = 0;
            switch (ch) {
            case 'R':
                colour = lowbyte(bef32(w, vals) * 255.0) | lowbyte(bef32(w, vals + 4) * 255.0) << 8 |
                         lowbyte(bef32(w, vals + 8) * 255.0) << 16 | 0xFF000000u;
                break;
            case 'G': colour = greyword(lowbyte(bef32(w, vals) * 255.0)); break;
            case 'C':
                colour = cmyk2rgb(bef32(w, vals), bef32(w, vals + 4), bef32(w, vals + 8), bef32(w, vals + 12));
                break;
            case 'L': colour = lab2rgb(bef32(w, vals), bef32(w, vals + 4), bef32(w, vals + 8)); break;
            default:
                if (verbosity)
                    std::printf("getpal: unsupported color space '%c%c%c%c'\r\n", static_cast<int>(at(w, model)),
                                static_cast<int>(at(w, model, 1)), static_cast<int>(at(w, model, 2)),
                                static_cast<int>(at(w, model, 3)));
                break;
            }
            if (nvals && inspal(pal, colour, limit)) return true;
        }
        off += 6 + len;  // cannot wrap: len is at most 2^32 - 1
    }
    return false;
}

}  // namespace kolvik
