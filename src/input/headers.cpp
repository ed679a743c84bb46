// A file's header against what the file holds: the least bytes a header's
// pixels need in the formats that fill the whole image first, a PNG's cut
// end, and the walk over a JPEG's markers that measures its scans.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "common.h"
#include "input/source.h"

namespace kolvik {

namespace {

std::uint32_t le16(const unsigned char* b) { return b[0] | b[1] << 8; }
std::uint32_t le32(const unsigned char* b) { return le16(b) | le16(b + 2) << 16; }
std::uint32_t be16(const unsigned char* b) { return b[0] << 8 | b[1]; }
std::uint32_t be32(const unsigned char* b) { return be16(b) << 16 | be16(b + 2); }

constexpr unsigned char pngsig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

}  // namespace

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

namespace {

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

}  // namespace

// The pixels of a progressive JPEG's frame, found by walking its markers up
// to the frame header; 0 for any other file.
std::uint64_t jpegprogressive(const source& src)
{
    cursor c(src);
    std::uint64_t p = 0;
    if (c.at(p) != 0xFF || c.at(p + 1) != 0xD8) return 0;
    p = 2;
    for (;;) {
        if (c.at(p) != 0xFF) return 0;
        while (c.at(p) == 0xFF) ++p;
        const int m = c.at(p++);
        if (m < 0 || m == 0xD9 || m == 0xDA) return 0;
        if (m == 0xC2) return std::uint64_t{c.be16at(p + 3)} * c.be16at(p + 5);
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) return 0;
        const std::uint64_t len = c.be16at(p);
        if (len < 2) return 0;
        p += len;
    }
}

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

}  // namespace kolvik
