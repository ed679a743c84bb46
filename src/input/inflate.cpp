// A PNG's image data inflated by libdeflate for stb's PNG loader (the mend
// in cmake/stbmend/png.cmake calls this), about twice as fast as stb's own
// inflater on a photograph. It answers only where the result is certainly
// the one stb's inflater gives; for anything else the loader goes on to
// stb's inflater, which then decides as it always did.
#include <libdeflate.h>

#include <cstddef>
#include <cstdint>
#include <system_error>
#include <thread>

#include "common.h"
#include "input/input.h"
#include "input/source.h"

namespace kolvik {

bool stbinflateonly = false;
long libinflated = 0;

}  // namespace kolvik

// in[0, inlen): the zlib stream, header first. out: room for exactly need
// bytes, what the image's rows take. 1 when out holds the stream's output.
extern "C" int kolvik_pnginflate(const unsigned char* in, std::size_t inlen, unsigned char* out, std::size_t need)
{
    if (kolvik::stbinflateonly || inlen < 3) return 0;
    // stb's header rules: deflate, a multiple of 31, no preset dictionary;
    // the window size is not looked at (libdeflate's zlib reader would).
    const unsigned cmf = in[0], flg = in[1];
    if ((cmf & 15) != 8 || (cmf * 256 + flg) % 31 != 0 || (flg & 32)) return 0;

    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    if (!d) return 0;
    kolvik::bigpages(out, need);
    // A large output is faulted in by a second thread ahead of the inflate,
    // which writes it from the front at about the speed the kernel clears
    // pages; the inflate itself is one thread's work.
    std::thread ahead;
    if (need >= std::size_t{8} << 20 && kolvik::processors() >= 2) {
        try {
            ahead = std::thread([out, need] { kolvik::prefault(out, 0, need); });
        } catch (const std::system_error&) {
            // no thread: the inflate faults its pages in itself
        }
    }
    std::size_t used = 0, made = 0;
    const libdeflate_result r = libdeflate_deflate_decompress_ex(d, in + 2, inlen - 2, out, need, &used, &made);
    libdeflate_free_decompressor(d);
    if (ahead.joinable()) ahead.join();
    // A stream longer or shorter than the rows is stb's to read: it keeps
    // the surplus of a longer one, and a shorter one fails with its reason.
    if (r != LIBDEFLATE_SUCCESS || made != need) return 0;
    // The Adler-32 must follow and match what was read. Then stb's inflater
    // reads the same: stb can fail at a code in the last two bytes of the
    // data (it reads ahead 16 bits), never before; and the codes RFC 1951
    // rules out, which libdeflate reads where stb fails or reads them
    // otherwise (length symbols 286 and 287, distance symbols 30 and 31, a
    // word that an incomplete Huffman code leaves unassigned), are in no
    // stream a compressor wrote, only in one made to match libdeflate's
    // reading. A missing or wrong Adler-32, which stb never checks, sends
    // the stream to stb's inflater.
    const std::size_t left = inlen - 2 - used;
    if (left < 4) return 0;
    const unsigned char* t = in + 2 + used;
    const std::uint32_t want = std::uint32_t{t[0]} << 24 | std::uint32_t{t[1]} << 16 | std::uint32_t{t[2]} << 8 | t[3];
    if (libdeflate_adler32(1, out, need) != want) return 0;
    ++kolvik::libinflated;
    return 1;
}
