// A progressive JPEG's scans decoded at once: the pixels are those of the
// scans decoded one after another, for any scan script, and a file whose
// scans are damaged, cut or interrupted by other segments gives the same
// result (the same pixels or the same refusal) at any thread count.
//
// The files are written by libjpeg's cjpeg (libjpeg-turbo-progs) from the
// pixels of a corpus photograph, with scan scripts of their own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "input/input.h"
#include "support/testutil.h"

namespace {

using kt::bytevec;

// The load at this many threads, and how many scans it took at once.
struct loaded : kt::loaded {
    int scans = 0;
};

loaded load(const std::string& path, int threads)
{
    kolvik::decodethreads = threads;
    loaded r;
    static_cast<kt::loaded&>(r) = kt::loadfile(path);
    r.scans = kolvik::decodescanslast;
    kolvik::decodethreads = 0;
    return r;
}

// The result at 2, 5 and 16 threads is the one at 1 (which decodes the scans
// one after another). Returns how many scans the 2-thread decode took at once.
int sameatanycount(const std::string& path)
{
    const loaded one = load(path, 1);
    EXPECT_EQ(one.scans, 0);
    int scans = -1;
    for (int threads : {2, 5, 16}) {
        SCOPED_TRACE(threads);
        const loaded r = load(path, threads);
        EXPECT_EQ(r.ok, one.ok);
        EXPECT_EQ(r.w, one.w);
        EXPECT_EQ(r.h, one.h);
        EXPECT_TRUE(r.px == one.px);
        if (threads == 2) scans = r.scans;
        else EXPECT_EQ(r.scans, scans);
    }
    return scans;
}

// A damaged file and what was done to it.
struct variant {
    std::string why;
    bytevec file;
};

// How often a table of damaged files was decoded at once, fell back to one
// scan after another, or was refused.
struct outcomes {
    int atonce = 0, fellback = 0, refused = 0;
};

// Each damaged copy of scan k's file gives the same result at any thread
// count; counts which way it went.
void tally(const std::vector<variant>& variants, int k, const std::string& path, outcomes& ways)
{
    for (const variant& v : variants) {
        SCOPED_TRACE("scan " + std::to_string(k) + ": " + v.why);
        kt::writefile(path, v.file);
        const int n = sameatanycount(path);
        const loaded one = load(path, 1);
        ways.refused += !one.ok;
        if (n > 0) ++ways.atonce;
        else if (one.ok) ++ways.fellback;
    }
}

// A corpus photograph as a PPM for cjpeg, cut to w x h.
bool writeppm(const std::string& path, int w, int h)
{
    int sw, sh;
    kolvik::heapbuf px = kolvik::loadimg((kt::corpus() + "/images/jpeg/flower.jpg").c_str(), sw, sh);
    if (!px || sw < w || sh < h) return false;
    std::string out = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) out.push_back(static_cast<char>(px[(static_cast<std::size_t>(y) * sw + x) * 4 + c]));
    kt::writefile(path, out);
    return true;
}

#define NEED_CJPEG()                                                                        \
    do {                                                                                    \
        KT_NEED_CORPUS();                                                                   \
        int st_;                                                                            \
        kt::shell("cjpeg -version 2>&1", st_);                                              \
        if (st_ != 0) GTEST_SKIP() << "no cjpeg here (libjpeg-turbo-progs)";                \
    } while (0)

// cjpeg's progressive file of the PPM, with this scan script ("" for its
// own) and these options; empty when cjpeg fails.
bytevec cjpeg(const kt::tempdir& dir, const std::string& ppm, const std::string& script, const std::string& opts)
{
    std::string cmd = "cjpeg -progressive " + opts;
    if (!script.empty()) {
        kt::writefile(dir / "scans.txt", script);
        cmd += " -scans " + dir / "scans.txt";
    }
    int st;
    kt::shell(cmd + " -outfile " + dir / "made.jpg" + " " + ppm + " 2>&1", st);
    if (st != 0) return {};
    return kt::readfile(dir / "made.jpg");
}

int scancount(const bytevec& f)
{
    int n = 0;
    for (std::size_t i = 0; i + 1 < f.size(); ++i) n += f[i] == 0xFF && f[i + 1] == 0xDA;
    return n;
}

