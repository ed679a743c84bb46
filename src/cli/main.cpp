// kolvik: the argument walk and the run sequence.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "cli/cli.h"
#include "colour/colour.h"
#include "input/input.h"
#include "output/output.h"
#include "palette/palette.h"

namespace {

// A run stopped by one of these removes the file it was writing, then ends
// by the same signal, as it would have without a handler.
void onstop(int sig)
{
    kolvik::droptemp();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);  // delivered when the handler returns
}

void setsignals()
{
    // The output file is the job; progress is information. A reader of
    // standard output that goes away loses the progress, never the file.
    signal(SIGPIPE, SIG_IGN);
    // A file-size limit then fails the write, which is reported as any
    // other failed write, instead of killing the run.
    signal(SIGXFSZ, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = onstop;
    sigemptyset(&sa.sa_mask);
    const int stops[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (int sig : stops) sigaddset(&sa.sa_mask, sig);
    for (int sig : stops) {
        // A signal ignored by whoever started the run (nohup, a background
        // job) stays ignored.
        struct sigaction was {};
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace kolvik;
    setsignals();
    if (argc <= 1) usage();

    const char* inpath = nullptr;
    const char* outpath = nullptr;
    const char* outoption = nullptr;  // -o's value; the last -o wins
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-') {
            // The first path is the input, the last one the output.
            if (!inpath) inpath = arg;
            else outpath = arg;
            continue;
        }
        switch (arg[1]) {
        case 'c': ++cie76count; break;
        case 'g': ++rampscount; break;
        case 'k': keeporder = 1; break;
        case 'q': quiet = 1; break;
        case 't': indexedout = 0; break;
        case 'v': ++verbosity; break;
        case 'd':
        case 'b': dithering = arg[1]; break;
        case 'm':
        case 'o':
        case 'p':
            // The value is the next argument whatever it looks like; a missing
            // one is a malformed command line, answered with the help text.
            if (i + 1 >= argc) usage();
            if (arg[1] == 'm')
                colourlimit = static_cast<std::int32_t>(std::strtol(argv[i + 1], nullptr, 10));
            else if (arg[1] == 'o')
                outoption = argv[i + 1];
            else
                getpal(argv[i + 1], workpal, colourlimit);
            ++i;
            break;
        default: break;  // unknown letters, a lone "-" and "--" are ignored
        }
    }
    // With -o every path but the input is one too many: a second path would
    // be written or read by mistake, whichever the user meant.
    if (outoption) {
        if (outpath) usage();
        outpath = outoption;
    }
    if (!inpath || !outpath) usage();

    int width = 0, height = 0;
    heapbuf img = loadimg(inpath, width, height);
    if (!img) {
        std::fprintf(stderr, "Unable to load %s\r\n", inpath);
        std::exit(2);
    }
    const palrec* keep = nullptr;  // -k: only a remapped image has a palette's order to keep
    indexrows made;                // the remap's own indices, when it could give them
    if (rampscount) {
        img = genramps(std::move(img), width, height);
        if (!img) return 0;  // no pixels: nothing to write
    } else if (workpal.count > 0) {
        made.keep = keeporder != 0;
        convpal(img.get(), width, height, static_cast<int>(workpal.count), workpal.colour.data(),
                indexedout ? &made : nullptr);
        if (keeporder) keep = &workpal;
    }
    // A run that could not write its whole output must not report success.
    if (!writepng(img.get(), width, height, outpath, keep, &made)) {
        std::fprintf(stderr, "Unable to write %s\r\n", outpath);
        std::exit(2);
    }
    return 0;
}
