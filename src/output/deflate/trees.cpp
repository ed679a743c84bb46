// zlib's trees.c: the Huffman trees of a block built from its symbols, and
// the block coded the smallest of stored, fixed and dynamic, as zlib codes it.
#include <cstdint>
#include <cstring>

#include "output/deflate/encoder.h"

namespace kolvik::encoder {
namespace {

// Turns a block's buffered symbols into Huffman-coded bits. blockcoder::flush builds the
// literal/length and distance trees, lets scantree count their run-length coded code lengths into
// bltree, and builds that tree last. Along the way the sizes in bits gather in w.optlen and
// w.staticlen, from which flush picks the block's form. The order matters: each tree needs its
// lengths and maxcode before it is scanned, and bltree its codes before sendtree writes with them.
constexpr int extralbits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr int extradbits[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr int extrablbits[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
// The order in which the bit length tree's own lengths are sent. Lengths seldom used stand at the
// end, so that flush can cut off a tail of zeros.
constexpr unsigned char blorder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Deflate packs a Huffman code from its top bit, but other fields from their lowest, so codes are
// stored turned round: 110 of length 3 becomes 011.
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
    // Finds the first code of each length. With one code of length 1, one of 2 and two of 3, c
    // goes 0, 2, 6, which gives 0, 10, 110 and 111. blcount[0] must be 0, or every code is
    // shifted.
    for (int bits = 1; bits <= 15; ++bits) {
        c = (c + blcount[bits - 1]) << 1;
        next[bits] = static_cast<std::uint16_t>(c);
    }
    for (int n = 0; n <= maxcode; ++n)
        if (const int l = len[n]) code[n] = static_cast<std::uint16_t>(bitreverse(next[l]++, l));
}

constexpr statictables makestatic()
{
    statictables t{};
    int length = 0, code;
    for (code = 0; code < 28; ++code) {
        t.baselength[code] = length;
        for (int n = 0; n < (1 << extralbits[code]); ++n) t.lengthcode[length++] = static_cast<unsigned char>(code);
    }
    t.lengthcode[255] = static_cast<unsigned char>(code);  // length 258 is code 285, not 284 + 31
    // Code 28 has no extra bits, so send does not subtract this base.
    t.baselength[28] = 0;
    int dist = 0;
    for (code = 0; code < 16; ++code) {
        t.basedist[code] = dist;
        for (int n = 0; n < (1 << extradbits[code]); ++n) t.distcode[dist++] = static_cast<unsigned char>(code);
    }
    // The first 16 codes cover distances 0 to 255, one entry each. From here an entry stands for
    // 128 distances: dist goes from 256 to 2, and code 16 gets base 256 and the entry at 258.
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
    // The codes run to 287, past the last symbol in use, because canonical codes are numbered from
    // the counts of the full set.
    gencodes(t.llen, t.lcode, lcodes + 1, blcount);
    for (n = 0; n < dcodes; ++n) t.dlen[n] = 5, t.dcode[n] = static_cast<std::uint16_t>(bitreverse(static_cast<unsigned>(n), 5));
    return t;
}

}  // namespace

const statictables& fixed()
{
    // Made when kolvik is compiled, as zlib's trees.h holds them: a run of
    // small images pays nothing for them.
    static constexpr statictables t = makestatic();
    return t;
}

namespace {

// trees.c's smaller: frequency, then depth, as the tie-break.
inline bool smaller(const tree& t, const treework& w, int n, int m)
{
    // The <= lets n win a full tie. A different tie-break could give other code lengths than
    // zlib's, though the tree would still be valid.
    return t.freq[n] < t.freq[m] || (t.freq[n] == t.freq[m] && w.depth[n] <= w.depth[m]);
}

// trees.c's pqdownheap.
void downheap(const tree& t, treework& w, int k)
{
    // The heap starts at 1, so the children of k are 2k and 2k + 1. Both subtrees must already be
    // heaps; v is held aside and written once, where it comes to rest.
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
    // buildtree leaves the nodes from heapmax on with the root first and parents before their
    // children, so t.len of a parent is set by the time a child reads it.
    t.len[w.heap[w.heapmax]] = 0;
    int overflow = 0, h;
    for (h = w.heapmax + 1; h < heapsize; ++h) {
        const int n = w.heap[h];
        int bits = t.len[t.dad[n]] + 1;
        // Inner nodes cut to the limit count as overflow too, not just leaves.
        if (bits > kind.maxlength) bits = kind.maxlength, overflow++;
        t.len[n] = static_cast<std::uint16_t>(bits);
        // Inner nodes are numbered from kind.elems, above maxcode: they need a length for their
        // children, but have no code to count.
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
        // A leaf one or more levels above the limit moves down a level and takes an overflowing
        // leaf as its brother. The number of leaves stays the same (-1 + 2 - 1), and overflow
        // falls by two.
        w.blcount[bits]--;
        w.blcount[bits + 1] += 2;
        w.blcount[kind.maxlength]--;
        overflow -= 2;
    } while (overflow > 0);
    // h still stands at heapsize, so this goes back from the least frequent nodes and hands them
    // the longest lengths. Inner nodes are skipped without using up the count.
    for (int bits = kind.maxlength; bits != 0; bits--) {
        int n = w.blcount[bits];
        while (n != 0) {
            const int m = w.heap[--h];
            if (m > t.maxcode) continue;
            if (t.len[m] != bits) {
                // The difference may be negative; unsigned arithmetic wraps, and optlen still
                // comes out right.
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
    // One array serves twice: the heap grows from the front, and the nodes taken off it are laid
    // down from the back.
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
        // A block without matches has no distances: maxcode goes from -1 to 1, and codes 0 and 1
        // are made up. If the one symbol is 5, code 0 joins it.
        const int node = w.heap[++w.heaplen] = maxcode < 2 ? ++maxcode : 0;
        t.freq[node] = 1;
        w.depth[node] = 0;
        // Takes back beforehand the one bit genbitlen will add for this symbol, which does not
        // occur in the block.
        w.optlen--;
        if (kind.staticlen) w.staticlen -= kind.staticlen[node];
    }
    t.maxcode = maxcode;
    for (int n = w.heaplen / 2; n >= 1; n--) downheap(t, w, n);
    int node = kind.elems;
    do {
        // Joins the two least frequent nodes. The second stays at the top until the new node
        // replaces it, which saves a removal and an insertion.
        const int n = w.heap[1];
        w.heap[1] = w.heap[w.heaplen--];
        downheap(t, w, 1);
        const int m = w.heap[1];
        w.heap[--w.heapmax] = n;
        w.heap[--w.heapmax] = m;
        // The sum is kept in 16 bits, so a block's frequencies must total at most 65535.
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
    // No length equals this, so the last run ends at maxcode. sendtree reads the same guard, and
    // so must run after scantree.
    t.len[t.maxcode + 1] = 0xffff;  // guard
    for (int n = 0; n <= t.maxcode; ++n) {
        const int curlen = nextlen;
        nextlen = t.len[n + 1];
        if (++count < maxcount && curlen == nextlen) continue;
        if (count < mincount) {
            bl.freq[curlen] = static_cast<std::uint16_t>(bl.freq[curlen] + count);
        } else if (curlen != 0) {
            // Code 16 repeats the length before it, so a new length is sent once first. Ten 8s
            // become 8, a repeat of 6 and a repeat of 3.
            if (curlen != prevlen) bl.freq[curlen]++;
            bl.freq[16]++;
        } else if (count <= 10) {
            bl.freq[17]++;
        } else {
            bl.freq[18]++;
        }
        count = 0;
        prevlen = curlen;
        // The limits follow the codes: 138 zeros for code 18, six repeats for code 16, and seven
        // where the length itself must go first.
        if (nextlen == 0) maxcount = 138, mincount = 3;
        else if (curlen == nextlen) maxcount = 6, mincount = 3;
        else maxcount = 7, mincount = 4;
    }
}

}  // namespace

// trees.c's compress_block.
void blockcoder::send(bitwriter& bw, const std::uint16_t* lcode, const std::uint16_t* llen, const std::uint16_t* dcode,
          const std::uint16_t* dlen, const statictables& t) const
{
    for (unsigned i = 0; i < nsym; ++i) {
        unsigned dist = symdist[i];
        unsigned lc = symlc[i];
        // Distance 0 marks a literal, with its byte in lc; otherwise lc is the match length less
        // 3. For lc 11 the length code is 9, with base 10 and one extra bit set.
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
void blockcoder::sendtree(bitwriter& bw, const tree& t, int maxcode) const
{
    // Must split the runs just as scantree did: bltree has codes only for what was counted there.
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
                // The length just sent is part of the run, so the repeat covers one less.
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
void blockcoder::flush(bitwriter& bw, const unsigned char* stored, std::size_t storedlen, bool last)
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
    // Stops at index 3, since the header sends the number of lengths less 4.
    for (maxblindex = blcodes - 1; maxblindex >= 3; maxblindex--)
        if (bltree.len[blorder[maxblindex]] != 0) break;
    w.optlen += 3 * (static_cast<std::uint64_t>(maxblindex) + 1) + 5 + 5 + 4;

    // Three bits of block header, and 7 to round up to bytes: 100 bits give 110 >> 3, or 13.
    std::uint64_t optlenb = (w.optlen + 3 + 7) >> 3;
    const std::uint64_t staticlenb = (w.staticlen + 3 + 7) >> 3;
    // After this optlenb is the smaller of the two, and equality with staticlenb below means that
    // fixed codes win, ties included.
    if (staticlenb <= optlenb) optlenb = staticlenb;
    if (storedlen + 4 <= optlenb && stored) {
        // _tr_stored_block
        bw.put(last ? 1 : 0, 3);
        // Stored bytes go straight into bw.out, so the pending bits must be flushed to a byte
        // boundary first.
        bw.windup();
        // The length field has 16 bits, so storedlen must not pass 65535; its complement follows
        // it.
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
    // Comes after the symbols and trees are written, since send and sendtree still read them.
    reset();
    if (last) bw.windup();
}

}  // namespace kolvik::encoder
