// Where the output's bytes go, and how an existing file is replaced.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "output/output.h"

namespace kolvik {
namespace {

// The file this run made and has not finished, for droptemp: a fixed
// buffer that a signal handler may read, written only while the signals
// whose handlers read it are blocked.
char unfinished[PATH_MAX];

// Blocks the signals that end a run by droptemp for the life of the scope,
// so that a file is never made or moved without being noted.
struct signalsheld {
    sigset_t was;
    signalsheld()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &was);
        std::atomic_signal_fence(std::memory_order_seq_cst);  // the buffer's writes stay in here
    }
    ~signalsheld()
    {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        pthread_sigmask(SIG_SETMASK, &was, nullptr);
    }
    signalsheld(const signalsheld&) = delete;
    signalsheld& operator=(const signalsheld&) = delete;
};

void note(const std::string& path)
{
    std::memcpy(unfinished, path.c_str(), path.size() + 1);
}

[[noreturn]] void unwritable(const char* path)
{
    std::fprintf(stderr, "Unable to write %s\r\n", path);
    std::exit(2);
}

// ".NAME.kolvik-XXXXXX" beside the file it will replace, so that whoever
// finds one left behind can tell whose it is. A long NAME is cut (not
// inside a UTF-8 character) so that the whole stays a valid name.
std::string tempname(const std::string& dest)
{
    const auto slash = dest.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dest.substr(0, slash);
    std::string base = slash == std::string::npos ? dest : dest.substr(slash + 1);
    long namemax = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    if (namemax <= 0) namemax = NAME_MAX;
    static constexpr char suffix[] = ".kolvik-XXXXXX";
    const long room = namemax - 1 - static_cast<long>(sizeof suffix - 1);
    if (room > 0 && static_cast<long>(base.size()) > room) {
        std::size_t cut = static_cast<std::size_t>(room);
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
        base.resize(cut);
    }
    return dir + "/." + base + suffix;
}

// Puts the file this run made (fd, noted in out) under out.f; when no stream
// can be had, closes it and removes the file as a failed run would.
bool adopt(outfile& out, int fd)
{
    out.f.reset(::fdopen(fd, "wb+"));
    if (out.f) return true;
    ::close(fd);
    closeout(out, false);
    return false;
}

// A temporary file beside dest, to be renamed over it once complete. With
// old, the file it replaces: its owner and permission bits carry over.
bool opentemp(const std::string& dest, outfile& out, const struct stat* old)
{
    std::string tmpl = tempname(dest);
    if (tmpl.size() >= sizeof unfinished) return false;
    int fd;
    {
        signalsheld held;
        fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd >= 0) note(tmpl);
    }
    if (fd < 0) return false;
    mode_t mode;
    if (old) {
        if (::fchown(fd, old->st_uid, old->st_gid) != 0) {
            // Not ours to give away: keep our ownership, and the permission bits.
        }
        mode = old->st_mode & 07777;
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fd, mode);
    out.temp = tmpl;
    out.dest = dest;
    if (adopt(out, fd)) return true;
    out.temp.clear();
    out.dest.clear();
    return false;
}

}  // namespace

void droptemp() noexcept
{
    if (unfinished[0]) ::unlink(unfinished);
}

bool closeout(outfile& out, bool ok)
{
    if (std::FILE* f = out.f.release()) {
        if (ok && std::fflush(f) != 0) ok = false;
        if (std::fclose(f) != 0) ok = false;
    }
    if (out.temp.empty() && !out.created) return ok;
    signalsheld held;
    if (!out.temp.empty()) {
        if (ok && ::rename(out.temp.c_str(), out.dest.c_str()) != 0) ok = false;
        if (!ok) ::unlink(out.temp.c_str());
    } else if (!ok) {
        ::unlink(out.dest.c_str());  // made by this run: nothing was there before
    }
    unfinished[0] = '\0';
    return ok;
}

outfile openout(const char* path)
{
    outfile out;
    struct stat st;
    if (::lstat(path, &st) != 0) {
        if (errno != ENOENT) unwritable(path);  // a folder on the way that cannot be searched, say
        // Nothing there to lose. Still written through a temporary file,
        // so that a run that fails or is stopped leaves no cut file.
        if (opentemp(path, out, nullptr)) return out;
        std::string dest = path;
        if (dest.size() >= sizeof unfinished) unwritable(path);
        int fd;
        {
            signalsheld held;
            fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) note(dest);
        }
        if (fd < 0) unwritable(path);
        out.dest = dest;
        out.created = true;
        if (!adopt(out, fd)) unwritable(path);
        return out;
    }
    const bool link = S_ISLNK(st.st_mode);
    if (link && ::stat(path, &st) != 0) {
        // A link to nothing yet: its target is made through it, as a plain
        // open would.
        out.f.reset(std::fopen(path, "wb+"));
        if (!out.f) unwritable(path);
        return out;
    }
    if (S_ISREG(st.st_mode)) {
        // Refused as a plain open for writing would refuse it (a read-only
        // file, or for root one that is immutable or on a read-only mount),
        // rather than replaced behind its permission bits.
        if (::access(path, W_OK) != 0) unwritable(path);
        // Replaced in its own folder, the one a link leads to; never written
        // in place, where a failed or stopped run would leave it cut.
        std::string dest = path;
        if (link) {
            char* real = ::realpath(path, nullptr);
            if (!real) unwritable(path);
            dest = real;
            std::free(real);
        }
        if (!opentemp(dest, out, &st)) unwritable(path);
        return out;
    }
    // A FIFO or device is written in place, opened for writing only, so that
    // the run never becomes its own reader and blocks on a full pipe, and a
    // reader that goes away fails the write instead of killing the run.
    std::signal(SIGPIPE, SIG_IGN);
    out.f.reset(std::fopen(path, "wb"));
    if (!out.f) unwritable(path);
    return out;
}

}  // namespace kolvik
