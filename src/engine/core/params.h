// The engine's two load-time parameters. Set before lumo_init(), fixed for the process's life
// afterwards, read without a lock everywhere.
#pragma once

namespace lumo {

// When true, the shared-memory statistics tables are created at start and kept up to date.
extern bool toggle_BfdShmemStats_enabled;
// CPUs that get a transmit wheel (bit n: CPU n; low 16 bits used) when the kernel command line
// names no isolated CPUs and more than two CPUs are online. Default 0x38.
extern unsigned int wheel_cpus;

}  // namespace lumo
