/*
 * Gives the tests their hands and eyes: it runs the built program in a child process, makes small
 * PNG files byte by byte, and reads results back both by a chunk walk of its own and through
 * libpng. Fixtures grow from put32 and putchunk into pngbytes and go to disk through writefile;
 * readpng and zinflate take the same layout apart again. A run that exits with 0 also passes its
 * arguments to checkoutput, which can fail the test by itself. The remap settings are state shared
 * by the whole process, so restoreremapsettings has to run between tests that change them.
 */
#include "support/testutil.h"

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "cli/cli.h"
#include "colour/colour.h"
#include "colour/pattern.h"
#include "colour/reach.h"
#include "input/input.h"

namespace kt {

std::vector<std::string> regressinputs(const std::vector<regressinput>& all, bool write)
{
    std::vector<std::string> stale;
    for (const regressinput& in : all) {
        const std::string path = std::string(KOLVIK_SOURCE_DIR) + "/fuzz/regress/run/" + in.name;
        // The braces make a vector holding one zero byte, the control byte, and not an empty
        // vector. With write set nothing is compared, so the returned list stays empty.
        bytevec v{0};
        v.insert(v.end(), in.file.begin(), in.file.end());
        if (write)
            writefile(path, v);
        else if (!exists(path) || readfile(path) != v)
            stale.push_back(in.name);
    }
    return stale;
}

// A failed fork or wait returns the default result, whose status of -1 no real exit can give.
measured runmeasured(const std::string& in, const std::string& out)
{
    measured m;
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execl(KOLVIK_BIN, KOLVIK_BIN, in.c_str(), out.c_str(), static_cast<char*>(nullptr));
        // Reached when execl fails. _exit ends the child without flushing stdio buffers copied
        // from the test process, which would otherwise print their text twice.
        _exit(127);
    }
    int st = 0;
    rusage ru{};
    if (pid < 0 || wait4(pid, &st, 0, &ru) != pid) return m;
    m.maxrsskb = ru.ru_maxrss;
    // Seconds count a thousandfold and microseconds are divided by a thousand: 1 s and 250000 us
    // give 1250 ms.
    m.cpums = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
    m.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return m;
}

// The child writes into two pipes while the parent drains both until each reports its end, and
// then collects the exit status. If the pipes cannot be made, the result keeps its status of -1.
runresult runkolvik(const std::vector<std::string>& args, const std::string& cwd)
{
    runresult r;
    int outp[2], errp[2];
    if (pipe(outp) != 0 || pipe(errp) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(outp[1], 1);
        dup2(errp[1], 2);
        close(outp[0]); close(errp[0]); close(outp[1]); close(errp[1]);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        std::vector<char*> argv;
        std::string bin = KOLVIK_BIN;
        argv.push_back(bin.data());
        // execv wants pointers to writable characters, so the arguments are copied, and the copy
        // has to live until the call.
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    // The parent must give up its write ends: while one stays open the pipe never reports its end,
    // and the loop below would wait for ever.
    close(outp[1]);
    close(errp[1]);
    // Both pipes are watched together. Reading one to its end first could hang, with the child
    // blocked on the other once that is full.
    pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll skips negative descriptors, so a finished pipe is out of the set while the
                // other goes on.
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed by signal 11 gives 139, which keeps crashes apart from small exit codes.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r.status == 0) checkoutput(args, cwd);
    return r;
}

tempdir::tempdir()
{
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kolviktest-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path = tmpl;
}

// The filesystem calls take an error code so that they report failure without throwing, since an
// exception leaving a destructor ends the process.
tempdir::~tempdir()
{
    std::error_code ec;
    // Restore write permission on anything a test locked, so it can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The mode is changed before the iterator steps on, because that step is what opens the
        // folder and needs the permission.
        if (it->is_directory(ec)) chmod(it->path().c_str(), 0755);
    }
    chmod(path.c_str(), 0755);
    std::filesystem::remove_all(path, ec);
}

loaded loadfile(const std::string& path)
{
    loaded r;
    kolvik::heapbuf px = kolvik::loadimg(path.c_str(), r.w, r.h);
    // Cleared ahead of the refusal check, so a refused file leaves no comment behind for the next
    // load either.
    kolvik::carriedcomment.reset();
    if (!px) return r;
    r.ok = true;
    r.px.assign(px.get(), px.get() + static_cast<std::size_t>(r.w) * r.h * 4);
    return r;
}

// A file that cannot be opened reads as empty, just like one of no length; ask exists() where the
// difference matters.
bytevec readfile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return bytevec(std::istreambuf_iterator<char>(in), {});
}

