// The entries a hull step's search may leave out. A step takes the first
// entry of least value g.p, each value computed as (g0 r + g1 g) + g2 b in
// doubles. An entry whose ball of radius e lies within the hull H of the
// palette has, exactly, g.p >= min over H of g.x + e |g|, and that least is
// at a corner of H; each computed value is within 3u sqrt(3) |g| of the
// exact one (u = 2^-53, channels 0..1), so with e two units of 1/65536 the
// entry's computed value exceeds the corner's for any g that is not zero:
// it is never the least, nor tied with it, and leaving it out changes no
// answer. Underflow adds at most a few units of 2^-1074, far below e |g| for
// any step the search is asked for (|g| >= 1/256). All in integers here.
#include "colour/hull.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <tuple>
#include <vector>

namespace kolvik {
namespace {

// Beyond this many corners the triples to try cost more than the scans save.
constexpr int maxcorners = 64;

struct plane {
    std::int64_t n[3], d;  // n.x <= d on the hull's side
    bool operator<(const plane& o) const
    {
        return std::tie(n[0], n[1], n[2], d) < std::tie(o.n[0], o.n[1], o.n[2], o.d);
    }
    bool operator==(const plane& o) const
    {
        return n[0] == o.n[0] && n[1] == o.n[1] && n[2] == o.n[2] && d == o.d;
    }
};

std::int64_t dot(const std::int64_t* a, const std::int32_t* p)
{
    return a[0] * p[0] + a[1] * p[1] + a[2] * p[2];
}

}  // namespace

int hullkeep(int n, const std::int32_t (*pts)[3], std::uint8_t* keep, hullside* sides, int maxsides, int& nsides)
{
    nsides = 0;
    const auto all = [&] {
        for (int j = 0; j < n; ++j) keep[j] = static_cast<std::uint8_t>(j);
        return n;
    };
    // Corners: the furthest entry along each of 342 directions. Any set of
    // entries will do (its hull lies within the palette's); these are most
    // of the true corners.
    std::array<bool, 256> corner{};
    for (int a = -3; a <= 3; ++a)
        for (int b = -3; b <= 3; ++b)
            for (int c = -3; c <= 3; ++c) {
                if (a == 0 && b == 0 && c == 0) continue;
                const std::int64_t u[3] = {a, b, c};
                int at = 0;
                std::int64_t best = dot(u, pts[0]);
                for (int j = 1; j < n; ++j)
                    if (const std::int64_t v = dot(u, pts[j]); v > best) {
                        best = v;
                        at = j;
                    }
                corner[static_cast<std::size_t>(at)] = true;
            }
    std::vector<int> v;
    for (int j = 0; j < n; ++j)
        if (corner[static_cast<std::size_t>(j)]) v.push_back(j);
    const int m = static_cast<int>(v.size());
    if (m < 4 || m > maxcorners) return all();
    // The faces of their hull: each plane through three corners that has
    // every corner on one side (coordinates below 2^17: products below 2^51).
    std::vector<plane> faces;
    bool solid = false;
    for (int i = 0; i < m; ++i)
        for (int j = i + 1; j < m; ++j)
            for (int k = j + 1; k < m; ++k) {
                const std::int32_t *p = pts[v[i]], *q = pts[v[j]], *r = pts[v[k]];
                const std::int64_t e1[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
                const std::int64_t e2[3] = {r[0] - p[0], r[1] - p[1], r[2] - p[2]};
                plane f{{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]}, 0};
                if (f.n[0] == 0 && f.n[1] == 0 && f.n[2] == 0) continue;
                const std::int64_t g = std::gcd(std::gcd(f.n[0], f.n[1]), f.n[2]);
                for (std::int64_t& c : f.n) c /= g;
                f.d = dot(f.n, p);
                bool above = false, below = false;
                for (int t = 0; t < m; ++t) {
                    const std::int64_t s = dot(f.n, pts[v[t]]) - f.d;
                    above = above || s > 0;
                    below = below || s < 0;
                }
                solid = solid || above || below;
                if (!above) faces.push_back(f);
                if (!below) faces.push_back(plane{{-f.n[0], -f.n[1], -f.n[2]}, -f.d});
            }
    // All in a plane: no ball fits inside.
    if (!solid) return all();
    std::sort(faces.begin(), faces.end());
    faces.erase(std::unique(faces.begin(), faces.end()), faces.end());
    // Each face moved out to the furthest entry along its normal: the
    // corners found may not be all the hull's.
    for (const plane& f : faces) {
        if (nsides == maxsides) break;
        hullside& h = sides[nsides++];
        h.d = f.d;
        for (int j = 0; j < n; ++j) h.d = std::max(h.d, dot(f.n, pts[j]));
        for (int k = 0; k < 3; ++k) h.n[k] = f.n[k];
        // |n| to 2^35: its square in doubles, not integers.
        const double n0 = static_cast<double>(f.n[0]), n1 = static_cast<double>(f.n[1]), n2 = static_cast<double>(f.n[2]);
        h.len = std::sqrt((n0 * n0 + n1 * n1) + n2 * n2);
    }
    int count = 0;
    for (int j = 0; j < n; ++j) {
        // Deep: more than two units from every face, |n| <= |n0| + |n1| + |n2|.
        bool deep = true;
        for (const plane& f : faces)
            if (!(f.d - dot(f.n, pts[j]) > 2 * (std::abs(f.n[0]) + std::abs(f.n[1]) + std::abs(f.n[2])))) {
                deep = false;
                break;
            }
        if (!deep) keep[count++] = static_cast<std::uint8_t>(j);
    }
    return count;
}

}  // namespace kolvik
