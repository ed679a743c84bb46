// Block coding behind the replay: the replay hands each full block over and
// fills the next, while a thread of its own builds the block's trees and
// codes it; blocks are coded in order, one at a time, by whichever thread
// finds one waiting, so the replay codes them itself when that thread has
// fallen behind or never started. The bytes are those of coding each block
// as the replay reaches its end.
#include <cstring>
#include <new>

#include "output/deflate/encoder.h"

namespace kolvik::encoder {

bool codeline::make(bitwriter& w, idatsink& s, const blockcoder& current)
{
    slots.reset(new (std::nothrow) slot[ring]);
    if (!slots) return false;
    bw = &w;
    sink = &s;
    slots[0].coder = current;  // the block the replay is filling goes on in the ring
    return true;
}

void codeline::codeone(std::unique_lock<std::mutex>& lk)
{
    busy = true;
    slot& s = slots[claimed++ % ring];
    lk.unlock();
    s.coder.flush(*bw, s.stored, s.storedlen, s.last);
    sink->put(bw->out.data(), bw->out.size());
    bw->out.clear();
    lk.lock();
    busy = false;
    ++coded;
    cv.notify_all();
}

blockcoder* codeline::handover(const unsigned char* stored, std::size_t len, bool last, bool copy)
{
    slot& s = slots[filled % ring];
    s.stored = stored;
    if (stored && copy) {
        // The window may have moved on by the time the block is coded. A
        // block's fixed code is at most 7,934 bytes (2,047 symbols of at most
        // 31 bits and the end code), so a longer one is never stored.
        s.stored = len <= storedmost ? s.bytes : nullptr;
        if (s.stored) std::memcpy(s.bytes, stored, len);
    }
    s.storedlen = len;
    s.last = last;
    std::unique_lock<std::mutex> lk(m);
    ++filled;
    cv.notify_all();
    while (filled - coded >= ring) {
        if (!busy && claimed < filled)
            codeone(lk);
        else
            cv.wait(lk);
    }
    return &slots[filled % ring].coder;
}

void codeline::drain()
{
    std::unique_lock<std::mutex> lk(m);
    while (coded < filled) {
        if (!busy && claimed < filled)
            codeone(lk);
        else
            cv.wait(lk);
    }
    stop = true;
    cv.notify_all();
}

void codeline::run()
{
    std::unique_lock<std::mutex> lk(m);
    for (;;) {
        if (!busy && claimed < filled)
            codeone(lk);
        else if (stop)
            return;
        else
            cv.wait(lk);
    }
}

}  // namespace kolvik::encoder
