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
#include "input/source.h"
#include "stb_image_mended.h"

namespace kolvik {

namespace {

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

const stbi_io_callbacks srcio = {srcread, srcskip, srceof};

int loadedframes = 1;

heapbuf loadimg(const char* path, int& width, int& height)
{
    width = height = 0;
    loadedframes = 1;
    decodescanslast = 0;
    pngrowslast = 0;
    pngpalettelast = 0;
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
    // A large progressive JPEG is read whole too, when its scans are to be
    // decoded at once: they are found by their markers, all over the file.
    bool scansatonce = false;
    if (seekable && !small && got >= 2 && sig[0] == 0xFF && sig[1] == 0xD8) {
        source probe;
        probe.f = f.get();
        probe.size = static_cast<std::uint64_t>(st.st_size);
        // No more than the decoder's own blocks take (2 bytes a sample), so
        // that bytes appended to a small frame are not all held in memory.
        const std::uint64_t pixels = jpegprogressive(probe);
        scansatonce = pixels > 0 && static_cast<std::uint64_t>(st.st_size) <= pixels * 2 && jpegscanthreads(pixels) >= 2;
    }
    if (gif || !seekable || small || scansatonce) {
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
