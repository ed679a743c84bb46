// The nearest palette colour of one colour, by sRGB distance or by CIE76: the
// plain scan over the palette in index order. The answer table of a large
// image runs it once per colour, so a faster scan would gain little.
#include <cstdint>

#include "colour/remap.h"

namespace kolvik {

void prepsearch(palsearch& s, int n, const std::uint32_t* colours, bool cie76)
{
    s.cie76 = cie76;
    s.n = n;
    s.colours = colours;
    if (cie76)
        for (int k = 0; k < n; ++k)
            s.labs[k] = rgb2lab(static_cast<int>(colours[k] & 0xFF), static_cast<int>(colours[k] >> 8 & 0xFF),
                                static_cast<int>(colours[k] >> 16 & 0xFF));
}

int nearest(const palsearch& s, std::uint32_t key)
{
    const int r = static_cast<int>(key & 0xFF), g = static_cast<int>(key >> 8 & 0xFF), b = static_cast<int>(key >> 16 & 0xFF);
    int idx = 0;
    if (s.cie76) {
        const lab c = rgb2lab(r, g, b);
        float best = 1.8e19f;
        for (int k = 0; k < s.n; ++k) {
            const float dl = c.l - s.labs[k].l, da = c.a - s.labs[k].a, db = c.b - s.labs[k].b;
            const float d = (dl * dl + da * da) + db * db;
            if (d < best) {
                best = d;
                idx = k;
                if (d == 0) break;
            }
        }
        return idx;
    }
    int best = 196609;  // above the largest distance, 3 * 255 * 255
    for (int k = 0; k < s.n; ++k) {
        const std::uint32_t e = s.colours[k];
        const int dr = r - static_cast<int>(e & 0xFF), dg = g - static_cast<int>(e >> 8 & 0xFF),
                  db = b - static_cast<int>(e >> 16 & 0xFF);
        const int d = dr * dr + dg * dg + db * db;
        if (d < best) {
            best = d;
            idx = k;
            if (d == 0) break;
        }
    }
    return idx;
}

}  // namespace kolvik
