// The linux backend's process-facing interface, used by lumod's main().
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace lumo::plat::linux_backend {

enum class log_target { stderr_stream, syslog };

struct options {
    unsigned hz = 1000;                    // 1000 or 250
    bool realtime = true;                  // SCHED_FIFO softirq threads where permitted
    std::string netns_dir = "/run/netns";  // namespaces bound here are served as VRFs
    std::string control_name = "lumo";     // abstract AF_UNIX name of every endpoint
    log_target log = log_target::stderr_stream;
    // Output queues of the control connections, in bytes of memory (buffers with their
    // records and allocator overhead): each connection's, all unprivileged connections of one
    // uid together, and all connections together (unprivileged ones get at most half of it).
    size_t client_queue_bytes = 8u << 20;
    size_t unprivileged_queue_bytes = 1u << 20;
    size_t control_queue_bytes = 32u << 20;
    // Control connections served at once, all endpoints together; 0: half the descriptor
    // limit, at most 16,384. Unprivileged ones get at most 7/8 of them.
    unsigned max_connections = 0;
    size_t rx_ring_kib = 512;  // each receive ring: a multiple of 64 KiB
    // Main receive rings per namespace, one fanout group by receiving CPU.
    unsigned rx_rings = 1;
    // BFD datagrams a ring took are dropped at tc ingress (ingress_drop.h).
    bool ingress_drop = true;
    // Members of this group (by their groups at connect) are privileged clients; none by
    // default. See peer_cred.h.
    std::optional<gid_t> admin_group;
};

// Prepares the platform (clocks, CPUs, log, the initial namespace). Call before lumo_init().
// 0 or a negative errno.
[[nodiscard]] int start(const options &opts);
// Starts watching the namespace folder; namespaces found there and appearing later are
// announced to the registered notifier. Call after lumo_init().
[[nodiscard]] int serve_namespaces();
// Blocks until SIGTERM or SIGINT; returns the signal number. The stop begins here: from now
// on no backend thread is pinned to a CPU or runs SCHED_FIFO, so that lumo_exit() and stop()
// finish while other real-time threads hold the CPUs the backend's threads ran on.
int wait_for_stop_signal();
// Stops the namespace watcher, the control I/O and every thread of the platform (releasing
// them from their CPUs first, as after the stop signal). Call after lumo_exit().
void stop();

}  // namespace lumo::plat::linux_backend
