// Decode one image file to an RGBA buffer, all frames of a GIF stacked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "input/input.h"
#include "stb_image_mended.h"

namespace kolvik {

namespace {

// The whole buffer must stay below 2^31 bytes, as the writer's sizes are 32-bit.
bool sizeok(std::int64_t w, std::int64_t h)
{
    return w > 0 && h > 0 && w * h < (std::int64_t{1} << 29);
}

// Widen a decode of 1 to 3 channels to RGBA: grey into R, G and B, alpha 255
// where the file has none.
heapbuf widen(heapbuf px, int w, int h, int comp)
{
    if (comp == 4) return px;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    heapbuf out(static_cast<unsigned char*>(std::malloc(n * 4)));
    if (!out) return nullptr;
    const unsigned char* s = px.get();
    unsigned char* d = out.get();
    for (std::size_t i = 0; i < n; ++i, d += 4) {
        switch (comp) {
        case 1: d[0] = d[1] = d[2] = s[0]; d[3] = 255; s += 1; break;
        case 2: d[0] = d[1] = d[2] = s[0]; d[3] = s[1]; s += 2; break;
        default: d[0] = s[0]; d[1] = s[1]; d[2] = s[2]; d[3] = 255; s += 3; break;
        }
    }
    return out;
}

// stb hands 16-bit PNM samples over in the machine's byte order rather than
// the file's big-endian one, so its own reduction to 8 bits keeps the low
// byte. Ask once, on a one-pixel file, which half holds the high byte.
bool pnmswapped()
{
    static int swapped = -1;
    if (swapped < 0) {
        static const unsigned char probe[] = "P5 1 1 65535\n\x12\x34";
        int w, h, c;
        stbi_us* v = stbi_load_16_from_memory(probe, sizeof probe - 1, &w, &h, &c, 0);
        swapped = v && v[0] == 0x3412;
        stbi_image_free(v);
    }
    return swapped == 1;
}

// A 16-bit PNM decoded to 16 bits, reduced here to the high byte of each sample.
heapbuf pnm16(stbi_us* v, int w, int h, int comp)
{
    heapbuf wide(reinterpret_cast<unsigned char*>(v));
    if (!v || !sizeok(w, h) || comp < 1 || comp > 4) return nullptr;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * comp;
    heapbuf out(static_cast<unsigned char*>(std::malloc(n)));
    if (!out) return nullptr;
    const int shift = pnmswapped() ? 0 : 8;
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(v[i] >> shift);
    return out;
}

// Walks the blocks of a GIF held in memory, decoding nothing: counts its
// frames, so that an animation too large to stack is refused before the
// decoder holds gigabytes for it (its own frame arithmetic is 32-bit), and
// says whether the file ends inside a frame, whose missing bytes the
// decoder would take for zeros, or holds a frame whose data is too short
// to code its rectangle, the rest of which the decoder would leave as it
// was. A file that ends between frames (no trailer, or a cut extension)
// keeps the frames before the cut.
struct gifwalk {
    std::int64_t frames = 0;
    bool cut = false;
    bool thin = false;
};

// Whether LZW data of this many bytes can code this many pixels. Codes are
// at least mincode + 1 bits; each code adds an entry one pixel longer than
// an entry before it, so the k-th code after a clear code stands for at
// most k pixels, and none for more than 4096 (the table's size).
bool codable(std::uint64_t pixels, std::uint64_t bytes, unsigned mincode)
{
    const std::uint64_t codes = bytes * 8 / (mincode + 1);
    const std::uint64_t most = codes <= 4096 ? codes * (codes + 1) / 2 : 4096 * 4097 / 2 + (codes - 4096) * 4096;
    return most >= pixels;
}

gifwalk walkgif(const unsigned char* d, std::size_t n)
{
    gifwalk g;
    if (n < 13) return g;
    std::size_t p = 13;
    if (d[10] & 0x80) p += std::size_t{3} << ((d[10] & 7) + 1);
    auto subblocks = [&] {
        while (p < n) {
            const std::size_t len = d[p++];
            if (len == 0) return true;
            p += len;
        }
        return false;
    };
    while (p < n) {
        const unsigned char block = d[p++];
        if (block == 0x21) {  // extension: label, then sub-blocks
            ++p;
            if (!subblocks()) break;
        } else if (block == 0x2C) {  // image: descriptor, local table, LZW data
            ++g.frames;
            if (p + 10 > n) {
                g.cut = true;
                break;
            }
            const unsigned flags = d[p + 8];
            const std::uint64_t pixels = static_cast<std::uint64_t>(d[p + 4] | d[p + 5] << 8) * (d[p + 6] | d[p + 7] << 8);
            p += 9;
            if (flags & 0x80) p += std::size_t{3} << ((flags & 7) + 1);
            const unsigned mincode = p < n ? d[p] : 0;
            const std::size_t data = ++p;  // after the LZW minimum code size
            if (!subblocks()) {
                g.cut = true;
                break;
            }
            if (!codable(pixels, p - data, mincode)) g.thin = true;  // the sub-blocks' lengths counted too
        } else {
            break;  // the trailer, or data the decoder stops at too
        }
    }
    return g;
}

// The bytes the decoder reads, from a block in memory or from an open file.
// stb takes the end of the file for zero bytes, silently; this notes when
// it asked for bytes that the file does not have.
struct source {
    const unsigned char* data = nullptr;  // in memory, size bytes;
    std::FILE* f = nullptr;               // or from this file
    std::uint64_t size = 0;
    std::uint64_t pos = 0;                // in memory
    char* fill = nullptr;                 // the decoder's own read-ahead buffer
    bool past = false;                    // it wanted bytes past the end

