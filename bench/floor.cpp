// kolvikfloor: the least a whole run can cost, for the whole-run benchmark.
//
//   kolvikfloor dump KOLVIK.png SIDE     keeps the final image of a kolvik run
//                                        (indices and palette, or RGBA) in SIDE
//   kolvikfloor run IN SIDE OUT.png      decodes IN with stb_image as kolvik
//                                        does, then writes SIDE's image as a PNG
//                                        with kolvik's libpng settings
//
// A "run" is decode + encode (through the writer's own libpng frame) and
// nothing else: no comment pass, no remap, no colour scan. Reading SIDE is one fread, small next to either. Its output is
// byte for byte kolvik's, which bench/run.sh checks. The file is written as
// kolvik must write it, through a temporary file renamed over an existing
// one (the writer's own openout and closeout): on a filesystem such as ext4
// that costs more than writing over a file in place (about 60 us a file here),
// which a floor that truncated would leave to kolvik alone.
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/cli.h"
#include "output/output.h"
#include "stb_image_mended.h"

namespace {

using kolvik::fileptr;
using kolvik::heapbuf;

constexpr char magic[8] = {'K', 'V', 'F', 'L', 'O', 'O', 'R', '1'};

struct sidehead {
    char magic[8];
    std::int32_t width, height, type, n;  // type 3 indexed, 6 RGBA
    std::uint32_t commentlen;
};

[[noreturn]] void fail(const char* what, const char* path)
{
    std::fprintf(stderr, "kolvikfloor: %s %s\n", what, path);
    std::exit(2);
}

int dump(const char* pngpath, const char* sidepath)
{
    fileptr in(std::fopen(pngpath, "rb"));
    if (!in) fail("cannot open", pngpath);
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) fail("no memory for", pngpath);
    // Plain locals only past this point: an error jumps back here.
    static heapbuf px;
    static png_bytep* rows;
    if (setjmp(png_jmpbuf(png))) fail("cannot read", pngpath);
    png_init_io(png, in.get());
    png_read_info(png, info);
    sidehead h{};
    std::memcpy(h.magic, magic, sizeof magic);
    h.width = static_cast<std::int32_t>(png_get_image_width(png, info));
    h.height = static_cast<std::int32_t>(png_get_image_height(png, info));
    h.type = png_get_color_type(png, info);
    if (png_get_bit_depth(png, info) != 8 || (h.type != PNG_COLOR_TYPE_PALETTE && h.type != PNG_COLOR_TYPE_RGBA) ||
        png_get_interlace_type(png, info) != PNG_INTERLACE_NONE)
        fail("not a PNG that kolvik writes:", pngpath);
    std::uint32_t pal[256] = {};
    if (h.type == PNG_COLOR_TYPE_PALETTE) {
        png_colorp plte = nullptr;
        int np = 0;
        png_get_PLTE(png, info, &plte, &np);
        png_bytep trns = nullptr;
        int nt = 0;
        png_get_tRNS(png, info, &trns, &nt, nullptr);
        h.n = np;
        for (int k = 0; k < np; ++k)
            pal[k] = plte[k].red | plte[k].green << 8 | plte[k].blue << 16 |
                     static_cast<std::uint32_t>(k < nt ? trns[k] : 255) << 24;
    }
    const std::size_t bpp = h.type == PNG_COLOR_TYPE_PALETTE ? 1 : 4;
    const std::size_t stride = static_cast<std::size_t>(h.width) * bpp;
    px.reset(static_cast<unsigned char*>(std::malloc(stride * static_cast<std::size_t>(h.height))));
    rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * static_cast<std::size_t>(h.height)));
    if (!px || !rows) fail("no memory for", pngpath);
    for (std::int32_t y = 0; y < h.height; ++y) rows[y] = px.get() + stride * static_cast<std::size_t>(y);
    png_read_image(png, rows);
    png_read_end(png, info);
    png_textp text = nullptr;
    int ntext = png_get_text(png, info, &text, nullptr);
    const char* comment = nullptr;
    for (int i = 0; i < ntext; ++i)
        if (std::strcmp(text[i].key, "Comment") == 0) comment = text[i].text;
    h.commentlen = comment ? static_cast<std::uint32_t>(std::strlen(comment)) : 0;

    fileptr out(std::fopen(sidepath, "wb"));
    if (!out || std::fwrite(&h, sizeof h, 1, out.get()) != 1 ||
        std::fwrite(pal, 4, static_cast<std::size_t>(h.n), out.get()) != static_cast<std::size_t>(h.n) ||
        std::fwrite(comment ? comment : "", 1, h.commentlen, out.get()) != h.commentlen ||
        std::fwrite(px.get(), stride, static_cast<std::size_t>(h.height), out.get()) !=
            static_cast<std::size_t>(h.height) ||
        std::fclose(out.release()) != 0)
        fail("cannot write", sidepath);
    png_destroy_read_struct(&png, &info, nullptr);
    std::free(rows);
    px.reset();
    return 0;
}

