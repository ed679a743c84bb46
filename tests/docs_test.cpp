// The users' guide against the tool: the README's pictures are what kolvik
// writes today, the example palettes are read as their formats, and the man
// page installs with the binary and renders cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "cli/cli.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;

const std::string srcdir = KOLVIK_SOURCE_DIR;

bool have(const std::string& tool)
{
    int st;
    kt::shell("command -v " + tool + " >/dev/null 2>&1", st);
    return st == 0;
}

// The part of a text from a heading line to the next line that begins with
// stop ("" when the heading is absent).
std::string section(const std::string& all, const std::string& heading, const std::string& stop)
{
    const std::size_t at = all.find("\n" + heading + "\n");
    if (at == std::string::npos) return "";
    const std::size_t end = all.find("\n" + stop, at + heading.size() + 2);
    return all.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// One "kolvik ARGS" line of docs/make-pictures.sh.
struct picture {
    std::string line;  // as written, "kolvik ..." without the shell around it
    std::vector<std::string> args;
    std::string output;  // docs/NAME.png, always the last argument
};

std::vector<picture> scriptpictures()
{
    std::vector<picture> pics;
    std::istringstream in(kt::readtext(srcdir + "/docs/make-pictures.sh"));
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("kolvik ")) continue;
        picture p{line, {}, {}};
        std::istringstream words(line.substr(7));
        for (std::string w; words >> w;) p.args.push_back(w);
        if (!p.args.empty()) p.output = p.args.back();
        pics.push_back(p);
    }
    return pics;
}

// The text of a zTXt chunk, or "" for any other chunk.
std::string ztxt(const kt::chunk& c)
{
    if (c.type != "zTXt") return "";
    auto nul = std::find(c.data.begin(), c.data.end(), 0);
    if (c.data.end() - nul < 2) return "<no stream>";
    bool ok = false;
    kt::bytevec raw = kt::zinflate(kt::bytevec(nul + 2, c.data.end()), ok);
    return std::string(c.data.begin(), nul) + "=" + (ok ? std::string(raw.begin(), raw.end()) : "<bad stream>");
}

TEST(docs, pictures_are_what_kolvik_writes_today)
{
    const std::vector<picture> pics = scriptpictures();
    ASSERT_GE(pics.size(), 10u) << "docs/make-pictures.sh lost its kolvik lines";
    kt::tempdir d;
    for (const picture& p : pics) {
        SCOPED_TRACE(p.line);
        ASSERT_TRUE(p.output.starts_with("docs/") && p.output.ends_with(".png")) << "the last argument names the picture";
        std::vector<std::string> args = p.args;
        const std::string fresh = d / fs::path(p.output).filename().string();
        args.back() = fresh;
        kt::runresult r = kt::runkolvik(args, srcdir);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");

        kt::pnginfo want = kt::readpng(srcdir + "/" + p.output), got = kt::readpng(fresh);
        ASSERT_TRUE(want.ok) << p.output << " is missing or broken: run sh docs/make-pictures.sh";
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.types(), want.types());
        EXPECT_EQ(got.width, want.width);
        EXPECT_EQ(got.height, want.height);
        EXPECT_EQ(got.colourtype, want.colourtype);
        EXPECT_EQ(got.plte, want.plte);
        EXPECT_EQ(got.trns, want.trns);
        EXPECT_TRUE(got.rgba == want.rgba) << p.output << " is stale: run sh docs/make-pictures.sh";
        EXPECT_TRUE(got.rowfilters() == want.rowfilters()) << p.output << " is stale: run sh docs/make-pictures.sh";
        for (std::size_t i = 0; i < std::min(got.chunks.size(), want.chunks.size()); ++i)
            EXPECT_EQ(ztxt(got.chunks[i]), ztxt(want.chunks[i]));
    }
}

