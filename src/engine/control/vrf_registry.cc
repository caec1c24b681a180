// The VRFs' lifecycle: creation on the namespace's "lo" registration, the cleanup thread that
// unlists and empties a VRF whose namespace is unused, and the release in process context.
#include "engine/control/vrf_registry.h"

#include <cstring>

#include "engine/control/dispatch.h"
#include "engine/core/params.h"
#include "engine/core/trace.h"
#include "engine/core/vrf.h"
#include "engine/rx/rx_socks.h"
#include "engine/shm/module_stats.h"
#include "engine/shm/nwp.h"
#include "engine/tx/tx_socks.h"
#include "platform/alloc.h"
#include "platform/net.h"

namespace lumo {

namespace {

[[nodiscard]] lumo_vrf *vrf_of_list(list_head *link) {
    return lumo_list_entry(link, lumo_vrf, list);
}

// Closes the VRF's sockets and frees it. Process context, no lock held. Once the receive
// sockets are released no data-ready callback uses the VRF any more (the platform waits for
// running callbacks), so the record can go.
void release_vrf(lumo_vrf *vrf) {
    LUMO_LOG(3, "lumo Netlink: Deleting VRF on last ref %p", static_cast<void *>(vrf));
    // Read while the transmit sockets still hold the namespace.
    const uint32_t md_key = plat::net_id(vrf->net);
    plat::netlink_kernel_release(vrf->nl_sock);
    vrf->nl_sock = nullptr;
    lumo_rx_free(vrf);
    lumo_tx_free(vrf);
    if (toggle_BfdShmemStats_enabled) {
        plat::spin_guard_bh guard(lumo_nacre_lock);
        nwp_delete_md_entry(&nwp, md_key);
    }
    LUMO_LOG(2, "lumo Netlink: Destroyed vrf %p", static_cast<void *>(vrf));
    plat::kdelete(vrf);
}

// Creates the VRF of `ns`: record, control endpoint, receive and transmit sockets, then lists
// it. 0, or the negative errno of what failed: the namespace is then left without a VRF (its
// messages are answered -ENODEV) until the platform announces it again.
int create_vrf(plat::net *ns) {
    auto *vrf = plat::knew<lumo_vrf>(plat::GFP_KERNEL);
    if (vrf == nullptr) {
        LUMO_LOG(1, "lumo Netlink: Unable to create vrf");
        return -ENOMEM;
    }
    vrf->refcnt.store(1, std::memory_order_relaxed);
    vrf->net = ns;
    vrf->ns_refs = 0;

    int err = 0;
    vrf->nl_sock = plat::netlink_kernel_create(ns, receive_netlink, LUMO_NUM_GROUPS, &err);
    if (vrf->nl_sock == nullptr) {
        LUMO_LOG(1, "lumo Netlink: Failed to register netlink protocol");
        LUMO_LOG(1, "lumo Netlink: Unable to create vrf");
        plat::kdelete(vrf);
        return err;
    }
    INIT_LIST_HEAD(&vrf->rx_sessions);
    INIT_LIST_HEAD(&vrf->tx_packets);

    if (err = lumo_rx_init(vrf); err != 0) {
        plat::netlink_kernel_release(vrf->nl_sock);
        LUMO_LOG(1, "lumo Netlink: Unable to create vrf");
        plat::kdelete(vrf);
        return err;
    }
    if (err = lumo_tx_init(vrf); err != 0) {
        lumo_rx_free(vrf);
        plat::netlink_kernel_release(vrf->nl_sock);
        LUMO_LOG(1, "lumo Netlink: Unable to create vrf");
        plat::kdelete(vrf);
        return err;
    }
    // The entry exists from creation on; the VRF is not listed yet, so nothing else counts.
    if (toggle_BfdShmemStats_enabled) {
        write_nacre_md_stats(vrf);
    }
    lumo_vrf_list_add(vrf);
    LUMO_LOG(2, "lumo Netlink: Created vrf %p", static_cast<void *>(vrf));
    return 0;
}

}  // namespace

int netdev_callback(plat::notifier_block * /*nb*/, unsigned long event, void *ptr) {
    const plat::net_device *dev = plat::netdev_notifier_info_to_dev(ptr);
    if (std::strcmp(dev->name, "lo") != 0) {
        return plat::NOTIFY_OK;
    }
    LUMO_LOG(2, "lumo Netlink: Received netdev type %lx for dev %s(%u) namespace %p", event,
             dev->name, static_cast<unsigned>(dev->ifindex), static_cast<void *>(dev->nd_net));
    if (event == plat::NETDEV_REGISTER) {
        // A refusal tells the platform why: a shortage is announced again later.
        return plat::notifier_from_errno(create_vrf(dev->nd_net));
    }
    if (event == plat::NETDEV_UNREGISTER) {
        // The transmit sockets keep the namespace alive while its VRF is registered, so this
        // is a namespace torn down under its VRF (as in the replay at stop).
        lumo_vrf *vrf = find_vrf(dev->nd_net);
        if (vrf != nullptr) {
            LUMO_WARN(true, "Found Vrf %p (net: %p)", static_cast<void *>(vrf),
                      static_cast<void *>(dev->nd_net));
            lumo_netlink_put_vrf(vrf);
        }
    }
    return plat::NOTIFY_OK;
}

int lumo_vrf_release_deferred() {
    int released = 0;
    for (lumo_vrf *vrf = lumo_vrf_take_released(); vrf != nullptr; vrf = lumo_vrf_take_released()) {
        release_vrf(vrf);
        ++released;
    }
    return released;
}

int lumo_vrf_cleanup(void * /*arg*/) {
    while (!plat::kthread_should_stop()) {
        // A VRF whose namespace is used by nothing but the VRF's own transmit sockets goes.
        // Moved out under the lock, released after it: release closes sockets and may sleep.
        list_head unused;
        {
            plat::spin_guard_bh guard(lumo_vrf_lock);
            list_head *next = nullptr;
            for (list_head *pos = lumo_vrf_list.next; pos != &lumo_vrf_list; pos = next) {
                next = pos->next;
                lumo_vrf *vrf = vrf_of_list(pos);
                if (vrf->ns_refs != 0 && vrf->ns_refs == plat::net_use_count(vrf->net)) {
                    LUMO_LOG(2, "lumo Netlink: Removing vrf %p from list",
                             static_cast<void *>(vrf));
                    lumo_vrf_unlist_locked(vrf, &unused);
                }
            }
        }
        int done = 0;
        while (!list_empty(&unused)) {
            lumo_vrf *vrf = vrf_of_list(unused.next);
            list_del_init(&vrf->list);
            // Its namespace is gone: no agent reaches its sessions and packets any more. They
            // go as deletions would (timers stopped, latches released, shared-memory entries
            // removed); the sessions' references with them, so that the registry's is the last.
            lumo_rx_clear(vrf);
            lumo_tx_clear(vrf);
            lumo_netlink_put_vrf(vrf);
            ++done;
        }
        done += lumo_vrf_release_deferred();
        if (done == 0) {
            // Woken by a release, a stop, or (when it does not poll) the platform's news that a
            // use count may have dropped.
            plat::schedule_timeout_interruptible(
                lumo_vrf_cleanup_polls ? static_cast<long>(LUMO_VRF_CLEANUP_PERIOD_JIFFIES)
                                       : plat::MAX_SCHEDULE_TIMEOUT);
        }
    }
    return 0;
}

void lumo_vrf_release_all() {
    list_head all;
    {
        plat::spin_guard_bh guard(lumo_vrf_lock);
        while (!list_empty(&lumo_vrf_list)) {
            lumo_vrf *vrf = vrf_of_list(lumo_vrf_list.next);
            lumo_vrf_unlist_locked(vrf, &all);
        }
    }
    // Newest first, so the default VRF goes last.
    while (!list_empty(&all)) {
        lumo_vrf *vrf = vrf_of_list(all.next);
        list_del_init(&vrf->list);
        lumo_netlink_put_vrf(vrf);
    }
    lumo_vrf_release_deferred();
}

}  // namespace lumo
