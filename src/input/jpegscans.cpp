// A progressive JPEG's scans decoded at once, for stb (the mend in
// cmake/stbmend/jpegscans.cmake finds the scans, says which wait for which, and checks
// the result): the bytes of the file in memory, the clearing of the
// coefficient blocks beforehand, the threads that take each scan (or each
// part of a scan with restart intervals) once those it waits for are done
// (or, for a scan that keeps behind another block by block, once that one
// has started), and the pacing of such a scan.
#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "common.h"
#include "input/input.h"
#include "input/source.h"

namespace kolvik {

int decodescanslast = 0;

int jpegscanthreads(std::uint64_t pixels)
{
    // Under a megapixel the scans take a few milliseconds in all.
    if (decodethreads <= 0 && pixels < (std::uint64_t{1} << 20)) return 1;
    return decodepartsfor(static_cast<std::size_t>(pixels), decodethreads);
}

}  // namespace kolvik

// The whole file the decoder reads, when its source holds it in memory:
// its bytes and how many the decoder has been given so far. 0 otherwise.
extern "C" int kolvik_jpegbytes(void* user, int (*read)(void*, char*, int), const unsigned char** data,
                                std::size_t* size, std::size_t* pos)
{
    if (read != kolvik::srcio.read) return 0;
    const auto* s = static_cast<const kolvik::source*>(user);
    if (!s->data || s->past || s->pos > s->size) return 0;
    *data = s->data;
    *size = static_cast<std::size_t>(s->size);
    *pos = static_cast<std::size_t>(s->pos);
    return 1;
}

// The threads for the scans of a frame of this many pixels; under 2, the
// scans are decoded one after another as before.
extern "C" int kolvik_jpegscanthreads(std::size_t pixels)
{
    return kolvik::jpegscanthreads(pixels);
}

// Clears bytes[i] bytes at from[i] for each of n arrays, in parts at once.
extern "C" void kolvik_jpegclear(int threads, short** from, std::size_t* bytes, int n)
{
    std::size_t total = 0;
    for (int i = 0; i < n; ++i) total += bytes[i];
    if (total == 0) return;
    kolvik::forparts(threads, [&](int t) {
        for (int i = 0; i < n; ++i) {
            auto* b = reinterpret_cast<unsigned char*>(from[i]);
            const std::size_t lo = bytes[i] * t / threads, hi = bytes[i] * (t + 1) / threads;
            std::memset(b + lo, 0, hi - lo);
        }
    });
}

namespace {

constexpr int most = 64;  // scans, as many as the mend holds

// The units (blocks or MCUs) each running scan is past, on lines of their
// own, for the scans that follow it unit by unit.
struct alignas(64) progress {
    std::atomic<int> units{0};
};

struct pacing {
    const unsigned char* after;
    int n;
    std::atomic<bool> failed{false};
    progress past[most];
    int known[most][most];  // row k: what scan k last saw of each scan it follows
};

}  // namespace

// Before unit `unit` of scan k: says that k is past the units before it
// (every 64th time: the line is shared), then waits until each scan that k
// follows unit by unit is past this one. 0 when a scan failed.
extern "C" int kolvik_jpegpace(void* ctx, int k, int unit)
{
    auto* p = static_cast<pacing*>(ctx);
    if ((unit & 63) == 0) p->past[k].units.store(unit, std::memory_order_release);
    const unsigned char* row = p->after + static_cast<std::size_t>(k) * p->n;
    for (int i = 0; i < k; ++i) {
        if (row[i] != 2 || p->known[k][i] > unit) continue;
        for (int spins = 0;; ++spins) {
            const int seen = p->past[i].units.load(std::memory_order_acquire);
            if (seen > unit) {
                p->known[k][i] = seen;
                break;
            }
            if (p->failed.load(std::memory_order_relaxed)) return 0;
            if (spins > 64) std::this_thread::yield();
        }
    }
    return 1;
}

// Decodes scans 0 .. n - 1 on up to threads threads, scan k in parts[k]
// parts that run at once (its restart intervals, in runs). after[k * n + i]
// says what scan k waits for: 1 for scan i to end, 2 for scan i to start (k
// then keeps behind it unit by unit; both are then of one part). Of the scans
// that may start, the one of the highest rank starts first (the first of
// them on a tie). 1 when every part returned 1; after the first that did
// not, no more start.
extern "C" int kolvik_jpegscans(int threads, int n, const unsigned char* after, const std::size_t* rank,
                                const int* parts, int (*scan)(void*, int, int, void*), void* ctx)
{
    if (n < 1 || n > most) return 0;
    // Not on the stack: some 20 KiB. No exception may cross the decoder.
    std::unique_ptr<pacing> pace(new (std::nothrow) pacing);
    if (!pace) return 0;
    pace->after = after;
    pace->n = n;
    for (auto& r : pace->known)
        for (int& v : r) v = 0;
    std::mutex m;
    std::condition_variable cv;
    // Per scan: its parts started, and its parts done.
    int started[most] = {}, done[most] = {};
    int jobs = 0;
    for (int k = 0; k < n; ++k) {
        if (parts[k] < 1) return 0;
        jobs += parts[k];
    }
    int left = jobs;
    bool failed = false;
    auto ready = [&](int k) {
        for (int i = 0; i < k; ++i) {
            const unsigned char w = after[static_cast<std::size_t>(k) * n + i];
            if ((w == 1 && done[i] < parts[i]) || (w == 2 && !started[i])) return false;
        }
        return true;
    };
    kolvik::forparts(std::min(threads, jobs), [&](int) {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            int k = -1;
            for (int i = 0; i < n && !failed; ++i)
                if (started[i] < parts[i] && (k < 0 || rank[i] > rank[k]) && ready(i)) k = i;
            if (k < 0) {
                // Nothing to start: all taken, a failure, or waiting for a scan.
                bool pending = false;
                for (int i = 0; i < n; ++i) pending |= started[i] < parts[i];
                if (failed || !pending) return;
                cv.wait(lock);
                continue;
            }
            const int part = started[k]++;
            lock.unlock();
            const int ok = scan(ctx, k, part, pace.get());
            // Past every unit, or failed: either way no follower waits on it.
            if (!ok) pace->failed.store(true, std::memory_order_relaxed);
            if (parts[k] == 1) pace->past[k].units.store(INT_MAX, std::memory_order_release);
            lock.lock();
            ++done[k];
            --left;
            if (!ok) failed = true;
            cv.notify_all();
        }
    });
    return !failed && left == 0;
}

extern "C" void kolvik_jpegscansdone(int n) { kolvik::decodescanslast = n; }
