// The image data of a PNG as libpng 1.6.39 and zlib 1.2.13 write it at our
// settings, byte for byte, without going through them: the same parse, the
// same blocks, the same chunks. The rules come from zlib's deflate.c and
// trees.c and libpng's pngwutil.c, each named where it is used; the code is
// our own. Being our own, the match search can run ahead on other threads
// while one thread replays zlib's parse and takes their answers only where
// they are provably zlib's (see parseahead and the replay below).
#include "output/deflate.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common.h"
#ifndef KOLVIK_FASTDEFLATE
#include "deflateprobe.h"
#endif

namespace kolvik {

int encodethreads = 0;

bool fastencode() { return KOLVIK_FASTDEFLATE != 0; }

namespace {

// zlib's deflate.h and level 9 of deflate.c's configuration table.
constexpr unsigned minmatch = 3, maxmatch = 258;
constexpr unsigned minlookahead = maxmatch + minmatch + 1;  // MIN_LOOKAHEAD
constexpr unsigned hashbits = 5 + 7;                        // memLevel + 7
constexpr unsigned hashsize = 1u << hashbits, hashmask = hashsize - 1;
constexpr unsigned goodlength = 32, maxlazy = 258, maxchain = 4096;
constexpr unsigned toofar = 4096;                       // deflate.c's TOO_FAR
constexpr unsigned symbolsmost = (1u << (5 + 6)) - 1;   // lit_bufsize - 1: a block's symbols
constexpr std::size_t idatsize = 8192;                  // libpng's PNG_ZBUF_SIZE

// zlib's hash of three bytes, UPDATE_HASH applied three times: with a shift
// of 4 and 12 bits the byte before them has shifted out.
inline unsigned hash3(const unsigned char* p) { return ((p[0] << 8) ^ (p[1] << 4) ^ p[2]) & hashmask; }

inline std::uint32_t load32(const unsigned char* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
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

// --- the hash chains ---------------------------------------------------------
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
// than it (at untouched). Reads up to 7 bytes past s + nice.
template <class C>
inline unsigned longest(const unsigned char* d, const C& c, unsigned h, std::size_t limit, std::size_t s,
                        unsigned best, unsigned nice, unsigned chain, std::size_t& at, std::uint64_t& walked)
{
    if (best >= nice) return best;
    const std::uint32_t cb = c.cur[h];
    const auto* b = c.blocks[cb >> 5];
    int i = static_cast<int>(cb & 31) - 1;  // the next candidate: b[i]
    unsigned left = chain;                   // candidates that may yet be compared
    const unsigned char* scan = d + s;
    // A candidate can be longer than best only if it has the first four
    // bytes (three while best is 2) and the four ending at best: other
    // candidates are passed over on two loads, as zlib passes them over on
    // its two-byte loads.
    unsigned off = best >= 3 ? best - 3 : 0;
    std::uint32_t mask = best >= 3 ? ~0u : 0xffffffu;
    std::uint32_t start = load32(scan) & mask, end = load32(scan + off) & mask;
    // A block at a time: the candidates of a block that are in reach and
    // within the chain are found first, so that the loop over them checks
    // neither. Only the first candidate of all can be out of reach at the
    // top of its block (the walk enters a block only when its newest is in
    // reach), and it is compared anyway.
    for (;;) {
        int lo = 0;
        if (b[0] <= limit) {
            lo = i;
            while (lo > 0 && b[lo - 1] > limit) --lo;
        }
        if (static_cast<unsigned>(i - lo + 1) > left) lo = i + 1 - static_cast<int>(left);
        for (int k = i; k >= lo; --k) {
            const unsigned char* m = d + b[k];
            if ((load32(m + off) & mask) != end || (load32(m) & mask) != start) continue;
            const unsigned len = common(scan + 3, m + 3, nice - 3) + 3;
            if (len > best) {
                at = b[k];
                best = len;
                if (len >= nice) {
                    left -= static_cast<unsigned>(i - k + 1);
                    goto done;
                }
                off = best - 3;
                mask = ~0u;
                start = load32(scan);
                end = load32(scan + off);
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

// --- Huffman trees: zlib's trees.c -----------------------------------------

constexpr int lcodes = 286, dcodes = 30, blcodes = 19, literals = 256, endblock = 256;
constexpr int heapsize = 2 * lcodes + 1;
constexpr int extralbits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr int extradbits[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr int extrablbits[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
constexpr unsigned char blorder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr unsigned bitreverse(unsigned code, int len)
{
    unsigned r = 0;
    for (int i = 0; i < len; ++i) r = (r << 1) | ((code >> i) & 1);
    return r;
}

// trees.c's gen_codes: canonical codes from the lengths, bits reversed.
constexpr void gencodes(const std::uint16_t* len, std::uint16_t* code, int maxcode, const std::uint16_t* blcount)
{
    std::uint16_t next[16] = {};
    unsigned c = 0;
    for (int bits = 1; bits <= 15; ++bits) {
        c = (c + blcount[bits - 1]) << 1;
        next[bits] = static_cast<std::uint16_t>(c);
    }
    for (int n = 0; n <= maxcode; ++n)
        if (const int l = len[n]) code[n] = static_cast<std::uint16_t>(bitreverse(next[l]++, l));
}

// trees.c's tr_static_init: the length and distance code maps and the fixed trees.
struct statictables {
    unsigned char lengthcode[256];
    unsigned char distcode[512];
    int baselength[29];
    int basedist[30];
    std::uint16_t llen[288], lcode[288];
    std::uint16_t dlen[30], dcode[30];
};

constexpr statictables makestatic()
{
    statictables t{};
    int length = 0, code;
    for (code = 0; code < 28; ++code) {
        t.baselength[code] = length;
        for (int n = 0; n < (1 << extralbits[code]); ++n) t.lengthcode[length++] = static_cast<unsigned char>(code);
    }
    t.lengthcode[255] = static_cast<unsigned char>(code);  // length 258 is code 285, not 284 + 31
    t.baselength[28] = 0;
    int dist = 0;
    for (code = 0; code < 16; ++code) {
        t.basedist[code] = dist;
        for (int n = 0; n < (1 << extradbits[code]); ++n) t.distcode[dist++] = static_cast<unsigned char>(code);
    }
    dist >>= 7;
    for (; code < dcodes; ++code) {
        t.basedist[code] = dist << 7;
        for (int n = 0; n < (1 << (extradbits[code] - 7)); ++n) t.distcode[256 + dist++] = static_cast<unsigned char>(code);
    }
    std::uint16_t blcount[16] = {};
    int n = 0;
    while (n <= 143) t.llen[n++] = 8, blcount[8]++;
    while (n <= 255) t.llen[n++] = 9, blcount[9]++;
    while (n <= 279) t.llen[n++] = 7, blcount[7]++;
    while (n <= 287) t.llen[n++] = 8, blcount[8]++;
    gencodes(t.llen, t.lcode, lcodes + 1, blcount);
    for (n = 0; n < dcodes; ++n) t.dlen[n] = 5, t.dcode[n] = static_cast<std::uint16_t>(bitreverse(static_cast<unsigned>(n), 5));
    return t;
}

const statictables& fixed()
{
    // Made when kolvik is compiled, as zlib's trees.h holds them: a run of
    // small images pays nothing for them.
    static constexpr statictables t = makestatic();
    return t;
}

// deflate.h's d_code, of a distance less one.
inline unsigned distcodeof(unsigned dist, const statictables& t)
{
    return dist < 256 ? t.distcode[dist] : t.distcode[256 + (dist >> 7)];
}

struct tree {
    std::uint16_t freq[heapsize];
    std::uint16_t dad[heapsize];
    std::uint16_t len[heapsize + 1];
    std::uint16_t code[heapsize];
    int maxcode;
};

struct treekind {
    const std::uint16_t* staticlen;  // null for the bit length tree
    const int* extra;
    int extrabase, elems, maxlength;
};

// What build_tree, gen_bitlen and build_bl_tree share in zlib's state.
struct treework {
    int heap[heapsize];
    int heaplen, heapmax;
    unsigned char depth[heapsize];
    std::uint16_t blcount[16];
    std::uint64_t optlen, staticlen;  // ulg: its wrap-around is part of the sums
};

// trees.c's smaller: frequency, then depth, as the tie-break.
inline bool smaller(const tree& t, const treework& w, int n, int m)
{
    return t.freq[n] < t.freq[m] || (t.freq[n] == t.freq[m] && w.depth[n] <= w.depth[m]);
}

// trees.c's pqdownheap.
void downheap(const tree& t, treework& w, int k)
{
    const int v = w.heap[k];
    int j = k << 1;
    while (j <= w.heaplen) {
        if (j < w.heaplen && smaller(t, w, w.heap[j + 1], w.heap[j])) j++;
        if (smaller(t, w, v, w.heap[j])) break;
        w.heap[k] = w.heap[j];
        k = j;
        j <<= 1;
    }
    w.heap[k] = v;
}

// trees.c's gen_bitlen, with its repair of lengths beyond the limit.
void genbitlen(tree& t, treework& w, const treekind& kind)
{
    for (auto& c : w.blcount) c = 0;
    t.len[w.heap[w.heapmax]] = 0;
    int overflow = 0, h;
    for (h = w.heapmax + 1; h < heapsize; ++h) {
        const int n = w.heap[h];
        int bits = t.len[t.dad[n]] + 1;
        if (bits > kind.maxlength) bits = kind.maxlength, overflow++;
        t.len[n] = static_cast<std::uint16_t>(bits);
        if (n > t.maxcode) continue;
        w.blcount[bits]++;
        const int xbits = n >= kind.extrabase ? kind.extra[n - kind.extrabase] : 0;
        const std::uint64_t f = t.freq[n];
        w.optlen += f * static_cast<unsigned>(bits + xbits);
        if (kind.staticlen) w.staticlen += f * static_cast<unsigned>(kind.staticlen[n] + xbits);
    }
    if (overflow == 0) return;
    do {
        int bits = kind.maxlength - 1;
        while (w.blcount[bits] == 0) bits--;
        w.blcount[bits]--;
        w.blcount[bits + 1] += 2;
        w.blcount[kind.maxlength]--;
        overflow -= 2;
    } while (overflow > 0);
    for (int bits = kind.maxlength; bits != 0; bits--) {
        int n = w.blcount[bits];
        while (n != 0) {
            const int m = w.heap[--h];
            if (m > t.maxcode) continue;
            if (t.len[m] != bits) {
                w.optlen += (static_cast<std::uint64_t>(bits) - t.len[m]) * t.freq[m];
                t.len[m] = static_cast<std::uint16_t>(bits);
            }
            n--;
        }
    }
}

// trees.c's build_tree.
void buildtree(tree& t, treework& w, const treekind& kind)
{
    w.heaplen = 0;
    w.heapmax = heapsize;
    int maxcode = -1;
    for (int n = 0; n < kind.elems; ++n) {
        if (t.freq[n] != 0) {
            w.heap[++w.heaplen] = maxcode = n;
            w.depth[n] = 0;
        } else {
            t.len[n] = 0;
        }
    }
    // At least two codes, so that one bit is sent even for one symbol.
    while (w.heaplen < 2) {
        const int node = w.heap[++w.heaplen] = maxcode < 2 ? ++maxcode : 0;
        t.freq[node] = 1;
        w.depth[node] = 0;
        w.optlen--;
        if (kind.staticlen) w.staticlen -= kind.staticlen[node];
    }
    t.maxcode = maxcode;
    for (int n = w.heaplen / 2; n >= 1; n--) downheap(t, w, n);
    int node = kind.elems;
    do {
        const int n = w.heap[1];
        w.heap[1] = w.heap[w.heaplen--];
        downheap(t, w, 1);
        const int m = w.heap[1];
        w.heap[--w.heapmax] = n;
        w.heap[--w.heapmax] = m;
        t.freq[node] = static_cast<std::uint16_t>(t.freq[n] + t.freq[m]);
        w.depth[node] = static_cast<unsigned char>((w.depth[n] >= w.depth[m] ? w.depth[n] : w.depth[m]) + 1);
        t.dad[n] = t.dad[m] = static_cast<std::uint16_t>(node);
        w.heap[1] = node++;
        downheap(t, w, 1);
    } while (w.heaplen >= 2);
    w.heap[--w.heapmax] = w.heap[1];
    genbitlen(t, w, kind);
    gencodes(t.len, t.code, maxcode, w.blcount);
}

// trees.c's scan_tree: the bit length tree's frequencies for one tree.
void scantree(tree& t, tree& bl)
{
    int prevlen = -1, nextlen = t.len[0], count = 0, maxcount = 7, mincount = 4;
    if (nextlen == 0) maxcount = 138, mincount = 3;
    t.len[t.maxcode + 1] = 0xffff;  // guard
    for (int n = 0; n <= t.maxcode; ++n) {
        const int curlen = nextlen;
        nextlen = t.len[n + 1];
        if (++count < maxcount && curlen == nextlen) continue;
        if (count < mincount) {
            bl.freq[curlen] = static_cast<std::uint16_t>(bl.freq[curlen] + count);
        } else if (curlen != 0) {
            if (curlen != prevlen) bl.freq[curlen]++;
            bl.freq[16]++;
        } else if (count <= 10) {
            bl.freq[17]++;
        } else {
            bl.freq[18]++;
        }
        count = 0;
        prevlen = curlen;
        if (nextlen == 0) maxcount = 138, mincount = 3;
        else if (curlen == nextlen) maxcount = 6, mincount = 3;
        else maxcount = 7, mincount = 4;
    }
}

// --- output ------------------------------------------------------------------

// Where the zlib stream goes: IDAT chunks of idatsize bytes, the rest in a
// last one, as png_compress_IDAT cuts them (it never writes an empty one).
struct idatsink {
    std::FILE* fp;
    unsigned char buf[idatsize];
    std::size_t used = 0;
    bool ok = true;

    void chunk()
    {
        unsigned char head[8] = {static_cast<unsigned char>(used >> 24), static_cast<unsigned char>(used >> 16),
                                 static_cast<unsigned char>(used >> 8), static_cast<unsigned char>(used), 'I', 'D', 'A', 'T'};
        uLong crc = crc32(0L, head + 4, 4);
        crc = crc32(crc, buf, static_cast<uInt>(used));
        const unsigned char tail[4] = {static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
                                       static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
        ok = ok && std::fwrite(head, 1, 8, fp) == 8 && std::fwrite(buf, 1, used, fp) == used &&
             std::fwrite(tail, 1, 4, fp) == 4;
        used = 0;
    }
    void put(const unsigned char* p, std::size_t k)
    {
        while (k) {
            const std::size_t t = std::min(k, idatsize - used);
            std::memcpy(buf + used, p, t);
            used += t;
            p += t;
            k -= t;
            if (used == idatsize) chunk();
        }
    }
    void finish()
    {
        if (used) chunk();
    }
};

// The bits of the deflate stream, least significant first, as trees.c's
// send_bits packs them; bytes are handed to the sink after each block.
struct bitwriter {
    std::uint64_t acc = 0;
    unsigned nbits = 0;
    std::vector<unsigned char> out;

    void put(unsigned value, unsigned len)
    {
        acc |= static_cast<std::uint64_t>(value) << nbits;
        nbits += len;
        if (nbits >= 32) {
            const unsigned char b[4] = {static_cast<unsigned char>(acc), static_cast<unsigned char>(acc >> 8),
                                        static_cast<unsigned char>(acc >> 16), static_cast<unsigned char>(acc >> 24)};
            out.insert(out.end(), b, b + 4);
            acc >>= 32;
            nbits -= 32;
        }
    }
    // trees.c's bi_windup: up to the next byte boundary with zero bits.
    void windup()
    {
        while (nbits > 0) {
            out.push_back(static_cast<unsigned char>(acc));
            acc >>= 8;
            nbits = nbits > 8 ? nbits - 8 : 0;
        }
        acc = 0;
    }
};

// One block's symbols and the trees built from them: zlib's sym_buf and
// dyn_ltree, dyn_dtree, bl_tree.
struct blockcoder {
    std::uint16_t symdist[symbolsmost + 1];
    unsigned char symlc[symbolsmost + 1];
    unsigned nsym = 0;
    tree ltree, dtree, bltree;
    treework w;

    blockcoder() { reset(); }
    // trees.c's init_block.
    void reset()
    {
        std::memset(ltree.freq, 0, sizeof ltree.freq);
        std::memset(dtree.freq, 0, sizeof dtree.freq);
        std::memset(bltree.freq, 0, sizeof bltree.freq);
        ltree.freq[endblock] = 1;
        w.optlen = w.staticlen = 0;
        nsym = 0;
    }
    // deflate.h's _tr_tally_lit and _tr_tally_dist: true when the block is full.
    bool literal(unsigned c)
    {
        symdist[nsym] = 0;
        symlc[nsym++] = static_cast<unsigned char>(c);
        ltree.freq[c]++;
        return nsym == symbolsmost;
    }
    bool match(unsigned dist, unsigned lenless3, const statictables& t)
    {
        symdist[nsym] = static_cast<std::uint16_t>(dist);
        symlc[nsym++] = static_cast<unsigned char>(lenless3);
        ltree.freq[t.lengthcode[lenless3] + literals + 1]++;
        dtree.freq[distcodeof(dist - 1, t)]++;
        return nsym == symbolsmost;
    }

    // trees.c's compress_block.
    void send(bitwriter& bw, const std::uint16_t* lcode, const std::uint16_t* llen, const std::uint16_t* dcode,
              const std::uint16_t* dlen, const statictables& t) const
    {
        for (unsigned i = 0; i < nsym; ++i) {
            unsigned dist = symdist[i];
            unsigned lc = symlc[i];
            if (dist == 0) {
                bw.put(lcode[lc], llen[lc]);
                continue;
            }
            unsigned code = t.lengthcode[lc];
            bw.put(lcode[code + literals + 1], llen[code + literals + 1]);
            if (const int extra = extralbits[code]) bw.put(lc - static_cast<unsigned>(t.baselength[code]), static_cast<unsigned>(extra));
            dist--;
            code = distcodeof(dist, t);
            bw.put(dcode[code], dlen[code]);
            if (const int extra = extradbits[code]) bw.put(dist - static_cast<unsigned>(t.basedist[code]), static_cast<unsigned>(extra));
        }
        bw.put(lcode[endblock], llen[endblock]);
    }

    // trees.c's send_tree.
    void sendtree(bitwriter& bw, const tree& t, int maxcode) const
    {
        int prevlen = -1, nextlen = t.len[0], count = 0, maxcount = 7, mincount = 4;
        if (nextlen == 0) maxcount = 138, mincount = 3;
        for (int n = 0; n <= maxcode; ++n) {
            const int curlen = nextlen;
            nextlen = t.len[n + 1];
            if (++count < maxcount && curlen == nextlen) continue;
            if (count < mincount) {
                do bw.put(bltree.code[curlen], bltree.len[curlen]);
                while (--count != 0);
            } else if (curlen != 0) {
                if (curlen != prevlen) {
                    bw.put(bltree.code[curlen], bltree.len[curlen]);
                    count--;
                }
                bw.put(bltree.code[16], bltree.len[16]);
                bw.put(static_cast<unsigned>(count - 3), 2);
            } else if (count <= 10) {
                bw.put(bltree.code[17], bltree.len[17]);
                bw.put(static_cast<unsigned>(count - 3), 3);
            } else {
                bw.put(bltree.code[18], bltree.len[18]);
                bw.put(static_cast<unsigned>(count - 11), 7);
            }
            count = 0;
            prevlen = curlen;
            if (nextlen == 0) maxcount = 138, mincount = 3;
            else if (curlen == nextlen) maxcount = 6, mincount = 3;
            else maxcount = 7, mincount = 4;
        }
    }

    // trees.c's _tr_flush_block: the smallest of stored (only while the
    // block's bytes are still in the window), fixed and dynamic codes, ties
    // going to stored, then fixed.
    void flush(bitwriter& bw, const unsigned char* stored, std::size_t storedlen, bool last)
    {
        const statictables& t = fixed();
        const treekind lkind{t.llen, extralbits, literals + 1, lcodes, 15};
        const treekind dkind{t.dlen, extradbits, 0, dcodes, 15};
        const treekind blkind{nullptr, extrablbits, 0, blcodes, 7};
        buildtree(ltree, w, lkind);
        buildtree(dtree, w, dkind);
        // build_bl_tree
        scantree(ltree, bltree);
        scantree(dtree, bltree);
        buildtree(bltree, w, blkind);
        int maxblindex;
        for (maxblindex = blcodes - 1; maxblindex >= 3; maxblindex--)
            if (bltree.len[blorder[maxblindex]] != 0) break;
        w.optlen += 3 * (static_cast<std::uint64_t>(maxblindex) + 1) + 5 + 5 + 4;

        std::uint64_t optlenb = (w.optlen + 3 + 7) >> 3;
        const std::uint64_t staticlenb = (w.staticlen + 3 + 7) >> 3;
        if (staticlenb <= optlenb) optlenb = staticlenb;
        if (storedlen + 4 <= optlenb && stored) {
            // _tr_stored_block
            bw.put(last ? 1 : 0, 3);
            bw.windup();
            const unsigned len = static_cast<std::uint16_t>(storedlen);
            const unsigned char lens[4] = {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8),
                                           static_cast<unsigned char>(~len), static_cast<unsigned char>(~len >> 8)};
            bw.out.insert(bw.out.end(), lens, lens + 4);
            bw.out.insert(bw.out.end(), stored, stored + storedlen);
        } else if (staticlenb == optlenb) {
            bw.put((1 << 1) + (last ? 1 : 0), 3);
            send(bw, t.lcode, t.llen, t.dcode, t.dlen, t);
        } else {
            bw.put((2 << 1) + (last ? 1 : 0), 3);
            // send_all_trees
            const int lc = ltree.maxcode + 1, dc = dtree.maxcode + 1, blc = maxblindex + 1;
            bw.put(static_cast<unsigned>(lc - 257), 5);
            bw.put(static_cast<unsigned>(dc - 1), 5);
            bw.put(static_cast<unsigned>(blc - 4), 4);
            for (int rank = 0; rank < blc; ++rank) bw.put(bltree.len[blorder[rank]], 3);
            sendtree(bw, ltree, lc - 1);
            sendtree(bw, dtree, dc - 1);
            send(bw, ltree.code, ltree.len, dtree.code, dtree.len, t);
        }
        reset();
        if (last) bw.windup();
    }
};

// --- the search run ahead ------------------------------------------------

// One search a worker made: at pos, starting from the length from, it found
// len bytes at distance dist, or (len 0) nothing longer than from.
struct searchrec {
    std::uint32_t pos;
    std::uint16_t dist, len, from;
};

// A stretch of positions one worker parses ahead of the replay.
struct segment {
    std::atomic<int> state{0};  // free, taken, done, given up (the replay searches it itself)
    std::vector<searchrec> recs;
};
constexpr int segfree = 0, segtaken = 1, segdone = 2, seggivenup = 3;

struct plan {
    const unsigned char* d;
    std::size_t n;
    unsigned wsize, maxdist;
    std::size_t segbytes;
    std::size_t first;  // the first segment given to the workers
    std::size_t count;  // segments in all
    std::unique_ptr<segment[]> seg;
    std::atomic<std::size_t> next{0};     // the next segment to take
    std::atomic<std::size_t> replaying{0};  // the segment the replay is in; count when it is done
    std::size_t ahead;                      // how many segments the workers may run ahead of it
};

// A worker's lazy parse of [a, b), as deflate_slow's would be if it started
// there just after a match: every position from a - wsize is inserted, so
// that the chains it walks are the true chains (every earlier position with
// the same hash, newest first, within the distance limits), and each search
// is recorded with the length it started from.
void parseahead(const plan& p, std::size_t a, std::size_t b, chains& ch, std::vector<searchrec>& out)
{
    const unsigned char* d = p.d;
    const std::size_t n = p.n;
    const unsigned maxdist = p.maxdist;
    ch.reset();
    const std::size_t lastins = n >= minmatch ? n - minmatch : 0;  // the last position with three bytes
    auto insert = [&](std::size_t q) { ch.insert(q, hash3(d + q)); };
    for (std::size_t q = a > p.wsize ? a - p.wsize : 0; q < a && q <= lastins && n >= minmatch; ++q) insert(q);
    // Whether a literal waits (match_available) changes no search, so it is
    // not kept.
    unsigned matchlength = minmatch - 1;
    std::size_t matchstart = 0;
    std::uint64_t walked = 0;
    std::size_t s = a;
    while (s < b) {
        std::uint32_t hh = 0;
        unsigned h = 0;
        const bool three = n >= minmatch && s <= lastins;
        if (three) {
            h = hash3(d + s);
            hh = ch.newest(h);
        }
        const unsigned prevlength = matchlength;
        matchlength = minmatch - 1;
        if (hh != 0 && prevlength < maxlazy && s - hh <= maxdist) {
            const unsigned nice = static_cast<unsigned>(std::min<std::size_t>(maxmatch, n - s));
            std::size_t at = 0;
            const unsigned got = longest(d, ch, h, s > maxdist ? s - maxdist : 0, s, prevlength, nice,
                                         prevlength >= goodlength ? maxchain >> 2 : maxchain, at, walked);
            searchrec r{static_cast<std::uint32_t>(s), 0, 0, static_cast<std::uint16_t>(prevlength)};
            if (got > prevlength) {
                r.len = static_cast<std::uint16_t>(got);
                r.dist = static_cast<std::uint16_t>(s - at);
                matchlength = got;
                matchstart = at;
                if (matchlength == minmatch && s - matchstart > toofar) matchlength = minmatch - 1;
            }
            out.push_back(r);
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
}

// --- zlib's deflate, driven as libpng drives it ----------------------------

void runsegment(plan& p, std::size_t k, chains& ch);

template <class C>
struct deflater {
    const unsigned char* d = nullptr;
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

    plan* lead = nullptr;          // the workers' answers, when there are any
    std::size_t curseg = ~std::size_t{0};
    std::size_t cursor = 0;
    const std::vector<searchrec>* recs = nullptr;

    std::unique_ptr<blockcoder> coder{new blockcoder};
    bitwriter bw;
    idatsink* sink = nullptr;

    // deflate.c's fill_window, without copying: the slide at
    // strstart >= wsize + MAX_DIST moves base; what it drops from the hash
    // chains is what lies at or below base (the window's 0 is NIL).
    void fill()
    {
        do {
            std::size_t more = 2 * std::size_t{wsize} - lookahead - (strstart - base);
            if (strstart - base >= wsize + maxdist) {
                base += wsize;
                more += wsize;
            }
            if (avail == 0) break;
            const std::size_t k = std::min(avail, more);
            avail -= k;
            lookahead += k;
        } while (lookahead < minlookahead && avail != 0);
    }

    // deflate.c's FLUSH_BLOCK: the block's bytes can be stored only while
    // block_start is still in the window.
    void flushblock(bool last)
    {
        const bool inwindow = blockstart >= base;
        coder->flush(bw, inwindow ? d + blockstart : nullptr, strstart - blockstart, last);
        blockstart = strstart;
        sink->put(bw.out.data(), bw.out.size());
        bw.out.clear();
    }

    void insert(std::size_t q) { ch.insert(q, hash3(d + q)); }

    // The replay's way to a search's answer: a worker's record where it is
    // zlib's answer, else the search itself. A record holds when it was made
    // with the same chain length (the length from which the search started
    // decides it: quartered from goodlength on) and either found something
    // (then it found the chain's longest, at the first candidate reaching it,
    // and is longer than prevlength or nothing is) or found nothing longer
    // than a length no shorter than prevlength.
    unsigned search(std::size_t s, unsigned h, unsigned prevlength, unsigned nice, std::size_t& at)
    {
        if (lead) {
            const std::size_t k = s / lead->segbytes;
            if (k != curseg) entersegment(k);
            if (recs) {
                while (cursor < recs->size() && (*recs)[cursor].pos < s) ++cursor;
                if (cursor < recs->size() && (*recs)[cursor].pos == s) {
                    const searchrec& r = (*recs)[cursor];
                    if ((r.from >= goodlength) == (prevlength >= goodlength)) {
                        if (r.len != 0) {
                            if (r.len <= prevlength) return prevlength;
                            at = s - r.dist;
                            return r.len;
                        }
                        if (r.from <= prevlength) return prevlength;
                    }
                }
            }
        }
        return longest(d, ch, h, s > maxdist ? s - maxdist : 0, s, prevlength, nice,
                       prevlength >= goodlength ? maxchain >> 2 : maxchain, at, walked);
    }

    void entersegment(std::size_t k);

    // While the replay waits for segment k, it parses the next free one
    // itself, so that every thread searches. False when there is none.
    std::unique_ptr<chains> helpchains;
    bool help(std::size_t k)
    {
        std::size_t j = lead->next.load(std::memory_order_relaxed);
        if (j >= lead->count || j >= k + lead->ahead) return false;
        if (!lead->next.compare_exchange_strong(j, j + 1, std::memory_order_relaxed)) return true;
        int st = segfree;
        if (!lead->seg[j].state.compare_exchange_strong(st, segtaken, std::memory_order_acq_rel)) return true;
        if (!helpchains) {
            helpchains.reset(new (std::nothrow) chains);
            if (helpchains && !helpchains->make(wsize, lead->segbytes + wsize)) helpchains.reset();
        }
        if (!helpchains) {
            lead->seg[j].state.store(seggivenup, std::memory_order_release);
            lead->seg[j].state.notify_all();
            return false;
        }
        runsegment(*lead, j, *helpchains);
        return true;
    }

    // deflate.c's deflate_slow, one call: returns when it needs more input
    // (or, finishing, at the end).
    void slow(bool finish)
    {
        const statictables& t = fixed();
        for (;;) {
            if (lookahead < minlookahead) {
                fill();
                if (lookahead < minlookahead && !finish) return;
                if (lookahead == 0) break;
            }
            const std::size_t s = strstart;
            std::size_t hh = 0;
            unsigned h = 0;
            const bool three = lookahead >= minmatch;
            if (three) {
                h = hash3(d + s);
                hh = ch.newest(h);
            }
            const unsigned prevlength = matchlength;
            const std::size_t prevmatch = matchstart;
            matchlength = minmatch - 1;
            if (hh > base && prevlength < maxlazy && s - hh <= maxdist) {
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
                for (std::size_t q = s + 1; q < end; ++q)
                    if (q <= maxinsert) insert(q);
                strstart = end;
                available = false;
                matchlength = minmatch - 1;
                if (full) flushblock(false);
            } else if (available) {
                if (coder->literal(d[s - 1])) flushblock(false);
                strstart = s + 1;
                lookahead--;
            } else {
                available = true;
                strstart = s + 1;
                lookahead--;
            }
        }
        if (available) {
            coder->literal(d[strstart - 1]);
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
        std::vector<searchrec>().swap(lead->seg[curseg].recs);
        recs = nullptr;
    }
    // Segments passed without a search: no worker need start them, and
    // what a worker finished there is not needed.
    for (std::size_t j = curseg == ~std::size_t{0} ? lead->first : curseg + 1; j < k && j < lead->count; ++j) {
        if (j < lead->first) continue;
        int st = segfree;
        if (!lead->seg[j].state.compare_exchange_strong(st, seggivenup, std::memory_order_acq_rel) && st == segdone)
            std::vector<searchrec>().swap(lead->seg[j].recs);
    }
    curseg = k;
    cursor = 0;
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

// Parses segment k, taken, and hands over its searches.
void runsegment(plan& p, std::size_t k, chains& ch)
{
    segment& sg = p.seg[k];
    const std::size_t a = k * p.segbytes, b = std::min(p.n, a + p.segbytes);
    bool ok = true;
    try {
        sg.recs.reserve((b - a) / 16);
        parseahead(p, a, b, ch, sg.recs);
    } catch (const std::bad_alloc&) {
        std::vector<searchrec>().swap(sg.recs);
        ok = false;
    }
    sg.state.store(ok ? segdone : seggivenup, std::memory_order_release);
    sg.state.notify_all();
}

// A worker: takes the next free segment, no further ahead of the replay
// than plan.ahead, parses it and hands over its searches.
void work(plan& p)
{
    std::unique_ptr<chains> ch(new (std::nothrow) chains);
    if (!ch || !ch->make(p.wsize, p.segbytes + p.wsize)) return;
    for (;;) {
        const std::size_t k = p.next.fetch_add(1, std::memory_order_relaxed);
        if (k >= p.count) return;
        for (;;) {
            const std::size_t r = p.replaying.load(std::memory_order_acquire);
            if (r >= p.count) return;  // the replay is done
            if (k < r + p.ahead) break;
            p.replaying.wait(r, std::memory_order_acquire);
        }
        int st = segfree;
        if (p.seg[k].state.compare_exchange_strong(st, segtaken, std::memory_order_acq_rel))
            runsegment(p, k, *ch);
    }
}

// libpng's png_deflate_claim: for a data size of at most 16384 bytes the
// window is halved while the data and zlib's 262 bytes of lookahead fit in
// half of it.
unsigned windowbits(std::size_t datasize)
{
    unsigned bits = 15;
    if (datasize <= 16384) {
        unsigned half = 1u << (bits - 1);
        while (datasize + 262 <= half) {
            half >>= 1;
            --bits;
        }
    }
    return bits;
}

// The zlib header as deflate() writes it (level 9: FLEVEL 3), then as
// libpng's optimize_cmf rewrites it to the smallest window that holds the
// data.
void zlibheader(unsigned bits, std::size_t datasize, unsigned char out[2])
{
    unsigned header = (8 + ((bits - 8) << 4)) << 8;
    header |= 3 << 6;
    header += 31 - (header % 31);
    out[0] = static_cast<unsigned char>(header >> 8);
    out[1] = static_cast<unsigned char>(header);
    if (datasize <= 16384) {
        unsigned cmf = out[0];
        if ((cmf & 0x0f) == 8 && (cmf & 0xf0) <= 0x70) {
            unsigned cinfo = cmf >> 4;
            unsigned half = 1u << (cinfo + 7);
            if (datasize <= half) {
                do {
                    half >>= 1;
                    --cinfo;
                } while (cinfo > 0 && datasize <= half);
                cmf = (cmf & 0x0f) | (cinfo << 4);
                out[0] = static_cast<unsigned char>(cmf);
                unsigned tmp = out[1] & 0xe0;
                tmp += 0x1f - ((cmf << 8) + tmp) % 0x1f;
                out[1] = static_cast<unsigned char>(tmp);
            }
        }
    }
}

// Work below which threads do not pay: stream bytes, and candidates compared
// a byte in the first part (an image that compresses very well walks short
// chains, and its long matches keep the workers' parses out of step).
constexpr std::size_t threadbytes = std::size_t{1} << 20;
constexpr std::size_t segmentbytes = std::size_t{1} << 17;
constexpr std::size_t samplebytes = std::size_t{1} << 18;
constexpr std::uint64_t walkedperbyte = 8;

int threadsfor(std::size_t n)
{
    if (encodethreads > 0) return std::min(encodethreads, partsmost);
    return partsfor(n, threadbytes, partsmost);
}

template <class C>
bool encodeidat(std::FILE* fp, const unsigned char* stream, std::size_t rowlen, std::size_t rows)
{
    // png_image_size: the data size libpng tells png_deflate_claim.
    const std::size_t rowbytes = rowlen - 1;
    const std::size_t datasize = rowbytes < 32768 && rows < 32768 ? rowlen * rows : 0xffffffffu;
    const unsigned bits = windowbits(datasize);

    std::unique_ptr<idatsink> sink(new (std::nothrow) idatsink);
    std::unique_ptr<deflater<C>> z(new (std::nothrow) deflater<C>);
    if (!sink || !z) return false;
    sink->fp = fp;
    unsigned char header[2];
    zlibheader(bits, datasize, header);
    sink->put(header, 2);

    deflater<C>& s = *z;
    s.d = stream;
    s.n = rowlen * rows;
    s.wsize = 1u << bits;
    s.maxdist = s.wsize - minlookahead;  // MAX_DIST
    if (!s.ch.make(s.wsize, s.n)) return false;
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
        feed(samplebytes);
        const std::size_t done = s.strstart;
        if (row < rows && s.walked >= walkedperbyte * done) {
            plan p;
            p.d = stream;
            p.n = s.n;
            p.wsize = s.wsize;
            p.maxdist = s.maxdist;
            p.segbytes = segmentbytes;
            p.count = (s.n + segmentbytes - 1) / segmentbytes;
            p.first = (row * rowlen + segmentbytes) / segmentbytes;  // beyond all that was read
            p.next.store(p.first);
            p.replaying.store(p.first);
            p.ahead = 2 * static_cast<std::size_t>(threads) + 2;
            p.seg.reset(new (std::nothrow) segment[p.count]);
            if (p.seg) {
                s.lead = &p;
                forparts(threads, [&](int t) {
                    if (t > 0) {
                        work(p);
                        return;
                    }
                    feed(~std::size_t{0});
                    s.avail = 0;
                    s.slow(true);
                    // Done: workers waiting to run ahead may stop.
                    if (s.recs) std::vector<searchrec>().swap(p.seg[s.curseg].recs);
                    s.recs = nullptr;
                    p.replaying.store(p.count, std::memory_order_release);
                    p.replaying.notify_all();
                });
                s.lead = nullptr;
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
    const uLong adler = adler32_z(adler32(0L, Z_NULL, 0), stream, s.n);
    const unsigned char trailer[4] = {static_cast<unsigned char>(adler >> 24), static_cast<unsigned char>(adler >> 16),
                                      static_cast<unsigned char>(adler >> 8), static_cast<unsigned char>(adler)};
    sink->put(trailer, 4);
    sink->finish();
    return sink->ok;
}

}  // namespace

bool writeidat(std::FILE* fp, const unsigned char* stream, std::size_t rowlen, std::size_t rows)
{
    // Every position of a stream under 65,536 bytes fits 16 bits.
    return rowlen * rows < 65536 ? encodeidat<smallchains>(fp, stream, rowlen, rows)
                                 : encodeidat<chains>(fp, stream, rowlen, rows);
}

}  // namespace kolvik
