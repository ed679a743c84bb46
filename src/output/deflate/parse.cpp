// zlib's deflate_slow as libpng drives it, replayed on one thread, with the
// match search run ahead on others: each worker parses segments of its own
// and records the searches it made; the replay takes a record only where it
// is provably zlib's answer, and searches itself elsewhere. Whatever the
// workers guess, only how often a record is taken changes, never a byte.
// The workers also record where no search is made, and the replay leaves
// its hash chains be while records answer it (reading a chain's head and
// inserting every position are then most of its work), catching them up
// from the window before it searches itself.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common.h"
#include "output/deflate.h"
#include "output/deflate/chains.h"
#include "output/deflate/encoder.h"
#include "output/deflate/runahead.h"
#ifndef KOLVIK_FASTDEFLATE
#include "deflateprobe.h"
#endif

namespace kolvik {

int encodethreads = 0;
std::size_t fromrecords = 0;
long encodeoverlap = -1;
int encodedrop = 0;

bool fastencode() { return KOLVIK_FASTDEFLATE != 0; }

namespace encoder {
namespace {

// --- zlib's deflate, driven as libpng drives it ----------------------------

// A worker's record as the answer of the search at s from prevlength, when
// it is provably zlib's: made with the same chain length (the length from
// which the search started decides it: quartered from goodlength on), and
// either it found something (then it found the chain's longest, at the first
// candidate reaching it, and is longer than prevlength or nothing is) or it
// found nothing longer than a length no shorter than prevlength.
inline bool answer(const searchrec& r, std::size_t s, unsigned prevlength, unsigned& got, std::size_t& at)
{
    if ((r.from >= goodlength) != (prevlength >= goodlength)) return false;
    if (r.len != 0) {
        got = r.len <= prevlength ? prevlength : r.len;
        if (r.len > prevlength) at = s - (r.offdist & 0x7fff);
        return true;
    }
    if (r.from > prevlength) return false;
    got = prevlength;
    return true;
}

template <class C>
struct deflater {
    const source* src = nullptr;
    bytesat d{};  // the whole stream, or the window copied from the rows
    std::unique_ptr<unsigned char[]> win;  // 2 wsize + deflateslack bytes, when copied
    uLong adler = 1;  // adler32 of what has been read
    std::size_t n = 0;
    unsigned wsize = 0, maxdist = 0;
    C ch;

    // deflate_state's window, in positions of the whole stream: the window
    // holds [base, base + 2 wsize); strstart + lookahead is what has been
    // read into it; avail is what is left of the current deflate call's input.
    std::size_t base = 0, strstart = 0, lookahead = 0, avail = 0, blockstart = 0;
    unsigned matchlength = minmatch - 1;
    std::size_t matchstart = 0;
    bool available = false;    // match_available: a literal waits
    std::uint64_t walked = 0;  // candidates compared: the cost of the search
    std::uint64_t searched = 0;  // searches asked for

    plan* lead = nullptr;          // the workers' answers, when there are any
    std::size_t curseg = ~std::size_t{0};
    std::size_t cursor = 0;
    const std::vector<searchrec>* recs = nullptr;
    // With plan.marks, the replay inserts only where it searches itself:
    // its chains hold every position before inserted (from a window back),
    // and are caught up before they are looked at.
    bool marks = false;
    std::size_t inserted = 0, segend = 0;
    std::size_t fromrecs = 0;  // steps that took a record so (fromrecords)

    std::unique_ptr<blockcoder> own;
    blockcoder* coder = nullptr;  // the block being filled: own, or one of line's
    codeline* line = nullptr;     // block coding behind the replay, when it runs
    bitwriter bw;
    idatsink* sink = nullptr;

    // deflate.c's fill_window: the slide at strstart >= wsize + MAX_DIST
    // moves base; what it drops from the hash chains is what lies at or below
    // base (the window's 0 is NIL). A stream in one piece is read in place;
    // rows are copied into the window as zlib copies its input.
    void fill()
    {
        do {
            std::size_t more = 2 * std::size_t{wsize} - lookahead - (strstart - base);
            if (strstart - base >= wsize + maxdist) {
                base += wsize;
                more += wsize;
                if (win) {
                    std::memmove(win.get(), win.get() + wsize, strstart + lookahead - base);
                    d.base = base;
                }
            }
            if (avail == 0) break;
            const std::size_t k = std::min(avail, more), at = strstart + lookahead;
            if (win) src->copy(at, k, win.get() + (at - base));
            adler = adler32_z(adler, d(at), k);
            avail -= k;
            lookahead += k;
        } while (lookahead < minlookahead && avail != 0);
    }

