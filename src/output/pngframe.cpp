// The libpng frame of the writer, shared with the benchmark's floor: the
// settings are set in one place. The fast path lets libpng write every chunk
// before the image data and writes the IDAT chunks and IEND itself.
#include <png.h>

#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "output/deflate.h"
#include "output/output.h"

namespace kolvik {
namespace {

// IEND: no data, and its CRC over the type alone.
bool writeiend(std::FILE* fp)
{
    static const unsigned char iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    return std::fwrite(iend, 1, sizeof iend, fp) == sizeof iend;
}

// libpng's own texts, worded as its default handlers word them, but ending
// in "\r\n" as every line kolvik prints does.
[[noreturn]] void pngerror(png_structp png, png_const_charp msg)
{
    std::fprintf(stderr, "libpng error: %s\r\n", msg ? msg : "undefined");
    png_longjmp(png, 1);
}

void pngwarning(png_structp, png_const_charp msg)
{
    std::fprintf(stderr, "libpng warning: %s\r\n", msg ? msg : "undefined");
}

// libpng's longjmp skips destructors, so this frame holds only plain values
// and changes none of them after the setjmp.
bool encode(png_structp png, png_infop info, std::FILE* fp, const pngimage& s, png_colorp plte, png_bytep trns,
            bool ours, const unsigned char* stream)
{
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, fp);
    png_set_compression_level(png, 9);
    png_set_compression_mem_level(png, 5);
    // The mask, not the value 0: libpng reads 0 as "no choice made" and then
    // filters RGBA rows adaptively.
    png_set_filter(png, 0, PNG_FILTER_NONE);
#ifdef PNG_CHECK_FOR_INVALID_INDEX_SUPPORTED
    // Every index comes from the scan, so libpng's check of each one against
    // the palette (a few per cent of a flat image's encode) finds nothing.
    png_set_check_for_invalid_index(png, 0);
#endif
    if (s.pal) {
        png_set_PLTE(png, info, plte, s.n);
        if (s.ntrns != 0) png_set_tRNS(png, info, trns, s.ntrns < 0 || s.ntrns > s.n ? s.n : s.ntrns, nullptr);
    }
    png_set_IHDR(png, info, static_cast<png_uint_32>(s.width), static_cast<png_uint_32>(s.height), 8,
                 s.pal ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_text text;
    if (s.comment) {
        std::memset(&text, 0, sizeof text);
        text.compression = PNG_TEXT_COMPRESSION_zTXt;
        text.key = const_cast<char*>("Comment");
        text.text = const_cast<char*>(s.comment);
        text.text_length = std::strlen(s.comment);
        png_set_text(png, info, &text, 1);
    }
    png_write_info(png, info);
    wroteours = false;
    if (ours) {
        // libpng has written every chunk before the image data; ours follow,
        // unless our encoder could not have its memory: then libpng's.
        const std::size_t rowlen = static_cast<std::size_t>(s.width) * (s.pal ? 1 : 4) + 1;
        const int got = writeidat(fp, s.rows, rowlen, static_cast<std::size_t>(s.height), stream);
        if (got >= 0) {
            wroteours = true;
            return got == 1 && writeiend(fp);
        }
    }
    png_write_image(png, s.rows);
    png_write_end(png, info);
    return true;
}

bool encodewith(std::FILE* fp, const pngimage& img, bool ours, const unsigned char* stream)
{
    std::array<png_color, 256> plte;
    std::array<png_byte, 256> trns;
    for (int k = 0; img.pal && k < img.n; ++k) {
        const std::uint32_t c = img.pal[k];
        plte[k] = {static_cast<png_byte>(c), static_cast<png_byte>(c >> 8), static_cast<png_byte>(c >> 16)};
        trns[k] = static_cast<png_byte>(c >> 24);
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngerror, pngwarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    const bool ok = info && encode(png, info, fp, img, plte.data(), trns.data(), ours, stream);
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return ok;
}

}  // namespace

bool wroteours = false;

bool encodepng(std::FILE* fp, const pngimage& img) { return encodewith(fp, img, false, nullptr); }

bool encodepngfast(std::FILE* fp, const pngimage& img, const unsigned char* stream)
{
    return encodewith(fp, img, true, stream);
}

}  // namespace kolvik
