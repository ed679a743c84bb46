// Decode one image file to an RGBA buffer, all frames of a GIF stacked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Counts the frames of a GIF held in memory by walking its blocks, decoding
// nothing, so that an animation too large to stack is refused before the
// decoder holds gigabytes for it (its own frame arithmetic is 32-bit).
std::int64_t gifframes(const unsigned char* d, std::size_t n)
{
    if (n < 13) return 0;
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
    std::int64_t frames = 0;
    while (p < n) {
        const unsigned char block = d[p++];
        if (block == 0x21) {  // extension: label, then sub-blocks
            ++p;
            if (!subblocks()) break;
        } else if (block == 0x2C) {  // image: descriptor, local table, LZW data
            ++frames;
            if (p + 10 > n) break;
            const unsigned flags = d[p + 8];
            p += 9;
            if (flags & 0x80) p += std::size_t{3} << ((flags & 7) + 1);
            ++p;  // LZW minimum code size
            if (!subblocks()) break;
        } else {
            break;  // the trailer, or data the decoder stops at too
        }
    }
    return frames;
}

constexpr off_t smallfile = off_t{1} << 20;

bool ispnm(const unsigned char* sig, std::size_t got)
{
    return got >= 2 && sig[0] == 'P' && (sig[1] == '5' || sig[1] == '6');
}

}  // namespace

heapbuf loadimg(const char* path, int& width, int& height)
{
    width = height = 0;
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
        const std::int64_t counted = data && gif ? gifframes(data.get(), size) : 0;
        // A GIF whose stacked frames would pass the size bound is refused as it stands.
        const bool toolarge =
            counted > 1 && !sizeok(data[6] | data[7] << 8, std::int64_t{data[8] | data[9] << 8} * counted);
        if (data && gif) {
            int frames = 1;
            if (!toolarge)
                px.reset(stbi_load_gif_from_memory(data.get(), static_cast<int>(size), nullptr, &w, &h, &frames,
                                                   &comp, 4));
            comp = 4;
            if (px && w > 0 && h > 0 && frames > 1) {
                std::int64_t tall = std::int64_t{h} * frames;
                h = sizeok(w, tall) ? static_cast<int>(tall) : 0;
            }
        } else if (data) {
            capturecomment(data.get(), size);
            const int len = static_cast<int>(size);
            if (ispnm(sig, got) && stbi_is_16_bit_from_memory(data.get(), len)) {
                stbi_us* v = stbi_load_16_from_memory(data.get(), len, &w, &h, &comp, 0);
                px = pnm16(v, w, h, comp);
            } else {
                px.reset(stbi_load_from_memory(data.get(), len, &w, &h, &comp, want));
            }
        }
    } else {
        if (!peeked) std::rewind(f.get());
        capturecomment(f.get());
        if (ispnm(sig, got) && stbi_is_16_bit_from_file(f.get())) {
            stbi_us* v = stbi_load_from_file_16(f.get(), &w, &h, &comp, 0);
            px = pnm16(v, w, h, comp);
        } else {
            px.reset(stbi_load_from_file(f.get(), &w, &h, &comp, want));
        }
        f.reset();
    }
    if (want == 4) comp = 4;
    if (px && sizeok(w, h)) px = widen(std::move(px), w, h, comp);
    carriedcomment = takepending();

    if (!px || !sizeok(w, h)) return nullptr;
    width = w;
    height = h;
    return px;
}

}  // namespace kolvik
