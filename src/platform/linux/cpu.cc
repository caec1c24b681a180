// CPUs as the engine sees them (see runtime.h for the numbering).
#include "platform/cpu.h"

#include <sched.h>

#include <fstream>
#include <string>

#include "platform/linux/runtime.h"

namespace lumo::plat {

using linux_backend::this_thread_context;

int num_online_cpus() {
    return linux_backend::cpu_count();
}

int smp_processor_id() {
    int own = this_thread_context().cpu;
    // A thread whose context names a CPU keeps that number wherever the scheduler runs it; a
    // negative value falls through to the current CPU.
    if (own >= 0) {
        return own;
    }
    int cpu = linux_backend::engine_cpu(sched_getcpu());
    // A negative mapping becomes 0, so callers never get a negative index.
    return cpu >= 0 ? cpu : 0;
}

const char *saved_command_line() {
    // Read once, on the first call; the static string keeps the returned pointer valid. An
    // unreadable file gives "".
    static const std::string line = [] {
        std::ifstream in("/proc/cmdline");
        std::string s;
        std::getline(in, s);
        return s;
    }();
    return line.c_str();
}

bool in_softirq() {
    return this_thread_context().softirq;
}

void mark_wheel_cpu(int cpu) {
    linux_backend::mark_wheel_cpu(cpu);
}

}  // namespace lumo::plat
