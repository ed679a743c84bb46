// The Debian package as a build farm meets it: made by cpack from this build,
// unpacked into a scratch root, its binary run on an example, its man page,
// licence and notices in place, and its dependencies what the binary needs.
// And make uninstall takes away what the install put in place.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;

const std::string srcdir = KOLVIK_SOURCE_DIR;
const std::string builddir = KOLVIK_BUILD_DIR;

bool have(const std::string& tool)
{
    int st;
    kt::shell("command -v " + tool + " >/dev/null 2>&1", st);
    return st == 0;
}

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// One run of a kolvik binary from the source folder: standard output and
// error byte for byte, the status, and the output file's bytes.
struct run {
    std::string out, err;
    int status = -1;
    kt::bytevec png;
};

run runbinary(const std::string& bin, const std::string& args, const kt::tempdir& d, const std::string& tag)
{
    run r;
    const std::string out = d / (tag + ".out"), err = d / (tag + ".err"), png = d / (tag + ".png");
    fs::remove(png);
    int st;
    const std::string status = kt::shell("cd '" + srcdir + "' && '" + bin + "' " + args + " '" + png + "' >'" + out +
                                         "' 2>'" + err + "' </dev/null; echo $?",
                                     st);
    r.status = std::atoi(status.c_str());
    r.out = kt::readtext(out);
    r.err = kt::readtext(err);
    if (kt::exists(png)) r.png = kt::readfile(png);
    return r;
}

// The package names of a Depends field, without versions and architectures.
std::set<std::string> dependson(const std::string& field)
{
    std::set<std::string> names;
    std::string part;
    std::istringstream in(field);
    while (std::getline(in, part, ',')) {
        std::istringstream alternatives(part);
        for (std::string alt; std::getline(alternatives, alt, '|');) {
            std::istringstream words(alt);
            std::string name;
            if (words >> name) names.insert(name.substr(0, name.find_first_of(":(")));
        }
    }
    return names;
}

