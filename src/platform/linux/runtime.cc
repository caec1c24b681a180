#include "platform/linux/runtime.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/log.h"

namespace lumo::plat::linux_backend {
namespace {

// Written by start() before any backend thread exists; read everywhere afterwards.
options g_options;

// Engine CPUs with a wheel, one flag per engine CPU; under g_wheel_cpus_mutex.
std::mutex g_wheel_cpus_mutex;
std::vector<bool> g_wheel_cpus;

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

// Backend threads that are pinned or real-time, until the stop releases them. A thread is
// added by setup_thread() and removed when it ends, both under g_threads_mutex, so a listed
// pthread_t is always a live thread. g_stopping: the stop has begun (under the mutex).
std::mutex g_threads_mutex;
std::vector<pthread_t> g_held_threads;
bool g_stopping = false;

struct held_thread {
    bool listed = false;
    ~held_thread() {
        if (!listed) {
            return;
        }
        std::lock_guard<std::mutex> g(g_threads_mutex);
        std::erase_if(g_held_threads, [](pthread_t t) { return pthread_equal(t, pthread_self()); });
    }
};
thread_local held_thread t_held;

cpu_set_t process_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus().machine) {
        CPU_SET(c, &set);
    }
    return set;
}

// Lets a thread run anywhere in the process, under SCHED_OTHER.
void release_thread(pthread_t t) {
    cpu_set_t all = process_cpus();
    pthread_setaffinity_np(t, sizeof(all), &all);
    sched_param normal{};
    pthread_setschedparam(t, SCHED_OTHER, &normal);
}

}  // namespace

const options &current_options() {
    return g_options;
}

void set_current_options(const options &opts) {
    g_options = opts;
    {
        std::lock_guard<std::mutex> g(g_wheel_cpus_mutex);
        g_wheel_cpus.clear();
    }
    std::lock_guard<std::mutex> g(g_threads_mutex);
    g_stopping = false;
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

void mark_wheel_cpu(int cpu) {
    if (cpu < 0 || cpu >= cpu_count()) {
        return;
    }
    std::lock_guard<std::mutex> g(g_wheel_cpus_mutex);
    g_wheel_cpus.resize(static_cast<size_t>(cpu_count()), false);
    g_wheel_cpus[static_cast<size_t>(cpu)] = true;
}

std::vector<int> receive_cpus() {
    std::vector<int> out;
    std::vector<int> all;
    std::lock_guard<std::mutex> g(g_wheel_cpus_mutex);
    for (int cpu = 0; cpu < cpu_count(); ++cpu) {
        all.push_back(cpu);
        if (static_cast<size_t>(cpu) >= g_wheel_cpus.size() ||
            !g_wheel_cpus[static_cast<size_t>(cpu)]) {
            out.push_back(cpu);
        }
    }
    return out.empty() ? all : out;
}

thread_context &this_thread_context() {
    return t_context;
}

void setup_thread(const std::string &name, int cpu, thread_policy policy, bool softirq) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    t_context.cpu = cpu;
    t_context.softirq = softirq;
    std::lock_guard<std::mutex> g(g_threads_mutex);
    // A thread inherits its creator's CPUs and policy: one started from a softirq thread would
    // be pinned to that thread's CPU and run SCHED_FIFO unless both were set here.
    release_thread(pthread_self());
    if (g_stopping) {
        return;
    }
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(machine_cpu(cpu), &set);
        pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    }
    bool fifo = false;
    if (policy == thread_policy::softirq && current_options().realtime) {
        sched_param sp{};
        sp.sched_priority = k_softirq_priority;
        int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
        fifo = err == 0;
        static std::atomic<bool> reported{false};
        if (err != 0 && !reported.exchange(true)) {
            log_info(
                "lumo platform: SCHED_FIFO not permitted (error %d), softirq threads run "
                "SCHED_OTHER",
                err);
        }
    }
    if ((cpu >= 0 || fifo) && !t_held.listed) {
        g_held_threads.push_back(pthread_self());
        t_held.listed = true;
    }
}

void release_threads_for_stop() {
    std::lock_guard<std::mutex> g(g_threads_mutex);
    g_stopping = true;
    for (pthread_t t : g_held_threads) {
        release_thread(t);
    }
}

void fifo_turn::woke() {
    start_ns_ = ktime_get_raw_ns();
}

bool fifo_turn::over() const {
    return ktime_get_raw_ns() - start_ns_ >= k_turn_ns;
}

void fifo_turn::yield() {
    sched_yield();
    start_ns_ = ktime_get_raw_ns();
}

}  // namespace lumo::plat::linux_backend
