// The distinct colours of an image and their ranks, for what is made once
// per distinct colour and kept in rank order: the mixes of -b and the aims
// of -d.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "colour/pattern.h"

namespace kolvik {

namespace {
// One bit for each 24-bit colour: 2^24 / 64 = 262,144 words.
constexpr std::size_t words = (std::size_t{1} << 24) / 64;
}

bool rankcolours(colourranks& cr, const unsigned char* img, int width, int height, int parts)
{
    // The bits must start at zero, since the scan only ever sets them; the ranks need no clearing,
    // as every one is written below.
    cr.bits.reset(static_cast<std::uint64_t*>(std::calloc(words, 8)));
    cr.rank.reset(static_cast<std::uint32_t*>(std::malloc(words * 4)));
    if (!cr.bits || !cr.rank) {
        cr.bits.reset();
        cr.rank.reset();
        return false;
    }
    auto rowsof = [&](int part) { return static_cast<int>(static_cast<std::int64_t>(height) * part / parts); };
    forparts(parts, [&](int part) {
        for (int r = rowsof(part); r < rowsof(part + 1); ++r) {
            const unsigned char* p = img + static_cast<std::size_t>(r) * static_cast<std::size_t>(width) * 4;
            // No 24-bit key equals this, so a row's first opaque pixel is never skipped.
            std::uint32_t prev = 0xFFFFFFFFu;
            for (int x = 0; x < width; ++x, p += 4) {
                std::uint32_t word;
                std::memcpy(&word, p, 4);
                const std::uint32_t key = word & 0xFFFFFFu;
                if (word >> 24 == 0 || key == prev) continue;
                prev = key;
                // Bands may meet colours that share a word, so a plain read and write could lose
                // another thread's bit. The load first spares the costlier fetch_or once the bit
                // is set.
                std::atomic_ref<std::uint64_t> w(cr.bits[key >> 6]);
                const std::uint64_t bit = std::uint64_t{1} << (key & 63);
                if (!(w.load(std::memory_order_relaxed) & bit)) w.fetch_or(bit, std::memory_order_relaxed);
            }
        }
    });
    std::uint32_t total = 0;
    for (std::size_t w = 0; w < words; ++w) {
        // Stored before the word's own bits are added, as colourranks::of adds those below the
        // colour itself.
        cr.rank[w] = total;
        total += static_cast<std::uint32_t>(std::popcount(cr.bits[w]));
    }
    cr.total = total;
    return true;
}

// Part p takes the ranks total * p / parts onwards.
void forranks(const colourranks& cr, int parts, const std::function<void(std::uint32_t, std::uint32_t)>& make)
{
    forparts(parts, [&](int part) {
        // With 10 colours and 4 parts the shares start at 0, 2, 5 and 7; each ends where the next
        // starts.
        const std::uint32_t from = static_cast<std::uint32_t>(std::uint64_t{cr.total} * part / parts);
        const std::uint32_t to = static_cast<std::uint32_t>(std::uint64_t{cr.total} * (part + 1) / parts);
        if (from == to) return;
        // The last word whose rank is at most from holds that colour: with ranks 0, 0, 3, 3, 5 and
        // from 3 it is word 3, as word 2 is empty.
        std::size_t w =
            static_cast<std::size_t>(std::upper_bound(cr.rank.get(), cr.rank.get() + words, from) - cr.rank.get()) - 1;
        std::uint32_t at = cr.rank[w];
        for (; w < words && at < to; ++w) {
            for (std::uint64_t b = cr.bits[w]; b && at < to; b &= b - 1, ++at) {
                // The first word's lower bits may belong to the part before.
                if (at < from) continue;
                make(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(b))), at);
            }
        }
    });
}

}  // namespace kolvik