struct script {
    const char* why;
    const char* scans;  // cjpeg's -scans text, "" for its own
    const char* opts;
    bool atonce;        // the scans are decoded at once
};

const script scripts[] = {
    {"libjpeg's own script, 4:2:0", "", "-quality 85", true},
    {"libjpeg's own script, 4:4:4", "", "-quality 92 -sample 1x1", true},
    {"grey", "", "-grayscale", true},
    {"a DC scan for each component, AC bands apart",
     "0: 0-0, 0, 0; 1: 0-0, 0, 0; 2: 0-0, 0, 0; 0: 1-9, 0, 0; 0: 10-63, 0, 0; 1: 1-63, 0, 0; 2: 1-63, 0, 0;", "", true},
    {"deep successive approximation",
     "0,1,2: 0-0, 0, 2; 0: 1-63, 0, 3; 2: 1-63, 0, 1; 1: 1-63, 0, 1; 0,1,2: 0-0, 2, 1; 0: 1-63, 3, 2; "
     "0: 1-63, 2, 1; 0,1,2: 0-0, 1, 0; 0: 1-63, 1, 0; 1: 1-63, 1, 0; 2: 1-63, 1, 0;",
     "", true},
    {"two components' DC together, bands out of order",
     "0,2: 0-0, 0, 0; 1: 0-0, 0, 0; 0: 1-2, 0, 0; 0: 3-20, 0, 0; 1: 1-63, 0, 0; 0: 21-63, 0, 0; 2: 1-63, 0, 0;",
     "", true},
    {"refinements of bands split otherwise than their first scans",
     "0,1,2: 0-0, 0, 1; 0: 1-40, 0, 1; 0: 41-63, 0, 1; 1: 1-63, 0, 0; 2: 1-63, 0, 0; 0: 1-10, 1, 0; "
     "0,1,2: 0-0, 1, 0; 0: 11-63, 1, 0;",
     "", true},
    {"a restart marker every MCU row", "", "-restart 1", true},
    {"a restart marker every 5 MCUs", "", "-restart 5B", true},
};

TEST(jpegscans, scripts_give_the_pixels_of_one_scan_after_another)
{
    NEED_CJPEG();
    kt::tempdir dir;
    // Not a whole number of MCUs either way.
    ASSERT_TRUE(writeppm(dir / "in.ppm", 471, 357));
    for (const script& s : scripts) {
        SCOPED_TRACE(s.why);
        const bytevec f = cjpeg(dir, dir / "in.ppm", s.scans, s.opts);
        ASSERT_FALSE(f.empty());
        const std::string path = dir / "p.jpg";
        kt::writefile(path, f);
        ASSERT_TRUE(load(path, 1).ok);
        const int scans = sameatanycount(path);
        EXPECT_EQ(scans, s.atonce ? scancount(f) : 0);
    }
}

// Where scan k's header starts, and its entropy-coded data starts and ends
// (at the next marker).
struct span {
    std::size_t head, from, to;
};

std::vector<span> scandata(const bytevec& f)
{
    std::vector<span> out;
    for (std::size_t i = 0; i + 3 < f.size(); ++i) {
        if (f[i] != 0xFF || f[i + 1] != 0xDA) continue;
        std::size_t p = i + 2 + (f[i + 2] << 8 | f[i + 3]), q = p;
        while (q + 1 < f.size() && !(f[q] == 0xFF && f[q + 1] != 0 && f[q + 1] != 0xFF)) ++q;
        out.push_back({i, p, q});
        i = q - 1;
    }
    return out;
}

bytevec splice(const bytevec& f, std::size_t at, std::size_t drop, const bytevec& insert)
{
    bytevec out(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(at));
    out.insert(out.end(), insert.begin(), insert.end());
    out.insert(out.end(), f.begin() + static_cast<std::ptrdiff_t>(at + drop), f.end());
    return out;
}

