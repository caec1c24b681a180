// Namespace records, the namespace thread and the netdevice notifier chain.
#include "platform/linux/netns.h"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/runtime.h"
#include "platform/linux/transport.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace lumo::plat {

namespace {

using linux_backend::run_in_namespace;

// The namespace mutex plays the part of the kernel's RTNL: records, notifiers and every
// notifier call are serialised by it.
// The tables live for the process's life (never destroyed, so no exit-time destructor races
// a thread still running).
std::mutex &g_mutex = *new std::mutex;
std::vector<net *> &g_nets = *new std::vector<net *>;  // creation order
std::vector<notifier_block *> &g_notifiers = *new std::vector<notifier_block *>;
uint64_t g_next_order = 1;

// Records of namespaces lumod has let go, freed after a grace period.
struct retired {
    net *ns;
    std::chrono::steady_clock::time_point free_after;
};
std::vector<retired> &g_retired = *new std::vector<retired>;
constexpr auto k_retire_grace = std::chrono::seconds(10);
// Woken after every reap: use counts drop only in this file's scans and releases, each of
// which reaps.
task_struct *g_use_waiter = nullptr;
net *g_initial = nullptr;

// A registration refused for want of resources is announced again this long after the last
// attempt, or, once lumod frees a descriptor, after the shorter time.
constexpr auto k_register_retry = std::chrono::seconds(1);
constexpr auto k_register_retry_freed = std::chrono::milliseconds(250);
// Some registration waits for its retry (read by descriptor_freed() without the mutex).
std::atomic<bool> g_retry_waiting{false};

// ---- the namespace thread ----

struct ns_thread {
    std::mutex call;  // one call at a time
    std::mutex mutex;
    std::condition_variable cv;
    const std::function<int()> *job = nullptr;
    net *target = nullptr;
    int result = 0;
    bool done = false;
    std::thread thread;
    int home_fd = -1;
};

ns_thread &helper() {
    static ns_thread *h = [] {
        auto *t = new ns_thread;
        t->home_fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        t->thread = std::thread([t] {
            linux_backend::setup_thread("lumo_netns", -1, linux_backend::thread_policy::normal,
                                        false);
            std::unique_lock<std::mutex> lk(t->mutex);
            for (;;) {
                t->cv.wait(lk, [t] { return t->job != nullptr; });
                int result;
                if (setns(t->target->fd, CLONE_NEWNET) != 0) {
                    result = -errno;
                } else {
                    result = (*t->job)();
                    if (setns(t->home_fd, CLONE_NEWNET) != 0) {
                        log_warn("lumo platform: cannot return to the initial namespace (%d)",
                                 errno);
                    }
                }
                t->job = nullptr;
                t->result = result;
                t->done = true;
                t->cv.notify_all();
            }
        });
        t->thread.detach();
        return t;
    }();
    return *h;
}

int read_lo_ifindex(net *ns) {
    int index = run_in_namespace(ns, [] {
        unsigned i = if_nametoindex("lo");
        return i == 0 ? -errno : static_cast<int>(i);
    });
    return index > 0 ? index : 1;  // "lo" is index 1 in every namespace
}

net *new_record(int fd, uint32_t inode, bool initial) {
    auto *ns = new net;
    ns->fd = fd;
    ns->inode = inode;
    ns->initial = initial;
    ns->order = g_next_order++;
    ns->lo.name = "lo";
    ns->lo.nd_net = ns;
    ns->lo.ifindex = read_lo_ifindex(ns);
    g_nets.push_back(ns);
    return ns;
}

void announce_unregister_locked(net *ns) {
    for (notifier_block *nb : g_notifiers) {
        nb->notifier_call(nb, NETDEV_UNREGISTER, &ns->lo);
    }
}

// Announces the registration of ns's "lo" to `nbs` in order. A refusal stops the chain, and the
// notifiers before the refusing one are told of the unregistration (as the kernel rolls a
// failed registration back). 0 or the refusal's errno.
int announce_register_locked(net *ns, const std::vector<notifier_block *> &nbs) {
    for (size_t i = 0; i < nbs.size(); ++i) {
        const int ret = nbs[i]->notifier_call(nbs[i], NETDEV_REGISTER, &ns->lo);
        if (int err = notifier_to_errno(ret); err != 0) {
            for (size_t j = 0; j < i; ++j) {
                nbs[j]->notifier_call(nbs[j], NETDEV_UNREGISTER, &ns->lo);
            }
            return err;
        }
        if ((ret & NOTIFY_STOP_MASK) != 0) {
            break;
        }
    }
    return 0;
}

// The outcome of an announced registration. Once it stands, the notifiers have made and listed
// the namespace's VRF: its endpoint may answer. The first refusal of a streak is logged, and
// the recovery.
void registration_done_locked(net *ns, int err) {
    const int before = ns->register_error;
    ns->register_error = err;
    ns->register_tried = std::chrono::steady_clock::now();
    if (err == 0) {
        if (before != 0) {
            log_info("lumo platform: namespace %u is served: its set-up succeeded on a retry",
                     ns->inode);
        }
        ns->serving.store(true);
        linux_backend::serve_endpoints(ns);
        return;
    }
    ns->serving.store(false);
    if (!transient_register_error(err)) {
        if (before == 0 || transient_register_error(before)) {
            log_info("lumo platform: namespace %u cannot be set up (%d): not served", ns->inode,
                     err);
        }
        return;
    }
    if (before == 0) {
        log_info(
            "lumo platform: namespace %u cannot be set up for want of resources (%d): not "
            "served, retrying",
            ns->inode, err);
    }
    g_retry_waiting.store(true);
    linux_backend::kick_namespace_watcher();  // its next wake-up accounts for the retry
}

void register_locked(net *ns) {
    registration_done_locked(ns, announce_register_locked(ns, g_notifiers));
}

bool in_use(const net *ns) {
    return ns->initial || ns->bound.load() || ns->foreign_users.load() || ns->awaiting_scan.load();
}

}  // namespace

