// The writer under faults: a full disk, a read-only folder, a FIFO whose
// reader goes away, a libpng error, missing folders, locked folders, a disk
// without free inodes, write-protected files, signals, a file-size limit and
// a closed standard output. An existing output is never damaged, no
// temporary file is left, and the run says so and ends 2.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/testutil.h"

namespace {

using kt::bytevec;

// Noise that stays large after remapping and compression (-t keeps it RGBA).
bytevec noisepng(int w, int h)
{
    std::mt19937 rng(12345);
    bytevec px(static_cast<std::size_t>(w) * h * 4);
    for (auto& b : px) b = static_cast<std::uint8_t>(rng());
    for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
    return kt::pngbytes(w, h, px);
}

std::vector<std::string> listing(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::string lastline(const std::string& err)
{
    if (err.size() < 2) return err;
    auto nl = err.rfind('\n', err.size() - 2);
    return nl == std::string::npos ? err : err.substr(nl + 1);
}

// A tmpfs mounted on a folder of its own for one test, unmounted at the end.
struct tmpfsmount {
    std::string path;
    bool ok = false;
    tmpfsmount(const std::string& at, const char* opts) : path(at)
    {
        ::mkdir(path.c_str(), 0755);
        ok = ::geteuid() == 0 && ::mount("tmpfs", path.c_str(), "tmpfs", 0, opts) == 0;
    }
    bool remount(unsigned long flags, const char* opts)
    {
        return ::mount("tmpfs", path.c_str(), "tmpfs", MS_REMOUNT | flags, opts) == 0;
    }
    ~tmpfsmount()
    {
        if (ok) ::umount2(path.c_str(), MNT_DETACH);
    }
};

const bytevec oldbytes = kt::tobytes("the output of an earlier run\n");

TEST(fault, full_disk_keeps_the_old_output)
{
    kt::tempdir dir;
    kt::writefile(dir / "in.png", noisepng(512, 512));
    tmpfsmount disk(dir / "disk", "size=64k");
    if (!disk.ok) GTEST_SKIP() << "cannot mount a 64k tmpfs (needs root)";
    const std::string out = disk.path + "/out.png";
    kt::writefile(out, oldbytes);

    kt::runresult r = kt::runkolvik({"-t", dir / "in.png", out});
    EXPECT_EQ(lastline(r.err), "Unable to write " + out + "\r\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(kt::readfile(out), oldbytes);
    EXPECT_EQ(listing(disk.path), std::vector<std::string>{"out.png"});
}

TEST(fault, read_only_folder_keeps_the_old_output)
{
    kt::tempdir dir;
    kt::writefile(dir / "in.png", noisepng(8, 8));
    tmpfsmount disk(dir / "ro", "size=1m");
    if (!disk.ok) GTEST_SKIP() << "cannot mount a tmpfs (needs root)";
    const std::string out = disk.path + "/out.png";
    kt::writefile(out, oldbytes);
    if (!disk.remount(MS_RDONLY, "size=1m")) GTEST_SKIP() << "cannot remount the tmpfs read-only";

    struct tcase { const char* why; std::string path; };
    const tcase cases[] = {
        {"an existing file", out},
        {"a new file", disk.path + "/new.png"},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.why);
        kt::runresult r = kt::runkolvik({dir / "in.png", c.path});
        EXPECT_EQ(lastline(r.err), "Unable to write " + c.path + "\r\n");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(kt::readfile(out), oldbytes);
        EXPECT_EQ(listing(disk.path), std::vector<std::string>{"out.png"});
    }
}

TEST(fault, libpng_error_keeps_the_old_output)
{
    // 1000001 pixels wide loads, but is past libpng's width limit for writing.
    kt::tempdir dir;
    kt::writefile(dir / "in.png", kt::pngbytes(1000001, 1, bytevec(4000004, 255)));
    kt::writefile(dir / "out.png", oldbytes);
    kt::runresult r = kt::runkolvik({dir / "in.png", dir / "out.png"});
    // libpng's texts end their lines as kolvik's own do.
    EXPECT_EQ(r.err, "libpng warning: Image width exceeds user limit in IHDR\r\n"
                     "libpng error: Invalid IHDR data\r\n"
                     "Unable to write " + dir / "out.png" + "\r\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(kt::readfile(dir / "out.png"), oldbytes);
    EXPECT_EQ(listing(dir.path), (std::vector<std::string>{"in.png", "out.png"}));
}

// A FIFO is opened for writing only, so a reader that goes away fails the
// write (a watchdog drains a run that would hang, which then fails here).
TEST(fault, fifo_whose_reader_closes)
{
    kt::tempdir dir;
    kt::writefile(dir / "in.png", noisepng(512, 512));
    const std::string fifo = dir / "out.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // The reader takes a few bytes and goes away.
    std::thread reader([&] {
        int fd = ::open(fifo.c_str(), O_RDONLY);
        char buf[16];
        if (fd >= 0 && ::read(fd, buf, sizeof buf) >= 0) ::close(fd);
    });
    pid_t watchdog = ::fork();
    if (watchdog == 0) {
        // A hung run is drained after 10 s, so that it ends (and fails the
        // test by its status) instead of stalling the suite.
        ::sleep(10);
        int fd = ::open(fifo.c_str(), O_RDONLY);
        char buf[65536];
        while (fd >= 0 && ::read(fd, buf, sizeof buf) > 0) {
        }
        ::_exit(0);
    }
    kt::runresult r = kt::runkolvik({"-t", dir / "in.png", fifo});
    ::kill(watchdog, SIGKILL);
    ::waitpid(watchdog, nullptr, 0);
    reader.join();
    EXPECT_EQ(lastline(r.err), "Unable to write " + fifo + "\r\n");
    EXPECT_EQ(r.status, 2);
}

TEST(fault, unwritable_paths)
{
    kt::tempdir dir;
    kt::writefile(dir / "in.png", noisepng(4, 4));
    struct tcase { const char* why; std::string path; };
    const tcase cases[] = {
        {"a folder that does not exist", dir / "missing/out.png"},
        {"an empty path", ""},
        {"a path that is a folder", dir.path},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.why);
        kt::runresult r = kt::runkolvik({dir / "in.png", c.path});
        EXPECT_EQ(r.err, "Unable to write " + c.path + "\r\n");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(listing(dir.path), std::vector<std::string>{"in.png"});
    }
}

mode_t modeof(const std::string& path)
{
    struct stat st{};
    ::lstat(path.c_str(), &st);
    return st.st_mode;
}

TEST(fault, symlink_output_stays_a_link)
{
    kt::tempdir dir;
    kt::writefile(dir / "in.png", noisepng(4, 4));
    ::mkdir((dir / "real").c_str(), 0755);
    kt::writefile(dir / "real/target.png", oldbytes);
    ASSERT_EQ(::symlink("real/target.png", (dir / "link.png").c_str()), 0);

    kt::runresult r = kt::runkolvik({dir / "in.png", dir / "link.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(S_ISLNK(modeof(dir / "link.png")));
    kt::pnginfo png = kt::readpng(dir / "real/target.png");
    EXPECT_TRUE(png.ok);
    EXPECT_EQ(png.width, 4);
    EXPECT_EQ(listing(dir / "real"), std::vector<std::string>{"target.png"});
}

TEST(fault, permission_bits_of_replaced_and_new_files)
{
    kt::tempdir dir;
    kt::writefile(dir / "in.png", noisepng(4, 4));
    struct tcase { const char* why; mode_t existing; mode_t umask; mode_t want; };
    const tcase cases[] = {
        {"replaced 0600 file", 0600, 022, 0600},
        {"replaced 0640 file", 0640, 077, 0640},
        {"replaced 0755 file", 0755, 022, 0755},
        {"new file, umask 022", 0, 022, 0644},
        {"new file, umask 027", 0, 027, 0640},
        {"new file, umask 0", 0, 0, 0666},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string out = dir / "out.png";
        ::unlink(out.c_str());
        if (c.existing) {
            kt::writefile(out, oldbytes);
            ::chmod(out.c_str(), c.existing);
        }
        mode_t was = ::umask(c.umask);  // the child inherits it
        kt::runresult r = kt::runkolvik({dir / "in.png", out});
        ::umask(was);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(modeof(out) & 07777, c.want);
        EXPECT_TRUE(kt::readpng(out).ok);
        EXPECT_EQ(listing(dir.path), (std::vector<std::string>{"in.png", "out.png"}));
    }
}


// A child running kolvik: standard output to /dev/null unless given, the
// signals a test sends at their defaults, then setup (after fork, before exec).
struct child {
    pid_t pid = -1;
    int err = -1;  // read end of its standard error
};

child start(const std::vector<std::string>& args, const std::function<void()>& setup = {}, int outfd = -1)
{
    child c;
    int errp[2];
    if (::pipe(errp) != 0) return c;
    c.pid = ::fork();
    if (c.pid == 0) {
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(outfd >= 0 ? outfd : devnull, 1);
        ::dup2(errp[1], 2);
        ::close(errp[0]);
        ::close(errp[1]);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ}) ::signal(sig, SIG_DFL);
        rlimit nocore{0, 0};
        ::setrlimit(RLIMIT_CORE, &nocore);  // SIGQUIT dumps none
        if (setup) setup();
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        std::string bin = KOLVIK_BIN;
        argv.push_back(bin.data());
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(bin.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(errp[1]);
    c.err = errp[0];
    return c;
}

// Waits for the child to end; what it said on standard error (a few lines
// at most, which the pipe holds) and its status, 128 + signal when killed.
kt::runresult finish(child& c)
{
    kt::runresult r;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(c.err, buf, sizeof buf)) > 0) r.err.append(buf, static_cast<std::size_t>(n));
    ::close(c.err);
    int st = 0;
    ::waitpid(c.pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

kt::runresult runchild(const std::vector<std::string>& args, const std::function<void()>& setup = {})
{
    child c = start(args, setup);
    return finish(c);
}

// Root runs the child as nobody, whom permission bits bind; anyone else is
// bound by them already.
void asnobody()
{
    if (::geteuid() != 0) return;
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
}

// Whether the binary can be run as nobody from here (every folder on its
// path must let others in).
bool nobodycanrun()
{
    return runchild({}, asnobody).status == 0;
}

// chattr +i / +a through the ioctl, where the filesystem has them.
bool setflag(const std::string& path, int flag, bool on)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | flag : flags & ~flag;
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

struct flagheld {
    std::string path;
    int flag;
    bool ok;
    flagheld(std::string p, int f) : path(std::move(p)), flag(f), ok(::geteuid() == 0 && setflag(path, f, true)) {}
    ~flagheld()
    {
        if (ok) setflag(path, flag, false);
    }
};

// Fills a filesystem's inodes with empty files named f0, f1, ...
void useallinodes(const std::string& dir)
{
    for (int i = 0; i < 100000; ++i) {
        int fd = ::open((dir + "/f" + std::to_string(i)).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) break;
        ::close(fd);
    }
}

// With no temporary file to be had beside it, an existing file is not
// written in place (where a failed or stopped run would leave it cut): the
// run says it cannot write, and the file stays as it was.
TEST(fault, no_temporary_file_beside_an_existing_one_leaves_it_untouched)
{
    kt::tempdir dir;
    ::chmod(dir.path.c_str(), 0755);
    kt::writefile(dir / "in.png", noisepng(512, 512));

    {
        SCOPED_TRACE("a folder the user may not write, 8 runs at once");
        if (!nobodycanrun()) {
            std::printf("skipped: the binary cannot be run as nobody from here\n");
        } else {
            ::mkdir((dir / "locked").c_str(), 0755);
            const std::string out = dir / "locked/out.png";
            kt::writefile(out, oldbytes);
            // The file is the user's to write, its folder is not.
            if (::geteuid() == 0) {
                ASSERT_EQ(::chown(out.c_str(), 65534, 65534), 0);
            }
            ::chmod((dir / "locked").c_str(), 0555);
            std::vector<child> runs;
            for (int k = 0; k < 8; ++k) runs.push_back(start({"-t", dir / "in.png", out}, asnobody));
            for (child& c : runs) {
                kt::runresult r = finish(c);
                EXPECT_EQ(r.err, "Unable to write " + out + "\r\n");
                EXPECT_EQ(r.status, 2);
            }
            EXPECT_EQ(kt::readfile(out), oldbytes);
            EXPECT_EQ(listing(dir / "locked"), std::vector<std::string>{"out.png"});
            ::chmod((dir / "locked").c_str(), 0755);
        }
    }
    {
        SCOPED_TRACE("an immutable folder");
        ::mkdir((dir / "frozen").c_str(), 0755);
        const std::string out = dir / "frozen/out.png";
        kt::writefile(out, oldbytes);
        flagheld frozen(dir / "frozen", FS_IMMUTABLE_FL);
        if (!frozen.ok) {
            std::printf("skipped: cannot make a folder immutable here (needs root and chattr support)\n");
        } else {
            kt::runresult r = kt::runkolvik({"-t", dir / "in.png", out});
            EXPECT_EQ(r.err, "Unable to write " + out + "\r\n");
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(kt::readfile(out), oldbytes);
            EXPECT_EQ(listing(dir / "frozen"), std::vector<std::string>{"out.png"});
        }
    }
    // A disk without free inodes, with room for the bytes and without.
    for (const char* opts : {"size=16m,nr_inodes=16", "size=64k,nr_inodes=16"}) {
        SCOPED_TRACE(opts);
        tmpfsmount disk(dir / "disk", opts);
        if (!disk.ok) {
            std::printf("skipped: cannot mount a tmpfs with %s (needs root)\n", opts);
            continue;
        }
        const std::string out = disk.path + "/out.png";
        kt::writefile(out, oldbytes);
        useallinodes(disk.path);
        const std::vector<std::string> before = listing(disk.path);
        ASSERT_GT(before.size(), 1u);
        kt::runresult r = kt::runkolvik({"-t", dir / "in.png", out});
        EXPECT_EQ(r.err, "Unable to write " + out + "\r\n");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(kt::readfile(out), oldbytes);
        EXPECT_EQ(listing(disk.path), before);
    }
}

// A file that the user may not write is refused, as a plain open for
// writing would refuse it, instead of replaced behind its permission bits.
// Root may write a 0444 file (so kolvik replaces it, as cp or a shell
// redirection would), but not an immutable or append-only one.
TEST(fault, write_protected_file_is_refused)
{
    kt::tempdir dir;
    ::chmod(dir.path.c_str(), 0777);
    kt::writefile(dir / "in.png", noisepng(8, 8));
    const std::string out = dir / "out.png";

    {
        SCOPED_TRACE("a 0444 file in a folder the user may write");
        if (!nobodycanrun()) {
            std::printf("skipped: the binary cannot be run as nobody from here\n");
        } else {
            kt::writefile(out, oldbytes);
            if (::geteuid() == 0) {
                ASSERT_EQ(::chown(out.c_str(), 65534, 65534), 0);
            }
            ::chmod(out.c_str(), 0444);
            kt::runresult r = runchild({dir / "in.png", out}, asnobody);
            EXPECT_EQ(r.err, "Unable to write " + out + "\r\n");
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(kt::readfile(out), oldbytes);
            EXPECT_EQ(modeof(out) & 07777, 0444u);
            EXPECT_EQ(listing(dir.path), (std::vector<std::string>{"in.png", "out.png"}));
            ::unlink(out.c_str());
        }
    }
    if (::geteuid() != 0) {
        std::printf("skipped: the cases for root\n");
        return;
    }
    for (int flag : {FS_IMMUTABLE_FL, FS_APPEND_FL}) {
        SCOPED_TRACE(flag == FS_IMMUTABLE_FL ? "an immutable file, as root" : "an append-only file, as root");
        kt::writefile(out, oldbytes);
        {
            flagheld held(out, flag);
            if (!held.ok) {
                std::printf("skipped: chattr is not supported here\n");
            } else {
                kt::runresult r = kt::runkolvik({dir / "in.png", out});
                EXPECT_EQ(r.err, "Unable to write " + out + "\r\n");
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(kt::readfile(out), oldbytes);
                EXPECT_EQ(listing(dir.path), (std::vector<std::string>{"in.png", "out.png"}));
            }
        }
        ::unlink(out.c_str());
    }
    {
        SCOPED_TRACE("a 0444 file, as root");
        kt::writefile(out, oldbytes);
        ::chmod(out.c_str(), 0444);
        kt::runresult r = kt::runkolvik({dir / "in.png", out});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(kt::readpng(out).ok);
        EXPECT_EQ(modeof(out) & 07777, 0444u);
    }
}

// Waits until the run has a temporary file (".NAME.kolvik-XXXXXX") in dir
// with bytes in it, one that was not there before; false when the run
// ended first.
bool seenwriting(const std::string& dir, pid_t pid, const std::vector<std::string>& before)
{
    for (int tries = 0; tries < 30000; ++tries) {
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            const std::string name = e.path().filename();
            std::error_code ec;
            if (name.find(".kolvik-") != std::string::npos &&
                std::find(before.begin(), before.end(), name) == before.end() &&
                std::filesystem::file_size(e.path(), ec) > 0 && !ec)
                return true;
        }
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Runs kolvik from dir/in.png into out and sends it sig once it is seen
// writing; caught says whether it was.
kt::runresult killwhilewriting(const kt::tempdir& dir, const std::string& out, int sig, bool& caught,
                               const std::function<void()>& setup = {})
{
    const std::vector<std::string> before = listing(dir.path);
    child c = start({"-p", dir / "none", "-t", dir / "in.png", out}, setup);
    caught = seenwriting(dir.path, c.pid, before);
    if (caught) ::kill(c.pid, sig);
    return finish(c);
}

// What a folder of in.png and perhaps out.png holds after a failed run.
std::vector<std::string> left(bool existing)
{
    if (existing) return {"in.png", "out.png"};
    return {"in.png"};
}

std::vector<std::string> temporaries(const std::string& dir)
{
    std::vector<std::string> names;
    for (const std::string& n : listing(dir))
        if (n.find(".kolvik-") != std::string::npos) names.push_back(n);
    return names;
}

// Stopped in the middle of a large write by any of these signals, a run
// removes its temporary file and ends by the signal; the target stays as
// it was (or absent, when it was).
TEST(fault, signal_in_the_middle_of_a_write_leaves_no_temporary_file)
{
    kt::tempdir dir;
    kt::writefile(dir / "in.png", noisepng(1024, 1024));
    const std::string out = dir / "out.png";
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        for (bool existing : {true, false}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (existing ? ", replacing a file" : ", a new file"));
            ::unlink(out.c_str());
            if (existing) kt::writefile(out, oldbytes);
            bool caught = false;
            kt::runresult r = killwhilewriting(dir, out, sig, caught);
            ASSERT_TRUE(caught) << "the run ended before it was seen writing";
            EXPECT_EQ(r.status, 128 + sig);
            if (existing) {
                EXPECT_EQ(kt::readfile(out), oldbytes);
            }
            EXPECT_EQ(listing(dir.path), left(existing));
        }
    }
    {
        SCOPED_TRACE("a hangup that whoever started the run ignores (nohup)");
        kt::writefile(out, oldbytes);
        bool caught = false;
        kt::runresult r = killwhilewriting(dir, out, SIGHUP, caught, [] { ::signal(SIGHUP, SIG_IGN); });
        EXPECT_TRUE(caught);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(kt::readpng(out).ok);
        EXPECT_EQ(listing(dir.path), (std::vector<std::string>{"in.png", "out.png"}));
    }
}

// SIGKILL cannot be handled: what it leaves is named after its target (cut
// short near the longest name allowed, on a character boundary), beside it.
TEST(fault, sigkill_leaves_a_temporary_file_named_after_its_target)
{
    kt::tempdir dir;
    kt::writefile(dir / "in.png", noisepng(1024, 1024));
    std::string longname = "x";
    while (longname.size() < 251) longname += "\xC3\xA9";  // é, two bytes
    longname += ".png";
    ASSERT_EQ(longname.size(), 255u);
    struct tcase { std::string name, stem; };
    const tcase cases[] = {
        {"out.png", "out.png"},
        // 240 bytes are left for the name; the 241st starts no character.
        {longname, longname.substr(0, 239)},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.name.size());
        const std::string out = dir / c.name;
        kt::writefile(out, oldbytes);
        bool caught = false;
        kt::runresult r = killwhilewriting(dir, out, SIGKILL, caught);
        ASSERT_TRUE(caught) << "the run ended before it was seen writing";
        EXPECT_EQ(r.status, 128 + SIGKILL);
        EXPECT_EQ(kt::readfile(out), oldbytes);
        const std::vector<std::string> left = temporaries(dir.path);
        ASSERT_EQ(left.size(), 1u);
        const std::string& t = left[0];
        EXPECT_EQ(t.substr(0, c.stem.size() + 9), "." + c.stem + ".kolvik-");
        EXPECT_EQ(t.size(), c.stem.size() + 15);
        ::unlink((dir / t).c_str());
        ::unlink(out.c_str());
    }
}

// Under a file-size limit (ulimit -f) the write fails as on a full disk,
// instead of the run being killed by SIGXFSZ with its temporary file left.
TEST(fault, file_size_limit_fails_the_write_like_a_full_disk)
{
    kt::tempdir dir;
    kt::writefile(dir / "in.png", noisepng(512, 512));
    const std::string out = dir / "out.png";
    for (bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "replacing a file" : "a new file");
        ::unlink(out.c_str());
        if (existing) kt::writefile(out, oldbytes);
        kt::runresult r = runchild({"-t", dir / "in.png", out}, [] {
            rlimit small{65536, 65536};
            ::setrlimit(RLIMIT_FSIZE, &small);
        });
        EXPECT_EQ(lastline(r.err), "Unable to write " + out + "\r\n");
        EXPECT_EQ(r.status, 2);
        if (existing) {
            EXPECT_EQ(kt::readfile(out), oldbytes);
        }
        EXPECT_EQ(listing(dir.path), left(existing));
    }
}

// The output file is the job, the progress only information: a standard
// output whose reader has gone (kolvik in out | head -c1) loses the
// progress, and the file is written whole; the status is the file's.
TEST(fault, closed_standard_output_still_writes_the_whole_file)
{
    kt::tempdir dir;
    // 8192 rows: 128 KiB of progress, more than a pipe holds.
    kt::writefile(dir / "in.png", noisepng(8, 8192));
    kt::runresult ref = kt::runkolvik({dir / "in.png", dir / "ref.png"});
    ASSERT_EQ(ref.status, 0);
    ASSERT_GT(ref.out.size(), 100000u);
    const kt::bytevec want = kt::readfile(dir / "ref.png");
    const std::string out = dir / "out.png";

    {
        SCOPED_TRACE("a reader gone before the run starts");
        ::unlink(out.c_str());
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        ::close(p[0]);
        child c = start({dir / "in.png", out}, {}, p[1]);
        ::close(p[1]);
        kt::runresult r = finish(c);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(kt::readfile(out), want);
    }
    {
        SCOPED_TRACE("| head -c1");
        ::unlink(out.c_str());
        const std::string rc = dir / "rc";
        pid_t pid = ::fork();
        if (pid == 0) {
            ::signal(SIGPIPE, SIG_DFL);
            ::execl("/bin/sh", "sh", "-c", "{ \"$0\" \"$1\" \"$2\"; echo $? > \"$3\"; } | head -c1 > /dev/null",
                    KOLVIK_BIN, (dir / "in.png").c_str(), out.c_str(), rc.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int st = 0;
        ::waitpid(pid, &st, 0);
        EXPECT_EQ(kt::readfile(rc), kt::tobytes("0\n"));
        EXPECT_EQ(kt::readfile(out), want);
        ::unlink(rc.c_str());
    }
    {
        SCOPED_TRACE("and an output that cannot be written");
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        ::close(p[0]);
        const std::string bad = dir / "missing/out.png";
        child c = start({dir / "in.png", bad}, {}, p[1]);
        ::close(p[1]);
        kt::runresult r = finish(c);
        EXPECT_EQ(r.err, "Unable to write " + bad + "\r\n");
        EXPECT_EQ(r.status, 2);
    }
}

}  // namespace
