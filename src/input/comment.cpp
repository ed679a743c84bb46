// The PNG comment: a pass of its own over a PNG's chunks finds the zTXt
// "Comment" chunks and leaves the text of the last one in the pending slot.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "input/input.h"

namespace kolvik {

textbuf pendingcomment;
textbuf carriedcomment;

namespace {

// Where the chunks are read from: a regular file by offset (fd), or a block in
// memory (mem). size is the whole length; nothing at or past it is read.
struct chunksrc {
    int fd;
    const unsigned char* mem;
    std::uint64_t size;
};

bool readat(const chunksrc& src, std::uint64_t off, unsigned char* dst, std::size_t n)
{
    if (off > src.size || n > src.size - off) return false;
    if (src.mem) {
        std::memcpy(dst, src.mem + off, n);
        return true;
    }
    // pread leaves the stream's own position alone; the decoder reads next.
    while (n > 0) {
        ssize_t got = ::pread(src.fd, dst, n, static_cast<off_t>(off));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        dst += got;
        off += static_cast<std::uint64_t>(got);
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

std::uint32_t be32(const unsigned char* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The longest text kept is 2^31 - 2 bytes, so that it and its NUL fit a
// signed 32-bit size.
constexpr std::size_t textlimit = 0x7FFFFFFFu;

// Inflates a zlib stream to a NUL-terminated text in a block of exactly its
// size, or returns null. The trailer is neither needed nor checked.
textbuf inflatetext(const unsigned char* z, std::size_t n)
{
    if (n < 3) return nullptr;  // two header bytes and at least one more
    const unsigned b0 = z[0], b1 = z[1];
    if ((b0 & 15) != 8 || ((b0 << 8) | b1) % 31 != 0 || (b1 & 0x20)) return nullptr;

    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) return nullptr;  // raw deflate: the header is checked above
    std::size_t cap = 4096;
    textbuf out(static_cast<char*>(std::malloc(cap)));
    const unsigned char* in = z + 2;
    std::size_t inleft = n - 2;
    std::size_t len = 0;
    int rc = Z_OK;
    while (out) {
        if (len == cap) {
            if (cap >= textlimit) break;
            const std::size_t grown = cap * 2 < textlimit ? cap * 2 : textlimit;
            char* p = static_cast<char*>(std::realloc(out.get(), grown));
            if (!p) break;
            out.release();
            out.reset(p);
            cap = grown;
        }
        // Both counts are fed in pieces that fit zlib's 32-bit fields.
        const std::size_t inpiece = inleft < 0x40000000u ? inleft : 0x40000000u;
        zs.next_in = const_cast<Bytef*>(in);
        zs.avail_in = static_cast<uInt>(inpiece);
        zs.next_out = reinterpret_cast<Bytef*>(out.get() + len);
        zs.avail_out = static_cast<uInt>(cap - len);
        rc = inflate(&zs, Z_NO_FLUSH);
        const std::size_t used = inpiece - zs.avail_in;
        in += used;
        inleft -= used;
        len = cap - zs.avail_out;
        if (rc != Z_OK) break;  // the end, or corrupt, or out of input
    }
    inflateEnd(&zs);
    if (!out || rc != Z_STREAM_END || len >= textlimit) return nullptr;
    char* p = static_cast<char*>(std::realloc(out.get(), len + 1));
    if (!p) return nullptr;
    out.release();
    out.reset(p);
    out[len] = '\0';
    return out;
}

// One zTXt chunk whose data is d[0, n). Its text replaces the pending one.
void takeztxt(const unsigned char* d, std::size_t n)
{
    pendingcomment.reset();
    textbuf text = n > 9 ? inflatetext(d + 9, n - 9) : nullptr;
    if (!text) {
        // Undecodable text still counts: it leaves the empty string.
        text.reset(static_cast<char*>(std::malloc(1)));
        if (text) text[0] = '\0';
    }
    pendingcomment = std::move(text);
}

constexpr std::string_view keyword{"Comment\0", 8};

void scanchunks(const chunksrc& src)
{
    static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    unsigned char head[8];
    if (!readat(src, 0, head, 8) || std::memcmp(head, sig, 8) != 0) return;
    std::uint64_t off = 8;
    // Every step moves off forward by at least 12 within size, so this ends.
    while (readat(src, off, head, 8)) {
        const std::uint64_t len = be32(head);
        const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
        off += 8;
        if (type == "IEND") return;
        // A length past the end of the file means data that cannot be read
        // in full: the chunk has no effect and nothing after it is read.
        if (len > src.size - off) return;
        if (type == "zTXt" && len >= 8) {
            unsigned char key[8];
            if (!readat(src, off, key, 8)) return;
            if (std::string_view(reinterpret_cast<const char*>(key), 8) == keyword) {
                if (src.mem) {
                    takeztxt(src.mem + off, len);
                } else {
                    heapbuf data(static_cast<unsigned char*>(std::malloc(len)));
                    if (data) {  // no room for a copy: skipped like any ancillary chunk
                        if (!readat(src, off, data.get(), len)) return;
                        takeztxt(data.get(), len);
                    }
                }
            }
        }
        off += len + 4;  // the CRC is not checked
        if (off > src.size) return;
    }
}

}  // namespace

void capturecomment(std::FILE* f)
{
    if (!f) return;
    struct stat st;
    const int fd = ::fileno(f);
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        scanchunks({fd, nullptr, static_cast<std::uint64_t>(st.st_size)});
    std::rewind(f);
}

void capturecomment(const unsigned char* data, std::size_t size)
{
    if (data) scanchunks({-1, data, size});
}

textbuf takepending() { return std::move(pendingcomment); }

}  // namespace kolvik