// Every DHT segment of the file, as stored.
bytevec dhts(const bytevec& f)
{
    bytevec out;
    for (std::size_t i = 2; i + 3 < f.size();) {
        if (f[i] != 0xFF) break;
        const std::size_t len = f[i + 2] << 8 | f[i + 3];
        if (f[i + 1] == 0xC4) out.insert(out.end(), f.begin() + static_cast<std::ptrdiff_t>(i),
                                         f.begin() + static_cast<std::ptrdiff_t>(i + 2 + len));
        if (f[i + 1] == 0xDA) break;
        i += 2 + len;
    }
    return out;
}

TEST(jpegscans, damaged_scans_give_what_one_scan_after_another_gives)
{
    NEED_CJPEG();
    kt::tempdir dir;
    ASSERT_TRUE(writeppm(dir / "in.ppm", 480, 360));
    const bytevec f = cjpeg(dir, dir / "in.ppm", "", "-quality 90");
    const std::vector<span> scans = scandata(f);
    ASSERT_EQ(scans.size(), 10u);
    const std::string path = dir / "d.jpg";
    const bytevec tables = dhts(f);
    ASSERT_FALSE(tables.empty());
    outcomes ways;
    for (std::size_t k = 0; k < scans.size(); ++k) {
        const span s = scans[k];
        const std::size_t mid = s.from + (s.to - s.from) / 2, third = (s.to - s.from) / 3;
        const bytevec sos(f.begin() + static_cast<std::ptrdiff_t>(s.head), f.begin() + static_cast<std::ptrdiff_t>(s.from));
        std::vector<variant> variants;
        variants.push_back({"cut in the middle", bytevec(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(mid))});
        bytevec flipped = f;
        flipped[mid] ^= 0x5A;
        variants.push_back({"a byte flipped", flipped});
        bytevec last = f;
        last[s.to - 1] ^= 0x81;
        variants.push_back({"its last byte flipped", last});
        variants.push_back({"a third of its data gone", splice(f, mid - third / 2, third, {})});
        variants.push_back({"a marker within its data", splice(f, mid, 0, {0xFF, 0xD3})});
        variants.push_back({"fill bytes before the next marker", splice(f, s.to, 0, {0xFF, 0xFF, 0xFF})});
        variants.push_back({"zero bytes before the next marker", splice(f, s.to, 0, {0, 0, 0, 0})});
        variants.push_back({"the Huffman tables defined again before it", splice(f, s.head, 0, tables)});
        variants.push_back({"a restart interval set before it", splice(f, s.head, 0, {0xFF, 0xDD, 0, 4, 0, 7})});
        variants.push_back({"no restart interval set before it", splice(f, s.head, 0, {0xFF, 0xDD, 0, 4, 0, 0})});
        variants.push_back({"its scan header twice", splice(f, s.from, 0, sos)});
        variants.push_back({"the file ending after it", [&] {
                                bytevec v(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(s.to));
                                v.insert(v.end(), {0xFF, 0xD9});
                                return v;
                            }()});
        tally(variants, static_cast<int>(k), path, ways);
    }
    // Each way through is taken somewhere.
    EXPECT_GT(ways.atonce, 0);
    EXPECT_GT(ways.fellback, 0);
    EXPECT_GT(ways.refused, 0);
}

// Scan k's header, its restart markers (where each 0xFF is) and the end of
// its entropy-coded data, which runs to the first marker that is not one.
struct restarts {
    std::size_t head = 0, end = 0;
    std::vector<std::size_t> at;
};

restarts restartsof(const bytevec& f, std::size_t k)
{
    restarts out;
    std::size_t seen = 0;
    for (std::size_t i = 0; i + 3 < f.size(); ++i) {
        if (f[i] != 0xFF || f[i + 1] != 0xDA) continue;
        std::size_t q = i + 2 + (f[i + 2] << 8 | f[i + 3]);
        for (; q + 1 < f.size(); ++q) {
            if (f[q] != 0xFF || f[q + 1] == 0 || f[q + 1] == 0xFF) continue;
            if (f[q + 1] < 0xD0 || f[q + 1] > 0xD7) break;
            if (seen == k) out.at.push_back(q);
        }
        if (seen++ == k) {
            out.head = i;
            out.end = q;
            break;
        }
        i = q - 1;
    }
    return out;
}