int register_netdevice_notifier(notifier_block *nb) {
    std::lock_guard<std::mutex> g(g_mutex);
    if (std::find(g_notifiers.begin(), g_notifiers.end(), nb) != g_notifiers.end()) {
        return -EEXIST;
    }
    // Higher priority first; equal priorities in registration order.
    auto pos = std::find_if(g_notifiers.begin(), g_notifiers.end(),
                            [nb](notifier_block *o) { return o->priority < nb->priority; });
    g_notifiers.insert(pos, nb);
    for (net *ns : g_nets) {
        // A refused registration is announced to every notifier when it is retried.
        if (!ns->registered || ns->unregistered || ns->register_error != 0) {
            continue;
        }
        int err = announce_register_locked(ns, {nb});
        if (err != 0) {
            // Registered with every notifier or with none.
            for (notifier_block *other : g_notifiers) {
                if (other != nb) {
                    other->notifier_call(other, NETDEV_UNREGISTER, &ns->lo);
                }
            }
        }
        registration_done_locked(ns, err);
    }
    return 0;
}

int unregister_netdevice_notifier(notifier_block *nb) {
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = std::find(g_notifiers.begin(), g_notifiers.end(), nb);
    if (it == g_notifiers.end()) {
        return -ENOENT;
    }
    for (net *ns : g_nets) {
        if (ns->registered && !ns->unregistered && ns->register_error == 0) {
            nb->notifier_call(nb, NETDEV_UNREGISTER, &ns->lo);
        }
    }
    g_notifiers.erase(std::find(g_notifiers.begin(), g_notifiers.end(), nb));
    return 0;
}

uint32_t net_id(const net *ns) {
    return ns->inode;
}

unsigned net_use_count(const net *ns) {
    return ns->sock_refs.load(std::memory_order_relaxed) + (in_use(ns) ? 1 : 0);
}

bool net_wake_on_use_drop(task_struct *t) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_use_waiter = t;
    return true;
}

}  // namespace lumo::plat

namespace lumo::plat::linux_backend {

int open_initial_namespace() {
    std::lock_guard<std::mutex> g(g_mutex);
    if (g_initial != nullptr) {
        return 0;
    }
    int fd = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = -errno;
        close(fd);
        return err;
    }
    g_initial = new_record(fd, static_cast<uint32_t>(st.st_ino), true);
    g_initial->registered = true;
    return 0;
}

net *initial_net() {
    std::lock_guard<std::mutex> g(g_mutex);
    return g_initial;
}

