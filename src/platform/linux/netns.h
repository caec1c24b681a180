// Network namespaces served by lumod: the records behind the engine's `net`, their life, the
// thread that enters them, and the namespace watcher (netns_watch.cc).
//
// A namespace is served from the moment it is found (the initial one at start, the others when
// they appear bound under the namespace folder) and is announced to the netdevice notifiers as
// the registration of its "lo". A registration refused for want of descriptors or memory is
// announced again by the watcher a second later, or 250 ms after the last attempt once lumod
// frees a descriptor (a connection, an endpoint or a socket closed), until it stands or the
// namespace is unused; another refusal is final.
//
// It is in use while it is the initial namespace, is bound under the folder, or has a process
// other than lumod living in it. Once it is not in use and the engine holds no ordinary socket
// in it any more, its "lo" unregisters; once the engine holds nothing at all in it (endpoint,
// sockets), lumod closes its descriptors and forgets it, so the kernel can destroy it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/net.h"

namespace lumo::plat {

namespace linux_backend {
struct packet_rx;
}

// Locking: the atomics are read anywhere; the other fields change only under the namespace
// mutex (netns.cc), which every notifier call runs under.
struct net {
    uint32_t inode = 0;  // the identifier
    int fd = -1;         // the namespace file, open for the record's life
    bool initial = false;
    uint64_t order = 0;                      // creation order of the records
    net_device lo{};                         // "lo" with its index in this namespace
    std::atomic<bool> bound{false};          // bound under the namespace folder
    std::atomic<bool> foreign_users{false};  // a process other than lumod lives in it
    std::atomic<unsigned> sock_refs{0};      // the engine's ordinary sockets in it
    std::atomic<unsigned> holds{0};          // every endpoint and socket of the engine in it
    // Unbound while the watcher had started scans up to unbound_scan: until a later scan has
    // looked for processes living in it, it is not known to be unused.
    std::atomic<bool> awaiting_scan{false};
    uint64_t unbound_scan = 0;
    bool registered = false;  // "lo" registration announced
    // The notifiers have run for the registration: the endpoints made from now on listen at
    // once (the earlier ones listen when it is set).
    std::atomic<bool> serving{false};
    bool unregistered = false;  // "lo" unregistration announced
    // The last refusal of the registration by a notifier (negative errno; 0 while it stands),
    // and when it was announced last: a refusal for want of resources is announced again.
    int register_error = 0;
    std::chrono::steady_clock::time_point register_tried{};
    linux_backend::packet_rx *rx = nullptr;  // receive rings, while receive sockets exist
};

}  // namespace lumo::plat

namespace lumo::plat::linux_backend {

// Opens the namespace the process runs in as the initial one (once per process).
[[nodiscard]] int open_initial_namespace();
[[nodiscard]] net *initial_net();

// Runs fn with the calling context inside the namespace: in the caller's thread for the
// initial namespace, else on the namespace thread, which enters the namespace (setns) for the
// call and returns to the initial namespace afterwards, so that it never keeps one alive.
// Sockets created by fn belong to the namespace. Returns fn's result, or a negative errno
// when the namespace cannot be entered.
[[nodiscard]] int run_in_namespace(net *ns, const std::function<int()> &fn);

// The engine made or released an object of the namespace (endpoint or socket); `ordinary`
// for sockets that hold a reference on it. Releasing the last one may let it die.
void net_hold(net *ns, bool ordinary);
void net_unhold(net *ns, bool ordinary);

// ---- used by the watcher ----
// The record of the namespace with this inode, or null. Namespace mutex held.
net *find_net_locked(uint32_t inode);
// Creates the record of a namespace bound under the folder (fd is taken over) and announces
// it. Namespace mutex held. Null when the file is not a network namespace.
net *add_net_locked(int fd, uint32_t inode);
// Announces the unregistration of namespaces no longer in use and forgets those the engine
// holds nothing in. Namespace mutex held. True when the watcher must look again later: an
// unbound namespace remains (a process may leave it), or a forgotten record awaits its
// grace period.
bool reap_nets_locked();
// Calls fn for every record. Namespace mutex held.
void for_each_net_locked(const std::function<void(net *)> &fn);
// The namespace mutex, for the watcher's scans.
void lock_namespaces();
void unlock_namespaces();

// Starts and stops the watcher thread (netns_watch.cc).
[[nodiscard]] int start_namespace_watcher();
void stop_namespace_watcher();
// Asks the watcher to look at the namespaces again (a release may let one die).
void kick_namespace_watcher();
// lumod closed a descriptor: a refused registration may be retried now. Cheap when none is.
void descriptor_freed();
// Whether some refused registration waits for its retry. No lock needed.
[[nodiscard]] bool registration_retry_waiting();
// Announces again the registrations refused for want of resources that are due (`freed`: a
// descriptor came free since the last call). Namespace mutex held. When the next one is due,
// or the zero time point when none waits.
std::chrono::steady_clock::time_point retry_registrations_locked(bool freed);

}  // namespace lumo::plat::linux_backend
