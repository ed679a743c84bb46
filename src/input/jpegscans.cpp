// A progressive JPEG's scans decoded at once, for stb (the mend in
// cmake/stbmend.cmake finds the scans, says which wait for which, and checks
// the result): the bytes of the file in memory, the threads that take the
// scans in file order as the scans they wait for are done, and the clearing
// of the coefficient blocks beforehand.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "common.h"
#include "input/input.h"
#include "input/source.h"

namespace kolvik {

int decodescanslast = 0;

int jpegscanthreads(std::uint64_t pixels)
{
    if (decodethreads > 0) return std::min(decodethreads, partsmost);
    // Under a megapixel the scans take a few milliseconds in all.
    if (pixels < (std::uint64_t{1} << 20)) return 1;
    return partsfor(static_cast<std::size_t>(pixels), std::size_t{1} << 19, 8);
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

// Decodes scans 0 .. n - 1 on up to threads threads: scan k starts once
// every scan i with after[k * n + i] is done, and the lowest such scan goes
// first. 1 when every scan returned 1; after the first that did not, no
// more start.
extern "C" int kolvik_jpegscans(int threads, int n, const unsigned char* after, int (*scan)(void*, int), void* ctx)
{
    constexpr int most = 64;  // as many as the mend holds
    if (n < 1 || n > most) return 0;
    std::mutex m;
    std::condition_variable cv;
    char started[most] = {}, done[most] = {};
    int left = n;
    bool failed = false;
    auto ready = [&](int k) {
        for (int i = 0; i < k; ++i)
            if (after[static_cast<std::size_t>(k) * n + i] && !done[i]) return false;
        return true;
    };
    kolvik::forparts(std::min(threads, n), [&](int) {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            int k = -1;
            for (int i = 0; i < n && k < 0 && !failed; ++i)
                if (!started[i] && ready(i)) k = i;
            if (k < 0) {
                // Nothing to start: all taken, a failure, or waiting for a scan.
                bool pending = false;
                for (int i = 0; i < n; ++i) pending |= !started[i];
                if (failed || !pending) return;
                cv.wait(lock);
                continue;
            }
            started[k] = 1;
            lock.unlock();
            const int ok = scan(ctx, k);
            lock.lock();
            done[k] = 1;
            --left;
            if (!ok) failed = true;
            cv.notify_all();
        }
    });
    return !failed && left == 0;
}

extern "C" void kolvik_jpegscansdone(int n) { kolvik::decodescanslast = n; }