    // deflate.c's FLUSH_BLOCK: the block's bytes can be stored only while
    // block_start is still in the window.
    void flushblock(bool last)
    {
        const bool inwindow = blockstart >= base;
        const unsigned char* stored = inwindow ? d(blockstart) : nullptr;
        if (line) {
            coder = line->handover(stored, strstart - blockstart, last, win != nullptr);
        } else {
            coder->flush(bw, stored, strstart - blockstart, last);
            sink->put(bw.out.data(), bw.out.size());
            bw.out.clear();
        }
        blockstart = strstart;
    }


    // The replay's way to a search's answer: a worker's record where it is
    // zlib's answer (see answer), else the search itself.
    unsigned search(std::size_t s, unsigned h, unsigned prevlength, unsigned nice, std::size_t& at)
    {
        ++searched;
        if (lead) {
            const std::size_t k = s / lead->segbytes;
            if (k != curseg) entersegment(k);
            if (recs) {
                const std::uint32_t off = static_cast<std::uint32_t>(s - k * lead->segbytes);
                while (cursor < recs->size() && (*recs)[cursor].offdist >> 15 < off) ++cursor;
                unsigned got;
                if (cursor < recs->size() && (*recs)[cursor].offdist >> 15 == off &&
                    answer((*recs)[cursor], s, prevlength, got, at))
                    return got;
            }
        }
        return longest(d, ch, h, s > maxdist ? s - maxdist : 0, s, prevlength, nice,
                       prevlength >= goodlength ? maxchain >> 2 : maxchain, at, walked);
    }

    void entersegment(std::size_t k);

    // The answer at s from the current segment's records, as the search
    // would give it (see search): false when there is none.
    bool fromrecord(std::size_t s, unsigned prevlength)
    {
        // No search after a match of maxlazy, whatever the chains hold.
        if (prevlength >= maxlazy) return true;
        if (!recs) return false;
        const std::uint32_t off = static_cast<std::uint32_t>(s - curseg * lead->segbytes);
        while (cursor < recs->size() && (*recs)[cursor].offdist >> 15 < off) ++cursor;
        if (cursor == recs->size() || (*recs)[cursor].offdist >> 15 != off) return false;
        const searchrec& r = (*recs)[cursor];
        if (r.from == nosearch) return true;
        unsigned got;
        std::size_t at = 0;
        if (!answer(r, s, prevlength, got, at)) return false;
        if (got > prevlength) {
            matchstart = at;
            matchlength = got;
            if (matchlength == minmatch && s - matchstart > toofar) matchlength = minmatch - 1;
        } else {
            matchlength = static_cast<unsigned>(std::min<std::size_t>(prevlength, lookahead));
        }
        return true;
    }

    // The chains as zlib's at s: every position before s is inserted that a
    // search at s or later can reach or find as its head (those after base).
    void catchup(std::size_t s)
    {
        std::size_t q = std::max(inserted, base);
        if (s - q > wsize) {
            ch.reset();
            q = std::max(base, s - wsize);
        }
        const std::size_t last = n >= minmatch ? n - minmatch : 0;
        for (; q < s && q <= last; ++q) ch.insert(q, hash3(d(q)));
        inserted = s;
    }

    // While the replay waits for segment k, it parses the next free one
    // itself, so that every thread searches. False when there is none.
    std::unique_ptr<searcher> helper;
    bool help(std::size_t k)
    {
        std::size_t j = lead->next.load(std::memory_order_relaxed);
        if (j >= lead->count || j >= k + lead->ahead) return false;
        if (!lead->next.compare_exchange_strong(j, j + 1, std::memory_order_relaxed)) return true;
        int st = segfree;
        if (!lead->seg[j].state.compare_exchange_strong(st, segtaken, std::memory_order_acq_rel)) return true;
        if (!helper) {
            helper.reset(new (std::nothrow) searcher);
            if (helper && !helper->make(*lead)) helper.reset();
        }
        if (!helper) {
            lead->seg[j].state.store(seggivenup, std::memory_order_release);
            lead->seg[j].state.notify_all();
            return false;
        }
        runsegment(*lead, j, *helper);
        return true;
    }

