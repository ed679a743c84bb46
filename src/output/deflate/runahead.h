// The match search run ahead of the replay (runahead.cpp): each worker takes
// segments of the stream in turn, parses each as zlib would if it started
// there just after a match, and records the searches it made; the replay
// (parse.cpp) takes a record only where it is provably zlib's answer.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "output/deflate.h"
#include "output/deflate/chains.h"
#include "output/deflate/encoder.h"

namespace kolvik::encoder {

// One search a worker made: at its offset in the segment, starting from the
// length from, it found len bytes at distance dist, or (len 0) nothing longer
// than from. Eight bytes: an RGBA photo's parse searches at most positions.
// With plan.marks, a position the parse passed where zlib does not search
// (no head, or too far) has a record too, from nosearch.
struct searchrec {
    std::uint32_t offdist;  // offset << 15 | dist
    std::uint16_t len, from;
};
constexpr std::uint16_t nosearch = 0xffff;
constexpr std::size_t segmentbytes = std::size_t{1} << 17;
static_assert(segmentbytes <= std::size_t{1} << 17 && (1u << 15) > 32768 - minlookahead, "offset and distance fit");

// A stretch of positions one worker parses ahead of the replay.
struct segment {
    std::atomic<int> state{0};  // free, taken, done, given up (the replay searches it itself)
    std::vector<searchrec> recs;
    std::size_t bytes = 0;  // what recs holds, counted in plan.recbytes
};
constexpr int segfree = 0, segtaken = 1, segdone = 2, seggivenup = 3;

struct plan {
    const source* src;
    std::size_t n;
    unsigned wsize, maxdist;
    std::size_t segbytes;
    std::size_t first;  // the first segment given to the workers
    std::size_t count;  // segments in all
    std::unique_ptr<segment[]> seg;
    std::atomic<std::size_t> next{0};     // the next segment to take
    std::atomic<std::size_t> replaying{0};  // the segment the replay is in; count when it is done
    std::size_t ahead;                      // how many segments the workers may run ahead of it
    // The bytes of the records done and not yet replayed: past recbudget, the
    // workers wait for the replay before starting a segment beyond the next
    // near ones, one a worker, which are always free to start.
    std::atomic<std::size_t> recbytes{0};
    std::size_t recbudget;
    std::size_t near;
    // How far before its segment a worker's parse starts, recording only
    // from the segment on: where long matches follow each other, a parse
    // falls into step with zlib's only after tens of kilobytes.
    std::size_t overlap = 0;
    // Whether the workers record where no search is made, so that the
    // replay need not look at its chains there (parse.cpp).
    bool marks = false;
    // Segments a worker takes at once, its parse going on from one to the
    // next with its chains: no warming and no overlap but for the first.
    std::size_t run = 1;  // at most maxrun
    unsigned drop = 0;    // for the tests: every how many records a worker drops
};
constexpr std::size_t maxrun = 8;

// The replay is done with a segment: its records go.
inline void dropsegment(plan& p, segment& sg)
{
    std::vector<searchrec>().swap(sg.recs);
    p.recbytes.fetch_sub(sg.bytes, std::memory_order_relaxed);
    sg.bytes = 0;
}

// What a thread needs to parse segments: its chains and, when the stream is
// not in one piece, the bytes a segment reads (a window before it, and a
// match's length after it), copied from the rows.
struct searcher {
    chains ch;
    std::unique_ptr<unsigned char[]> buf;
    std::size_t searches = 0;  // in the last segment
    // Where the parse of the segment before stopped, when the next segment
    // is to go on from it: the position and the length of the match found
    // there (the parse's one state that carries over).
    std::size_t goeson = ~std::size_t{0}, at = 0;
    unsigned matchlength = 0;

    bool make(const plan& p)
    {
        if (!p.src->whole) {
            buf.reset(new (std::nothrow) unsigned char[p.segbytes + p.overlap + p.wsize + 2 * maxmatch + deflateslack]);
            if (!buf) return false;
        }
        // A parse that goes on across segments inserts without end.
        return ch.make(p.wsize, p.run > 1 ? p.n : p.segbytes + p.overlap + p.wsize);
    }
    // The bytes of [a - overlap - wsize, b + a match) where parseahead reads them.
    bytesat view(const plan& p, std::size_t a, std::size_t b)
    {
        if (p.src->whole) return {p.src->whole, 0};
        const std::size_t from = a > p.overlap ? a - p.overlap : 0;
        const std::size_t lo = from > p.wsize ? from - p.wsize : 0, hi = std::min(p.n, b + 2 * maxmatch);
        p.src->copy(lo, hi - lo, buf.get());
        std::memset(buf.get() + (hi - lo), 0, deflateslack);
        return {buf.get(), lo};
    }
};

// Parses segment k, taken, and hands over its searches.
void runsegment(plan& p, std::size_t k, searcher& w);
// A worker: takes the next free segment, no further ahead of the replay
// than plan.ahead, parses it and hands over its searches.
void work(plan& p);

// Records done ahead of the replay at most, about: an RGBA photo's workers
// record most positions, and would otherwise hold megabytes each.
constexpr std::size_t recbudget = std::size_t{2} << 20;
// The workers that fit the memory the threads may have, for a parse that
// searched searched times in done bytes (the workers record about as many).
int workersfor(int most, std::uint64_t searched, std::size_t done, unsigned wsize, std::size_t overlap);

}  // namespace kolvik::encoder
