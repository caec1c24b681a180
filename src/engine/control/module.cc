// Start and stop of the engine, its parameters and the choice of the wheel CPUs.
#include "engine/control/module.h"

#include <cerrno>
#include <cstring>

#include "engine/control/periodic_stats.h"
#include "engine/control/vrf_registry.h"
#include "engine/core/hash.h"
#include "engine/core/trace.h"
#include "engine/core/vrf.h"
#include "engine/rx/rx_socks.h"
#include "engine/shm/nwp.h"
#include "engine/tx/tx_packet.h"
#include "engine/tx/tx_wheel.h"
#include "lumo/bfd.h"
#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/net.h"
#include "platform/thread.h"

namespace lumo {

namespace {

uint64_t plat_raw_clock_ns() {
    return plat::ktime_get_raw_ns();
}

plat::notifier_block netdev_notifier{netdev_callback, 0};

// One wheel for every CPU i of the mask below the count. -ENOMEM when one cannot be had.
int allocate_wheels() {
    wheel_cpu_choice choice =
        choose_wheel_cpus(plat::saved_command_line(), plat::num_online_cpus(), wheel_cpus);
    if (choice.count < 1 || choice.mask == 0) {
        return 0;
    }
    for (int i = 0;; ++i) {
        if ((choice.mask & 1u) != 0) {
            tx_wheel *w = allocate_wheel(i, choice.count);
            if (w == nullptr) {
                return -ENOMEM;
            }
            wheels[i] = w;
            num_tx_wheels += 1;
        }
        choice.mask >>= 1;
        if (choice.mask == 0 || i + 1 >= choice.count) {
            return 0;
        }
    }
}

void stop_wheels_after_failure() {
    // A wheel's slot is its CPU.
    for (int cpu = 0; cpu < LUMO_MAX_WHEELS; ++cpu) {
        if (wheels[cpu] != nullptr) {
            LUMO_LOG(1, "lumo Netlink: Calling free_wheel on the tx wheel of CPU %d", cpu);
            free_wheel(wheels[cpu]);
        }
    }
}

// Everything start made after the wheels, once the notifier and the cleanup thread are gone:
// the rx sessions (which hold their VRFs), the VRFs, the periodic statistics, then the wheels. A
// round of periodic statistics in progress may drop a VRF reference, so the deferred releases are
// run once more after it.
void release_engine() {
    lumo_rx_release_all();
    lumo_vrf_release_all();
    plat::cancel_delayed_work_sync(&session_stats_dwork);
    lumo_vrf_release_deferred();
    lumo_release_wheels();
    nwp_destroy(&nwp);
}

void clear_hash_tables() {
    for (auto &bucket : lumo_session_ht) {
        bucket.first = nullptr;
    }
    for (auto &bucket : lumo_packet_ht) {
        bucket.first = nullptr;
    }
}

}  // namespace

// Isolated CPUs on the command line (plain substring tests, first match wins) leave the low
// CPUs to the wheels; otherwise small machines use CPU 0 and larger ones the wheel_cpus
// parameter.
wheel_cpu_choice choose_wheel_cpus(const char *cmdline, int online, unsigned param) {
    if (std::strstr(cmdline, "isolcpus=1") != nullptr) {
        return {0x1, 1};
    }
    if (std::strstr(cmdline, "isolcpus=2") != nullptr ||
        std::strstr(cmdline, "isolcpus=3") != nullptr) {
        return {0x2, 2};
    }
    if (std::strstr(cmdline, "isolcpus") != nullptr) {  // "isolcpus=4" and any other form
        return online < 4 ? wheel_cpu_choice{0x1, 1} : wheel_cpu_choice{0x6, 4};
    }
    if (online == 1 || online == 2) {
        return {0x1, online};
    }
    return {param & 0xFFFFu, online};
}

int wheel_cpu_choice::wheels() const {
    int n = 0;
    for (int i = 0; i < count && i < 32; ++i) {
        n += (mask >> i) & 1u;
    }
    return n;
}

int lumo_init() {
    // Keyed authentication numbers its packets from the raw clock: the platform's, so that the
    // sim's virtual time drives them too.
    lumo_bfd_set_raw_clock(plat_raw_clock_ns);
    lumo_debug_init();
    lumo_vrf_registry_init();
    clear_hash_tables();
    lumo_tx_start();
    if (toggle_BfdShmemStats_enabled) {
        nwp_initialize(&nwp);
    }

    for (auto &w : wheels) {
        w = nullptr;
    }
    num_tx_wheels = 0;
    if (allocate_wheels() != 0) {
        stop_wheels_after_failure();
        lumo_release_wheels();
        nwp_destroy(&nwp);
        LUMO_LOG(1, "lumo Netlink: Unable to allocate tx wheels");
        return -ENOMEM;
    }

    // Control messages can arrive once the notifier is registered, and one of them arms this.
    lumo_periodic_stats_init();

    // Replays the registration of every existing namespace: each gets its VRF here.
    int err = plat::register_netdevice_notifier(&netdev_notifier);
    if (err != 0) {
        LUMO_LOG(1, "lumo Netlink: Error registering netdev notifier");
        release_engine();
        return err;
    }

    plat::task_struct *task = nullptr;
    err = plat::kthread_create(lumo_vrf_cleanup, nullptr, "lumo_vrf_cleanup", &task);
    if (err != 0) {
        LUMO_LOG(1, "lumo Netlink: Error starting lumo_vrf_cleanup task");
        plat::unregister_netdevice_notifier(&netdev_notifier);
        release_engine();
        return err;
    }
    lumo_vrf_cleanup_polls = !plat::net_wake_on_use_drop(task);
    {
        plat::spin_guard_bh guard(lumo_vrf_lock);
        lumo_vrf_cleanup_task = task;
    }
    plat::wake_up_process(task);
    return 0;
}

void lumo_exit() {
    plat::task_struct *task = nullptr;
    {
        plat::spin_guard_bh guard(lumo_vrf_lock);
        task = lumo_vrf_cleanup_task;
        lumo_vrf_cleanup_task = nullptr;
    }
    if (task != nullptr) {
        (void)plat::net_wake_on_use_drop(nullptr);
        plat::kthread_stop(task);
    }
    // Replays the unregistration of every namespace still there.
    plat::unregister_netdevice_notifier(&netdev_notifier);
    release_engine();
}

// `pid` is left 0: the engine does not know its process; the daemon fills it in.
void lumo_fill_status(plat::net *ns, lumo_status_record *out) {
    *out = {};
    out->version = LUMO_PROTOCOL_VERSION;
    out->hz = plat::hz();
    out->shmem_stats_enabled = toggle_BfdShmemStats_enabled ? 1 : 0;
    out->wheel_cpus = wheel_cpus;
    for (int i = 0; i < LUMO_MAX_WHEELS; ++i) {
        if (wheels[i] != nullptr) {
            out->wheel_mask |= 1u << i;
        }
    }
    out->num_tx_wheels = static_cast<uint32_t>(num_tx_wheels);
    out->online_cpus = static_cast<uint32_t>(plat::num_online_cpus());
    out->namespace_id = plat::net_id(ns);
    lumo_vrf *vrf = find_vrf(ns);
    if (vrf != nullptr) {
        out->vrf_present = 1;
        lumo_netlink_put_vrf(vrf);
    }
    out->num_vrfs = lumo_vrf_count();
}

}  // namespace lumo
