// Where the output's bytes go, and how an existing file is replaced.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "output/output.h"

namespace kolvik {
namespace {

// A regular file is replaced through a temporary file in its own directory,
// renamed over it once complete, so that a failed write never destroys what
// was there; anything else is written in place.
bool opentemp(const char* path, outfile& out)
{
    struct stat st;
    mode_t mode;
    bool replacing = false;
    std::string dest;
    if (::lstat(path, &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            // Follow a symlink to its target so that the link stays a link.
            if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;  // dangling, or not a file
            char* real = ::realpath(path, nullptr);
            if (!real) return false;
            dest = real;
            std::free(real);
        } else {
            if (!S_ISREG(st.st_mode)) return false;
            dest = path;  // replaced in its own directory, whatever path leads there
        }
        mode = st.st_mode & 07777;
        replacing = true;
    } else {
        if (errno != ENOENT) return false;  // unreadable or missing directory
        dest = path;
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    std::string dir = ".";
    auto slash = dest.rfind('/');
    if (slash != std::string::npos) dir = slash == 0 ? "/" : dest.substr(0, slash);
    std::string tmpl = dir + "/.kolvik-XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return false;
    if (replacing && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Not ours to give away: keep our ownership, and the permission bits.
    }
    ::fchmod(fd, mode);
    std::FILE* f = ::fdopen(fd, "wb+");
    if (!f) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return false;
    }
    out.f.reset(f);
    out.temp = tmpl;
    out.dest = dest;
    return true;
}

}  // namespace

bool closeout(outfile& out, bool ok)
{
    std::FILE* f = out.f.release();
    if (ok && std::fflush(f) != 0) ok = false;
    if (std::fclose(f) != 0) ok = false;
    if (out.temp.empty()) return ok;
    if (ok && ::rename(out.temp.c_str(), out.dest.c_str()) != 0) ok = false;
    if (!ok) ::unlink(out.temp.c_str());
    return ok;
}


outfile openout(const char* path)
{
    outfile out;
    if (opentemp(path, out)) return out;
    // In place: a FIFO or device is opened for writing only, so that the
    // run never becomes its own reader and blocks on a full pipe, and a
    // reader that goes away fails the write instead of killing the run.
    struct stat st;
    const bool special = ::stat(path, &st) == 0 && !S_ISREG(st.st_mode);
    if (special) std::signal(SIGPIPE, SIG_IGN);
    out.f.reset(std::fopen(path, special ? "wb" : "wb+"));
    if (!out.f) {
        std::fprintf(stderr, "Unable to write %s\r\n", path);
        std::exit(2);
    }
    return out;
}

}  // namespace kolvik