    // Back to the start, for the next decode.
    void start()
    {
        pos = 0;
        fill = nullptr;
        past = false;
        if (f) {
            std::clearerr(f);
            std::fseek(f, 0, SEEK_SET);
        }
    }
    // Up to n bytes at off, beside the decoder's reading; how many there were.
    std::size_t peek(std::uint64_t off, unsigned char* buf, std::size_t n) const
    {
        if (off >= size) return 0;
        if (n > size - off) n = static_cast<std::size_t>(size - off);
        if (data) {
            std::memcpy(buf, data + off, n);
            return n;
        }
        const ssize_t got = ::pread(::fileno(f), buf, n, static_cast<off_t>(off));
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
};

int srcread(void* user, char* buf, int n)
{
    auto* s = static_cast<source*>(user);
    if (n <= 0) return 0;
    std::size_t got;
    if (s->data) {
        got = s->pos < s->size ? static_cast<std::size_t>(std::min<std::uint64_t>(n, s->size - s->pos)) : 0;
        if (got) std::memcpy(buf, s->data + s->pos, got);
        s->pos += got;
    } else {
        got = std::fread(buf, 1, static_cast<std::size_t>(n), s->f);
        if (std::ferror(s->f)) s->past = true;  // not all of the file could be had
    }
    // The decoder's first read fills its read-ahead buffer, and so do its
    // later reads into that buffer: these may come up short near the end,
    // as it takes only what it needs, and come up empty only when it needs
    // a byte that is not there. Any other read is for all n bytes.
    if (!s->fill) s->fill = buf;
    if (buf == s->fill ? got == 0 : got < static_cast<std::size_t>(n)) s->past = true;
    return static_cast<int>(got);
}

void srcskip(void* user, int n)
{
    auto* s = static_cast<source*>(user);
    if (s->data) {
        const std::uint64_t back = n < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(n)) : 0;
        s->pos = n >= 0 ? s->pos + static_cast<std::uint64_t>(n) : back <= s->pos ? s->pos - back : 0;
        return;
    }
    // As stb's own file reading does: a look at the next byte sets the end flag.
    std::fseek(s->f, n, SEEK_CUR);
    const int ch = std::fgetc(s->f);
    if (ch != EOF) std::ungetc(ch, s->f);
}

int srceof(void* user)
{
    auto* s = static_cast<source*>(user);
    if (s->data) return s->pos >= s->size;
    return std::feof(s->f) || std::ferror(s->f);
}

constexpr stbi_io_callbacks srcio = {srcread, srcskip, srceof};

std::uint32_t le16(const unsigned char* b) { return b[0] | b[1] << 8; }
std::uint32_t le32(const unsigned char* b) { return le16(b) | le16(b + 2) << 16; }
std::uint32_t be16(const unsigned char* b) { return b[0] << 8 | b[1]; }
std::uint32_t be32(const unsigned char* b) { return be16(b) << 16 | be16(b + 2); }

constexpr unsigned char pngsig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The fewest bytes that the decoder reads for the pixels this header
// claims, for the uncompressed and run-length-coded formats that allocate
// and fill the whole image before they meet the end of the file; 0 when
// there is nothing to say. A file shorter than that is refused before any
// pixel is decoded, so that a header alone costs neither time nor memory.
std::uint64_t leastbytes(source& src)
{
    unsigned char h[64] = {};
    const std::size_t got = src.peek(0, h, sizeof h);
    auto cdiv = [](std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; };
    if (got >= 33 && std::memcmp(h, pngsig, 8) == 0 && std::memcmp(h + 12, "IHDR", 4) == 0) {
        // PNG: deflate codes at most 258 bytes in 2 bits (a length and a
        // distance code of a bit each), so the IDAT chunks hold at least a
        // 1032nd of the rows they inflate to, each a filter byte and its
        // pixels (more when interlaced). The decoder sizes its buffers by
        // the header before it inflates.
        static const unsigned channels[7] = {1, 0, 3, 1, 2, 0, 4};
        const std::uint64_t w = be32(h + 16), ht = be32(h + 20), depth = h[24];
        if (h[25] > 6 || !channels[h[25]]) return 0;
        const std::uint64_t rows = ht * (cdiv(w * channels[h[25]] * depth, 8) + 1);
        std::uint64_t at = 8, idat = 0;
        unsigned char c[8];
        while (src.peek(at, c, 8) == 8) {
            const std::uint64_t len = be32(c);
            if (std::memcmp(c + 4, "IDAT", 4) == 0) idat += len;
            if (std::memcmp(c + 4, "IEND", 4) == 0) break;
            at += 12 + len;
        }
        return idat < rows / 1032 ? src.size + 1 : 0;
    }
    if (got >= 2 && h[0] == 'B' && h[1] == 'M') {
        if (got < 18) return src.size + 1;  // not even the header
        const std::uint32_t hsz = le32(h + 14);
        std::int64_t w, ht;
        std::uint32_t bpp, compression = 0;
        if (hsz == 12) {
            if (got < 26) return src.size + 1;
            w = le16(h + 18);
            ht = le16(h + 20);
            bpp = le16(h + 24);
        } else if (hsz == 40 || hsz == 56 || hsz == 108 || hsz == 124) {
            if (got < 34) return src.size + 1;
            w = static_cast<std::int32_t>(le32(h + 18));
            ht = static_cast<std::int32_t>(le32(h + 22));
            bpp = le16(h + 28);
            compression = le32(h + 30);
        } else {
            return 0;
        }
        if (ht < 0) ht = -ht;  // top-down rows
        if (w <= 0 || (compression != 0 && compression != 3)) return 0;
        if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return 0;
        // Every row's pixels are read; only the padding after them is skipped.
        return static_cast<std::uint64_t>(ht) * cdiv(static_cast<std::uint64_t>(w) * bpp, 8);
    }
    if (got >= 4 && std::memcmp(h, "8BPS", 4) == 0) {
        if (got < 26) return src.size + 1;
        const std::uint64_t channels = be16(h + 12), ht = be32(h + 14), w = be32(h + 18), depth = be16(h + 22);
        // The colour mode data, the image resources and the layers come
        // before the pixels, each after its length.
        std::uint64_t at = 26;
        unsigned char b[4];
        for (int section = 0; section < 3; ++section) {
            if (src.peek(at, b, 4) != 4) return src.size + 1;
            at += 4 + be32(b);
        }
        if (src.peek(at, b, 2) != 2) return src.size + 1;
        const std::uint32_t compression = be16(b);
        const std::uint64_t read = std::min<std::uint64_t>(channels, 4);  // channels past the fourth are not read
        if (compression == 0) return read * w * ht * (depth / 8);
        // Run-length rows: a table of every row's length, then at least two
        // bytes for every 128 pixels of each channel.
        if (compression == 1) return ht * channels * 2 + read * cdiv(w * ht, 128) * 2;
        return 0;
    }
    if (got >= 2 && h[0] == 'P' && (h[1] == '5' || h[1] == '6')) {
        int w = 0, ht = 0, comp = 0;
        src.start();
        if (!stbi_info_from_callbacks(&srcio, &src, &w, &ht, &comp)) return 0;
        src.start();
        const std::uint64_t sample = stbi_is_16_bit_from_callbacks(&srcio, &src) ? 2 : 1;
        return static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(ht) * static_cast<std::uint64_t>(comp) *
               sample;
    }
    if (got >= 4 && be32(h) == 0x5380F634u) {
        // PIC: 104 bytes of header, up to 10 packets of 4 bytes (chained,
        // bits, coding, channels), then each row of each packet in turn:
        // raw, a byte a channel a pixel; pure runs, a count and the values
        // for at most 255 pixels; mixed runs, a count and the values for at
        // most 65535. The decoder allocates and fills the whole image before
        // it reads the packets, and refuses packets of other bits or codings
        // only then.
        unsigned char pic[104 + 40] = {};
        const std::size_t have = src.peek(0, pic, sizeof pic);
        if (have < 92 || std::memcmp(pic + 88, "PICT", 4) != 0) return 0;  // no PIC to the decoder either
        const std::uint64_t w = be16(pic + 92), ht = be16(pic + 94);
        std::uint64_t row = 0, at = 104;
        for (int k = 0;; ++k, at += 4) {
            if (k == 10 || at + 4 > have) return src.size + 1;
            const unsigned char* pk = pic + at;
            const std::uint64_t values = 1 + static_cast<std::uint64_t>(std::popcount(pk[3] & 0xF0u));
            if (pk[1] != 8 || pk[2] > 2) return src.size + 1;
            row += pk[2] == 0 ? w * (values - 1) : cdiv(w, pk[2] == 1 ? 255 : 65535) * values;
            if (!pk[0]) break;
        }
        return at + 4 + ht * row;
    }
    // TGA has no signature: it is what the decoder takes a file for when no
    // other format's signature starts it, by its header's colour map and
    // image types.
    if (got >= 18 && h[1] <= 1 && (h[2] == 1 || h[2] == 2 || h[2] == 3 || h[2] == 9 || h[2] == 10 || h[2] == 11)) {
        const std::uint64_t w = le16(h + 12), ht = le16(h + 14), bytes = (h[16] + 7u) / 8;
        if (bytes == 0) return 0;
        if (h[2] < 8) return w * ht * bytes;
        // Run-length packets: a count byte and at least one pixel for every 128 pixels.
        return cdiv(w * ht, 128) * (1 + bytes);
    }
    return 0;
}

// Whether src is a PNG that lacks only the last bytes of its IEND chunk,
// the checksum, which the decoder reads after every pixel and never checks.
bool pngcrcgone(const source& src)
{
    static const unsigned char iend[8] = {0, 0, 0, 0, 'I', 'E', 'N', 'D'};
    unsigned char head[8], tail[11];
    if (src.size < 8 + sizeof tail || src.peek(0, head, 8) != 8 || std::memcmp(head, pngsig, 8) != 0) return false;
    if (src.peek(src.size - sizeof tail, tail, sizeof tail) != sizeof tail) return false;
    for (std::size_t kept = 0; kept < 4; ++kept)
        if (std::memcmp(tail + sizeof tail - 8 - kept, iend, 8) == 0) return true;
    return false;
}

// Reads the bytes of a source at any offset for a walk over the whole file:
// straight from memory, or through a window refilled from the file. -1 past
// the end.
struct cursor {
    const source& src;
    const unsigned char* win = nullptr;  // bytes [base, base + len) of the file
    std::uint64_t base = 0;
    std::size_t len = 0;
    heapbuf buf;
    static constexpr std::size_t span = std::size_t{1} << 16;