void writefile(const std::string& path, const bytevec& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void writefile(const std::string& path, const std::string& text) { writefile(path, tobytes(text)); }

// lstat looks at the link itself, so a symbolic link to nothing still counts as existing.
bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string corpus()
{
    std::string p = KOLVIK_CORPUS;
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? p : "";
}

std::string readtext(const std::string& path)
{
    bytevec b = readfile(path);
    return std::string(b.begin(), b.end());
}

// The status is -1 when the shell cannot be started or is itself ended by a signal, unlike the 128
// + signal of the run helpers.
std::string shell(const std::string& cmd, int& status)
{
    std::string out;
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
        status = -1;
        return out;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = ::pclose(p);
    status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

bytevec tobytes(const std::string& s) { return bytevec(s.begin(), s.end()); }

chunk makechunk(const std::string& type, const bytevec& data) { return {type, data}; }

bytevec cat(bytevec a, const bytevec& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytevec ztxtdata(std::string_view key, std::uint8_t method, const bytevec& stream)
{
    bytevec d(key.begin(), key.end());
    d.push_back(0);
    d.push_back(method);
    return cat(d, stream);
}

namespace {
// PNG stores numbers with the high byte first: 640 becomes 00 00 02 80.
void put32(bytevec& v, std::uint32_t x)
{
    v.push_back(static_cast<std::uint8_t>(x >> 24));
    v.push_back(static_cast<std::uint8_t>(x >> 16));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
    v.push_back(static_cast<std::uint8_t>(x));
}
void putchunk(bytevec& v, const chunk& c)
{
    // The length counts the data alone, while the CRC below covers type and data but not the
    // length.
    put32(v, static_cast<std::uint32_t>(c.data.size()));
    bytevec td(c.type.begin(), c.type.end());
    td.insert(td.end(), c.data.begin(), c.data.end());
    v.insert(v.end(), td.begin(), td.end());
    put32(v, static_cast<std::uint32_t>(crc32(0, td.data(), static_cast<uInt>(td.size()))));
}
std::uint32_t get32(const std::uint8_t* p)
{
    // Each byte is widened before its shift, as a top byte of 128 or more would overflow a signed
    // int.
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
}  // namespace

bytevec zcompress(const bytevec& raw)
{
    // len goes in as the room available, the worst case for this input, and comes back as the size
    // used, to which the buffer is then cut.
    uLongf len = compressBound(static_cast<uLong>(raw.size()));
    bytevec out(len);
    compress2(out.data(), &len, raw.data(), static_cast<uLong>(raw.size()), 9);
    out.resize(len);
    return out;
}

// Inflates in pieces of 64 KiB until zlib returns something other than Z_OK. A cut or damaged
// stream sets ok to false but still returns the bytes decoded up to there; bytes after the
// stream's end are ignored.
bytevec zinflate(const bytevec& stream, bool& ok)
{
    z_stream z{};
    inflateInit(&z);
    bytevec out;
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    int rc = Z_OK;
    std::uint8_t buf[65536];
    while (rc == Z_OK) {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    ok = rc == Z_STREAM_END;
    inflateEnd(&z);
    return out;
}

// The pixel vector must hold at least w * h * 4 bytes, as the rows are copied without a check.
bytevec pngbytes(int w, int h, const bytevec& rgba, const std::vector<chunk>& before, const std::vector<chunk>& after,
                 std::uint8_t laterfilter)
{
    bytevec v = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    bytevec ihdr;
    put32(ihdr, static_cast<std::uint32_t>(w));
    put32(ihdr, static_cast<std::uint32_t>(h));
    // Bit depth 8, colour type 6 (RGBA), then the standard compression and filter methods and no
    // interlacing.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    putchunk(v, {"IHDR", ihdr});
    for (auto& c : before) putchunk(v, c);
    bytevec raw;
    for (int y = 0; y < h; ++y) {
        raw.push_back(y == 0 ? 0 : laterfilter);
        raw.insert(raw.end(), rgba.begin() + static_cast<long>(y) * w * 4, rgba.begin() + static_cast<long>(y + 1) * w * 4);
    }
    putchunk(v, {"IDAT", zcompress(raw)});
    for (auto& c : after) putchunk(v, c);
    putchunk(v, {"IEND", {}});
    return v;
}

void writepngfile(const std::string& path, int w, int h, const bytevec& rgba) { writefile(path, pngbytes(w, h, rgba)); }

std::vector<std::string> pnginfo::types() const
{
    std::vector<std::string> t;
    for (auto& c : chunks) t.push_back(c.type);
    return t;
}

bytevec pnginfo::rowfilters() const
{
    bytevec z;
    // One zlib stream may be split over several IDAT chunks at any byte, so they are joined before
    // inflating.
    for (auto& c : chunks)
        if (c.type == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
    bool ok = false;
    const bytevec raw = zinflate(z, ok);
    // Samples per pixel, indexed by colour type; 0 marks types 1 and 5, which PNG does not define.
    const int channels[7] = {1, 0, 3, 1, 2, 0, 4};
    if (!ok || depth != 8 || colourtype < 0 || colourtype > 6 || !channels[colourtype]) return {};
    // One filter byte leads each row: 10 RGBA pixels take 41 bytes.
    const std::size_t stride = 1 + static_cast<std::size_t>(width) * channels[colourtype];
    if (raw.size() != stride * static_cast<std::size_t>(height)) return {};
    bytevec f;
    for (std::size_t o = 0; o < raw.size(); o += stride) f.push_back(raw[o]);
    return f;
}

// Fields are filled in as chunks are met, so a file that fails partway still returns what was
// read, with ok left false.
pnginfo readpng(const std::string& path)
{
    pnginfo info;
    bytevec f = readfile(path);
    static const std::uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (f.size() < 8 || std::memcmp(f.data(), sig, 8) != 0) return info;
    std::size_t off = 8;
    bool crcok = true;
    while (off + 12 <= f.size()) {
        std::uint32_t len = get32(&f[off]);
        // The 12 bytes are length, type and CRC. Subtracting on the file's side cannot wrap, given
        // the loop condition, whereas adding to a huge length might.
        if (len > f.size() - off - 12) return info;
        chunk c{std::string(reinterpret_cast<const char*>(&f[off + 4]), 4),
                bytevec(f.begin() + static_cast<long>(off) + 8, f.begin() + static_cast<long>(off) + 8 + len)};
        std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, &f[off + 4], len + 4));
        // A bad CRC is remembered and the walk goes on, so a test can still look at all the
        // chunks.
        if (crc != get32(&f[off + 8 + len])) crcok = false;
        off += 12 + len;
        if (c.type == "IHDR" && c.data.size() == 13) {
            info.width = static_cast<int>(get32(&c.data[0]));
            info.height = static_cast<int>(get32(&c.data[4]));
            info.depth = c.data[8];
            info.colourtype = c.data[9];
        }
        if (c.type == "PLTE") info.plte = c.data;
        if (c.type == "tRNS") info.trns = c.data;
        info.chunks.push_back(std::move(c));
        // c has been moved from by now, so its type is read from the stored chunk.
        if (info.chunks.back().type == "IEND") break;
    }
    // Bytes left over after IEND, or a tail too short for a chunk, also keep ok false.
    if (!crcok || off != f.size()) return info;
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, f.data(), f.size())) return info;
    // Set after the begin call, which fills in the file's own format, and before PNG_IMAGE_SIZE,
    // which depends on it.
    img.format = PNG_FORMAT_RGBA;
    info.rgba.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, info.rgba.data(), 0, nullptr)) return info;
    info.ok = true;
    return info;
}

