// The VRFs' lifecycle on top of the record of core/vrf.h: a VRF is created when its
// namespace's "lo" registers, unlisted and emptied by the cleanup thread once its namespace is
// unused, and released there in process context.
#pragma once

#include "platform/net.h"

namespace lumo {

// Netdevice notifier: creates the VRF of a namespace whose "lo" registers. NOTIFY_OK, or the
// creation's failure as notifier_from_errno() (the platform announces it again after a
// shortage).
int netdev_callback(plat::notifier_block *nb, unsigned long event, void *ptr);
// Body of the thread "lumo_vrf_cleanup".
int lumo_vrf_cleanup(void *arg);

// At stop or after a failed start, once the cleanup thread and the notifier are gone: unlists
// every VRF, drops the registry's references and releases every VRF whose count reached 0.
void lumo_vrf_release_all();
// Releases the VRFs handed over by lumo_netlink_put_vrf(). Process context. Returns how many.
int lumo_vrf_release_deferred();

}  // namespace lumo
