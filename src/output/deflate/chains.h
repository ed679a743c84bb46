// zlib's hash chains at memory level 5 and its longest_match over them, the
// search that is most of an encode's time. Templates, so that the parse and
// the workers (parse.cpp) inline them.
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "common.h"
#include "output/deflate/encoder.h"

namespace kolvik::encoder {

// zlib's hash of three bytes, UPDATE_HASH applied three times: with a shift
// of 4 and 12 bits the byte before them has shifted out.
inline unsigned hash3(const unsigned char* p) { return ((p[0] << 8) ^ (p[1] << 4) ^ p[2]) & hashmask; }

// Where the bytes of the stream lie: position q's byte is at[q - base]. The
// whole stream in place has base 0; a window copied from the rows moves.
// Passed by value, so that no store through a reference can change it and
// the search keeps it in registers.
struct bytesat {
    const unsigned char* at;
    std::size_t base;
    const unsigned char* operator()(std::size_t q) const { return at + (q - base); }
    // The address position 0 would have, as a number: the search adds a
    // candidate's position to it, one add as for a stream in place.
    std::uintptr_t origin() const { return reinterpret_cast<std::uintptr_t>(at) - base; }
};

inline std::uint32_t load32(const unsigned char* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline std::uint64_t load64(const unsigned char* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// How many bytes a and b have in common, up to most: eight at a time. Reads
// up to 7 bytes past a + most.
inline unsigned common(const unsigned char* a, const unsigned char* b, unsigned most)
{
    unsigned k = 0;
    while (k < most) {
        std::uint64_t x, y;
        std::memcpy(&x, a + k, 8);
        std::memcpy(&y, b + k, 8);
        if (const std::uint64_t z = x ^ y) {
            k += static_cast<unsigned>(std::countr_zero(z)) >> 3;
            return k < most ? k : most;
        }
        k += 8;
    }
    return most;
}

//
// zlib links each position to the previous one of the same hash through
// prev[]: a walk down a chain is a run of loads, each waiting on the one
// before it, so its search runs at the cache's latency. These are the same
// chains (every inserted position of the hash, newest first) kept as runs of
// positions in blocks, so that a walk reads them in order and the loads of
// the candidates' bytes do not wait on each other. A block is a cache line:
// positions, oldest first, then the bucket's block before it and that
// block's newest position, which tells a walk, before it reads the block,
// whether it is still in reach. A stream of fewer than 65,536 bytes keeps its
// positions in 16 bits, 30 a block: a small image's run touches half the
// pages, and each first touch of a page is a page fault.
//
// When a bucket starts a new block, its full one joins a queue, in that
// order; a block is taken back from the queue once its newest position lies
// a window behind the position being inserted, past which no search reaches
// (a search at s reaches positions above s - MAX_DIST, and positions are
// inserted in order, each before any search at or after it).
template <class P>
struct chainsof {
    static constexpr unsigned per = 64 / sizeof(P) - 2;
    static constexpr std::uint32_t none = 0xffffffffu;
    using block = P[per + 2];  // per positions, the block before, its newest

    std::unique_ptr<std::uint32_t[]> cur;  // a bucket's newest block << 5 | the positions in it
    std::unique_ptr<block[]> blocks;
    std::unique_ptr<std::uint32_t[]> queue;  // a ring of full blocks, oldest first
    std::uint32_t capacity = 0, used = 0, qhead = 0, qcount = 0;
    std::uint32_t wsize = 0;

    // Blocks in use at most: one a bucket, and the full blocks queued within
    // the last window (a bucket queues a block a per of its insertions, and
    // one more for its first); never more than the positions can fill.
    bool make(unsigned window, std::size_t inserts)
    {
        wsize = window;
        const std::size_t most = std::min<std::size_t>(window / per + 2 * std::size_t{hashsize}, inserts / per + hashsize) + 2;
        capacity = static_cast<std::uint32_t>(most);
        cur.reset(new (std::nothrow) std::uint32_t[hashsize]);
        blocks.reset(new (std::nothrow) block[capacity]);
        queue.reset(new (std::nothrow) std::uint32_t[capacity]);
        if (!cur || !blocks || !queue) return false;
        reset();
        return true;
    }
    void reset()
    {
        std::fill_n(cur.get(), hashsize, none);
        used = qhead = qcount = 0;
    }

    // zlib's head[h]: the newest position of the hash, 0 (NIL) for none.
    std::uint32_t newest(unsigned h) const
    {
        const std::uint32_t c = cur[h];
        return c == none ? 0 : blocks[c >> 5][(c & 31) - 1];
    }

    std::uint32_t take(std::size_t q)
    {
        if (qcount != 0 && blocks[queue[qhead]][per - 1] + std::size_t{wsize} <= q) {
            const std::uint32_t b = queue[qhead];
            qhead = qhead + 1 == capacity ? 0 : qhead + 1;
            --qcount;
            return b;
        }
        return used++;
    }

    void insert(std::size_t q, unsigned h)
    {
        const std::uint32_t c = cur[h];
        std::uint32_t b, fill;
        if (c == none) {
            b = take(q);
            fill = 0;
            blocks[b][per + 1] = 0;
        } else {
            b = c >> 5;
            fill = c & 31;
            if (fill == per) {
                const std::uint32_t nb = take(q);
                std::uint32_t tail = qhead + qcount;
                queue[tail >= capacity ? tail - capacity : tail] = b;
                ++qcount;
                blocks[nb][per] = static_cast<P>(b);
                blocks[nb][per + 1] = blocks[b][per - 1];
                b = nb;
                fill = 0;
            }
        }
        blocks[b][fill] = static_cast<P>(q);
        cur[h] = b << 5 | (fill + 1);
    }
};
using chains = chainsof<std::uint32_t>;
using smallchains = chainsof<std::uint16_t>;  // a stream of fewer than 65,536 bytes

// zlib's longest_match: the chain of hash h from its newest position, while
// a candidate is nearer than maxdist and chain candidates are left; the best
// is the first candidate that reaches the longest length; the walk stops at
// the first that reaches nice (the lookahead clips it near the end). The
// first candidate is compared whatever its distance, as zlib's do-while
// does (its caller has checked it). Returns best when no candidate is longer
// than it (at untouched). Reads up to 7 bytes past s + nice. Untraced in a
// fuzz build: its byte compares are of data any bytes are valid for, and
// traced they were nearly all of a large image's fuzzed run.
template <class C>
NOTRACE inline unsigned longest(const bytesat d, const C& c, unsigned h, std::size_t limit, std::size_t s,
                        unsigned best, unsigned nice, unsigned chain, std::size_t& at, std::uint64_t& walked)
{
    if (best >= nice) return best;
    const std::uint32_t cb = c.cur[h];
    const auto* b = c.blocks[cb >> 5];
    int i = static_cast<int>(cb & 31) - 1;  // the next candidate: b[i]
    unsigned left = chain;                   // candidates that may yet be compared
    const std::uintptr_t origin = d.origin();
    const unsigned char* scan = d(s);
    // A candidate can be longer than best only if it has the bytes up to
    // best: below 7 all of them, from 7 on the eight ending at best, on one
    // load and one branch (other candidates pass over on two loads and
    // branches in zlib). One that has the eight but not the first bytes is
    // measured from its start and falls short.
    unsigned off;
    std::uint64_t mask, want;
    std::uintptr_t test;  // a candidate's eight bytes to test are at test + its position
    auto aim = [&] {
        off = best >= 7 ? best - 7 : 0;
        mask = best >= 7 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * (best + 1))) - 1;
        want = load64(scan + off) & mask;
        test = origin + off;
    };
    aim();
    auto bytes = [&](std::uint32_t q) { return load64(reinterpret_cast<const unsigned char*>(test + q)); };
    // A block at a time: the candidates of a block that are in reach and
    // within the chain are found first, so that the loop over them checks
    // neither. Only the first candidate of all can be out of reach at the
    // top of its block (the walk enters a block only when its newest is in
    // reach), and it is compared anyway.
    for (;;) {
        // The block before, on its way while this one is walked: each
        // block's place is known only from the one after it.
        if (b[C::per + 1] > limit) __builtin_prefetch(c.blocks[b[C::per]]);
        int lo = 0;
        if (b[0] <= limit) {
            lo = i;
            while (lo > 0 && b[lo - 1] > limit) --lo;
        }
        if (static_cast<unsigned>(i - lo + 1) > left) lo = i + 1 - static_cast<int>(left);
        for (int k = i;; --k) {
            // Past the candidates that lack those bytes: from 7 on (most of
            // the walk) a plain compare of the eight, fused with its branch.
            if (mask == ~std::uint64_t{0}) {
                while (k >= lo && bytes(b[k]) != want) --k;
            } else {
                while (k >= lo && ((bytes(b[k]) ^ want) & mask)) --k;
            }
            if (k < lo) break;
            const unsigned char* m = reinterpret_cast<const unsigned char*>(origin + b[k]);
            const unsigned len = common(scan, m, nice);
            if (len > best) {
                at = b[k];
                best = len;
                if (len >= nice) {
                    left -= static_cast<unsigned>(i - k + 1);
                    goto done;
                }
                aim();
            }
        }
        left -= static_cast<unsigned>(i - lo + 1);
        // On to the block before, which is in reach only if its newest is.
        if (lo > 0 || left == 0 || b[C::per + 1] <= limit) break;
        b = c.blocks[b[C::per]];
        i = C::per - 1;
    }
done:
    walked += chain - left;
    return best;
}

}  // namespace kolvik::encoder
