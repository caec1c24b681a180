// The engine's start and stop, the choice of the wheel CPUs and the transport's status record;
// the parameters themselves are in core/params.h.
#pragma once

#include "engine/core/params.h"
#include "lumo/protocol.h"

namespace lumo::plat {
struct net;
}

namespace lumo {

// The CPUs that get a wheel at start.
struct wheel_cpu_choice {
    unsigned mask;  // bit n: CPU n
    int count;      // CPU count: bounds the CPUs used and places the backup CPUs
    // The wheels this choice allocates: one per CPU of the mask below the count.
    [[nodiscard]] int wheels() const;
};
[[nodiscard]] wheel_cpu_choice choose_wheel_cpus(const char *cmdline, int online, unsigned param);

// Starts the engine: global tables, debug state, wheels, the netdevice notifier (one VRF per
// existing namespace) and the cleanup thread. 0 or a negative errno; a failed start leaves
// nothing running or allocated.
[[nodiscard]] int lumo_init();
// Stops the engine and releases everything it holds.
void lumo_exit();

// Fills the answer to the transport's status request for an endpoint of namespace `ns`.
void lumo_fill_status(plat::net *ns, lumo_status_record *out);

}  // namespace lumo
