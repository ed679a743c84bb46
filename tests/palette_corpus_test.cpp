// Real palette files from the shared corpus: each format's message through
// the binary, exact colours of one file per format, and every prefix of a
// few files through the readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "palette/palette.h"
#include "support/testutil.h"

using namespace kolvik;

namespace {

using kt::rgba;

struct entry {
    std::string path;       // under the corpus
    std::string content;    // the format the file holds, as the corpus index says
    std::string detection;  // as the corpus index classifies it
    std::string notes;      // its notes column ("kind=...; distinct=...")
};

// The palette rows of the corpus index: "| `file` | bytes | content | detection | ...",
// under headings "## palettes/<folder>".
std::vector<entry> palettefiles()
{
    std::ifstream in(kt::corpus() + "/SOURCES.md");
    std::vector<entry> out;
    std::string line, folder;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) {
            folder = line.rfind("## palettes/", 0) == 0 ? line.substr(3) : "";
            continue;
        }
        if (folder.empty() || line.rfind("| `", 0) != 0) continue;
        std::vector<std::string> cols;
        std::stringstream ss(line.substr(1));
        for (std::string c; std::getline(ss, c, '|');) {
            c.erase(0, c.find_first_not_of(' '));
            c.erase(c.find_last_not_of(' ') + 1);
            cols.push_back(c);
        }
        if (cols.size() < 4) continue;
        out.push_back({folder + "/" + cols[0].substr(1, cols[0].size() - 2), cols[2], cols[3],
                       cols.size() > 4 ? cols[4] : ""});
    }
    return out;
}

// The leading "getpal: " lines of a run's stdout.
std::vector<std::string> getpallines(const std::string& out)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (out.compare(at, 8, "getpal: ") == 0) {
        const std::size_t end = out.find("\r\n", at);
        if (end == std::string::npos) break;
        lines.push_back(out.substr(at, end + 2 - at));
        at = end + 2;
    }
    return lines;
}

// Files that hold no colour at all: a header or a group only.
bool holdsnothing(const std::string& path)
{
    return path.ends_with("/empty.pal") || path.ends_with("/test_nocolours.gpl") ||
           path.ends_with("/empty_white_folder.ase");
}

TEST(palette_corpus, every_file_gets_its_formats_message)
{
    KT_NEED_CORPUS();
    const std::vector<entry> files = palettefiles();
    ASSERT_GE(files.size(), 60u) << "the corpus index lists the palette files";
    const std::map<std::string, std::string> messages = {
        {"ACO(ext)", "getpal: ACO %s\r\n"},   {"ASE", "getpal: ASEF %s\r\n"},
        {"JASC-PAL", "getpal: JASC-PAL %s\r\n"}, {"GIMP", "getpal: GIMP Palette %s\r\n"},
        {"GIF-table", "getpal: GIF %s\r\n"},
    };
    for (auto f : files) {
        // The index classifies a file as kolvik read it before it passed over
        // a byte-order mark; such a file is now read as the format it holds.
        if (f.path.find("_bom.") != std::string::npos) {
            ASSERT_EQ(f.detection, "image");
            f.detection = f.content == "paint.net-text" ? "paint.net" : f.content;
        }
        SCOPED_TRACE(f.path + " as " + f.detection);
        const std::string path = kt::corpus() + "/" + f.path;
        ASSERT_TRUE(kt::exists(path));
        // Without paths the help text follows: the palette alone is exercised.
        const kt::runresult r = kt::runkolvik({"-v", "-p", path});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const std::vector<std::string> lines = getpallines(r.out);
        std::size_t head = 0;
        for (const auto& l : lines) head += l.size();
        EXPECT_EQ(r.out.find("getpal:", head), std::string::npos) << "getpal lines only at the start";
        const std::string unable = "getpal: unable to parse " + path + "\r\n";
        auto fill = [&](std::string m) { return m.replace(m.find("%s"), 2, path); };
        if (messages.count(f.detection)) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.front(), fill(messages.at(f.detection)));
            for (std::size_t k = 1; k + 1 < lines.size(); ++k)
                EXPECT_EQ(lines[k].rfind("getpal: unsupported color space ", 0), 0u) << lines[k];
            if (holdsnothing(f.path))
                EXPECT_EQ(lines.back(), unable);
            else
                EXPECT_NE(lines.back(), unable);
        } else if (f.detection == "paint.net") {
            EXPECT_TRUE(lines.empty()) << "paint.net has no message and these files all hold colours";
        } else if (f.detection == "none(zero)") {
            EXPECT_EQ(lines, std::vector<std::string>{unable});
        } else {
            ASSERT_EQ(f.detection, "image");
            ASSERT_EQ(lines.size(), 1u);
            const std::string quant = "getpal: quantizing image " + path + " ";
            EXPECT_TRUE(lines[0] == unable || lines[0].rfind(quant, 0) == 0) << lines[0];
        }
    }
}

