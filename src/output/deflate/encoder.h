// The encoder's own parts, and how they meet. writeidat (output/deflate.h)
// writes the image data of a PNG as libpng 1.6.39 and zlib 1.2.13 write it at
// our settings, byte for byte, without going through them: the same parse,
// the same blocks, the same chunks. The rules come from zlib's deflate.c and
// trees.c and libpng's pngwutil.c, each named where it is used; the code is
// our own. Being our own, the match search can run ahead on other threads
// while one thread replays zlib's parse and takes their answers only where
// they are provably zlib's.
//
// Read parse.cpp first: it is deflate_slow driven as libpng drives it, the
// replay that takes the answers of the workers that search ahead. It asks
// the others:
//   runahead.h/.cpp  the workers: segments, their parse and its records
//                (for very compressible data, runs of segments parsed on
//                from one to the next, from a little before the first);
//   chains.h     zlib's hash chains, kept as runs of positions, and
//                longest_match over them (templates: the parse inlines them);
//   trees.cpp    a block's symbols, its Huffman trees and its coding
//                (blockcoder below);
//   bits.cpp     the bits of the deflate stream and the IDAT chunks they go
//                into (bitwriter, idatsink below);
//   codeline.cpp block coding on a thread of its own behind the replay;
//   pngwindow.cpp  libpng's window for small images and its zlib header.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace kolvik::encoder {

// zlib's deflate.h and level 9 of deflate.c's configuration table.
constexpr unsigned minmatch = 3, maxmatch = 258;
constexpr unsigned minlookahead = maxmatch + minmatch + 1;  // MIN_LOOKAHEAD
constexpr unsigned hashbits = 5 + 7;                        // memLevel + 7
constexpr unsigned hashsize = 1u << hashbits, hashmask = hashsize - 1;
constexpr unsigned goodlength = 32, maxlazy = 258, maxchain = 4096;
constexpr unsigned toofar = 4096;                       // deflate.c's TOO_FAR
constexpr unsigned symbolsmost = (1u << (5 + 6)) - 1;   // lit_bufsize - 1: a block's symbols
constexpr std::size_t idatsize = 8192;                  // libpng's PNG_ZBUF_SIZE

// The stream to compress: nrows rows of rowlen bytes, each a filter byte 0
// and the row's other bytes at rows[y]. whole, when not null, holds the same
// stream in one piece, followed by deflateslack readable bytes.
struct source {
    const unsigned char* const* rows;
    const unsigned char* whole;
    std::size_t rowlen, nrows;
    // Copies the stream's bytes [from, from + len) to out (parse.cpp).
    void copy(std::size_t from, std::size_t len, unsigned char* out) const;
};

// --- Huffman trees and block coding: trees.cpp --------------------------------

constexpr int lcodes = 286, dcodes = 30, blcodes = 19, literals = 256, endblock = 256;
constexpr int heapsize = 2 * lcodes + 1;

// trees.c's tr_static_init: the length and distance code maps and the fixed trees.
struct statictables {
    unsigned char lengthcode[256];
    unsigned char distcode[512];
    int baselength[29];
    int basedist[30];
    std::uint16_t llen[288], lcode[288];
    std::uint16_t dlen[30], dcode[30];
};

// The tables above, made when kolvik is compiled.
const statictables& fixed();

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

// --- bit and chunk output: bits.cpp -------------------------------------------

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
    // trees.c's bi_windup: up to the next byte boundary with zero bits (bits.cpp).
    void windup();
};

// Where the zlib stream goes: IDAT chunks of idatsize bytes, the rest in a
// last one, as png_compress_IDAT cuts them (it never writes an empty one).
struct idatsink {
    std::FILE* fp;
    unsigned char buf[idatsize];
    std::size_t used = 0;
    bool ok = true;

    void chunk();
    void put(const unsigned char* p, std::size_t k);
    void finish();
};

// --- a block's symbols: trees.cpp ---------------------------------------------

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


    // trees.c's compress_block, send_tree and _tr_flush_block (trees.cpp).
    void send(bitwriter& bw, const std::uint16_t* lcode, const std::uint16_t* llen, const std::uint16_t* dcode,
              const std::uint16_t* dlen, const statictables& t) const;
    void sendtree(bitwriter& bw, const tree& t, int maxcode) const;
    void flush(bitwriter& bw, const unsigned char* stored, std::size_t storedlen, bool last);
};

// --- block coding behind the replay: codeline.cpp ----------------------------

// The replay hands each block over (handover) and fills the next; blocks are
// coded in order by the thread in run, or by the replay when all of the ring
// wait. drain codes what is left and lets run return.
struct codeline {
    static constexpr unsigned ring = 4;
    static constexpr std::size_t storedmost = 8192;
    struct slot {
        blockcoder coder;
        const unsigned char* stored;  // the block's bytes while it may be stored, else null
        std::size_t storedlen;
        bool last;
        unsigned char bytes[storedmost];  // a copy of them, when the window may move
    };
    std::unique_ptr<slot[]> slots;
    bitwriter* bw = nullptr;
    idatsink* sink = nullptr;
    std::mutex m;
    std::condition_variable cv;
    unsigned filled = 0, claimed = 0, coded = 0;  // blocks handed over, taken to code, coded
    bool busy = false, stop = false;

    // The ring, its first block going on from current; false without memory.
    bool make(bitwriter& w, idatsink& s, const blockcoder& current);
    // Hands the block over (its bytes copied when copy) and returns the next to fill.
    blockcoder* handover(const unsigned char* stored, std::size_t len, bool last, bool copy);
    void drain();
    void run();
    void codeone(std::unique_lock<std::mutex>& lk);  // with m held: codes the next block
};

// --- libpng's window and zlib header: pngwindow.cpp ---------------------------

// libpng's png_deflate_claim: the window bits for a data size.
unsigned windowbits(std::size_t datasize);
// The zlib header as deflate() writes it, then as libpng rewrites it.
void zlibheader(unsigned bits, std::size_t datasize, unsigned char out[2]);

}  // namespace kolvik::encoder
