// The writer under faults: a full disk, a read-only folder, a FIFO whose
// reader goes away, a libpng error, missing folders. An existing output is
// never damaged, no temporary file is left, and the run says so and ends 2.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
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

// Disabled: writing into a FIFO blocks for ever once its reader has gone,
// because the output is opened for reading too ("wb+") and so never sees a
// broken pipe. Run with --gtest_also_run_disabled_tests once that is mended.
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

}  // namespace
