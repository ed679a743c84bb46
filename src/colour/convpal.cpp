// Remapping an image to the working palette by sRGB distance or CIE76, the
// sRGB to L*a*b* conversion behind CIE76, and the remap of a small image.
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "colour/remap.h"
#include "input/input.h"

namespace kolvik {

static_assert(std::endian::native == std::endian::little, "pixels are read as colour words");

namespace {

// 100 times the linear value of one channel byte.
float linearise(int v)
{
    const float c = static_cast<float>(v * 0.00392156862745098);
    float lin;
    if (c > 0.04045) {
        const float t = static_cast<float>((c + 0.055) * 0.9478672985781991);
        lin = powf(t, 2.4f);
    } else {
        lin = static_cast<float>(c * 0.07739938080495357);
    }
    return lin * 100.0f;
}

// The linearisation sees one byte only, so 256 values computed once stand in
// for it exactly.
const std::array<float, 256>& lintable()
{
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int v = 0; v < 256; ++v) t[v] = linearise(v);
        return t;
    }();
    return table;
}

float labf(float t)
{
    // The exponent is the float 0.33333, a little under the float 1/3, on purpose.
    if (t > 0.008856) return powf(t, 0.33333f);
    return static_cast<float>(7.787 * t + 0.13793103448275862);
}

// A small image has no answer table: answers for recent colours instead,
// direct-mapped, a colour word in each slot (all ones while empty, as no
// colour has bits above 23), so a sprite that keeps coming back to a few
// colours searches the palette about once for each. 1 KiB to clear.
constexpr int recentslots = 256;

void remaprecent(unsigned char* img, int width, int height, const std::uint32_t* colours, const palsearch& s)
{
    std::array<std::uint32_t, recentslots> key, rgb;
    key.fill(0xFFFFFFFFu);
    std::uint32_t prevkey = 0xFFFFFFFFu, prevrgb = 0;
    for (int r = 0; r < height; ++r) {
        showrow(r, height);
        unsigned char* p = img + static_cast<std::size_t>(r) * static_cast<std::size_t>(width) * 4;
        for (int x = 0; x < width; ++x, p += 4) {
            std::uint32_t word;
            std::memcpy(&word, p, 4);
            const std::uint32_t k = word & 0xFFFFFFu;
            if (k != prevkey) {
                prevkey = k;
                const std::uint32_t slot = (k * 0x9E3779B1u) >> 24;
                if (key[slot] != k) {
                    key[slot] = k;
                    rgb[slot] = colours[nearest(s, k)] & 0xFFFFFFu;
                }
                prevrgb = rgb[slot];
            }
            word = (word & 0xFF000000u) | prevrgb;
            std::memcpy(p, &word, 4);
        }
    }
}

}  // namespace

// Put together by hand: printf's parsing cost a tenth of the time of a flat image.
void showrow(int r, int height)
{
    if (quiet) return;
    char line[] = "\rConverting   0%";
    const int pct = static_cast<int>(static_cast<std::int64_t>(r) * 100 / height);  // 0 to 99
    line[13] = pct >= 10 ? static_cast<char>('0' + pct / 10) : ' ';
    line[14] = static_cast<char>('0' + pct % 10);
    std::fwrite(line, 1, sizeof line - 1, stdout);
}

lab rgb2lab(int r, int g, int b)
{
    const std::array<float, 256>& lin = lintable();
    // Bytes by contract; the mask only keeps a stray value inside the table.
    const double lr = lin[r & 0xFF], lg = lin[g & 0xFF], lb = lin[b & 0xFF];
    const float x = static_cast<float>((0.4124 * lr + 0.3576 * lg + 0.1805 * lb) * 0.010521110608435826);
    const float y = static_cast<float>((0.2126 * lr + 0.7152 * lg + 0.0722 * lb) * 0.01);
    const float z = static_cast<float>((0.0193 * lr + 0.1192 * lg + 0.9505 * lb) * 0.009184170164304804);
    const float fx = labf(x), fy = labf(y), fz = labf(z);
    lab out;
    out.l = static_cast<float>(116.0 * fy - 16.0);
    out.a = (fx - fy) * 500.0f;
    out.b = (fy - fz) * 200.0f;
    return out;
}

void convpal(unsigned char* img, int width, int height, int n, const std::uint32_t* colours, indexrows* into)
{
    const bool cie76 = cie76count != 0;
    if (verbosity) std::printf("convpal: converting using %s distance\r\n", cie76 ? "CIE76" : "sRGB");
    // With no entry the scan would end on index 0, as it does with one.
    if (n < 1) n = 1;
    if (n > 256) n = 256;
    palsearch s;
    prepsearch(s, n, colours, cie76);
    if (dithering) {
        const int frames = loadedframes > 0 && height % loadedframes == 0 ? loadedframes : 1;
        if (dithering == 'd')
            diffuse(img, width, height, height / frames, n, colours, s);
        else
            patterndither(img, width, height, height / frames, n, colours, s);
    } else if (!remapbytable(img, width, height, n, colours, s, into)) {
        // Without the answer table (a small image, or no memory for it) the
        // remap is slower, never different.
        remaprecent(img, width, height, colours, s);
    }
    if (!quiet) std::fputs("\rDone.           \r\n", stdout);
}

}  // namespace kolvik