    // deflate.c's deflate_slow, one call: returns when it needs more input
    // (or, finishing, at the end). Compiled apart with plan.marks, so that
    // the loop on one thread stays as it was.
    void slow(bool finish)
    {
        if (marks) slowof<true>(finish);
        else slowof<false>(finish);
    }
    template <bool lazy>
    void slowof(bool finish)
    {
        const statictables& t = fixed();
        for (;;) {
            if (lookahead < minlookahead) {
                fill();
                if (lookahead < minlookahead && !finish) return;
                if (lookahead == 0) break;
            }
            const std::size_t s = strstart;
            // Where the bytes are stays put until the next fill: a copy the
            // stores below cannot change, kept in registers.
            const bytesat dv = d;
            const unsigned prevlength = matchlength;
            const std::size_t prevmatch = matchstart;
            matchlength = minmatch - 1;
            bool own = true;
            if (lazy) {
                if (s >= segend) entersegment(s / lead->segbytes);
                own = !fromrecord(s, prevlength);
                if (!own && prevlength < maxlazy) ++fromrecs;
                if (own && inserted < s) catchup(s);
            }
            std::size_t hh = 0;
            unsigned h = 0;
            const bool three = own && lookahead >= minmatch;
            if (three) {
                h = hash3(dv(s));
                hh = ch.newest(h);
            }
            if (own && hh > base && prevlength < maxlazy && s - hh <= maxdist) {
                const unsigned nice = static_cast<unsigned>(std::min<std::size_t>(maxmatch, lookahead));
                std::size_t at = 0;
                const unsigned got = search(s, h, prevlength, nice, at);
                if (got > prevlength) {
                    matchstart = at;
                    matchlength = got;
                    // A match of three bytes this far costs more than its literals.
                    if (matchlength == minmatch && s - matchstart > toofar) matchlength = minmatch - 1;
                } else {
                    matchlength = std::min<std::size_t>(prevlength, lookahead);
                }
            }
            // zlib inserts s before its search, which starts at the position
            // that was newest: the same chain.
            if (three) ch.insert(s, h);
            if (prevlength >= minmatch && matchlength <= prevlength) {
                const std::size_t maxinsert = s + lookahead - minmatch;
                const bool full = coder->match(static_cast<unsigned>(s - 1 - prevmatch), prevlength - minmatch, t);
                lookahead -= prevlength - 1;
                const std::size_t end = s + prevlength - 1;
                if (own) {
                    for (std::size_t q = s + 1; q < end; ++q)
                        if (q <= maxinsert) ch.insert(q, hash3(dv(q)));
                    if (lazy) inserted = end;
                }
                strstart = end;
                available = false;
                matchlength = minmatch - 1;
                if (full) flushblock(false);
            } else if (available) {
                if (coder->literal(*dv(s - 1))) flushblock(false);
                strstart = s + 1;
                lookahead--;
                if (lazy && own) inserted = s + 1;
            } else {
                available = true;
                strstart = s + 1;
                lookahead--;
                if (lazy && own) inserted = s + 1;
            }
        }
        if (available) {
            coder->literal(*d(strstart - 1));
            available = false;
        }
        flushblock(true);
    }
};

template <class C>
void deflater<C>::entersegment(std::size_t k)
{
    if (recs) {
        // Leaving a segment: its answers are not needed again.
        dropsegment(*lead, lead->seg[curseg]);
        recs = nullptr;
    }
    // Segments passed without a search: no worker need start them, and
    // what a worker finished there is not needed.
    for (std::size_t j = curseg == ~std::size_t{0} ? lead->first : curseg + 1; j < k && j < lead->count; ++j) {
        if (j < lead->first) continue;
        int st = segfree;
        if (!lead->seg[j].state.compare_exchange_strong(st, seggivenup, std::memory_order_acq_rel) && st == segdone)
            dropsegment(*lead, lead->seg[j]);
    }
    curseg = k;
    cursor = 0;
    segend = (k + 1) * lead->segbytes;
    if (k < lead->first || k >= lead->count) return;
    lead->replaying.store(k, std::memory_order_release);
    lead->replaying.notify_all();
    segment& sg = lead->seg[k];
    int st = segfree;
    if (sg.state.compare_exchange_strong(st, seggivenup, std::memory_order_acq_rel)) return;  // no worker has it
    while ((st = sg.state.load(std::memory_order_acquire)) == segtaken)
        if (!help(k)) sg.state.wait(segtaken, std::memory_order_acquire);
    if (st == segdone) recs = &sg.recs;
}


// Work below which threads do not pay: stream bytes. Candidates compared a
// byte in the first part tell an image that compresses very well (it walks
// short chains): there long matches keep a worker's parse out of step with
// zlib's for tens of kilobytes, so the workers start their parse earlier.
constexpr std::size_t threadbytes = std::size_t{1} << 20;
constexpr std::size_t samplebytes = std::size_t{1} << 18;
// A photo shows itself sooner: where the first part's search is already a
// photo's, the other threads start there, not a quarter megabyte in.
constexpr std::size_t firstsamplebytes = std::size_t{1} << 16;
constexpr std::uint64_t walkedperbyte = 8;
constexpr std::size_t overlapbytes = std::size_t{40} << 10;
constexpr std::size_t segmentrun = 4;
static_assert(segmentrun <= maxrun);

int threadsfor(std::size_t n)
{
    if (encodethreads > 0) return std::min(encodethreads, partsmost);
    return partsfor(n, threadbytes, partsmost);
}

// One image's encode: 1 written, 0 when the file could not be written, -1
// when the memory it needs could not be had (then nothing was written).
template <class C>
int encodeidat(std::FILE* fp, const source& src)
{
    // png_image_size: the data size libpng tells png_deflate_claim.
    const std::size_t rowlen = src.rowlen, rows = src.nrows, rowbytes = rowlen - 1;
    const std::size_t datasize = rowbytes < 32768 && rows < 32768 ? rowlen * rows : 0xffffffffu;
    const unsigned bits = windowbits(datasize);

    // Everything the encode needs on one thread, had before a byte is
    // written: without it, libpng writes the image data instead.
    std::unique_ptr<idatsink> sink(new (std::nothrow) idatsink);
    std::unique_ptr<deflater<C>> z(new (std::nothrow) deflater<C>);
    fromrecords = 0;
    if (!sink || !z) return -1;
    deflater<C>& s = *z;
    s.src = &src;
    s.n = rowlen * rows;
    s.wsize = 1u << bits;
    s.maxdist = s.wsize - minlookahead;  // MAX_DIST
    s.own.reset(new (std::nothrow) blockcoder);
    s.coder = s.own.get();
    if (!s.own || !s.ch.make(s.wsize, s.n)) return -1;
    if (src.whole) {
        s.d = {src.whole, 0};
    } else {
        s.win.reset(new (std::nothrow) unsigned char[2 * std::size_t{s.wsize} + deflateslack]());
        if (!s.win) return -1;
        s.d = {s.win.get(), 0};
    }
    try {
        // A block's bytes: at most 2,047 symbols of 48 bits, or stored when
        // that is smaller, and the trees.
        s.bw.out.reserve(std::size_t{1} << 16);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    sink->fp = fp;
    unsigned char header[2];
    zlibheader(bits, datasize, header);
    sink->put(header, 2);
    s.sink = sink.get();

    // libpng hands deflate one row per call, Z_NO_FLUSH, then Z_FINISH with
    // no input (png_write_filtered_row, png_write_finish_row).
    std::size_t row = 0;
    auto feed = [&](std::size_t upto) {
        for (; row < rows && row * rowlen < upto; ++row) {
            s.avail = rowlen;
            s.slow(false);
        }
    };
    bool finished = false;
    const int threads = threadsfor(s.n);
    if (threads > 1) {
        // The first part on this thread alone, to see whether the search is
        // worth threads at all.
        auto flat = [&] { return s.walked < walkedperbyte * s.strstart; };
        feed(firstsamplebytes);
        if (flat()) feed(samplebytes);
        const std::size_t done = s.strstart;
        if (row < rows) {
            plan p;
            p.src = &src;
            p.n = s.n;
            p.wsize = s.wsize;
            p.maxdist = s.maxdist;
            p.segbytes = segmentbytes;
            p.count = (s.n + segmentbytes - 1) / segmentbytes;
            p.first = (row * rowlen + segmentbytes) / segmentbytes;  // beyond all that was read
            p.next.store(p.first);
            p.replaying.store(p.first);
            const bool compressible = flat();
            // Photos too: where the replay reads its chains only to take a
            // record, it is the thread the others wait for (an RGBA photo on
            // 15 processors), or the one that searches less (on two).
            p.marks = true;
            p.drop = static_cast<unsigned>(std::max(encodedrop, 0));
            if (compressible) {
                p.overlap = encodeoverlap >= 0 ? static_cast<std::size_t>(encodeoverlap) : overlapbytes;
                p.run = segmentrun;
            }
            p.ahead = (2 * static_cast<std::size_t>(threads) + 2) * p.run;
            p.recbudget = recbudget;
            p.seg.reset(new (std::nothrow) segment[p.count]);
            if (p.seg) {
                s.lead = &p;
                s.marks = p.marks;
                s.inserted = s.strstart;
                // The blocks coded behind the replay, on a thread more; on
                // two processors that thread would take the worker's time.
                std::unique_ptr<codeline> line(threads >= 3 ? new (std::nothrow) codeline : nullptr);
                if (line && line->make(s.bw, *sink, *s.coder)) {
                    s.line = line.get();
                    s.coder = &line->slots[0].coder;
                }
                const int coders = s.line ? 1 : 0;
                const int workers = workersfor(threads - 1, s.searched, done, s.wsize, p.overlap);
                p.near = static_cast<std::size_t>(workers);
                forparts(1 + coders + workers, [&](int t) {
                    if (t > coders) {
                        work(p);
                        return;
                    }
                    if (t == 1) {
                        line->run();
                        return;
                    }
                    feed(~std::size_t{0});
                    s.avail = 0;
                    s.slow(true);
                    if (s.line) s.line->drain();
                    // Done: workers waiting to run ahead may stop.
                    if (s.recs) dropsegment(p, p.seg[s.curseg]);
                    s.recs = nullptr;
                    p.replaying.store(p.count, std::memory_order_release);
                    p.replaying.notify_all();
                });
                s.lead = nullptr;
                s.line = nullptr;
                s.marks = false;
                finished = true;
            }
        }
    }
    if (!finished) {
        feed(~std::size_t{0});
        s.avail = 0;
        s.slow(true);
    }
    // The trailer: adler32 of the data, most significant byte first.
    const uLong adler = s.adler;
    const unsigned char trailer[4] = {static_cast<unsigned char>(adler >> 24), static_cast<unsigned char>(adler >> 16),
                                      static_cast<unsigned char>(adler >> 8), static_cast<unsigned char>(adler)};
    sink->put(trailer, 4);
    sink->finish();
    fromrecords = s.fromrecs;
    return sink->ok ? 1 : 0;
}

}  // namespace

void source::copy(std::size_t from, std::size_t len, unsigned char* out) const
{
    std::size_t y = from / rowlen, x = from % rowlen;
    while (len != 0) {
        if (x == 0) {
            *out++ = 0;  // the filter byte: None
            --len;
            x = 1;
            continue;
        }
        const std::size_t k = std::min(len, rowlen - x);
        std::memcpy(out, rows[y] + (x - 1), k);
        out += k;
        len -= k;
        x += k;
        if (x == rowlen) {
            x = 0;
            ++y;
        }
    }
}

}  // namespace encoder

int writeidat(std::FILE* fp, const unsigned char* const* rows, std::size_t rowlen, std::size_t nrows,
              const unsigned char* whole)
{
    const encoder::source src{rows, whole, rowlen, nrows};
    // Every position of a stream under 65,536 bytes fits 16 bits.
    return rowlen * nrows < 65536 ? encoder::encodeidat<encoder::smallchains>(fp, src)
                                  : encoder::encodeidat<encoder::chains>(fp, src);
}

}  // namespace kolvik
