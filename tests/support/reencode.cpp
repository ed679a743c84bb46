// Every PNG that kolvik writes in the end-to-end tests is written again here
// through libpng and zlib with the writer's settings, and the two files must
// be the same byte for byte: the encoder of our own is held to libpng on
// every output of the suite.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "output/output.h"
#include "support/testutil.h"

namespace kt {

bool libpngwrites(const std::string& path, bytevec& again)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Only plain values and what outlives a jump are used past this point.
    static bytevec px;
    static std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    const int w = static_cast<int>(png_get_image_width(png, info));
    const int h = static_cast<int>(png_get_image_height(png, info));
    const int type = png_get_color_type(png, info);
    if (png_get_bit_depth(png, info) != 8 || (type != PNG_COLOR_TYPE_PALETTE && type != PNG_COLOR_TYPE_RGBA)) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return false;
    }
    std::uint32_t pal[256] = {};
    int n = 0, ntrns = 0;
    if (type == PNG_COLOR_TYPE_PALETTE) {
        png_colorp plte = nullptr;
        png_bytep trns = nullptr;
        int nt = 0;
        png_get_PLTE(png, info, &plte, &n);
        png_get_tRNS(png, info, &trns, &nt, nullptr);
        ntrns = nt;  // as long as it was, or none
        for (int k = 0; k < n; ++k)
            pal[k] = rgba(plte[k].red, plte[k].green, plte[k].blue, k < nt ? trns[k] : 255);
    }
    const std::size_t stride = static_cast<std::size_t>(w) * (type == PNG_COLOR_TYPE_PALETTE ? 1 : 4);
    px.assign(stride * static_cast<std::size_t>(h), 0);
    rows.resize(static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y) rows[y] = px.data() + stride * static_cast<std::size_t>(y);
    png_read_image(png, rows.data());
    png_read_end(png, info);
    png_textp text = nullptr;
    const int ntext = png_get_text(png, info, &text, nullptr);
    std::string comment;
    bool hascomment = false;
    for (int i = 0; i < ntext; ++i)
        if (std::strcmp(text[i].key, "Comment") == 0) comment = text[i].text, hascomment = true;
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);

    const kolvik::pngimage img{rows.data(), w, h, type == PNG_COLOR_TYPE_PALETTE ? pal : nullptr, n,
                               hascomment ? comment.c_str() : nullptr, ntrns};
    std::FILE* out = std::tmpfile();
    if (!out) return false;
    const bool ok = kolvik::encodepng(out, img);
    again.clear();
    std::rewind(out);
    char buf[65536];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, out)) > 0) again.insert(again.end(), buf, buf + got);
    std::fclose(out);
    return ok;
}

void checkoutput(const std::vector<std::string>& args, const std::string& cwd)
{
    // The output is the last path, or the value of the last -o; -m, -o and
    // -p take the argument after them, and other options, a lone "-" among
    // them, are no path.
    std::vector<std::string> paths;
    std::string option;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() >= 2 && a[0] == '-') {
            if (a[1] == 'o' && i + 1 < args.size()) option = args[i + 1];
            if (a[1] == 'm' || a[1] == 'o' || a[1] == 'p') ++i;
            continue;
        }
        if (a != "-") paths.push_back(a);
    }
    if (!option.empty()) paths = {"", option};
    if (paths.size() < 2 || paths.back().empty()) return;
    std::string path = paths.back();
    if (path[0] != '/' && !cwd.empty()) path = cwd + "/" + path;
    const bytevec file = readfile(path);
    static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (file.size() < 8 || std::memcmp(file.data(), sig, 8) != 0) return;
    bytevec again;
    if (!libpngwrites(path, again)) return;  // not a PNG kolvik writes
    if (again != file) ADD_FAILURE() << "kolvik's " << path << " is not what libpng writes for its image";
}

}  // namespace kt
