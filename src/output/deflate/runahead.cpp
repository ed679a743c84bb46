// The workers' side of the search run ahead: a segment's lazy parse, its
// records, and how many workers the memory allows.
#include <algorithm>

#include "output/deflate/runahead.h"

namespace kolvik::encoder {
namespace {


// A worker's lazy parse of [a, b), as deflate_slow's would be if it started
// there (or plan.overlap before it) just after a match: every position from
// a wsize before its start is inserted, so that the chains it walks are the
// true chains (every earlier position with the same hash, newest first,
// within the distance limits), and each search in [a, b) is recorded with
// the length it started from.
// When the parse goes on from the segment before (w.goeson is a), its
// chains and state are taken as they are.
void parseahead(const plan& p, std::size_t a, std::size_t b, searcher& w, const bytesat d, std::vector<searchrec>& out)
{
    const std::size_t n = p.n;
    const unsigned maxdist = p.maxdist;
    chains& ch = w.ch;
    const std::size_t lastins = n >= minmatch ? n - minmatch : 0;  // the last position with three bytes
    auto insert = [&](std::size_t q) { ch.insert(q, hash3(d(q))); };
    // Whether a literal waits (match_available) changes no search, so it is
    // not kept.
    unsigned matchlength = minmatch - 1;
    std::size_t matchstart = 0;
    std::uint64_t walked = 0;
    unsigned dropping = 0;
    auto record = [&](const searchrec& r) {
        if (p.drop == 0 || ++dropping % p.drop != 0) out.push_back(r);
    };
    std::size_t s;
    if (w.goeson == a) {
        s = w.at;
        matchlength = w.matchlength;
    } else {
        ch.reset();
        s = a > p.overlap ? a - p.overlap : 0;
        for (std::size_t q = s > p.wsize ? s - p.wsize : 0; q < s && q <= lastins && n >= minmatch; ++q) insert(q);
    }
    while (s < b) {
        std::uint32_t hh = 0;
        unsigned h = 0;
        const bool three = n >= minmatch && s <= lastins;
        if (three) {
            h = hash3(d(s));
            hh = ch.newest(h);
        }
        const unsigned prevlength = matchlength;
        matchlength = minmatch - 1;
        if (hh != 0 && prevlength < maxlazy && s - hh <= maxdist) {
            // A head at MAX_DIST exactly is searched only while it is in
            // zlib's window, which the replay alone knows: no record.
            const bool keep = s >= a && (!p.marks || s - hh < maxdist);
            const unsigned nice = static_cast<unsigned>(std::min<std::size_t>(maxmatch, n - s));
            std::size_t at = 0;
            const unsigned got = longest(d, ch, h, s > maxdist ? s - maxdist : 0, s, prevlength, nice,
                                         prevlength >= goodlength ? maxchain >> 2 : maxchain, at, walked);
            searchrec r{static_cast<std::uint32_t>(s - a) << 15, 0, static_cast<std::uint16_t>(prevlength)};
            if (got > prevlength) {
                r.len = static_cast<std::uint16_t>(got);
                r.offdist |= static_cast<std::uint32_t>(s - at);
                matchlength = got;
                matchstart = at;
                if (matchlength == minmatch && s - matchstart > toofar) matchlength = minmatch - 1;
            }
            if (keep) record(r);
        } else if (p.marks && s >= a && prevlength < maxlazy) {
            record(searchrec{static_cast<std::uint32_t>(s - a) << 15, 0, nosearch});
        }
        // zlib inserts s before its search, which starts at the position
        // that was newest: the same chain.
        if (three) ch.insert(s, h);
        if (prevlength >= minmatch && matchlength <= prevlength) {
            const std::size_t end = s + prevlength - 1;
            for (std::size_t q = s + 1; q < end; ++q)
                if (q <= lastins) insert(q);
            s = end;
            matchlength = minmatch - 1;
        } else {
            ++s;
        }
    }
    w.goeson = p.run > 1 ? b : ~std::size_t{0};
    w.at = s;
    w.matchlength = matchlength;
}

}  // namespace

void runsegment(plan& p, std::size_t k, searcher& w)
{
    segment& sg = p.seg[k];
    const std::size_t a = k * p.segbytes, b = std::min(p.n, a + p.segbytes);
    bool ok = true;
    try {
        // About as many searches as the segment before: no room to spare.
        sg.recs.reserve(w.searches ? w.searches + w.searches / 8 : (b - a) / 16);
        parseahead(p, a, b, w, w.view(p, a, b), sg.recs);
        w.searches = sg.recs.size();
        sg.bytes = sg.recs.capacity() * sizeof(searchrec);
        p.recbytes.fetch_add(sg.bytes, std::memory_order_relaxed);
    } catch (const std::bad_alloc&) {
        std::vector<searchrec>().swap(sg.recs);
        w.goeson = ~std::size_t{0};
        ok = false;
    }
    sg.state.store(ok ? segdone : seggivenup, std::memory_order_release);
    sg.state.notify_all();
}

void work(plan& p)
{
    std::unique_ptr<searcher> w(new (std::nothrow) searcher);
    if (!w || !w->make(p)) return;
    for (;;) {
        const std::size_t k = p.next.fetch_add(p.run, std::memory_order_relaxed);
        if (k >= p.count) return;
        for (;;) {
            const std::size_t r = p.replaying.load(std::memory_order_acquire);
            if (r >= p.count) return;  // the replay is done
            if (k < r + p.ahead && (k <= r + p.near || p.recbytes.load(std::memory_order_relaxed) < p.recbudget)) break;
            p.replaying.wait(r, std::memory_order_acquire);
        }
        // The run's segments are taken at once, so that the replay waits for
        // them rather than parse them itself (but those it has given up).
        const std::size_t end = std::min(p.count, k + p.run);
        bool taken[maxrun];
        for (std::size_t j = k; j < end; ++j) {
            int st = segfree;
            taken[j - k] = p.seg[j].state.compare_exchange_strong(st, segtaken, std::memory_order_acq_rel);
        }
        for (std::size_t j = k; j < end; ++j)
            if (taken[j - k]) runsegment(p, j, *w);
    }
}

// What the threads may hold beyond what one thread holds, about: each worker
// its chains, its window and the records of the segment it parses.
constexpr std::size_t threadsbudget = std::size_t{14} << 20;

int workersfor(int most, std::uint64_t searched, std::size_t done, unsigned wsize, std::size_t overlap)
{
    const std::size_t chainbytes = (wsize / chains::per + 2 * std::size_t{hashsize} + 2) * sizeof(chains::block) +
                                   (wsize / chains::per + 2 * std::size_t{hashsize} + 2 + hashsize) * 4;
    const std::size_t recs = static_cast<std::size_t>(searched * segmentbytes / (done ? done : 1));
    const std::size_t each = chainbytes + segmentbytes + overlap + wsize + recs * sizeof(searchrec) * 5 / 4;
    const std::size_t fit = (threadsbudget - recbudget) / each;
    return static_cast<int>(std::max<std::size_t>(1, std::min<std::size_t>(static_cast<std::size_t>(most), fit)));
}

}  // namespace kolvik::encoder
