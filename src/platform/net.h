// Network namespaces and the netdevice notifier through which the engine learns of them.
//
// A namespace appears to the engine as the registration of its loopback device "lo" and goes
// as its unregistration. The notifier is told of every namespace that exists when it is
// registered (in creation order) and, when it is unregistered, of the unregistration of every
// namespace still there.
//
// A notifier refuses a registration by returning notifier_from_errno(err): the chain stops
// there and the notifiers called before it are told of the unregistration, so that the
// namespace is registered with every notifier or with none. A refusal for want of resources
// (transient_register_error()) is not final: the platform announces the registration again
// later, a second after the failure and sooner once resources come back, until it succeeds or
// the namespace goes; it logs the first failure of a streak and the recovery. Any other
// refusal is final: logged once, the namespace is not served.
#pragma once

#include <cerrno>
#include <cstdint>

namespace lumo::plat {

struct net;
struct task_struct;

inline constexpr unsigned long NETDEV_REGISTER = 5;
inline constexpr unsigned long NETDEV_UNREGISTER = 6;
inline constexpr int NOTIFY_DONE = 0;
inline constexpr int NOTIFY_OK = 1;
inline constexpr int NOTIFY_STOP_MASK = 0x8000;
inline constexpr int NOTIFY_BAD = NOTIFY_STOP_MASK | 0x0002;

// A notifier's answer that carries a negative errno (NOTIFY_OK for 0), and back.
[[nodiscard]] constexpr int notifier_from_errno(int err) {
    return err != 0 ? NOTIFY_STOP_MASK | (NOTIFY_OK - err) : NOTIFY_OK;
}
[[nodiscard]] constexpr int notifier_to_errno(int ret) {
    ret &= ~NOTIFY_STOP_MASK;
    return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

// Whether a refused registration (negative errno) is tried again: the failure came from a
// shortage of descriptors or memory.
[[nodiscard]] constexpr bool transient_register_error(int err) {
    return err == -EMFILE || err == -ENFILE || err == -ENOMEM || err == -ENOBUFS;
}

struct net_device {
    const char *name;
    int ifindex;
    net *nd_net;
};

struct notifier_block {
    int (*notifier_call)(notifier_block *nb, unsigned long event, void *ptr) = nullptr;
    int priority = 0;
};

[[nodiscard]] inline net_device *netdev_notifier_info_to_dev(void *ptr) {
    return static_cast<net_device *>(ptr);
}

// 0 or a negative errno. Replays NETDEV_REGISTER of every existing namespace's "lo".
[[nodiscard]] int register_netdevice_notifier(notifier_block *nb);
// Replays NETDEV_UNREGISTER of every existing namespace's "lo", then removes the notifier.
int unregister_netdevice_notifier(notifier_block *nb);

// The namespace's 32-bit identifier (its inode number on Linux).
[[nodiscard]] uint32_t net_id(const net *ns);
// The namespace's use count: the references of the engine's own transmit sockets plus one for
// each other user (bound under the namespace folder, a process living in it, the initial
// namespace itself). Read without synchronisation.
[[nodiscard]] unsigned net_use_count(const net *ns);
// Names the thread to wake whenever a namespace's use count may have dropped (null: none; once
// this returns, the previous thread is not woken any more). True when the backend sees every
// such change and wakes the thread for it, so that the thread need not poll the counts.
bool net_wake_on_use_drop(task_struct *t);

}  // namespace lumo::plat