TEST(docs, every_picture_has_its_command_in_the_readme)
{
    const std::string readme = kt::readtext(srcdir + "/README.md");
    std::set<std::string> made;
    for (const picture& p : scriptpictures()) {
        SCOPED_TRACE(p.line);
        EXPECT_TRUE(made.insert(p.output).second) << "two commands write " << p.output;
        EXPECT_NE(readme.find(p.line), std::string::npos) << "the README does not show this command";
        EXPECT_NE(readme.find("(" + p.output + ")"), std::string::npos) << "the README does not show " << p.output;
    }
    for (const auto& e : fs::directory_iterator(srcdir + "/docs")) {
        if (e.path().extension() != ".png") continue;
        const std::string rel = "docs/" + e.path().filename().string();
        EXPECT_TRUE(made.count(rel)) << rel << " is made by no command of docs/make-pictures.sh";
    }
    // Every picture the README links to exists.
    for (std::size_t at = readme.find("](docs/"); at != std::string::npos; at = readme.find("](docs/", at + 1)) {
        const std::string rel = readme.substr(at + 2, readme.find(')', at) - at - 2);
        EXPECT_TRUE(kt::exists(srcdir + "/" + rel)) << rel;
    }
}

TEST(docs, readme_starts_with_the_two_commands)
{
    const std::string readme = kt::readtext(srcdir + "/README.md");
    const std::size_t block = readme.find("```sh\n");
    ASSERT_NE(block, std::string::npos);
    EXPECT_EQ(readme.find("```"), block) << "the first code block is the two commands";
    EXPECT_EQ(readme.substr(block + 6, 10), "make demo ");
    const std::size_t second = readme.find('\n', block + 6) + 1;
    EXPECT_EQ(readme.substr(second, 10), "make test ");
}

TEST(docs, example_palettes_are_read_as_their_formats)
{
    struct tcase {
        const char* file;
        const char* message;  // the verbose line getpal prints first, "" for none
        std::size_t colours;  // the palette's size: the remapped image has at most this many
    };
    const tcase cases[] = {
        {"examples/palettes/kolvik16.gpl", "getpal: GIMP Palette examples/palettes/kolvik16.gpl\r\n", 16},
        {"examples/palettes/dusk8.pal", "getpal: JASC-PAL examples/palettes/dusk8.pal\r\n", 8},
        {"examples/palettes/pastel.txt", "", 12},
        {"examples/palettes/sepia.aco", "getpal: ACO examples/palettes/sepia.aco\r\n", 7},
        {"examples/palettes/ocean.ase", "getpal: ASEF examples/palettes/ocean.ase\r\n", 8},
        {"examples/palettes/moss4.gif", "getpal: GIF examples/palettes/moss4.gif\r\n", 4},
        {"examples/palettes/strip8.png", "getpal: quantizing image examples/palettes/strip8.png 32 x 4\r\n", 8},
    };
    kt::tempdir d;
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.file);
        kt::runresult r = kt::runkolvik({"-v", "-p", c.file, "examples/landscape.png", d / "out.png"}, srcdir);
        ASSERT_EQ(r.status, 0);
        EXPECT_TRUE(r.out.starts_with(std::string(c.message) + "convpal: ")) << r.out.substr(0, 120);
        EXPECT_EQ(r.out.find("unable to parse"), std::string::npos);
        kt::pnginfo out = kt::readpng(d / "out.png");
        ASSERT_TRUE(out.ok);
        // The landscape has thousands of colours; remapped, it has the palette's few.
        EXPECT_EQ(out.colourtype, 3);
        EXPECT_GE(out.plte.size() / 3, 2u);
        EXPECT_LE(out.plte.size() / 3, c.colours);
    }
}

