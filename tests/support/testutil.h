// Shared helpers for the tests: running the binary, temporary folders,
// building small PNG fixtures and reading PNG output back.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kt {

using bytevec = std::vector<std::uint8_t>;

struct runresult {
    std::string out, err;
    int status = -1;  // exit status, or 128 + signal
};

// Runs the built kolvik with these arguments (no shell), stdin closed. When
// it succeeds and wrote a PNG, that PNG must be what libpng writes for the
// same image with the writer's settings (a test failure otherwise).
runresult runkolvik(const std::vector<std::string>& args, const std::string& cwd = "");

// Runs kolvik on one input, all three standard streams on /dev/null: its
// exit status, and its peak resident set and processor time (user and
// system) from its own rusage, as wait4 gives them.
struct measured {
    int status = -1;
    long maxrsskb = 0;
    double cpums = 0;
};
measured runmeasured(const std::string& in, const std::string& out);

// Inputs kept in fuzz/regress/run for the run target's replay, which reads
// a control byte (0: remap to the built-in palette) and then the file.
struct regressinput {
    std::string name;
    bytevec file;
};
// With write, (re)writes them; otherwise the names of those not committed
// as they are made here.
std::vector<std::string> regressinputs(const std::vector<regressinput>& all, bool write);

// libpng's file for the image of a PNG that kolvik wrote: the same indices
// and palette, or RGBA rows, and comment, through the writer's libpng frame.
// False when it is not such a PNG.
bool libpngwrites(const std::string& path, bytevec& again);
void checkoutput(const std::vector<std::string>& args, const std::string& cwd);

// A fresh folder under /tmp, removed with its contents at the end of scope.
struct tempdir {
    std::string path;
    tempdir();
    ~tempdir();
    tempdir(const tempdir&) = delete;
    tempdir& operator=(const tempdir&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// What the loader gives for a file: refused, or its size and RGBA pixels
// (the comment it carried, if any, dropped).
struct loaded {
    bool ok = false;
    int w = 0, h = 0;
    bytevec px;
};
loaded loadfile(const std::string& path);

bytevec readfile(const std::string& path);
std::string readtext(const std::string& path);
// Runs a shell command; returns what it printed on standard output (and
// standard error where the command redirects it) and sets its status.
std::string shell(const std::string& cmd, int& status);
void writefile(const std::string& path, const bytevec& data);
void writefile(const std::string& path, const std::string& text);
bool exists(const std::string& path);

// The shared corpus of real files, or "" when it is not beside the project.
std::string corpus();
// Use at the top of a test that needs the corpus.
#define KT_NEED_CORPUS()                                                    \
    do {                                                                    \
        if (kt::corpus().empty()) GTEST_SKIP() << "no ../shared/corpus here"; \
    } while (0)

// One PNG chunk, as stored.
struct chunk {
    std::string type;
    bytevec data;
};
chunk makechunk(const std::string& type, const bytevec& data);
bytevec cat(bytevec a, const bytevec& b);
// zTXt chunk data: keyword, NUL, compression-method byte, then the stream.
bytevec ztxtdata(std::string_view key, std::uint8_t method, const bytevec& stream);
bytevec tobytes(const std::string& s);

// An 8-bit RGBA PNG of these pixels (w x h x 4 bytes), with extra chunks
// placed before the IDAT and after it. Rows after the first carry filter
// type laterfilter, their bytes unchanged (a fixture for the row check).
bytevec pngbytes(int w, int h, const bytevec& rgba, const std::vector<chunk>& before = {},
                 const std::vector<chunk>& after = {}, std::uint8_t laterfilter = 0);
void writepngfile(const std::string& path, int w, int h, const bytevec& rgba);

// A PNG file read back: its chunks in order (CRCs checked), IHDR fields and
// the pixels as 8-bit RGBA through libpng.
struct pnginfo {
    bool ok = false;
    std::vector<chunk> chunks;
    int width = 0, height = 0, depth = 0, colourtype = -1;
    bytevec rgba;
    bytevec plte, trns;
    std::vector<std::string> types() const;
    // The filter type byte of each row of the inflated IDAT stream (8-bit,
    // not interlaced); empty when the stream does not inflate to whole rows.
    bytevec rowfilters() const;
};
pnginfo readpng(const std::string& path);
// Any PNG decoded by libpng to 8-bit RGBA with no gamma or colour handling
// (16-bit samples keep their high byte). Empty on failure.
bytevec decodepngraw(const std::string& path, int& w, int& h);

// zlib helpers for comment fixtures and checks.
bytevec zcompress(const bytevec& raw);
bytevec zinflate(const bytevec& stream, bool& ok);

// A colour word: R in bits 0-7, G 8-15, B 16-23, alpha 24-31.
constexpr std::uint32_t rgba(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a = 255)
{
    return r | g << 8 | b << 16 | a << 24;
}

// RGBA pixel helpers.
inline void px(bytevec& img, int w, int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255)
{
    std::size_t o = (static_cast<std::size_t>(y) * w + x) * 4;
    img[o] = r; img[o + 1] = g; img[o + 2] = b; img[o + 3] = a;
}

// Runs fn with standard output going to a temporary file and returns what it printed.
std::string capturestdout(const std::function<void()>& fn);
// The progress lines a remap of height rows prints, "Done." included.
std::string progress(int height);

// The settings a remap reads are process-wide: puts each back as a fresh
// process has it (fixtures call it before and after each test).
void restoreremapsettings();

}  // namespace kt