TEST(package, builds_unpacks_and_runs)
{
    if (KOLVIK_INSTRUMENTED) GTEST_SKIP() << "packages are made from release builds; this one is instrumented";
    if (!have("cpack") || !have("dpkg-deb")) GTEST_SKIP() << "no cpack or dpkg-deb here (Debian: cmake, dpkg)";
    kt::tempdir d;
    int st;
    const std::string log = kt::shell("cd '" + builddir + "' && cpack -G DEB -B '" + d.path + "/pkg' 2>&1", st);
    ASSERT_EQ(st, 0) << log;
    const std::string arch = trimmed(kt::shell("dpkg --print-architecture", st));
    ASSERT_EQ(st, 0);
    const std::string deb = d / ("pkg/kolvik_" + std::string(KOLVIK_VERSION) + "_" + arch + ".deb");
    ASSERT_TRUE(kt::exists(deb)) << "cpack wrote no " << deb << "\n" << log;

    EXPECT_EQ(kt::shell("dpkg-deb -f '" + deb + "' Package Version", st),
              "Package: kolvik\nVersion: " + std::string(KOLVIK_VERSION) + "\n");
    const std::string root = d / "root";
    kt::shell("dpkg-deb -x '" + deb + "' '" + root + "'", st);
    ASSERT_EQ(st, 0);

    // The packaged binary does what the built one does, byte for byte.
    const std::string packaged = root + "/usr/bin/kolvik";
    ASSERT_TRUE(kt::exists(packaged));
    struct tcase {
        const char* args;
        bool writes;
    };
    const tcase cases[] = {
        {"examples/sprite.png", true},
        {"-c -p examples/palettes/kolvik16.gpl examples/landscape.png", true},
        {"-g examples/sprite.png", true},
        {"examples/no-such-file.png", false},
        {"", false},  // the output path alone: the help text
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.args);
        const run want = runbinary(KOLVIK_BIN, c.args, d, "built"), got = runbinary(packaged, c.args, d, "packaged");
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.out, want.out);
        EXPECT_EQ(got.err, want.err);
        EXPECT_TRUE(got.png == want.png);
        EXPECT_EQ(!got.png.empty(), c.writes);
    }
    EXPECT_TRUE(runbinary(packaged, "examples/sprite.png", d, "sprite").out.ends_with("\rDone.           \r\n"));

    // The man page, the licence with the notices, and the changelog.
    EXPECT_EQ(kt::readfile(root + "/usr/share/man/man1/kolvik.1"), kt::readfile(srcdir + "/kolvik.1"));
    const std::string doc = root + "/usr/share/doc/kolvik/";
    const std::string copyright = kt::readtext(doc + "copyright");
    EXPECT_TRUE(copyright.starts_with("kolvik " + std::string(KOLVIK_VERSION) + "\n\n" + kt::readtext(srcdir + "/LICENSE")));
    EXPECT_EQ(copyright.find("not found"), std::string::npos) << copyright;
    EXPECT_TRUE(kt::exists(doc + "copyright.stb"));
    EXPECT_EQ(kt::readfile(doc + "CHANGELOG.md"), kt::readfile(srcdir + "/CHANGELOG.md"));

    // Dependencies: a package for every shared library the binary needs, and
    // none when it needs none, as a static binary carries its libraries'
    // licences instead.
    if (!have("readelf")) GTEST_SKIP() << "no readelf here (Debian: binutils) to check the dependencies";
    const std::string depends = trimmed(kt::shell("dpkg-deb -f '" + deb + "' Depends", st));
    std::istringstream needed(kt::shell("readelf -d '" + packaged + "' | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]/\\1/p'", st));
    const std::set<std::string> named = dependson(depends);
    int libs = 0;
    for (std::string so; std::getline(needed, so);) {
        SCOPED_TRACE(so);
        ++libs;
        // The packages that have a file of this name (for several
        // architectures, say): the Depends must name one of them.
        std::istringstream owners(kt::shell("dpkg -S '*/" + so + "' 2>/dev/null | sed 's/[:,].*//'", st));
        bool found = false, any = false;
        for (std::string owner; std::getline(owners, owner);) {
            any = true;
            found = found || named.count(owner);
        }
        ASSERT_TRUE(any) << "no package here has " << so;
        EXPECT_TRUE(found) << "Depends: " << depends;
    }
    if (libs == 0) {
        EXPECT_EQ(depends, "");
        for (const char* lib : {"libpng", "zlib", "libdeflate", "glibc"}) {
            SCOPED_TRACE(lib);
            EXPECT_TRUE(kt::exists(doc + "copyright." + lib));
            EXPECT_NE(copyright.find(std::string(": copyright.") + lib + "\n"), std::string::npos);
        }
    }
}

TEST(package, uninstall_takes_away_what_install_put)
{
    if (!have("make")) GTEST_SKIP() << "no make here";
    kt::tempdir prefix;
    int st;
    std::string log = kt::shell("cmake --install '" + builddir + "' --prefix '" + prefix.path + "' 2>&1", st);
    ASSERT_EQ(st, 0) << log;
    auto files = [&] {
        std::vector<std::string> left;
        for (const auto& e : fs::recursive_directory_iterator(prefix.path))
            if (!e.is_directory()) left.push_back(e.path().string());
        return left;
    };
    EXPECT_GE(files().size(), 4u);
    EXPECT_TRUE(kt::exists(prefix / "bin/kolvik"));
    EXPECT_TRUE(kt::exists(prefix / "share/man/man1/kolvik.1"));
    EXPECT_TRUE(kt::exists(prefix / "share/doc/kolvik/copyright"));
    log = kt::shell("make -s -C '" + srcdir + "' uninstall PREFIX='" + prefix.path + "' 2>&1", st);
    ASSERT_EQ(st, 0) << log;
    for (const std::string& f : files()) ADD_FAILURE() << "make uninstall left " << f;
}

}  // namespace
