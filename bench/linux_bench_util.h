// Helpers shared by the benchmarks that run the linux backend in a namespace of their own.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace lumo::bench {

// Runs a shell command quietly; its exit status.
inline int sh(const std::string &cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// CPU time in nanoseconds (the first field of schedstat: time spent running) of this
// process's threads whose name satisfies `match`. Finer than the clock ticks of stat, which
// matters for a thread that runs only a few percent of the time.
template <typename Match>
uint64_t thread_cpu_ns_where(Match match) {
    uint64_t total = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) {
        return 0;
    }
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm_file(dir + "/comm");
        std::string comm;
        std::getline(comm_file, comm);
        if (!match(comm)) {
            continue;
        }
        std::ifstream sched(dir + "/schedstat");
        uint64_t run_ns = 0;
        if (sched >> run_ns) {
            total += run_ns;
        }
    }
    closedir(d);
    return total;
}

}  // namespace lumo::bench
