// CPUs: how many are online, which one runs the caller, and the saved kernel command line.
#pragma once

namespace lumo::plat {

[[nodiscard]] int num_online_cpus();
// The CPU of the calling context: the pinned softirq thread's or worker's CPU; in other
// threads the CPU the thread happens to run on.
[[nodiscard]] int smp_processor_id();
// The kernel command line saved at boot ("/proc/cmdline" on Linux). Never null.
[[nodiscard]] const char *saved_command_line();
// True while the caller runs in softirq context (timer callbacks, receive callbacks).
[[nodiscard]] bool in_softirq();
// CPU `cpu` carries a transmit wheel: the backend places its receive threads started from now
// on elsewhere while the CPUs it may use include one without a wheel. Until the backend stops.
void mark_wheel_cpu(int cpu);

}  // namespace lumo::plat