    explicit cursor(const source& s) : src(s)
    {
        if (s.data) {
            win = s.data;
            len = static_cast<std::size_t>(s.size);
        }
    }
    // Makes off the first byte of the window when it lies outside it.
    bool reach(std::uint64_t off)
    {
        if (off >= base && off - base < len) return true;
        if (src.data || off >= src.size) return false;
        if (!buf) buf.reset(static_cast<unsigned char*>(std::malloc(span)));
        if (!buf) return false;
        base = off;
        len = src.peek(off, buf.get(), span);
        win = buf.get();
        return len > 0;
    }
    int at(std::uint64_t off) { return reach(off) ? win[off - base] : -1; }
    std::uint32_t be16at(std::uint64_t off)
    {
        const int a = at(off), b = at(off + 1);
        return a < 0 || b < 0 ? 0 : static_cast<std::uint32_t>(a << 8 | b);
    }
    // The offset of the next 0xFF at or after off, or the file's size.
    std::uint64_t nextff(std::uint64_t off)
    {
        while (reach(off)) {
            const unsigned char* from = win + (off - base);
            const std::size_t n = len - static_cast<std::size_t>(off - base);
            const void* ff = std::memchr(from, 0xFF, n);
            if (ff) return off + static_cast<std::uint64_t>(static_cast<const unsigned char*>(ff) - from);
            off += n;
        }
        return src.size;
    }
};

// Whether a JPEG's scans cannot cover the frame it declares, found by
// walking its markers and measuring each scan's entropy-coded data, before
// the decoder allocates the frame. The decoder takes the end of a scan's
// data for zero bits and decodes the rest of the frame from them, so a
// header alone (a scan header and then EOI) came out as a whole picture.
//
// The bound: every Huffman code is at least one bit. A baseline block is a
// DC code and at least one AC code (an EOB, or a coefficient at the last
// place), so at least 2 bits. A progressive DC scan, first or refining,
// spends at least one bit on every block. A progressive AC scan may skip
// blocks with EOB runs, but a run covers at most 32767 blocks (EOB14 with
// its 14 extra bits all ones) and costs at least 15 bits, so such a scan
// has at least 15 bits for every 32767 blocks. A restart interval starts
// on a byte, so each interval holds at least its own bound, rounded up to
// whole bytes, and a scan has one restart marker fewer than intervals (the
// decoder stops a scan at the first interval that lacks its marker). Every
// component must be in a scan, in a progressive frame in a first DC scan
// (which is where its coefficients are first set). Bytes are counted with
// their stuffing, so the data is, if anything, overrated.
//
// A JPEG that ends before its EOI, or whose frame is past the size bound,
// is refused too, as the decoder would refuse it only after decoding. A
// walk that meets what it does not know leaves the file to the decoder.
bool jpegshort(const source& src)
{
    cursor c(src);
    std::uint64_t p = 0;
    if (c.at(p) != 0xFF) return false;
    while (c.at(p) == 0xFF) ++p;
    if (c.at(p++) != 0xD8) return false;

    struct part {
        int id = -1;
        std::uint32_t h = 1, v = 1;
        std::uint64_t blocks = 0;  // its 8 x 8 blocks, as a scan of it alone codes them
        bool covered = false;
    };
    part comp[4];
    int ncomp = 0;
    bool frame = false, progressive = false;
    std::uint64_t mcux = 0, mcuy = 0, restart = 0;
    for (;;) {
        int b = c.at(p);
        if (b < 0) return true;  // no EOI
        if (b != 0xFF) {
            if (frame) return false;  // the decoder fails on it
            ++p;                      // before the frame it skips such bytes
            continue;
        }
        while (c.at(p) == 0xFF) ++p;
        const int m = c.at(p++);
        if (m < 0) return true;
        if (m == 0xD9) break;
        const std::uint64_t len = c.be16at(p);
        if (c.at(p + 1) < 0) return true;
        if (len < 2) return false;
        if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
            if (frame) return false;
            frame = true;
            progressive = m == 0xC2;
            const std::uint32_t height = c.be16at(p + 3), width = c.be16at(p + 5);
            ncomp = c.at(p + 7);
            if (c.at(p + 2) != 8 || width == 0 || height == 0 || (ncomp != 1 && ncomp != 3 && ncomp != 4) ||
                len != 8 + 3 * static_cast<std::uint64_t>(ncomp))
                return false;
            if (!sizeok(width, height)) return true;  // refused after decoding otherwise
            std::uint32_t hmax = 1, vmax = 1;
            for (int i = 0; i < ncomp; ++i) {
                const int hv = c.at(p + 9 + 3 * i);
                comp[i].id = c.at(p + 8 + 3 * i);
                comp[i].h = static_cast<std::uint32_t>(hv) >> 4;
                comp[i].v = static_cast<std::uint32_t>(hv) & 15;
                if (hv < 0 || comp[i].h < 1 || comp[i].h > 4 || comp[i].v < 1 || comp[i].v > 4) return false;
                hmax = std::max(hmax, comp[i].h);
                vmax = std::max(vmax, comp[i].v);
            }
            for (int i = 0; i < ncomp; ++i) {
                if (hmax % comp[i].h || vmax % comp[i].v) return false;
                const std::uint64_t cx = (std::uint64_t{width} * comp[i].h + hmax - 1) / hmax;
                const std::uint64_t cy = (std::uint64_t{height} * comp[i].v + vmax - 1) / vmax;
                comp[i].blocks = ((cx + 7) / 8) * ((cy + 7) / 8);
            }
            mcux = (width + 8 * hmax - 1) / (8 * hmax);
            mcuy = (height + 8 * vmax - 1) / (8 * vmax);
            p += len;
        } else if (m == 0xDA) {
            if (!frame) return false;
            const int ns = c.at(p + 2);
            if (ns < 1 || ns > ncomp || len != 6 + 2 * static_cast<std::uint64_t>(ns)) return false;
            std::uint64_t perunit = 0;  // blocks in one MCU
            int only = -1;
            for (int i = 0; i < ns; ++i) {
                const int id = c.at(p + 3 + 2 * i);
                int k = 0;
                while (k < ncomp && comp[k].id != id) ++k;
                if (k == ncomp) return false;
                perunit += ns == 1 ? 1 : comp[k].h * comp[k].v;
                only = k;
            }
            const int ss = c.at(p + 3 + 2 * ns), ah = c.at(p + 5 + 2 * ns) >> 4;
            const std::uint64_t units = ns == 1 ? comp[only].blocks : mcux * mcuy;
            const bool dc = !progressive || ns > 1 || ss == 0;
            // The fewest bits that code n MCUs of this scan.
            auto least = [&](std::uint64_t n) -> std::uint64_t {
                if (!progressive) return 2 * perunit * n;
                if (dc) return perunit * n;
                return (15 * n + 32766) / 32767;
            };
            for (int i = 0; i < ns; ++i) {
                const int id = c.at(p + 3 + 2 * i);
                for (int k = 0; k < ncomp; ++k)
                    if (comp[k].id == id) {
                        if (!progressive || (dc && ah == 0)) comp[k].covered = true;
                        break;
                    }
            }
            const std::uint64_t intervals = restart ? (units + restart - 1) / restart : 1;
            std::uint64_t q = p + len, from = q, markers = 0;
            for (;;) {
                q = c.nextff(q);
                std::uint64_t r = q + 1;
                while (c.at(r) == 0xFF) ++r;
                const int x = c.at(r);
                if (x < 0) return true;  // the file ends inside the scan
                if (x == 0) {
                    q = r + 1;
                    continue;
                }
                // Bytes since the last restart marker, which ends here or at q.
                const std::uint64_t have = q - from;
                if (x >= 0xD0 && x <= 0xD7) {
                    if (!restart || markers + 1 >= intervals) return false;  // the decoder fails on it
                    if (have * 8 < least(restart)) return true;
                    ++markers;
                    q = from = r + 1;
                    continue;
                }
                if (markers + 1 < intervals) return true;  // the decoder stops at the missing marker
                if (have * 8 < least(units - restart * markers)) return true;
                break;
            }
            p = q;
        } else if (m == 0xDD) {
            if (len != 4) return false;
            restart = c.be16at(p + 2);
            p += len;
        } else if (m == 0xDB || m == 0xC4 || (m >= 0xE0 && m <= 0xEF) || m == 0xFE || (frame && m == 0xDC)) {
            p += len;
        } else {
            return false;
        }
    }
    if (!frame) return false;
    for (int i = 0; i < ncomp; ++i)
        if (!comp[i].covered) return true;
    return false;
}

// Decodes the first image of src to 8 bits per channel, in want channels
// (0: the file's own), or nothing when the decode wanted bytes past the end.
heapbuf decode(source& src, bool pnm, int want, int& w, int& h, int& comp)
{
    if (leastbytes(src) > src.size || jpegshort(src)) return nullptr;
    heapbuf px;
    src.start();
    if (pnm && stbi_is_16_bit_from_callbacks(&srcio, &src)) {
        src.start();
        stbi_us* v = stbi_load_16_from_callbacks(&srcio, &src, &w, &h, &comp, 0);
        px = pnm16(v, w, h, comp);
    } else {
        src.start();
        px.reset(stbi_load_from_callbacks(&srcio, &src, &w, &h, &comp, want));
    }
    // Pixels made of bytes the file does not have are no image of it.
    if (src.past && !pngcrcgone(src)) px.reset();
    return px;
}

constexpr off_t smallfile = off_t{1} << 20;

bool ispnm(const unsigned char* sig, std::size_t got)
{
    return got >= 2 && sig[0] == 'P' && (sig[1] == '5' || sig[1] == '6');
}

}  // namespace