// The man page: installed with the binary, every option documented, no
// warnings from the formatter.
TEST(docs, man_page_installs_and_renders)
{
    const std::string builddir = fs::path(KOLVIK_BIN).parent_path().string();
    kt::tempdir prefix;
    int st;
    const std::string log =
        kt::shell("cmake --install '" + builddir + "' --prefix '" + prefix.path + "' 2>&1", st);
    ASSERT_EQ(st, 0) << log;
    EXPECT_TRUE(kt::exists(prefix / "bin/kolvik"));
    const std::string page = prefix / "share/man/man1/kolvik.1";
    ASSERT_TRUE(kt::exists(page));
    EXPECT_EQ(kt::readfile(page), kt::readfile(srcdir + "/kolvik.1"));

    // Every option of the help text, and -v which it leaves out, has an entry.
    const std::string roff = kt::readtext(page);
    std::string letters = "v";
    std::istringstream help(kt::runkolvik({}).out);
    for (std::string line; std::getline(help, line);)
        if (line.size() > 2 && line[0] == ' ' && line[1] == '-') letters += line[2];
    EXPECT_EQ(letters.size(), 6u) << "help text: " << letters;
    for (char l : letters) {
        SCOPED_TRACE(std::string("-") + l);
        EXPECT_NE(roff.find(std::string(".B \\-") + l), std::string::npos);
    }

    if (have("groff")) {
        const std::string warn = kt::shell("groff -man -Tutf8 -ww -z '" + page + "' 2>&1", st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(warn, "");
    }
    if (have("man")) {
        const std::string warn =
            kt::shell("MANROFFSEQ= MANWIDTH=80 man --warnings -l '" + page + "' 2>&1 >/dev/null", st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(warn, "");
    }
    if (!have("groff") && !have("man")) GTEST_SKIP() << "neither groff nor man here (Debian: groff-base, man-db)";
}

// The packages the README's first paragraphs name are the ones
// scripts/setup.sh installs, in its order: for the tool, then what the tests add.
TEST(docs, readme_names_the_packages_setup_installs)
{
    const std::string setup = kt::readtext(srcdir + "/scripts/setup.sh");
    auto words = [&](const std::string& from, const std::string& before) {
        const std::size_t at = setup.find(from);
        if (at == std::string::npos) return std::string();
        const std::size_t start = at + from.size();
        std::istringstream in(setup.substr(start, setup.find(before, start) - start));
        std::string list;
        for (std::string w; in >> w;)
            if (!w.starts_with("$")) list += (list.empty() ? "" : ", ") + w;
        return list;
    };
    const std::string tool = words("\ntool=\"", "\""), test = words("test) want=\"", "\"");
    ASSERT_FALSE(tool.empty()) << "scripts/setup.sh has no tool=\"...\" list";
    ASSERT_FALSE(test.empty()) << "scripts/setup.sh has no test list";
    const std::string readme = kt::readtext(srcdir + "/README.md");
    const std::string top = readme.substr(0, readme.find("\n## "));
    std::string flat;
    for (char c : top) flat += c == '\n' ? ' ' : c;
    EXPECT_NE(flat.find("(" + tool + ")"), std::string::npos) << "the README should name (" << tool << ")";
    EXPECT_NE(flat.find("(" + test + ")"), std::string::npos) << "the README should name (" << test << ")";
}

// One version: the CMake project's is in the man page's footer, and the
// changelog begins with that release, dated as the page is.
TEST(docs, the_version_is_the_same_everywhere)
{
    // .TH KOLVIK 1 "DATE" "kolvik VERSION" "User Commands"
    const std::string man = kt::readtext(srcdir + "/kolvik.1");
    const std::string first = man.substr(0, man.find('\n'));
    std::vector<std::string> quoted;
    std::istringstream fields(first);
    for (std::string f; std::getline(fields, f, '"');) quoted.push_back(f);
    ASSERT_EQ(quoted.size(), 6u) << first;
    EXPECT_EQ(quoted[0], ".TH KOLVIK 1 ");
    EXPECT_EQ(quoted[5], "User Commands");
    const std::string date = quoted[1];
    EXPECT_EQ(quoted[3], "kolvik " + std::string(KOLVIK_VERSION))
        << "the man page's footer names another version than CMakeLists.txt";

    const std::string log = kt::readtext(srcdir + "/CHANGELOG.md");
    const std::size_t release = log.find("\n## ");
    ASSERT_NE(release, std::string::npos);
    EXPECT_EQ(log.substr(release + 1, log.find('\n', release + 1) - release - 1),
              "## " + std::string(KOLVIK_VERSION) + " (" + date + ")")
        << "CHANGELOG.md begins with another release, or another date than the man page";
}

// The built-in palette as the README and the man page list it, and as its
// picture shows it, is the one kolvik has, entry for entry.
TEST(docs, the_builtin_palette_is_listed_as_kolvik_has_it)
{
    auto word = [](std::uint32_t r, std::uint32_t g, std::uint32_t b) { return 0xFF000000u | b << 16 | g << 8 | r; };
    const kolvik::palrec& pal = kolvik::builtinpal;
    ASSERT_EQ(pal.count, 24u);

    // README: rows "| index | r, g, b | name |", two entries a row.
    const std::string readme = section(kt::readtext(srcdir + "/README.md"), "### The built-in palette", "#");
    ASSERT_NE(readme, "") << "the README has no section \"The built-in palette\"";
    std::vector<std::uint32_t> listed(24, 0);
    std::vector<int> seen(24, 0);
    std::istringstream lines(readme);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("| ")) continue;
        std::vector<std::string> cells;
        std::istringstream in(line.substr(1));
        for (std::string c; std::getline(in, c, '|');) cells.push_back(c);
        for (std::size_t k = 0; k + 1 < cells.size(); ++k) {
            // An index cell, then "r, g, b".
            std::istringstream index(cells[k]), rgb(cells[k + 1]);
            long i, r, g, b;
            char c1, c2;
            std::string rest;
            if (!(index >> i) || index >> rest || !(rgb >> r >> c1 >> g >> c2 >> b) || c1 != ',' || c2 != ',' ||
                rgb >> rest)
                continue;
            ASSERT_TRUE(i >= 0 && i < 24) << line;
            ++seen[static_cast<std::size_t>(i)];
            listed[static_cast<std::size_t>(i)] = word(r, g, b);
        }
    }
    for (int i = 0; i < 24; ++i) {
        SCOPED_TRACE("README, entry " + std::to_string(i));
        EXPECT_EQ(seen[i], 1);
        EXPECT_EQ(listed[i], pal.colour[i]);
    }

    // Man page: lines of "index r g b" twice, between .EX and .EE.
    const std::string man = section(kt::readtext(srcdir + "/kolvik.1"), ".SH BUILT\\-IN PALETTE", ".SH");
    const std::size_t ex = man.find(".EX\n"), ee = man.find(".EE\n");
    ASSERT_TRUE(ex != std::string::npos && ee != std::string::npos) << "the man page has no palette list";
    std::istringstream rows(man.substr(ex + 4, ee - ex - 4));
    std::vector<std::uint32_t> inman(24, 0);
    int entries = 0;
    for (long i, r, g, b; rows >> i >> r >> g >> b; ++entries) {
        ASSERT_TRUE(i >= 0 && i < 24);
        inman[static_cast<std::size_t>(i)] = word(r, g, b);
    }
    EXPECT_EQ(entries, 24);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(inman[i], pal.colour[i]) << "man page, entry " << i;

    // The picture: entries 0-11 in the top row of 16-pixel swatches, 12-23 below.
    const kt::pnginfo pic = kt::readpng(srcdir + "/docs/builtin-palette.png");
    ASSERT_TRUE(pic.ok);
    ASSERT_EQ(pic.width, 12 * 16);
    ASSERT_EQ(pic.height, 2 * 16);
    for (int i = 0; i < 24; ++i) {
        for (int y = i / 12 * 16; y < i / 12 * 16 + 16; ++y) {
            for (int x = i % 12 * 16; x < i % 12 * 16 + 16; ++x) {
                const std::uint8_t* p = &pic.rgba[(static_cast<std::size_t>(y) * pic.width + x) * 4];
                ASSERT_EQ(word(p[0], p[1], p[2]) | static_cast<std::uint32_t>(p[3]) << 24, pal.colour[i])
                    << "swatch " << i << " at " << x << ", " << y;
            }
        }
    }
}

}  // namespace
