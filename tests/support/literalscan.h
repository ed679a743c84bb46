// The remap done the slow, obvious way: a fresh L*a*b* conversion per pixel
// and a scan over every palette entry. Tests and the benchmark hold the fast
// path to it, so it is written step by step and shares no code with it.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "colour/colour.h"

namespace kt {

inline kolvik::lab literalrgb2lab(int r, int g, int b)
{
    const int v[3] = {r, g, b};
    float lin[3];
    for (int i = 0; i < 3; ++i) {
        const float c = static_cast<float>(v[i] * 0.00392156862745098);
        float l;
        if (c > 0.04045) {
            const float t = static_cast<float>((c + 0.055) * 0.9478672985781991);
            l = powf(t, 2.4f);
        } else {
            l = static_cast<float>(c * 0.07739938080495357);
        }
        lin[i] = l * 100.0f;
    }
    const float x = static_cast<float>((0.4124 * lin[0] + 0.3576 * lin[1] + 0.1805 * lin[2]) * 0.010521110608435826);
    const float y = static_cast<float>((0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2]) * 0.01);
    const float z = static_cast<float>((0.0193 * lin[0] + 0.1192 * lin[1] + 0.9505 * lin[2]) * 0.009184170164304804);
    const float xyz[3] = {x, y, z};
    float f[3];
    for (int i = 0; i < 3; ++i) {
        const float t = xyz[i];
        if (t > 0.008856)
            f[i] = powf(t, 0.33333f);
        else
            f[i] = static_cast<float>(7.787 * t + 0.13793103448275862);
    }
    kolvik::lab out;
    out.l = static_cast<float>(116.0 * f[1] - 16.0);
    out.a = (f[0] - f[1]) * 500.0f;
    out.b = (f[1] - f[2]) * 200.0f;
    return out;
}

// Index of the nearest of the n colour words by the integer RGB distance.
inline int literalnearestrgb(int r, int g, int b, int n, const std::uint32_t* colours)
{
    int best = 196609, idx = 0;
    for (int k = 0; k < n; ++k) {
        const int dr = r - static_cast<int>(colours[k] & 0xFF);
        const int dg = g - static_cast<int>(colours[k] >> 8 & 0xFF);
        const int db = b - static_cast<int>(colours[k] >> 16 & 0xFF);
        const int d = dr * dr + dg * dg + db * db;
        if (d < best) {
            best = d;
            idx = k;
            if (d == 0) break;
        }
    }
    return idx;
}

// Index of the nearest of n L*a*b* entries by CIE76, in single precision.
inline int literalnearestlab(kolvik::lab p, int n, const kolvik::lab* table)
{
    float best = 1.8e19f;
    int idx = 0;
    for (int k = 0; k < n; ++k) {
        const float dl = p.l - table[k].l, da = p.a - table[k].a, db = p.b - table[k].b;
        const float d = (dl * dl + da * da) + db * db;
        if (d < best) {
            best = d;
            idx = k;
            if (d == 0.0f) break;
        }
    }
    return idx;
}

// The whole remap of count pixels, in place, without any progress output.
inline void literalremap(unsigned char* img, std::size_t count, int n, const std::uint32_t* colours, bool cie76)
{
    kolvik::lab table[256];
    if (cie76)
        for (int k = 0; k < n; ++k)
            table[k] = literalrgb2lab(colours[k] & 0xFF, colours[k] >> 8 & 0xFF, colours[k] >> 16 & 0xFF);
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char* p = img + i * 4;
        const int k = cie76 ? literalnearestlab(literalrgb2lab(p[0], p[1], p[2]), n, table)
                            : literalnearestrgb(p[0], p[1], p[2], n, colours);
        p[0] = static_cast<unsigned char>(colours[k] & 0xFF);
        p[1] = static_cast<unsigned char>(colours[k] >> 8 & 0xFF);
        p[2] = static_cast<unsigned char>(colours[k] >> 16 & 0xFF);
    }
}

}  // namespace kt