int run_in_namespace(net *ns, const std::function<int()> &fn) {
    if (ns->initial) {
        return fn();
    }
    ns_thread &h = helper();
    std::lock_guard<std::mutex> call(h.call);
    std::unique_lock<std::mutex> lk(h.mutex);
    h.target = ns;
    h.job = &fn;
    h.done = false;
    h.cv.notify_all();
    h.cv.wait(lk, [&h] { return h.done; });
    return h.result;
}

void net_hold(net *ns, bool ordinary) {
    ns->holds.fetch_add(1);
    if (ordinary) {
        ns->sock_refs.fetch_add(1);
    }
}

void net_unhold(net *ns, bool ordinary) {
    if (ordinary) {
        ns->sock_refs.fetch_sub(1);
    }
    ns->holds.fetch_sub(1);
    kick_namespace_watcher();
}

net *find_net_locked(uint32_t inode) {
    for (net *ns : g_nets) {
        if (ns->inode == inode) {
            return ns;
        }
    }
    return nullptr;
}

net *add_net_locked(int fd, uint32_t inode) {
    if (ioctl(fd, NS_GET_NSTYPE) != CLONE_NEWNET) {
        close(fd);
        return nullptr;
    }
    // A descriptor opened through the bind mount would keep the mount busy (a plain umount
    // would fail): keep one opened through /proc from inside the namespace instead.
    net probe;
    probe.fd = fd;
    int proc_fd = run_in_namespace(&probe, [] {
        int f = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        return f < 0 ? -errno : f;
    });
    if (proc_fd >= 0) {
        close(fd);
        fd = proc_fd;
    }
    net *ns = new_record(fd, inode, false);
    ns->bound.store(true);
    ns->registered = true;
    register_locked(ns);
    return ns;
}

bool reap_nets_locked() {
    auto now = std::chrono::steady_clock::now();
    std::erase_if(g_retired, [now](const retired &r) {
        if (r.free_after > now) {
            return false;
        }
        delete r.ns;
        return true;
    });
    bool look_again = !g_retired.empty();
    for (auto it = g_nets.begin(); it != g_nets.end();) {
        net *ns = *it;
        if (!ns->initial && !ns->bound.load()) {
            look_again = true;  // a process may leave it
        }
        if (in_use(ns)) {
            ++it;
            continue;
        }
        if (ns->sock_refs.load() == 0 && ns->registered && !ns->unregistered) {
            // Nothing keeps the namespace any more: the kernel would tear it down now. A
            // refused registration left nothing to unregister.
            ns->unregistered = true;
            if (ns->register_error == 0) {
                announce_unregister_locked(ns);
            }
        }
        if (ns->unregistered && ns->holds.load() == 0) {
            // The engine may still read the record while it finishes the release that
            // dropped its last hold (the identifier, for its statistics): the memory goes
            // only after a grace period.
            close(ns->fd);
            ns->fd = -1;
            g_retired.push_back({ns, std::chrono::steady_clock::now() + k_retire_grace});
            it = g_nets.erase(it);
            continue;
        }
        ++it;
    }
    if (g_use_waiter != nullptr) {
        wake_up_process(g_use_waiter);
    }
    return look_again;
}

std::chrono::steady_clock::time_point retry_registrations_locked(bool freed) {
    using clock = std::chrono::steady_clock;
    if (!g_retry_waiting.load()) {
        return {};
    }
    clock::time_point next{};
    bool waiting = false;
    for (net *ns : g_nets) {
        if (!ns->registered || ns->unregistered || !transient_register_error(ns->register_error)) {
            continue;
        }
        const auto now = clock::now();
        if (now >= ns->register_tried + (freed ? k_register_retry_freed : k_register_retry)) {
            register_locked(ns);
        }
        if (ns->register_error != 0) {
            waiting = true;
            const auto due = ns->register_tried + k_register_retry;
            next = next == clock::time_point{} ? due : std::min(next, due);
        }
    }
    g_retry_waiting.store(waiting);
    return next;
}

bool registration_retry_waiting() {
    return g_retry_waiting.load();
}

void descriptor_freed() {
    if (registration_retry_waiting()) {
        kick_namespace_watcher();
    }
}

void for_each_net_locked(const std::function<void(net *)> &fn) {
    for (net *ns : g_nets) {
        fn(ns);
    }
}

void lock_namespaces() {
    g_mutex.lock();
}

void unlock_namespaces() {
    g_mutex.unlock();
}

}  // namespace lumo::plat::linux_backend
