// Error diffusion's fast paths against the plain scans of every entry. The
// aims (reach.h): the hull steps' search looks only at the entries hull.h
// keeps. The choice (remap.h): a large palette's sRGB search scans only
// its cells' entries (cells.h), for values in the cube and beyond it. Both
// must find what the plain scan finds, for every palette and value: ties to
// the lowest index, entries on the hull's faces and edges, repeats,
// palettes in a line or a plane.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "colour/colour.h"
#include "colour/hull.h"
#include "colour/reach.h"
#include "colour/remap.h"
#include "palette/palette.h"
#include "support/testutil.h"

namespace {

using palette = std::vector<std::uint32_t>;

std::uint32_t rgb(int r, int g, int b)
{
    return static_cast<std::uint32_t>(r | g << 8 | b << 16);
}

struct namedpal {
    std::string name;
    palette p;
};

// Palettes of 4 to 256 entries: random ones, clusters along a curve (as a
// photograph's adaptive palette: most entries inside), repeats, a grey line,
// a plane, and the cube's corners last with points of its faces and edges
// first, so that a tie along a face's normal goes to a face point.
std::vector<namedpal> palettes()
{
    std::mt19937 rng(28);
    std::vector<namedpal> pals;
    for (int n : {4, 5, 31, 32, 33, 61, 256}) {
        palette p;
        for (int k = 0; k < n; ++k) p.push_back(rng() & 0xFFFFFF);
        pals.push_back({"random " + std::to_string(n), p});
    }
    {
        palette p;
        std::normal_distribution<double> noise(0.0, 14.0);
        const auto byte = [](double v) { return static_cast<int>(std::lround(std::fmin(255.0, std::fmax(0.0, v)))); };
        for (int k = 0; k < 256; ++k) {
            const double t = k / 255.0;
            p.push_back(rgb(byte(40 + 180 * t + noise(rng)), byte(128 + 100 * std::sin(5 * t) + noise(rng)),
                            byte(200 - 150 * t * t + noise(rng))));
        }
        pals.push_back({"clusters 256", p});
    }
    {
        palette p;
        for (int k = 0; k < 64; ++k) p.push_back(p.empty() || k % 3 ? rng() & 0xFFFFFF : p[rng() % p.size()]);
        for (int k = 0; k < 8; ++k) p.push_back(p[static_cast<std::size_t>(k)]);
        pals.push_back({"repeats 72", p});
    }
    {
        palette p;
        for (int k = 0; k < 64; ++k) p.push_back(rgb(k * 4, k * 4, k * 4));
        pals.push_back({"greys 64", p});
    }
    {
        palette p;
        for (int k = 0; k < 80; ++k) {
            const int r = static_cast<int>(rng() & 0xFF), g = static_cast<int>(rng() & 0xFF);
            p.push_back(rgb(r, g, r));  // every entry in the plane r = b
        }
        pals.push_back({"plane 80", p});
    }
    {
        palette p;
        for (int a : {0, 255})
            for (int b : {40, 128, 200}) {
                p.push_back(rgb(a, b, 128));  // on the faces r = 0 and r = 255
                p.push_back(rgb(b, a, 77));
                p.push_back(rgb(128, b, a));
                p.push_back(rgb(a, b, a));  // on the edges too
                p.push_back(rgb(a, a, b));
            }
        for (int k = 0; k < 24; ++k) p.push_back(rgb(60 + static_cast<int>(rng() % 136), 60 + static_cast<int>(rng() % 136),
                                                     60 + static_cast<int>(rng() % 136)));
        for (int c = 0; c < 8; ++c) p.push_back(rgb(c & 1 ? 255 : 0, c & 2 ? 255 : 0, c & 4 ? 255 : 0));
        pals.push_back({"faces 62", p});
    }
    {
        // The face r + 5 g = 66119 in linear units (a normal no axis or
        // diagonal lies along), a point inside it first; the rest below it.
        palette p = {rgb(103, 116, 128), rgb(83, 119, 60), rgb(65, 121, 0), rgb(65, 121, 255), rgb(217, 71, 0),
                     rgb(217, 71, 255), rgb(191, 88, 200), rgb(0, 0, 0), rgb(0, 0, 255), rgb(0, 100, 0), rgb(0, 100, 255)};
        while (p.size() < 40) {
            const std::uint32_t c = rng() & 0xFFFFFF;
            if ((c & 0xFF) < 217 && kolvik::lightof[c & 0xFF] + 5 * kolvik::lightof[c >> 8 & 0xFF] < 66119 - 1000) p.push_back(c);
        }
        pals.push_back({"slanted face 40", p});
    }
    if (!kt::corpus().empty()) {
        for (const char* f : {"Caramel.gpl", "VisiBone2.gimp", "db16.gpl", "emoji-average-colors.gpl", "full_gimp_palette.gpl",
                              "oxygen.gpl", "pear36-sep-rn.gpl"}) {
            const std::string path = kt::corpus() + "/palettes/gimp/" + f;
            if (!std::filesystem::exists(path)) continue;
            kolvik::palrec pal{};
            testing::internal::CaptureStdout();
            kolvik::getpal(path.c_str(), pal, 256);
            testing::internal::GetCapturedStdout();
            pals.push_back({f, palette(pal.colour.begin(), pal.colour.begin() + pal.count)});
        }
    }
    return pals;
}

struct levelguard {
    int was = kolvik::nearestlevel, after = kolvik::cellsafter, threads = kolvik::remapthreads;
    int dither = kolvik::dithering, quiet = kolvik::quiet, cie = kolvik::cie76count;
    ~levelguard()
    {
        kolvik::nearestlevel = was;
        kolvik::cellsafter = after;
        kolvik::remapthreads = threads;
        kolvik::dithering = dither;
        kolvik::quiet = quiet;
        kolvik::cie76count = cie;
    }
};

std::unique_ptr<kolvik::reachpal> prepared(const palette& p)
{
    auto rp = std::make_unique<kolvik::reachpal>();
    kolvik::prepreach(*rp, static_cast<int>(p.size()), p.data());
    kolvik::prunereach(*rp);
    return rp;
}

// The entry each direction finds: through the kept entries (with SSE2 where
// there is) and by the plain scan of every entry. Directions: random ones,
// the axes and diagonals (ties along the cube's faces), the normals of
// planes through three entries (ties along the hull's faces), each at the
// least length the search is asked for and longer.
TEST(reach, the_search_of_the_kept_entries_finds_the_plain_scans_entry)
{
    levelguard guard;
    std::mt19937 rng(2828);
    std::normal_distribution<double> normal(0.0, 1.0);
    int pruned = 0;
    for (const namedpal& np : palettes()) {
        SCOPED_TRACE(np.name);
        const palette& p = np.p;
        auto rp = prepared(p);
        const int n = static_cast<int>(p.size());
        ASSERT_GE(rp->kn, std::min(n, 4));
        ASSERT_LE(rp->kn, n);
        pruned += rp->kn < n;
        std::vector<std::array<double, 3>> dirs;
        for (int k = 0; k < 400; ++k) dirs.push_back({normal(rng), normal(rng), normal(rng)});
        for (int a = -1; a <= 1; ++a)
            for (int b = -1; b <= 1; ++b)
                for (int c = -1; c <= 1; ++c)
                    if (a || b || c) dirs.push_back({double(a), double(b), double(c)});
        for (int k = 0; k < 300; ++k) {
            const auto& x = rp->lin[rng() % p.size()];
            const auto& y = rp->lin[rng() % p.size()];
            const auto& z = rp->lin[rng() % p.size()];
            const double e[3] = {y[0] - x[0], y[1] - x[1], y[2] - x[2]}, f[3] = {z[0] - x[0], z[1] - x[1], z[2] - x[2]};
            const std::array<double, 3> nrm = {e[1] * f[2] - e[2] * f[1], e[2] * f[0] - e[0] * f[2], e[0] * f[1] - e[1] * f[0]};
            if (nrm[0] == 0 && nrm[1] == 0 && nrm[2] == 0) continue;
            dirs.push_back(nrm);
            dirs.push_back({-nrm[0], -nrm[1], -nrm[2]});
        }
        dirs.push_back({-1, -5, 0});
        int differ = 0, tried = 0;
        for (const auto& d : dirs) {
            // As it is (the entries' values exact, so ties stay ties), by
            // powers of two up to the least length, and as a unit at three lengths.
            double e = 1;
            while (e * e * (d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) < 1.0 / 65536) e *= 2;
            kolvik::nearestlevel = 0;
            const int exact = kolvik::furthestentry(*rp, e * d[0], e * d[1], e * d[2]);
            kolvik::nearestlevel = 1;
            differ += exact != kolvik::furthestentry(*rp, e * d[0], e * d[1], e * d[2]);
            ++tried;
            const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            for (double scale : {1.0001 / 256, 0.3, 1.7}) {
                const double g0 = d[0] / len * scale, g1 = d[1] / len * scale, g2 = d[2] / len * scale;
                kolvik::nearestlevel = 0;
                const int plain = kolvik::furthestentry(*rp, g0, g1, g2);
                kolvik::nearestlevel = 1;
                const int kept = kolvik::furthestentry(*rp, g0, g1, g2);
                differ += plain != kept;
                ++tried;
            }
        }
        EXPECT_EQ(differ, 0) << "of " << tried << " directions";
    }
    EXPECT_GE(pruned, 3) << "palettes whose search leaves entries out";
}

// The face points come first: along the faces' normals the search finds
// them, not the corners, and every one of them is kept.
TEST(reach, entries_on_the_hulls_faces_are_kept)
{
    levelguard guard;
    for (const namedpal& np : palettes()) {
        if (np.name == "slanted face 40") {
            auto rp = prepared(np.p);
            kolvik::nearestlevel = 1;
            EXPECT_EQ(kolvik::furthestentry(*rp, -1, -5, 0), 0) << "(103, 116, 128), inside the face r + 5 g = 66119";
        }
        if (np.name != "faces 62") continue;
        auto rp = prepared(np.p);
        EXPECT_EQ(rp->kn, 30 + 8) << "the faces' and the corners' entries, not the 24 inside";
        kolvik::nearestlevel = 1;
        EXPECT_EQ(kolvik::furthestentry(*rp, 1, 0, 0), 0) << "(0, 40, 128), first on the face r = 0";
        EXPECT_EQ(kolvik::furthestentry(*rp, 0, 0, 1), 2) << "(128, 40, 0), first on the face b = 0";
        EXPECT_EQ(kolvik::furthestentry(*rp, 0, 0, -1), 17) << "(128, 40, 255), first on the face b = 255";
        EXPECT_EQ(kolvik::furthestentry(*rp, 1, 1, 0), 4) << "(0, 0, 40), first on the edge r = g = 0";
    }
}

// hullkeep on its own: what it leaves out lies inside, in index order, and
// a palette with no solid hull is kept whole.
TEST(reach, hullkeep_leaves_out_only_entries_inside)
{
    const auto pts = [](const palette& p) {
        std::vector<std::array<std::int32_t, 3>> v;
        for (const std::uint32_t c : p)
            v.push_back({kolvik::lightof[c & 0xFF], kolvik::lightof[c >> 8 & 0xFF], kolvik::lightof[c >> 16 & 0xFF]});
        return v;
    };
    for (const namedpal& np : palettes()) {
        SCOPED_TRACE(np.name);
        const auto v = pts(np.p);
        const int n = static_cast<int>(v.size());
        std::array<std::uint8_t, 256> keep{};
        std::array<kolvik::hullside, 64> sides{};
        int nsides = -1;
        const int count = kolvik::hullkeep(n, reinterpret_cast<const std::int32_t(*)[3]>(v.data()), keep.data(), sides.data(),
                                           static_cast<int>(sides.size()), nsides);
        ASSERT_GE(nsides, 0);
        ASSERT_LE(nsides, static_cast<int>(sides.size()));
        EXPECT_TRUE(count == n || nsides > 0) << "a hull's entries were left out: it has sides";
        // Every entry lies on or below every side, and some entry on it.
        for (int i = 0; i < nsides; ++i) {
            const kolvik::hullside& h = sides[static_cast<std::size_t>(i)];
            std::int64_t most = INT64_MIN;
            for (const auto& x : v) most = std::max(most, h.n[0] * x[0] + h.n[1] * x[1] + h.n[2] * x[2]);
            EXPECT_EQ(most, h.d) << "side " << i;
            const double n0 = static_cast<double>(h.n[0]), n1 = static_cast<double>(h.n[1]), n2 = static_cast<double>(h.n[2]);
            EXPECT_DOUBLE_EQ(h.len, std::sqrt(n0 * n0 + n1 * n1 + n2 * n2));
        }
        for (int i = 1; i < count; ++i) EXPECT_LT(keep[i - 1], keep[i]);
        if (np.name == "greys 64" || np.name == "plane 80") {
            EXPECT_EQ(count, n) << "no solid hull";
            EXPECT_EQ(nsides, 0) << "no solid hull";
        }
        // Each entry left out is strictly inside along every axis and diagonal.
        std::array<bool, 256> kept{};
        for (int i = 0; i < count; ++i) kept[keep[i]] = true;
        for (int a = -1; a <= 1; ++a)
            for (int b = -1; b <= 1; ++b)
                for (int c = -1; c <= 1; ++c) {
                    if (!(a || b || c)) continue;
                    std::int64_t most = INT64_MIN;
                    for (const auto& x : v) most = std::max(most, std::int64_t{a} * x[0] + std::int64_t{b} * x[1] + std::int64_t{c} * x[2]);
                    for (int j = 0; j < n; ++j) {
                        if (kept[static_cast<std::size_t>(j)]) continue;
                        EXPECT_LT(std::int64_t{a} * v[j][0] + std::int64_t{b} * v[j][1] + std::int64_t{c} * v[j][2], most)
                            << "entry " << j;
                    }
                }
    }
}

// Every aim as the plain scans make it: colours of a grid, random ones, the
// entries themselves and points between two or three of them (on the
// hull's edges and faces, where the steps are longest).
TEST(reach, the_aims_are_the_plain_scans_aims)
{
    levelguard guard;
    std::mt19937 rng(1303);
    for (const namedpal& np : palettes()) {
        SCOPED_TRACE(np.name);
        const palette& p = np.p;
        auto rp = prepared(p);
        std::vector<std::uint32_t> colours;
        for (int r = 0; r < 256; r += 51)
            for (int g = 0; g < 256; g += 51)
                for (int b = 0; b < 256; b += 51) colours.push_back(rgb(r, g, b));
        for (int k = 0; k < 300; ++k) colours.push_back(rng() & 0xFFFFFF);
        // Each entry and its neighbours a byte away: just beyond the hull's
        // corners, within 1/256 of it or not.
        for (const std::uint32_t c : p)
            for (int d = 0; d < 27; ++d) {
                std::uint32_t q = 0;
                for (int k = 0, e = d; k < 3; ++k, e /= 3)
                    q |= static_cast<std::uint32_t>(std::clamp(static_cast<int>(c >> (8 * k) & 0xFF) + e % 3 - 1, 0, 255)) << (8 * k);
                colours.push_back(q);
            }
        for (int k = 0; k < 200; ++k) {
            const std::uint32_t x = p[rng() % p.size()], y = p[rng() % p.size()], z = p[rng() % p.size()];
            std::uint32_t c = 0;
            for (int s = 0; s < 24; s += 8) {
                const unsigned cx = x >> s & 0xFF, cy = y >> s & 0xFF, cz = z >> s & 0xFF;
                c |= (k % 2 ? (cx + cy + 1) / 2 : (cx + cy + cz + 1) / 3) << s;
            }
            colours.push_back(c);
        }
        int differ = 0, own = 0;
        for (const std::uint32_t c : colours) {
            std::int32_t plain[3], fast[3];
            kolvik::nearestlevel = 0;
            kolvik::aimof(*rp, c, plain);
            kolvik::nearestlevel = 1;
            kolvik::aimof(*rp, c, fast);
            differ += plain[0] != fast[0] || plain[1] != fast[1] || plain[2] != fast[2];
            own += plain[0] == kolvik::lightof[c & 0xFF] && plain[1] == kolvik::lightof[c >> 8 & 0xFF] &&
                   plain[2] == kolvik::lightof[c >> 16 & 0xFF];
        }
        EXPECT_EQ(differ, 0) << "of " << colours.size() << " colours";
        EXPECT_GT(own, 0) << "colours the palette mixes";
    }
}

// The cells' search against the plain scan: values on both sides of every
// cell's edge and of the cells' bounds, far outside the cube, random ones,
// the entries and the points halfway between two of them (ties).
TEST(cells, the_cells_search_finds_the_plain_scans_entry)
{
    levelguard guard;
    kolvik::cellsafter = 0;
    std::mt19937 rng(3232);
    std::vector<int> edges = {-1318, -200, -65, -64, -63, -33, -32, -31, -1, 0, 1,  31,  32,  33,  63,
                              64,    95,   96,  127, 128, 200, 223, 224, 254, 255, 256, 287, 288, 319, 320, 321, 1317};
    int cellpals = 0;
    for (const namedpal& np : palettes()) {
        SCOPED_TRACE(np.name);
        const palette& p = np.p;
        kolvik::palsearch s;
        kolvik::prepsearch(s, static_cast<int>(p.size()), p.data(), false);
        std::vector<std::array<int, 3>> values;
        for (int r : edges)
            for (int g : edges)
                for (int b : edges) values.push_back({r, g, b});
        std::uniform_int_distribution<int> near(-80, 335);
        for (int k = 0; k < 20000; ++k) values.push_back({near(rng), near(rng), near(rng)});
        for (std::size_t i = 0; i < p.size(); ++i) {
            const std::uint32_t x = p[i], y = p[rng() % p.size()];
            values.push_back({int(x & 0xFF), int(x >> 8 & 0xFF), int(x >> 16 & 0xFF)});
            for (int up : {0, 1})
                values.push_back({int((x & 0xFF) + (y & 0xFF) + up) / 2, int((x >> 8 & 0xFF) + (y >> 8 & 0xFF) + up) / 2,
                                  int((x >> 16 & 0xFF) + (y >> 16 & 0xFF) + up) / 2});
        }
        kolvik::nearestlevel = 1;
        kolvik::nearestrgb(s, 0, 0, 0);
        const bool cells = s.cells.load() != nullptr;
        EXPECT_EQ(cells, p.size() >= 32) << "the cells are made for a large palette alone";
        cellpals += cells;
        int differ = 0;
        for (const auto& v : values) {
            kolvik::nearestlevel = 0;
            const int plain = kolvik::nearestrgb(s, v[0], v[1], v[2]);
            kolvik::nearestlevel = 1;
            differ += plain != kolvik::nearestrgb(s, v[0], v[1], v[2]);
        }
        EXPECT_EQ(differ, 0) << "of " << values.size() << " values";
    }
    EXPECT_GE(cellpals, 8);
}

// A whole diffused image, on threads, its cells made part way through the
// run by whichever band's search comes to it: the bytes of the plain scans.
TEST(cells, a_diffusion_whose_cells_come_part_way_gives_the_plain_bytes)
{
    levelguard guard;
    palette pal;
    for (const namedpal& np : palettes())
        if (np.name == "clusters 256") pal = np.p;
    const int w = 160, h = 1100;
    std::vector<unsigned char> img(static_cast<std::size_t>(w) * h * 4);
    std::mt19937 rng(44);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* q = &img[(static_cast<std::size_t>(y) * w + x) * 4];
            // Fields of a few thousand colours, so that the plain scans' aims are quick.
            q[0] = static_cast<unsigned char>((x + (rng() & 3) * 4) & 0xF8);
            q[1] = static_cast<unsigned char>((y / 4 + (rng() & 3) * 8) & 0xF8);
            q[2] = static_cast<unsigned char>((x * y / 97) & 0xF0);
            q[3] = 255;
        }
    kolvik::dithering = 'd';
    kolvik::quiet = 1;
    kolvik::cie76count = 0;
    const auto run = [&](int level, int after, int threads) {
        kolvik::nearestlevel = level;
        kolvik::cellsafter = after;
        kolvik::remapthreads = threads;
        std::vector<unsigned char> out = img;
        kolvik::convpal(out.data(), w, h, static_cast<int>(pal.size()), pal.data());
        return out;
    };
    const std::vector<unsigned char> plain = run(0, 0, 1);
    EXPECT_TRUE(run(1, 1 << 30, 1) == plain) << "the scan alone";
    for (int after : {0, 500, 20000})
        for (int threads : {1, 5}) EXPECT_TRUE(run(1, after, threads) == plain) << after << " searches, " << threads << " threads";
}

}  // namespace
