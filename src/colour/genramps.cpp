// Palette ramp sheets: an image's colours sorted into ramps by hue, one row of
// swatches per ramp, brightest on the left.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "colour/colour.h"

namespace kolvik {

void rgb2hsv(std::uint32_t colour, int& hue, int& sat, int& val)
{
    const int r = static_cast<int>(colour & 0xFF), g = static_cast<int>(colour >> 8 & 0xFF),
              b = static_cast<int>(colour >> 16 & 0xFF);
    const int hi = r > g ? (r > b ? r : b) : (g > b ? g : b);
    const int lo = r < g ? (r < b ? r : b) : (g < b ? g : b);
    val = hi;
    hue = 0;
    sat = hi == 0 ? 0 : (hi - lo) * 255 / hi;
    if (sat == 0) return;
    const int d = hi - lo;
    // Blue is tested first, so cyan lands on 43 and magenta on 213.
    if (b == hi) hue = (g - r) * 43 / d;
    else if (g == hi) hue = 85 + (r - b) * 43 / d;
    else hue = 171 + (b - g) * 43 / d;
    if (hue < 0) hue += 256;
}

int cmpkey(const void* a, const void* b)
{
    const std::uint32_t ka = *static_cast<const std::uint32_t*>(a);
    const std::uint32_t kb = *static_cast<const std::uint32_t*>(b);
    return static_cast<std::int32_t>(kb - ka);
}

namespace {

double bright(const void* item)
{
    const std::uint32_t c = static_cast<const std::uint32_t*>(item)[1];
    const int r = static_cast<int>(c & 0xFF), g = static_cast<int>(c >> 8 & 0xFF), b = static_cast<int>(c >> 16 & 0xFF);
    const double rr = 0.299 * (r * r), gg = 0.587 * (g * g), bb = 0.114 * (b * b);
    return rr + gg + bb;
}

}  // namespace

int cmpbright(const void* a, const void* b) { return bright(a) > bright(b) ? -1 : 1; }

namespace {

// A ramp is one heap block of words: the item count, then (key, colour) pairs.
using ramp = std::unique_ptr<std::uint32_t[], freer>;

void grow(ramp& rp, std::uint32_t items)
{
    const std::size_t size = (1 + 2 * static_cast<std::size_t>(items)) * sizeof(std::uint32_t);
    auto* p = static_cast<std::uint32_t*>(std::realloc(rp.get(), size));
    if (!p) nomemory();
    rp.release();
    rp.reset(p);
}

// Stable insertion sort over items of two words: an item moves in front of
// its neighbour only when cmp says strictly so, so equal items keep their
// order on every C library, which qsort does not promise.
void sortitems(std::uint32_t* items, std::uint32_t n, int (*cmp)(const void*, const void*))
{
    for (std::uint32_t i = 1; i < n; ++i) {
        std::uint32_t x[2] = {items[2 * i], items[2 * i + 1]};
        std::uint32_t j = i;
        for (; j > 0 && cmp(x, items + 2 * (j - 1)) < 0; --j) {
            items[2 * j] = items[2 * (j - 1)];
            items[2 * j + 1] = items[2 * (j - 1) + 1];
        }
        items[2 * j] = x[0];
        items[2 * j + 1] = x[1];
    }
}

void reverseitems(std::uint32_t* items, std::uint32_t n)
{
    for (std::uint32_t i = 0, j = n; i + 1 < j; ++i, --j) {
        std::swap(items[2 * i], items[2 * (j - 1)]);
        std::swap(items[2 * i + 1], items[2 * (j - 1) + 1]);
    }
}

// One scan from the left; merges the first candidate that qualifies and
// returns true, or returns false when none does.
bool mergeonce(std::array<ramp, 256>& table)
{
    std::array<int, 256> occ;
    int k = 0;
    for (int s = 0; s < 256; ++s)
        if (table[s]) occ[k++] = s;
    if (k < 2) return false;
    auto top = [&](int slot) { return table[slot][1]; };
    for (int j = 0; j < k; ++j) {
        const int c = occ[j];
        const std::uint32_t t = top(c);
        int target = -1, dist = 0;
        if (j == 0) {
            if (top(occ[1]) >= t) { target = occ[1]; dist = occ[1] - c; }
        } else if (j == k - 1) {
            if (top(occ[k - 2]) >= t) { target = occ[k - 2]; dist = c - occ[k - 2]; }
        } else if (top(occ[j - 1]) >= t && top(occ[j + 1]) >= t) {
            const int dl = c - occ[j - 1], dr = occ[j + 1] - c;
            // Equal distances go right.
            if (dl < dr) { target = occ[j - 1]; dist = dl; }
            else { target = occ[j + 1]; dist = dr; }
        }
        if (target < 0) continue;
        const std::uint32_t nc = table[c][0];
        if (nc > 3 && dist > 9) continue;
        ramp& dst = table[target];
        const std::uint32_t nt = dst[0];
        grow(dst, nt + nc);
        std::memcpy(dst.get() + 1 + 2 * nt, table[c].get() + 1, 2 * nc * sizeof(std::uint32_t));
        dst[0] = nt + nc;
        table[c].reset();
        return true;
    }
    return false;
}

}  // namespace

heapbuf genramps(heapbuf img, int& width, int& height)
{
    workpal.count = 0;
    workpal.colour.fill(0);
    const std::int64_t pixels = std::int64_t{width} * height;
    if (img && width > 0 && height > 0) {
        const unsigned char* p = img.get();
        for (std::int64_t i = 0; i < pixels; ++i, p += 4) {
            addcolor(workpal, p[0], p[1], p[2], 256);
            if (workpal.count >= 256) break;  // the rest of the image is never read
        }
    }
    img.reset();
    if (workpal.count == 0) {
        width = height = 0;
        return nullptr;
    }

    std::array<ramp, 256> table;
    for (std::uint32_t i = 0; i < workpal.count; ++i) {
        const std::uint32_t colour = workpal.colour[i];
        int hue = 0, sat = 0, val = 0;
        rgb2hsv(colour, hue, sat, val);
        ramp& rp = table[hue];
        const std::uint32_t n = rp ? rp[0] : 0;
        grow(rp, n + 1);
        rp[0] = n + 1;
        rp[1 + 2 * n] = static_cast<std::uint32_t>(val) * 256 + static_cast<std::uint32_t>(255 - sat);
        rp[2 + 2 * n] = colour;
    }
    for (ramp& rp : table)
        if (rp) sortitems(rp.get() + 1, rp[0], cmpkey);

    while (mergeonce(table)) {
    }

    int t = 0, u = 0;
    for (ramp& rp : table) {
        if (!rp) continue;
        // Reversing first makes colours of equal brightness end up reversed.
        reverseitems(rp.get() + 1, rp[0]);
        sortitems(rp.get() + 1, rp[0], cmpbright);
        ++t;
        if (static_cast<int>(rp[0]) > u) u = static_cast<int>(rp[0]);
    }

    const int cell = t <= 31 && u <= 31 ? 16 : t <= 63 && u <= 63 ? 8 : 4;
    width = u * cell;
    height = t * cell;
    heapbuf sheet(static_cast<unsigned char*>(
        std::calloc(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 4)));
    if (!sheet) nomemory();

    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    int row = 0;
    for (ramp& rp : table) {
        if (!rp) continue;
        for (std::uint32_t i = 0; i < rp[0]; ++i) {
            const std::uint32_t c = rp[2 + 2 * i];
            const unsigned char px[4] = {static_cast<unsigned char>(c), static_cast<unsigned char>(c >> 8),
                                         static_cast<unsigned char>(c >> 16), 255};
            unsigned char* base = sheet.get() + static_cast<std::size_t>(row) * cell * stride +
                                  static_cast<std::size_t>(i) * cell * 4;
            for (int y = 0; y < cell; ++y)
                for (int x = 0; x < cell; ++x) std::memcpy(base + y * stride + x * 4, px, 4);
        }
        rp.reset();
        ++row;
    }
    // The closing line a remap prints too; -q leaves it out with the progress.
    if (!quiet) std::fputs("\rDone.           \r\n", stdout);
    return sheet;
}

}  // namespace kolvik
