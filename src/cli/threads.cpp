// Running the parts of one step at once, for the large images.
#include <pthread.h>
#include <sched.h>

#include "cli/cli.h"

namespace kolvik {
namespace {

struct thread {
    void (*part)(void*, int);
    void* arg;
    int t;
};

void* runpart(void* p)
{
    const thread& th = *static_cast<const thread*>(p);
    th.part(th.arg, th.t);
    return nullptr;
}

}  // namespace

int partsfor(std::size_t work, std::size_t perpart, int most)
{
    std::size_t n = work / perpart;
    if (n > static_cast<std::size_t>(most)) n = static_cast<std::size_t>(most);
    if (n < 2) return 1;  // a sprite asks the kernel nothing
    cpu_set_t set;
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    if (n > static_cast<std::size_t>(cpus)) n = static_cast<std::size_t>(cpus);
    return n > 1 ? static_cast<int>(n) : 1;
}

void inparallel(int count, void (*part)(void*, int), void* arg)
{
    if (count > partsmost) count = partsmost;
    thread th[partsmost];
    pthread_t tid[partsmost];
    bool started[partsmost] = {};
    for (int t = 1; t < count; ++t) {
        th[t] = {part, arg, t};
        started[t] = pthread_create(&tid[t], nullptr, runpart, &th[t]) == 0;
    }
    part(arg, 0);
    for (int t = 1; t < count; ++t) {
        if (started[t])
            pthread_join(tid[t], nullptr);
        else
            part(arg, t);  // no thread to be had: the caller does its part too
    }
}

}  // namespace kolvik
