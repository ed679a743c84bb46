// Decode one image file to an RGBA buffer, all frames of a GIF stacked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
// decoder would take for zeros. A file that ends between frames (no
// trailer, or a cut extension) keeps the frames before the cut.
struct gifwalk {
    std::int64_t frames = 0;
    bool cut = false;
};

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
            p += 9;
            if (flags & 0x80) p += std::size_t{3} << ((flags & 7) + 1);
            ++p;  // LZW minimum code size
            if (!subblocks()) {
                g.cut = true;
                break;
            }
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
    static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    static const unsigned char iend[8] = {0, 0, 0, 0, 'I', 'E', 'N', 'D'};
    unsigned char head[8], tail[11];
    if (src.size < 8 + sizeof tail || src.peek(0, head, 8) != 8 || std::memcmp(head, sig, 8) != 0) return false;
    if (src.peek(src.size - sizeof tail, tail, sizeof tail) != sizeof tail) return false;
    for (std::size_t kept = 0; kept < 4; ++kept)
        if (std::memcmp(tail + sizeof tail - 8 - kept, iend, 8) == 0) return true;
    return false;
}

// Decodes the first image of src to 8 bits per channel, in want channels
// (0: the file's own), or nothing when the decode wanted bytes past the end.
heapbuf decode(source& src, bool pnm, int want, int& w, int& h, int& comp)
{
    if (leastbytes(src) > src.size) return nullptr;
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
            if (!toolarge && !walk.cut)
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
