// Process-wide state of the linux backend shared by its parts: the options given to start(),
// the mapping of the engine's CPU numbers to the machine's, the execution context of the
// calling thread, and the set-up of the backend's own threads.
//
// CPU numbers: the engine numbers CPUs 0..num_online_cpus()-1. CPU i is the i-th CPU of the
// process's affinity mask as it was when the backend first looked (start(), or the first use),
// so a daemon confined with taskset or a cgroup sees only the CPUs it may run on, numbered
// densely. Without such a restriction CPU i is the machine's CPU i.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/linux.h"

namespace lumo::plat::linux_backend {

// The options of the running backend (defaults before start()).
[[nodiscard]] const options &current_options();
void set_current_options(const options &opts);

// The engine's CPU count and the machine CPU behind an engine CPU number.
[[nodiscard]] int cpu_count();
[[nodiscard]] int machine_cpu(int cpu);
// The engine CPU number of a machine CPU, or -1 when the process may not run there.
[[nodiscard]] int engine_cpu(int machine);

// Engine CPUs that carry a transmit wheel (mark_wheel_cpu(); forgotten by start()), and the
// engine CPUs receive threads are placed on: those without a wheel, or every CPU when each
// has one (a daemon confined to its wheel CPUs), in increasing order.
void mark_wheel_cpu(int cpu);
[[nodiscard]] std::vector<int> receive_cpus();

// Execution context of the calling thread. A thread that owns a CPU (softirq thread, per-CPU
// worker, receive thread) runs pinned to it and reports it; others float.
struct thread_context {
    int cpu = -1;          // engine CPU owned by this thread, or -1
    bool softirq = false;  // callbacks run here are in softirq context
};
[[nodiscard]] thread_context &this_thread_context();

// The SCHED_FIFO priority of the softirq and receive threads.
inline constexpr int k_softirq_priority = 10;

enum class thread_policy {
    normal,   // SCHED_OTHER
    softirq,  // SCHED_FIFO when options.realtime and permitted, else SCHED_OTHER
};

// Prepares the calling thread as a backend thread: its name (at most 15 characters are kept,
// as for kernel threads), its CPU (pinned when cpu >= 0), its scheduling policy and a timer
// slack of 1 ns, and its context. Once the stop has begun the thread is neither pinned nor
// real-time (see release_threads_for_stop()); its context names the CPU all the same.
void setup_thread(const std::string &name, int cpu, thread_policy policy, bool softirq);

// Begins the stop: every pinned or real-time backend thread may from now on run on any CPU of
// the process, under SCHED_OTHER, and threads set up later are neither pinned nor real-time.
// The stop waits for these threads; a SCHED_FIFO thread of another process at their priority
// may own their CPU indefinitely, and their own real-time policy would keep them behind it
// there. Idempotent; start() ends the stopping state.
void release_threads_for_stop();

// The turn of a SCHED_FIFO backend thread. A CPU's softirq thread and a receive thread placed
// there share one priority, at which the running thread keeps the CPU until it sleeps: a timer
// base that always has expiries due (retries waiting for the receive thread) would starve the
// receive thread, and a receive thread behind a full ring the detection timers. A thread that
// has run a turn without sleeping lets the others of its priority on its CPU run first, as the
// kernel hands softirq work that runs longer than 2 ms to ksoftirqd.
class fifo_turn {
  public:
    static constexpr uint64_t k_turn_ns = 2000000;
    // The thread has just slept: a new turn begins.
    void woke();
    // Whether the thread has run a whole turn since it last slept or yielded.
    [[nodiscard]] bool over() const;
    // Yields (a no-op syscall when nothing else waits) and begins the next turn.
    void yield();
    // Yields when the turn is over.
    void check() {
        if (over()) {
            yield();
        }
    }

  private:
    uint64_t start_ns_ = 0;
};

}  // namespace lumo::plat::linux_backend
