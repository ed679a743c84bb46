// The processor count behind the thread runner.
#include <sched.h>

#include "common.h"

namespace kolvik {

int processors()
{
    cpu_set_t set;
    const int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return n > 0 ? n : 1;
}

int partsfor(std::size_t work, std::size_t perpart, int most)
{
    std::size_t n = work / perpart;
    if (n > static_cast<std::size_t>(most)) n = static_cast<std::size_t>(most);
    if (n < 2) return 1;  // a sprite asks the kernel nothing
    const auto cpus = static_cast<std::size_t>(processors());
    if (n > cpus) n = cpus;
    return n > 1 ? static_cast<int>(n) : 1;
}

}  // namespace kolvik