bytevec decodepngraw(const std::string& path, int& w, int& h)
{
    w = h = 0;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    bytevec out;
    std::vector<png_bytep> rows;
    // libpng reports errors by jumping back here; the size is zeroed again because it may already
    // have been set.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        w = h = 0;
        return {};
    }
    png_init_io(png, f);
    png_read_info(png, info);
    png_set_strip_16(png);
    png_set_packing(png);
    // Turns palette and low-depth grey into 8-bit samples and tRNS into alpha, so the opaque
    // filler below goes just to images still without alpha.
    png_set_expand(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    w = static_cast<int>(png_get_image_width(png, info));
    h = static_cast<int>(png_get_image_height(png, info));
    out.resize(static_cast<std::size_t>(w) * h * 4);
    rows.resize(static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y) rows[y] = out.data() + static_cast<std::size_t>(y) * w * 4;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return out;
}

std::string capturestdout(const std::function<void()>& fn)
{
    // Text already buffered must reach the real output before the switch, and fn's own text must
    // be flushed before the switch back.
    std::fflush(stdout);
    std::FILE* tmp = std::tmpfile();
    if (!tmp) return "<no tmpfile>";
    const int saved = dup(1);
    dup2(fileno(tmp), 1);
    fn();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    // Descriptor 1 shared its file position with tmp, so reading would otherwise start at the end
    // of the text.
    std::rewind(tmp);
    char buf[65536];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, tmp)) > 0) text.append(buf, got);
    std::fclose(tmp);
    return text;
}

std::string progress(int height)
{
    std::string s;
    char line[32];
    for (int r = 0; r < height; ++r) {
        // Rounded down from the rows already done: height 3 gives 0, 33 and 66, never 100. The
        // wide type keeps r * 100 from overflowing.
        std::snprintf(line, sizeof line, "\rConverting %3d%%", static_cast<int>(static_cast<long long>(r) * 100 / height));
        s += line;
    }
    // The spaces blot out the rest of the longer percentage line.
    return s + "\rDone.           \r\n";
}

// A setting missing here would carry its value from one test into the next, and these values have
// to follow the program's own defaults.
void restoreremapsettings()
{
    kolvik::cie76count = 0;
    kolvik::verbosity = 0;
    kolvik::dithering = 0;
    kolvik::remapthreads = 0;
    kolvik::nearestlevel = 1;
    kolvik::loadedframes = 1;
    kolvik::aimbudget = std::size_t{32} << 20;
    kolvik::mixbudget = std::size_t{48} << 20;
}

}  // namespace kt