// The restart interval in force at byte `at`: the last DRI segment's before it
// (found as the bytes 0xFF 0xDD, which stuffed data and these tables do not
// hold), 0 when there is none.
int restartinterval(const bytevec& f, std::size_t at)
{
    int r = 0;
    for (std::size_t i = 0; i + 5 < f.size() && i < at; ++i)
        if (f[i] == 0xFF && f[i + 1] == 0xDD) r = f[i + 4] << 8 | f[i + 5];
    return r;
}

// A scan with restart intervals is decoded in parts at once, each from a
// restart marker on; a part that does not stop where the next one starts
// (a marker gone or added, bytes before one, another interval declared), a
// cut or a damaged interval give the same pixels or refusal as the scans
// one after another.
TEST(jpegscans, restart_intervals_in_parts_give_the_pixels_of_one_scan_after_another)
{
    NEED_CJPEG();
    kt::tempdir dir;
    ASSERT_TRUE(writeppm(dir / "in.ppm", 480, 360));
    struct made {
        const char* why;
        const char* opts;
    };
    const made files[] = {
        {"4:2:0, a marker every MCU row", "-quality 90 -restart 1"},
        {"4:4:4, a marker every 7 MCUs", "-quality 92 -sample 1x1 -restart 7B"},
        {"grey, a marker every 2 MCUs", "-grayscale -restart 2B"},
    };
    const std::string path = dir / "r.jpg";
    outcomes ways;
    for (const made& m : files) {
        SCOPED_TRACE(m.why);
        const bytevec f = cjpeg(dir, dir / "in.ppm", "", m.opts);
        ASSERT_FALSE(f.empty());
        kt::writefile(path, f);
        ASSERT_TRUE(load(path, 1).ok);
        EXPECT_EQ(sameatanycount(path), scancount(f));
        const int nscans = scancount(f);
        // The first scan (DC, interleaved unless grey), one in the middle, the last.
        for (int k : {0, nscans / 2, nscans - 1}) {
            const restarts r = restartsof(f, static_cast<std::size_t>(k));
            ASSERT_GE(r.at.size(), 4u);
            const std::size_t at = r.at[r.at.size() / 2], mid = (r.at[1] + r.at[2]) / 2;
            const int interval = restartinterval(f, r.head);
            ASSERT_GT(interval, 0);
            std::vector<variant> variants;
            variants.push_back({"cut within an interval", bytevec(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(mid))});
            bytevec flipped = f;
            flipped[mid] ^= 0x5A;
            variants.push_back({"a byte flipped within an interval", flipped});
            variants.push_back({"a restart marker gone", splice(f, at, 2, {})});
            variants.push_back({"a restart marker more", splice(f, at, 0, {0xFF, 0xD5})});
            variants.push_back({"a restart marker after its last interval", splice(f, r.end, 0, {0xFF, 0xD5})});
            bytevec renumbered = f;
            renumbered[at + 1] = static_cast<unsigned char>(0xD0 + ((renumbered[at + 1] - 0xD0 + 3) & 7));
            variants.push_back({"a restart marker out of order", renumbered});
            variants.push_back({"fill bytes before a restart marker", splice(f, at, 0, {0xFF, 0xFF})});
            variants.push_back({"zero bytes before a restart marker", splice(f, at, 0, {0, 0, 0, 0})});
            variants.push_back({"a shorter restart interval declared before it", splice(f, r.head, 0, {0xFF, 0xDD, 0, 4, 0, 3})});
            variants.push_back({"no restart interval declared before it", splice(f, r.head, 0, {0xFF, 0xDD, 0, 4, 0, 0})});
            const int twice = interval * 2;
            variants.push_back({"a restart interval twice as long declared before it",
                                splice(f, r.head, 0,
                                       {0xFF, 0xDD, 0, 4, static_cast<unsigned char>(twice >> 8), static_cast<unsigned char>(twice)})});
            tally(variants, k, path, ways);
        }
    }
    // Each way through is taken somewhere.
    EXPECT_GT(ways.atonce, 0);
    EXPECT_GT(ways.fellback, 0);
    EXPECT_GT(ways.refused, 0);
}

}  // namespace
