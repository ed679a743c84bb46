// The PNG comment slots. (Capture itself is still to come: no-op for now.)
#include "input/input.h"

namespace kolvik {

textbuf pendingcomment;
textbuf carriedcomment;

void capturecomment(std::FILE*) {}
void capturecomment(const unsigned char*, std::size_t) {}

textbuf takepending() { return std::move(pendingcomment); }

}  // namespace kolvik