// The decode kolvik makes of its input: a GIF in memory with all frames, any
// other file by stb's FILE reader, always asking for RGBA.
heapbuf decode(const char* path, int& w, int& h)
{
    fileptr f(std::fopen(path, "rb"));
    if (!f) fail("cannot open", path);
    unsigned char sig[6] = {};
    const bool gif = std::fread(sig, 1, 6, f.get()) == 6 && std::memcmp(sig, "GIF8", 4) == 0;
    std::rewind(f.get());
    int comp = 0;
    if (!gif) return heapbuf(stbi_load_from_file(f.get(), &w, &h, &comp, 4));
    std::fseek(f.get(), 0, SEEK_END);
    const long size = std::ftell(f.get());
    std::rewind(f.get());
    heapbuf data(static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(size > 0 ? size : 1))));
    if (!data || std::fread(data.get(), 1, static_cast<std::size_t>(size), f.get()) != static_cast<std::size_t>(size))
        fail("cannot read", path);
    int frames = 1;
    heapbuf px(stbi_load_gif_from_memory(data.get(), static_cast<int>(size), nullptr, &w, &h, &frames, &comp, 4));
    h *= frames;
    return px;
}

int run(const char* inpath, const char* sidepath, const char* outpath)
{
    int w = 0, h = 0;
    heapbuf img = decode(inpath, w, h);
    if (!img) fail("cannot decode", inpath);

    fileptr side(std::fopen(sidepath, "rb"));
    sidehead head{};
    if (!side || std::fread(&head, sizeof head, 1, side.get()) != 1 || std::memcmp(head.magic, magic, 8) != 0 ||
        head.n < 0 || head.n > 256)
        fail("not a side file:", sidepath);
    // A ramp sheet has a size of its own; a remapped image has the input's.
    const std::size_t npx = static_cast<std::size_t>(head.width) * static_cast<std::size_t>(head.height);
    std::uint32_t pal[256];
    heapbuf comment(static_cast<unsigned char*>(std::malloc(head.commentlen + 1)));
    if (std::fread(pal, 4, static_cast<std::size_t>(head.n), side.get()) != static_cast<std::size_t>(head.n) ||
        !comment || std::fread(comment.get(), 1, head.commentlen, side.get()) != head.commentlen)
        fail("short side file", sidepath);
    comment[head.commentlen] = 0;

    // Both buffers stay alive to the end, as in kolvik: the decoded image and
    // the index buffer. An RGBA result is read over the decoded image when it
    // has the same size.
    const bool indexed = head.type == PNG_COLOR_TYPE_PALETTE;
    const std::size_t bytes = npx * (indexed ? 1 : 4);
    heapbuf own;
    unsigned char* px = img.get();
    if (indexed || head.width != w || head.height != h) {
        own.reset(static_cast<unsigned char*>(std::malloc(bytes)));
        px = own.get();
    }
    if (!px || std::fread(px, 1, bytes, side.get()) != bytes) fail("short side file", sidepath);
    side.reset();

    const std::size_t stride = static_cast<std::size_t>(head.width) * (indexed ? 1 : 4);
    heapbuf rows(static_cast<unsigned char*>(std::malloc(sizeof(png_bytep) * static_cast<std::size_t>(head.height))));
    if (!rows) fail("no memory for", outpath);
    auto** rowp = reinterpret_cast<unsigned char**>(rows.get());
    for (std::int32_t y = 0; y < head.height; ++y) rowp[y] = px + stride * static_cast<std::size_t>(y);

    // The writer's own libpng frame, so the settings cannot drift apart.
    const kolvik::pngimage out{rowp, head.width, head.height, indexed ? pal : nullptr, head.n,
                               head.commentlen ? reinterpret_cast<const char*>(comment.get()) : nullptr};
    kolvik::outfile f = kolvik::openout(outpath);
    const bool ok = kolvik::encodepng(f.f.get(), out);
    if (!kolvik::closeout(f, ok)) fail("cannot write", outpath);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "dump") == 0) return dump(argv[2], argv[3]);
    if (argc == 5 && std::strcmp(argv[1], "run") == 0) return run(argv[2], argv[3], argv[4]);
    std::fputs("usage: kolvikfloor dump KOLVIK.png SIDE | kolvikfloor run IN SIDE OUT.png\n", stderr);
    return 2;
}
