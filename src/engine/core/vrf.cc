// The VRF record's registry: lookups with references, the last reference's hand-over to the
// cleanup thread, and the counts of a VRF's sessions and packets.
#include "engine/core/vrf.h"

#include "engine/core/trace.h"

namespace lumo {

// Keeps the listed VRFs in a list and a hash that change together under lumo_vrf_lock, and hands
// out counted references to them. Unlisting takes a VRF out of both; when its last reference is
// dropped, the same list link puts it on a release queue, which lumo_vrf_take_released() empties
// one VRF at a time. Session and packet counts come from walking the VRF's own lists under rx_lock
// or tx_lock.
list_head lumo_vrf_list;
hlist_head lumo_vrf_ht[LUMO_VRF_HASH_SIZE];
plat::task_struct *lumo_vrf_cleanup_task = nullptr;
bool lumo_vrf_cleanup_polls = true;

namespace {

// VRFs whose last reference is gone, waiting for their release in process context; linked
// through lumo_vrf.list, which is free once the VRF is unlisted.
list_head lumo_vrf_release_list LUMO_GUARDED_BY(lumo_vrf_lock);

[[nodiscard]] uint32_t vrf_bucket(const plat::net *ns) {
    return hash_64(reinterpret_cast<uintptr_t>(ns), LUMO_VRF_HASH_BITS);
}

[[nodiscard]] lumo_vrf *vrf_of_list(list_head *link) {
    return lumo_list_entry(link, lumo_vrf, list);
}

// Walks the whole list, so the cost grows with its length and the lock guarding it must be held
// throughout; an empty list gives 0.
[[nodiscard]] int count_entries(const list_head *head) {
    int n = 0;
    for (const list_head *pos = head->next; pos != head; pos = pos->next) {
        ++n;
    }
    return n;
}

}  // namespace

void lumo_vrf_registry_init() {
    plat::spin_guard_bh guard(lumo_vrf_lock);
    INIT_LIST_HEAD(&lumo_vrf_list);
    INIT_LIST_HEAD(&lumo_vrf_release_list);
    for (auto &bucket : lumo_vrf_ht) {
        bucket.first = nullptr;
    }
}

lumo_vrf *find_vrf(const plat::net *ns) {
    lumo_vrf *found = nullptr;
    {
        plat::spin_guard_bh guard(lumo_vrf_lock);
        for (hlist_node *n = lumo_vrf_ht[vrf_bucket(ns)].first; n != nullptr; n = n->next) {
            auto *vrf = lumo_list_entry(n, lumo_vrf, hnode);
            if (vrf->net == ns) {
                // Taken before the lock is released, so the VRF cannot be unlisted and lose its
                // last reference before the caller owns one.
                vrf->refcnt.fetch_add(1, std::memory_order_relaxed);
                found = vrf;
                break;
            }
        }
    }
    if (found != nullptr) {
        LUMO_LOG(3, "lumo Netlink: Found existing vrf");
    }
    return found;
}

void lumo_netlink_get_vrf(lumo_vrf *vrf) {
    // No lock is taken, so the caller must already own a reference that keeps the count above 0.
    vrf->refcnt.fetch_add(1, std::memory_order_relaxed);
}

void lumo_netlink_put_vrf(lumo_vrf *vrf) {
    // fetch_sub returns the old count: a drop from 2 to 1 returns here, a drop from 1 to 0 goes
    // on. That last drop takes lumo_vrf_lock, so the caller must not hold it.
    if (vrf->refcnt.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    plat::spin_guard_bh guard(lumo_vrf_lock);
    // The registry's reference goes only after unlisting, so the link is free here.
    if (LUMO_WARN(!list_empty(&vrf->list),
                  "lumo Netlink: last reference of listed vrf of namespace %u",
                  plat::net_id(vrf->net))) {
        return;
    }
    list_add_tail(&vrf->list, &lumo_vrf_release_list);
    if (lumo_vrf_cleanup_task != nullptr) {
        plat::wake_up_process(lumo_vrf_cleanup_task);
    }
}

lumo_vrf *lumo_get_default_vrf() {
    plat::spin_guard_bh guard(lumo_vrf_lock);
    if (list_empty(&lumo_vrf_list)) {
        return nullptr;
    }
    lumo_vrf *vrf = vrf_of_list(lumo_vrf_list.prev);
    vrf->refcnt.fetch_add(1, std::memory_order_relaxed);
    return vrf;
}

unsigned lumo_vrf_count() {
    plat::spin_guard_bh guard(lumo_vrf_lock);
    unsigned n = 0;
    for (const list_head *pos = lumo_vrf_list.next; pos != &lumo_vrf_list; pos = pos->next) {
        ++n;
    }
    return n;
}

void lumo_vrf_list_add(lumo_vrf *vrf) {
    plat::spin_guard_bh guard(lumo_vrf_lock);
    list_add(&vrf->list, &lumo_vrf_list);
    hlist_add_head(&vrf->hnode, &lumo_vrf_ht[vrf_bucket(vrf->net)]);
}

void lumo_vrf_unlist_locked(lumo_vrf *vrf, list_head *to) {
    // The link must leave the public list before it joins `to`, because both use the same field.
    // The reference count is not touched here.
    list_del_init(&vrf->list);
    list_add_tail(&vrf->list, to);
    hlist_del_init(&vrf->hnode);
    vrf->unlisted.store(true, std::memory_order_relaxed);
}

lumo_vrf *lumo_vrf_take_released() {
    plat::spin_guard_bh guard(lumo_vrf_lock);
    if (list_empty(&lumo_vrf_release_list)) {
        return nullptr;
    }
    lumo_vrf *vrf = vrf_of_list(lumo_vrf_release_list.next);
    // The count is already 0 and the VRF is now on no list, so the caller takes charge of it.
    list_del_init(&vrf->list);
    return vrf;
}

int lumo_calculate_rx_count_locked(lumo_vrf *vrf) {
    return count_entries(&vrf->rx_sessions);
}

int lumo_calculate_rx_count(lumo_vrf *vrf) {
    plat::spin_guard_bh guard(rx_lock);
    return lumo_calculate_rx_count_locked(vrf);
}

int lumo_calculate_tx_count_locked(lumo_vrf *vrf) {
    return count_entries(&vrf->tx_packets);
}

int lumo_calculate_tx_count(lumo_vrf *vrf) {
    plat::spin_guard_bh guard(tx_lock);
    return lumo_calculate_tx_count_locked(vrf);
}

}  // namespace lumo
