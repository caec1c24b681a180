#include "platform/linux/runtime.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/log.h"

namespace lumo::plat::linux_backend {
namespace {

// Written by start() before any backend thread exists; read everywhere afterwards.
options g_options;

struct cpu_map {
    std::vector<int> machine;  // engine CPU -> machine CPU
    std::vector<int> engine;   // machine CPU -> engine CPU or -1
};

const cpu_map &cpus() {
    static const cpu_map map = [] {
        cpu_map m;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) == 0) {
            for (int c = 0; c < CPU_SETSIZE; ++c) {
                if (CPU_ISSET(c, &set)) {
                    m.machine.push_back(c);
                }
            }
        }
        if (m.machine.empty()) {
            m.machine.push_back(0);
        }
        m.engine.assign(static_cast<size_t>(m.machine.back()) + 1, -1);
        for (size_t i = 0; i < m.machine.size(); ++i) {
            m.engine[static_cast<size_t>(m.machine[i])] = static_cast<int>(i);
        }
        return m;
    }();
    return map;
}

thread_local thread_context t_context;

}  // namespace

const options &current_options() {
    return g_options;
}

void set_current_options(const options &opts) {
    g_options = opts;
}

int cpu_count() {
    return static_cast<int>(cpus().machine.size());
}

int machine_cpu(int cpu) {
    const cpu_map &m = cpus();
    if (cpu < 0 || static_cast<size_t>(cpu) >= m.machine.size()) {
        return -1;
    }
    return m.machine[static_cast<size_t>(cpu)];
}

int engine_cpu(int machine) {
    const cpu_map &m = cpus();
    if (machine < 0 || static_cast<size_t>(machine) >= m.engine.size()) {
        return -1;
    }
    return m.engine[static_cast<size_t>(machine)];
}

thread_context &this_thread_context() {
    return t_context;
}

void setup_thread(const std::string &name, int cpu, thread_policy policy, bool softirq) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(machine_cpu(cpu), &set);
        pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    }
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    // A thread inherits its creator's policy: one started from a softirq thread would run
    // SCHED_FIFO unless told otherwise.
    sched_param normal{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    if (policy == thread_policy::softirq && current_options().realtime) {
        sched_param sp{};
        sp.sched_priority = 10;
        int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
        static std::atomic<bool> reported{false};
        if (err != 0 && !reported.exchange(true)) {
            log_info(
                "lumo platform: SCHED_FIFO not permitted (error %d), softirq threads run "
                "SCHED_OTHER",
                err);
        }
    }
    t_context.cpu = cpu;
    t_context.softirq = softirq;
}

}  // namespace lumo::plat::linux_backend
