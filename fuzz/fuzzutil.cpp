// Scratch files and the decode size cap of the fuzz targets.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "fuzz.h"
#include "input/input.h"
#include "stb_image_mended.h"

namespace kolvik {

namespace {
void dropdir()
{
    std::error_code ec;
    std::filesystem::remove_all(fuzzdir(), ec);
}
}  // namespace

const std::string& fuzzdir()
{
    static const std::string dir = [] {
        std::string tmpl = "/tmp/kolvik-fuzz-XXXXXX";
        if (!::mkdtemp(tmpl.data())) std::abort();
        return tmpl;
    }();
    static const bool once = [] { return std::atexit(dropdir) == 0; }();
    (void)once;
    return dir;
}

std::string fuzzfile(const char* name, const std::uint8_t* data, std::size_t size)
{
    std::string path = fuzzdir() + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return "";
    bool ok = std::fwrite(data, 1, size, f) == size;
    ok = std::fclose(f) == 0 && ok;
    return ok ? path : "";
}

bool toolarge(const std::uint8_t* data, std::size_t size, std::int64_t cap)
{
    if (size > (1u << 24)) return true;
    int w = 0, h = 0, comp = 0;
    if (!stbi_info_from_memory(data, static_cast<int>(size), &w, &h, &comp)) return false;
    // A top-down BMP gives its height as a negative number.
    std::int64_t px = std::int64_t{w} * h;
    if (px < 0) px = -px;
    // A GIF frame costs at least a dozen bytes of the file, and stb keeps
    // every frame plus two of scratch.
    if (size >= 6 && std::memcmp(data, "GIF8", 4) == 0) px *= 3 + static_cast<std::int64_t>(size / 12);
    return px > cap;
}

void resetcomments()
{
    pendingcomment.reset();
    carriedcomment.reset();
}

}  // namespace kolvik
