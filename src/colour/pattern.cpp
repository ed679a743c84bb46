// Positional dithering of a whole image: each pixel takes the entry of its
// colour's mix that the threshold matrix names at its place in its frame.
// A large image's mixes are made once per distinct colour, in parallel, and
// kept by the colour's rank among the image's colours; a small one (or one
// with too many colours for the memory) keeps them for recent colours only.
// Either way a pixel's answer depends on its colour and place alone, so the
// bytes are the same on any count of threads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "colour/pattern.h"
#include "colour/remap.h"

namespace kolvik {

std::size_t mixbudget = std::size_t{48} << 20;

namespace {

constexpr std::size_t rankminpixels = std::size_t{1} << 16;  // below: recent colours only
constexpr std::size_t threadpixels = std::size_t{1} << 17;   // the least work worth a thread

struct job {
    unsigned char* img;
    int width, height, frameheight;
    const std::uint32_t* colours;
    const palsearch* search;
    const mixpal* mp;
};

unsigned char* rowat(const job& j, int r)
{
    return j.img + static_cast<std::size_t>(r) * static_cast<std::size_t>(j.width) * 4;
}

// A fully transparent pixel shows nothing to dither: it takes its nearest
// colour by the run's metric, as in the plain remap, and a run of them one
// search.
struct clearcache {
    std::uint32_t key = 0xFFFFFFFFu, rgb = 0;
    std::uint32_t get(const job& j, std::uint32_t k)
    {
        if (k != key) {
            key = k;
            rgb = j.colours[nearest(*j.search, k)] & 0xFFFFFFu;
        }
        return rgb;
    }
};

// Rows from..to - 1 through mixfor(key), which returns the colour's mix.
template <typename F>
void paintrows(const job& j, int from, int to, bool show, F&& mixfor)
{
    clearcache clear;
    for (int r = from; r < to; ++r) {
        if (show) showrow(r, j.height);
        unsigned char* p = rowat(j, r);
        int level[matrixside];
        for (int x = 0; x < matrixside; ++x) level[x] = threshold(x, r % j.frameheight);
        // A run of one colour (most of a sprite or a flat area) asks for its mix once.
        std::uint32_t last = 0xFFFFFFFFu;
        const std::uint8_t* mix = nullptr;
        for (int x = 0; x < j.width; ++x, p += 4) {
            std::uint32_t word;
            std::memcpy(&word, p, 4);
            const std::uint32_t key = word & 0xFFFFFFu;
            std::uint32_t rgb;
            if (word >> 24 == 0) {
                rgb = clear.get(j, key);
            } else {
                if (key != last) {
                    last = key;
                    mix = mixfor(key);
                }
                rgb = j.colours[mix[level[x & (matrixside - 1)]]] & 0xFFFFFFu;
            }
            word = (word & 0xFF000000u) | rgb;
            std::memcpy(p, &word, 4);
        }
    }
}

int partsof(std::size_t pixels)
{
    if (remapthreads > 0) return std::min(remapthreads, partsmost);
    return partsfor(pixels, threadpixels, partsmost);
}

int bandat(int height, int parts, int t) { return static_cast<int>(static_cast<std::int64_t>(height) * t / parts); }

// Recent colours, for each band: first a table that keeps the mixes of the
// first 192 colours met for good (open addressing over 256 slots), then a
// direct-mapped cache of 1,024 mixes, whose keys are set only when the
// table is full. The table and its mixes lie at the start of a page: a
// sprite's few colours touch that one page (a page a run touches is a page
// fault, and this one takes none of the cache's others). What is kept changes
// no byte: a mix depends on its colour alone.
constexpr int firstslots = 256, firstmost = 192;
constexpr int recentslots = 1024;

struct alignas(4096) recentcache {
    std::uint32_t firstkeys[firstslots];  // 0xFFFFFFFF: empty (a key has 24 bits)
    std::uint8_t firstat[firstslots];     // the mix's place in the pool
    std::uint8_t pool[(firstmost + recentslots) * mixlen];  // the table's mixes, then the cache's by slot
    std::uint32_t keys[recentslots];
};

void byrecent(const job& j, int parts)
{
    forparts(parts, [&](int t) {
        recentcache c;
        int used = 0;
        bool full = false;
        std::fill_n(c.firstkeys, firstslots, 0xFFFFFFFFu);
        paintrows(j, bandat(j.height, parts, t), bandat(j.height, parts, t + 1), t == 0,
                  [&](std::uint32_t key) -> const std::uint8_t* {
                      if (!full) {
                          std::uint32_t h = (key * 0x9E3779B1u) >> 24;
                          for (; c.firstkeys[h] != 0xFFFFFFFFu; h = (h + 1) & (firstslots - 1))
                              if (c.firstkeys[h] == key) return c.pool + static_cast<std::size_t>(c.firstat[h]) * mixlen;
                          if (used < firstmost) {
                              c.firstkeys[h] = key;
                              c.firstat[h] = static_cast<std::uint8_t>(used);
                              std::uint8_t* mix = c.pool + static_cast<std::size_t>(used++) * mixlen;
                              mixof(*j.mp, key, mix);
                              return mix;
                          }
                          full = true;
                          std::fill_n(c.keys, recentslots, 0xFFFFFFFFu);
                      }
                      const std::uint32_t slot = (key * 0x9E3779B1u) >> 22;
                      std::uint8_t* mix = c.pool + static_cast<std::size_t>(firstmost + slot) * mixlen;
                      if (c.keys[slot] != key) {
                          c.keys[slot] = key;
                          mixof(*j.mp, key, mix);
                      }
                      return mix;
                  });
    });
}

// Mixes made once per distinct colour, kept by the colour's rank.
bool byrank(const job& j, int parts)
{
    colourranks cr;
    if (!rankcolours(cr, j.img, j.width, j.height, parts)) return false;
    if (static_cast<std::size_t>(cr.total) * mixlen > mixbudget) return false;
    std::unique_ptr<std::uint8_t[], freer> mixes(
        static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(cr.total) * mixlen + 1)));
    if (!mixes) return false;
    forranks(cr, parts, [&](std::uint32_t key, std::uint32_t at) {
        mixof(*j.mp, key, mixes.get() + static_cast<std::size_t>(at) * mixlen);
    });
    forparts(parts, [&](int t) {
        paintrows(j, bandat(j.height, parts, t), bandat(j.height, parts, t + 1), t == 0,
                  [&](std::uint32_t key) -> const std::uint8_t* { return mixes.get() + cr.of(key) * mixlen; });
    });
    return true;
}

}  // namespace

// Only the caller prints: part 0 prints its rows' lines as it goes, and the
// other bands' lines follow once every band is done, as in the plain remap.
void patterndither(unsigned char* img, int width, int height, int frameheight, int n, const std::uint32_t* colours,
                   const palsearch& s)
{
    if (width <= 0 || height <= 0) return;
    if (frameheight <= 0 || height % frameheight != 0) frameheight = height;
    mixpal mp;
    prepmix(mp, n, colours);
    const job j{img, width, height, frameheight, colours, &s, &mp};
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const int parts = std::min(partsof(pixels), height);
    if (pixels < rankminpixels || !byrank(j, parts)) byrecent(j, parts);
    for (int r = bandat(height, parts, 1); r < height; ++r) showrow(r, height);
}

}  // namespace kolvik
