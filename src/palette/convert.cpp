// Colour model conversions for swatches: HSB, CMYK and CIE L*a*b* to colour words.
#include <cmath>

#include "palette/palette.h"

namespace kolvik {

std::uint32_t lowbyte(double v)
{
    // NaN and infinities have no integer part to keep; they give 0.
    if (!std::isfinite(v)) return 0;
    // fmod is exact, so this is the low byte of trunc(v) without any cast of
    // an out-of-range value (which would be undefined).
    double m = std::fmod(std::trunc(v), 256.0);
    if (m < 0) m += 256.0;
    return static_cast<std::uint32_t>(m);
}

std::uint32_t hsv2rgb(int alpha, int h, int s, int v)
{
    int r = v, g = v, b = v;
    if (s != 0) {
        const int f = h % 43 * 6;
        // + 127 then >> 8 divides by 256, not 255: full saturation can leave a
        // channel 1 off its end (hue 0 gives green 1).
        const int p = ((255 - s) * v + 127) >> 8;
        const int q = ((255 - ((s * f + 127) >> 8)) * v + 127) >> 8;
        const int t = ((255 - ((s * (255 - f) + 127) >> 8)) * v + 127) >> 8;
        switch (h / 43) {
        case 0: r = v; g = t; b = p; break;
        case 1: r = q; g = v; b = p; break;
        case 2: r = p; g = v; b = t; break;
        case 3: r = p; g = q; b = v; break;
        case 4: r = t; g = p; b = v; break;
        default: r = v; g = p; b = q; break;  // 215..255
        }
    }
    return static_cast<std::uint32_t>(r & 0xFF) | static_cast<std::uint32_t>(g & 0xFF) << 8 |
           static_cast<std::uint32_t>(b & 0xFF) << 16 | static_cast<std::uint32_t>(alpha & 0xFF) << 24;
}

std::uint32_t cmyk2rgb(float c, float m, float y, float k)
{
    const double w = 255.0 * (1.0 - static_cast<double>(k));
    // No clamping: an ink fraction outside 0..1 wraps in the low byte.
    const std::uint32_t r = lowbyte((1.0 - static_cast<double>(c)) * w);
    const std::uint32_t g = lowbyte((1.0 - static_cast<double>(m)) * w);
    const std::uint32_t b = lowbyte((1.0 - static_cast<double>(y)) * w);
    return r | g << 8 | b << 16 | 0xFF000000u;
}

namespace {

// One of X, Y, Z from its f value; the cube is taken in single precision.
float labaxis(float f, double white)
{
    const float cube = f * f * f;
    if (cube > 0.008856) return static_cast<float>(cube * white);
    return static_cast<float>((f - 16.0 / 116.0) / 7.787 * white);
}

std::uint32_t srgbbyte(float v)
{
    if (v > 0.0031308)
        v = static_cast<float>(1.055 * ::powf(v, 0.41666666f) - 0.055);
    else
        v = static_cast<float>(12.92 * v);
    if (v > 1) v = 1;
    if (!(v >= 0)) v = 0;  // also takes NaN to 0
    return static_cast<std::uint32_t>(static_cast<double>(v) * 255.0);
}

}  // namespace

std::uint32_t lab2rgb(float l, float a, float b)
{
    const float fy = static_cast<float>((l + 16.0) * 0.008620689655172414);
    const float fx = static_cast<float>(a * 0.002 + fy);
    const float fz = static_cast<float>(fy - b * 0.005);
    const float x = labaxis(fx, 0.95047);
    const float y = labaxis(fy, 1.0);
    const float z = labaxis(fz, 1.08883);
    const float r = static_cast<float>(3.2406 * x - 1.5372 * y - 0.4986 * z);
    const float g = static_cast<float>(-0.9689 * x + 1.8758 * y + 0.0415 * z);
    const float bl = static_cast<float>(0.0557 * x - 0.2040 * y + 1.0570 * z);
    return srgbbyte(r) | srgbbyte(g) << 8 | srgbbyte(bl) << 16 | 0xFF000000u;
}

}  // namespace kolvik
