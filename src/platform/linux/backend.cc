// The process-facing side of the linux backend: start, serve, wait for a stop signal, stop.
#include <signal.h>
#include <sys/resource.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>

#include "platform/cpu.h"
#include "platform/linux/linux.h"
#include "platform/linux/netns.h"
#include "platform/linux/packet_rx.h"
#include "platform/linux/runtime.h"
#include "platform/linux/softirq.h"
#include "platform/linux/transport.h"
#include "platform/linux/workqueue.h"

namespace lumo::plat::linux_backend {
namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Raises the soft descriptor limit to the hard one (every connection and namespace takes
// descriptors) and returns the soft limit in force.
rlim_t raise_descriptor_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        return 1024;
    }
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            lim = raised;
        }
    }
    return lim.rlim_cur;
}

}  // namespace

int start(const options &opts) {
    if (opts.hz != 1000 && opts.hz != 250) {
        return -EINVAL;
    }
    if (opts.control_name.empty() || opts.control_name.size() > 100 || opts.netns_dir.empty() ||
        opts.client_queue_bytes == 0 || opts.unprivileged_queue_bytes == 0 ||
        opts.control_queue_bytes == 0 || opts.rx_ring_kib < 64 || opts.rx_ring_kib % 64 != 0) {
        return -EINVAL;
    }
    options in_force = opts;
    const rlim_t fds = raise_descriptor_limit();
    if (in_force.max_connections == 0) {
        // The other half stays for the namespaces' sockets, rings and the process itself.
        in_force.max_connections = static_cast<unsigned>(std::clamp<rlim_t>(fds / 2, 16, 16384));
    }
    set_current_options(in_force);
    if (opts.log == log_target::syslog) {
        openlog("lumod", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    }
    // Every thread the backend creates inherits this mask, so the stop signals reach only
    // wait_for_stop_signal(). Writes to a closed peer report EPIPE instead of killing us.
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    (void)saved_command_line();
    (void)cpu_count();
    return open_initial_namespace();
}

int serve_namespaces() {
    return start_namespace_watcher();
}

int wait_for_stop_signal() {
    sigset_t set = stop_signals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    // The stop has begun: what follows waits for the backend's threads.
    release_threads_for_stop();
    return sig;
}

void stop() {
    release_threads_for_stop();
    stop_namespace_watcher();
    stop_control_io();
    stop_receive_threads();
    stop_workers();
    stop_softirq_threads();
}

}  // namespace lumo::plat::linux_backend