int loadedframes = 1;

heapbuf loadimg(const char* path, int& width, int& height)
{
    width = height = 0;
    loadedframes = 1;
    int stacked = 1;
    fileptr f = openread(path);
    if (!f) return nullptr;

    struct stat st;
    const bool seekable = ::fstat(::fileno(f.get()), &st) == 0 && S_ISREG(st.st_mode);
    // A regular file's signature is read beside the stream, which then still
    // stands untouched at the start: nothing is read twice.
    unsigned char sig[6] = {};
    std::size_t got = 0;
    bool peeked = false;
    if (seekable) {
        const ssize_t n = ::pread(::fileno(f.get()), sig, sizeof sig, 0);
        peeked = n >= 0;
        if (peeked) got = static_cast<std::size_t>(n);
    }
    if (!peeked) got = std::fread(sig, 1, sizeof sig, f.get());
    bool gif = got == 6 && std::memcmp(sig, "GIF8", 4) == 0 && (sig[4] == '7' || sig[4] == '9') && sig[5] == 'a';

    heapbuf px;
    int w = 0, h = 0, comp = 0;
    // PNM is decoded in its own channels and widened here: stb's conversion of
    // 16-bit PNM samples to 4 channels treats them as 8-bit. Every other format
    // is asked for RGBA (some of stb's loaders fail unsafely otherwise).
    const int want = ispnm(sig, got) ? 0 : 4;
    // A small file is read whole with one read, for the comment pass and the
    // decoder both; the copy costs at most smallfile bytes.
    const bool small = seekable && st.st_size <= smallfile;
    if (gif || !seekable || small) {
        // The GIF decoder wants the whole file in memory; so does a pipe,
        // which cannot be read twice. Either way the file is read once.
        std::size_t size = 0;
        heapbuf data = readwhole(f.get(), sig, peeked ? 0 : got, size);
        f.reset();
        if (data && gif) {
            const gifwalk walk = walkgif(data.get(), size);
            // A GIF whose stacked frames would pass the size bound is refused as it stands.
            const bool toolarge = walk.frames > 1 &&
                                  !sizeok(data[6] | data[7] << 8, std::int64_t{data[8] | data[9] << 8} * walk.frames);
            int frames = 1;
            // A GIF without a frame has no picture: the decoder would say so
            // only after it had set up its canvas.
            if (!toolarge && !walk.cut && !walk.thin && walk.frames > 0)
                px.reset(stbi_load_gif_from_memory(data.get(), static_cast<int>(size), nullptr, &w, &h, &frames,
                                                   &comp, 4));
            comp = 4;
            if (px && w > 0 && h > 0 && frames > 1) {
                std::int64_t tall = std::int64_t{h} * frames;
                h = sizeok(w, tall) ? static_cast<int>(tall) : 0;
                stacked = frames;
            }
        } else if (data) {
            capturecomment(data.get(), size);
            source src;
            src.data = data.get();
            src.size = size;
            px = decode(src, ispnm(sig, got), want, w, h, comp);
        }
    } else {
        if (!peeked) std::rewind(f.get());
        capturecomment(f.get());
        source src;
        src.f = f.get();
        src.size = static_cast<std::uint64_t>(st.st_size);
        px = decode(src, ispnm(sig, got), want, w, h, comp);
        f.reset();
    }
    if (want == 4) comp = 4;
    if (px && sizeok(w, h)) px = widen(std::move(px), w, h, comp);
    carriedcomment = takepending();

    if (!px || !sizeok(w, h)) return nullptr;
    width = w;
    height = h;
    loadedframes = stacked;
    return px;
}

}  // namespace kolvik