std::vector<std::uint32_t> firstcolours(const std::string& file, std::size_t n, std::uint32_t& count)
{
    palrec pal{};
    getpal((kt::corpus() + "/palettes/" + file).c_str(), pal, 256);
    count = pal.count;
    return {pal.colour.begin(), pal.colour.begin() + std::min<std::size_t>(n, pal.count)};
}

TEST(palette_corpus, exact_colours_of_one_file_per_format)
{
    KT_NEED_CORPUS();
    struct tcase { const char* file; std::uint32_t count; std::vector<std::uint32_t> want; };
    const tcase cases[] = {
        // 00 01 | 00 20 | 0000 0000 0000 0000 0000 | 0000 2200 2000 3400 0000 | 0000 4500 2800 3c00 0000 ...:
        // version 1, 32 RGB records whose high bytes are the channels.
        {"aco/db32.aco", 32, {rgba(0, 0, 0), rgba(0x22, 0x20, 0x34), rgba(0x45, 0x28, 0x3c), rgba(0x66, 0x39, 0x31),
                              rgba(0x8f, 0x56, 0x3b), rgba(0xdf, 0x71, 0x26)}},
        // 7 blocks: a group start (c001, 26 bytes), then "White" RGB 3f800000 x 3; "lablab" RGB
        // 3f48c8c9 0 3e48c8c9 (0.78431374 x 255 = 200.0000033, 0.19607843 x 255 = 50.0000008);
        // "mauve" RGB 3f800000 3f74f4f5 3f3fbfc0 (244.0000007, 191.0000038); "grey" Gray 3f72511a
        // (241.37); "orange" RGB 3f71f1f2 3f23a3a4 3e048485 (241.0000008, 163.0000055, 33.0000018).
        {"ase/sampler.ase", 5, {rgba(255, 255, 255), rgba(200, 0, 50), rgba(255, 244, 191), rgba(241, 241, 241),
                                rgba(241, 163, 33)}},
        // JASC-PAL / 0100 / 16, then "208 70 72", "68 36 52", "199 194 202", "78 74 78", "20 12 28".
        {"jasc/DB16.pal", 16, {rgba(208, 70, 72), rgba(68, 36, 52), rgba(199, 194, 202), rgba(78, 74, 78),
                               rgba(20, 12, 28)}},
        // Four header lines, then " 20  12  28    Valhalla", " 68  36  52    Loulou",
        // " 48  52 109    Dark Blue", " 78  74  78    Dark Gray".
        {"gimp/db16.gpl", 16, {rgba(20, 12, 28), rgba(68, 36, 52), rgba(48, 52, 109), rgba(78, 74, 78)}},
        // Five ';' lines, then FFf6edc1, FFf890a8, FF8b506d, FF381a3e with CR LF.
        {"paintnet/eb-gb-strawberry-flavour.txt", 4, {rgba(0xf6, 0xed, 0xc1), rgba(0xf8, 0x90, 0xa8),
                                                      rgba(0x8b, 0x50, 0x6d), rgba(0x38, 0x1a, 0x3e)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::uint32_t count = 0;
        EXPECT_EQ(firstcolours(c.file, c.want.size(), count), c.want);
        EXPECT_EQ(count, c.count);
    }
}

// Counts that the corpus index states for files that test the window, the
// record cap and duplicates.
TEST(palette_corpus, counts_of_telling_files)
{
    KT_NEED_CORPUS();
    struct tcase { const char* file; std::uint32_t count; const char* why; };
    const tcase cases[] = {
        {"aco/VisiBone2.aco", 216, "256 records, 216 distinct"},
        {"aco/454306_iColorpalette.aco", 167, "v1 section with duplicates; the v2 section is never reached"},
        {"aco/DeadColors.aco", 256, "768 version 2 records: the limit ends the walk"},
        {"jasc/db32.pal", 32, "256 lines, 32 distinct"},
        {"gimp/emoji-average-colors.gpl", 256, "past the window, but 644 colour lines lie inside it"},
        {"ase/empty_white_folder.ase", 0, "a group and nothing else"},
        {"jasc/creative-commons_bom.pal", 42, "a BOM before JASC-PAL, passed over"},
        {"gimp/atari-800xl-palette_bom.gpl", 256, "a BOM before 256 GIMP colours"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::uint32_t count = 0;
        firstcolours(c.file, 0, count);
        EXPECT_EQ(count, c.count);
    }
}

// The number after "distinct=" in an index entry's notes, or -1.
long distinct(const entry& e)
{
    const std::size_t at = e.notes.find("distinct=");
    return at == std::string::npos ? -1 : std::strtol(e.notes.c_str() + at + 9, nullptr, 10);
}

// Each file with a byte-order mark gives the colours of the same file
// without it, as many as the index counts.
TEST(palette_corpus, byte_order_marks_are_passed_over)
{
    KT_NEED_CORPUS();
    kt::tempdir d;
    int seen = 0;
    for (const entry& e : palettefiles()) {
        if (e.path.find("_bom.") == std::string::npos) continue;
        SCOPED_TRACE(e.path);
        ++seen;
        const kt::bytevec bytes = kt::readfile(kt::corpus() + "/" + e.path);
        ASSERT_GE(bytes.size(), 3u);
        ASSERT_EQ(kt::bytevec(bytes.begin(), bytes.begin() + 3), (kt::bytevec{0xEF, 0xBB, 0xBF}));
        const std::string bare = d / "bare";
        kt::writefile(bare, kt::bytevec(bytes.begin() + 3, bytes.end()));
        palrec with{}, without{};
        getpal((kt::corpus() + "/" + e.path).c_str(), with, 256);
        getpal(bare.c_str(), without, 256);
        ASSERT_GT(distinct(e), 0);
        EXPECT_EQ(with.count, static_cast<std::uint32_t>(std::min(distinct(e), 256L)));
        EXPECT_EQ(with.count, without.count);
        EXPECT_TRUE(with.colour == without.colour);
    }
    EXPECT_EQ(seen, 5) << "the corpus holds five files with a byte-order mark";
}

// A GIMP file with tabs between its numbers (and "#Palette Name:" and
// "#Colors:" lines) reads as the colours it lists: the same 36 as the
// palette's .hex file, in the same order, and as splitting each colour line
// on white space gives them.
TEST(palette_corpus, tab_separated_gimp_file)
{
    KT_NEED_CORPUS();
    const std::string gpl = kt::corpus() + "/palettes/gimp/pear36-sep-rn.gpl";
    std::uint32_t count = 0;
    const std::vector<std::uint32_t> got = firstcolours("gimp/pear36-sep-rn.gpl", 256, count);
    ASSERT_EQ(count, 36u);

    std::vector<std::uint32_t> split;
    std::istringstream lines(kt::readtext(gpl));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || !(std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == ' ')) continue;
        std::istringstream words(line);
        unsigned r, g, b;
        ASSERT_TRUE(words >> r >> g >> b) << line;
        split.push_back(rgba(r, g, b));
    }
    EXPECT_EQ(got, split);

    std::uint32_t hexcount = 0;
    EXPECT_EQ(got, firstcolours("paintnet/pear36.hex", 256, hexcount));
    EXPECT_EQ(hexcount, 36u);
}

// Every prefix of a few files, as the window of a truncated file.
TEST(palette_corpus, every_prefix)
{
    KT_NEED_CORPUS();
    const char* files[] = {"aco/hsb_utf-names.aco", "aco/lab_other.aco", "ase/palette_simple.ase",
                           "ase/sampler.ase", "jasc/DB16.pal", "gimp/custom_gimp_palette.gpl",
                           "paintnet/pear36.hex", "jasc/creative-commons_bom.pal", "paintnet/Paint_NET_bom.txt",
                           "gimp/pear36-sep-rn.gpl"};
    for (const char* file : files) {
        SCOPED_TRACE(file);
        const kt::bytevec bytes = kt::readfile(kt::corpus() + "/palettes/" + file);
        ASSERT_FALSE(bytes.empty());
        // The ACO reader is chosen by name, the others by contents. Short
        // prefixes can reach the image reader, which must find no file.
        const std::string name = std::string(file).ends_with(".aco") ? "/nonexistent/p.aco" : "/nonexistent/p";
        for (std::size_t n = 0; n <= bytes.size(); ++n) {
            window w{};
            std::copy_n(bytes.begin(), n, w.begin());
            palrec pal{};
            palfromwindow(w, name.c_str(), pal, 256);
            ASSERT_LE(pal.count, 256u);
            for (std::uint32_t k = pal.count; k < pal.colour.size(); ++k) ASSERT_EQ(pal.colour[k], 0u);
        }
    }
}

}  // namespace
