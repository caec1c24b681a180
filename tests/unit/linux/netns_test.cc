#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "fixture.h"
#include "netns_helpers.h"
#include "platform/linux/netns.h"
#include "platform/net.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace lumo::plat::test {
namespace {

struct event {
    unsigned long type;
    uint32_t id;
    int ifindex;
    std::string name;
    net *ns;
};

std::mutex g_mutex;
std::vector<event> g_events;

int record_event(notifier_block *, unsigned long type, void *ptr) {
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    std::lock_guard<std::mutex> g(g_mutex);
    g_events.push_back({type, net_id(dev->nd_net), dev->ifindex, dev->name, dev->nd_net});
    return NOTIFY_OK;
}

class namespaces : public backend_test {
  protected:
    void SetUp() override {
        if (!running_as_root()) {
            GTEST_SKIP() << "namespaces need root";
        }
        backend_test::SetUp();
        {
            std::lock_guard<std::mutex> g(g_mutex);
            g_events.clear();
        }
        ASSERT_EQ(linux_backend::serve_namespaces(), 0);
        ASSERT_EQ(register_netdevice_notifier(&nb_), 0);
        registered_ = true;
    }
    void TearDown() override {
        if (registered_) {
            unregister_netdevice_notifier(&nb_);
        }
        if (running_as_root()) {
            backend_test::TearDown();
        }
    }
    linux_backend::options options() override {
        linux_backend::options opts = backend_test::options();
        opts.netns_dir = folder_.path();
        opts.control_name = "lumo_test_" + std::to_string(getpid());
        return opts;
    }
    // The events seen for namespace `id`.
    std::vector<event> events_of(uint32_t id) {
        std::lock_guard<std::mutex> g(g_mutex);
        std::vector<event> out;
        for (const event &e : g_events) {
            if (e.id == id) {
                out.push_back(e);
            }
        }
        return out;
    }
    bool has_event(uint32_t id, unsigned long type) {
        for (const event &e : events_of(id)) {
            if (e.type == type) {
                return true;
            }
        }
        return false;
    }
    net *net_of(uint32_t id) {
        for (const event &e : events_of(id)) {
            return e.ns;
        }
        return nullptr;
    }

    netns_folder folder_;
    notifier_block nb_{record_event, 0};
    bool registered_ = false;
};

TEST_F(namespaces, RegistrationReplaysTheInitialNamespaceFirst) {
    struct stat st;
    ASSERT_EQ(stat("/proc/self/ns/net", &st), 0);
    std::lock_guard<std::mutex> g(g_mutex);
    ASSERT_FALSE(g_events.empty());
    EXPECT_EQ(g_events[0].type, NETDEV_REGISTER);
    EXPECT_EQ(g_events[0].id, static_cast<uint32_t>(st.st_ino));
    EXPECT_EQ(g_events[0].name, "lo");
    EXPECT_EQ(g_events[0].ifindex, 1);
    EXPECT_EQ(net_use_count(g_events[0].ns), 1u);
}

TEST_F(namespaces, ABoundNamespaceRegistersAndUnregistersWhenUnbound) {
    bound_netns ns(folder_.path(), "blue");
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(eventually([&] { return has_event(ns.inode(), NETDEV_REGISTER); }));
    std::vector<event> seen = events_of(ns.inode());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "lo");
    EXPECT_EQ(seen[0].ifindex, 1);
    EXPECT_EQ(net_id(seen[0].ns), ns.inode());
    EXPECT_EQ(net_use_count(seen[0].ns), 1u);
    ns.unbind();
    ASSERT_TRUE(eventually([&] { return has_event(ns.inode(), NETDEV_UNREGISTER); }));
    EXPECT_EQ(events_of(ns.inode()).size(), 2u);
}

TEST_F(namespaces, AProcessLivingInAnUnboundNamespaceKeepsIt) {
    bound_netns ns(folder_.path(), "green");
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(eventually([&] { return has_event(ns.inode(), NETDEV_REGISTER); }));
    net *n = net_of(ns.inode());
    pid_t child = fork();
    if (child == 0) {
        int fd = open(ns.path().c_str(), O_RDONLY);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
            _exit(1);
        }
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    // Wait until the child lives in the namespace before it loses its name.
    std::string link = "/proc/" + std::to_string(child) + "/ns/net";
    ASSERT_TRUE(eventually([&] {
        struct stat st;
        return stat(link.c_str(), &st) == 0 && static_cast<uint32_t>(st.st_ino) == ns.inode();
    }));
    ns.unbind();
    // Long enough for the watcher to have looked for processes after the unbinding.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(has_event(ns.inode(), NETDEV_UNREGISTER));
    EXPECT_EQ(net_use_count(n), 1u);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(eventually([&] { return has_event(ns.inode(), NETDEV_UNREGISTER); }));
}

// Out of descriptors the watcher can read neither the folder nor /proc. That says nothing
// about the namespaces: through a change in the folder and a mount event, a served one stays
// served, and once descriptors are back the watcher sees its unbinding as before.
TEST_F(namespaces, ScansWithoutDescriptorsKeepEveryNamespace) {
    bound_netns ns(folder_.path(), "amber");
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(eventually([&] { return has_event(ns.inode(), NETDEV_REGISTER); }));
    netns_folder mount_point;
    const std::string entry = folder_.path() + "/entry";
    {
        descriptors_exhausted exhausted;
        ASSERT_TRUE(exhausted.ok());
        // A change in the folder (inotify) and in the mount table, neither needing a
        // descriptor; then time for the scans they start and for one retry.
        ASSERT_EQ(mkdir(entry.c_str(), 0755), 0);
        ASSERT_EQ(mount("none", mount_point.path().c_str(), "tmpfs", 0, nullptr), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    umount2(mount_point.path().c_str(), MNT_DETACH);
    rmdir(entry.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(has_event(ns.inode(), NETDEV_UNREGISTER));
    EXPECT_EQ(events_of(ns.inode()).size(), 1u);
    ns.unbind();
    ASSERT_TRUE(eventually([&] { return has_event(ns.inode(), NETDEV_UNREGISTER); }));
}

TEST_F(namespaces, TransmitSocketsCountInTheUseCountAndKeepTheNamespace) {
    bound_netns ns(folder_.path(), "red");
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(eventually([&] { return has_event(ns.inode(), NETDEV_REGISTER); }));
    net *n = net_of(ns.inode());
    socket *ip = nullptr;
    socket *link = nullptr;
    ASSERT_EQ(sock_create(n, LUMO_AF_INET6, LUMO_SOCK_RAW, LUMO_IPPROTO_RAW, &ip), 0);
    ASSERT_EQ(sock_create(n, LUMO_AF_PACKET, LUMO_SOCK_RAW, 0, &link), 0);
    EXPECT_EQ(net_use_count(n), 3u);
    socket *rx = nullptr;
    ASSERT_EQ(sock_create_kern(n, LUMO_AF_INET6, LUMO_SOCK_DGRAM, 0, &rx), 0);
    EXPECT_EQ(net_use_count(n), 3u);  // receive sockets hold no reference
    ns.unbind();
    // Only the engine's own sockets are left: the use count says so, nothing unregisters yet.
    ASSERT_TRUE(eventually([&] { return net_use_count(n) == 2u; }));
    EXPECT_FALSE(has_event(ns.inode(), NETDEV_UNREGISTER));
    sock_release(ip);
    sock_release(link);
    ASSERT_TRUE(eventually([&] { return has_event(ns.inode(), NETDEV_UNREGISTER); }));
    sock_release(rx);
}

// The VRF cleanup thread sleeps until woken when the platform reports use-count drops: an
// unbinding that leaves only the engine's own socket must wake it, or the VRF is never
// released.
struct use_watch {
    net *ns = nullptr;
    std::atomic<unsigned> lowest_seen{~0u};
};

int watch_use_count(void *arg) {
    auto *w = static_cast<use_watch *>(arg);
    while (!kthread_should_stop()) {
        w->lowest_seen.store(std::min(w->lowest_seen.load(), net_use_count(w->ns)));
        schedule_timeout_interruptible(MAX_SCHEDULE_TIMEOUT);
    }
    return 0;
}

TEST_F(namespaces, AUseCountDropWakesTheThreadWaitingForIt) {
    bound_netns ns(folder_.path(), "violet");
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(eventually([&] { return has_event(ns.inode(), NETDEV_REGISTER); }));
    use_watch w;
    w.ns = net_of(ns.inode());
    socket *tx = nullptr;
    ASSERT_EQ(sock_create(w.ns, LUMO_AF_INET6, LUMO_SOCK_RAW, LUMO_IPPROTO_RAW, &tx), 0);
    task_struct *t = nullptr;
    ASSERT_EQ(kthread_create(watch_use_count, &w, "lumo_test", &t), 0);
    EXPECT_TRUE(net_wake_on_use_drop(t));
    wake_up_process(t);
    ASSERT_TRUE(eventually([&] { return w.lowest_seen.load() == 2u; }));
    ns.unbind();
    EXPECT_TRUE(eventually([&] { return w.lowest_seen.load() == 1u; }));
    EXPECT_TRUE(net_wake_on_use_drop(nullptr));
    kthread_stop(t);
    sock_release(tx);
    ASSERT_TRUE(eventually([&] { return has_event(ns.inode(), NETDEV_UNREGISTER); }));
}

// A second notifier, after the recording one, that refuses the first registration of the next
// namespace other than the initial one with what `refuse` returns (a negative errno), and takes
// the later ones.
struct refusal {
    std::mutex mutex;
    uint32_t initial = 0;
    bool armed = false;  // the next namespace registered becomes the target
    uint32_t target = 0;
    std::function<int(net *)> refuse;
    int registrations = 0;  // of the target
};
refusal g_refusal;

int refuse_first_registration(notifier_block *, unsigned long type, void *ptr) {
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    std::lock_guard<std::mutex> g(g_refusal.mutex);
    if (type == NETDEV_REGISTER && g_refusal.armed && net_id(dev->nd_net) != g_refusal.initial) {
        g_refusal.armed = false;
        g_refusal.target = net_id(dev->nd_net);
    }
    if (type != NETDEV_REGISTER || net_id(dev->nd_net) != g_refusal.target) {
        return NOTIFY_OK;
    }
    return ++g_refusal.registrations == 1 ? notifier_from_errno(g_refusal.refuse(dev->nd_net))
                                          : NOTIFY_OK;
}

// What the VRF's creation meets out of descriptors: its first socket cannot be made.
int socket_out_of_descriptors(net *ns) {
    descriptors_exhausted exhausted;
    socket *s = nullptr;
    int err = sock_create_kern(ns, LUMO_AF_INET6, LUMO_SOCK_DGRAM, 0, &s);
    if (err == 0) {
        sock_release(s);
    }
    return exhausted.ok() ? err : 0;
}

// A refused registration is rolled back (the notifier before the refusing one is told of the
// unregistration); for want of resources it is announced to both again, and the namespace is
// served; a final refusal is announced once, and nothing unregisters what never registered.
TEST_F(namespaces, RefusedRegistrationIsRetriedOnlyForWantOfResources) {
    struct refusal_case {
        const char *name;
        std::function<int(net *)> refuse;
        bool retried;
    };
    const refusal_case cases[] = {
        {"socket out of descriptors", socket_out_of_descriptors, true},
        {"memory", [](net *) { return -ENOMEM; }, true},
        {"port in use", [](net *) { return -EADDRINUSE; }, false},
    };
    struct stat st;
    ASSERT_EQ(stat("/proc/self/ns/net", &st), 0);
    notifier_block refuser{refuse_first_registration, 0};
    ASSERT_EQ(register_netdevice_notifier(&refuser), 0);
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The kernel may give the next namespace the inode of the last one.
            std::lock_guard<std::mutex> g(g_mutex);
            g_events.clear();
        }
        {
            std::lock_guard<std::mutex> g(g_refusal.mutex);
            g_refusal.initial = static_cast<uint32_t>(st.st_ino);
            g_refusal.registrations = 0;
            g_refusal.armed = true;
            g_refusal.target = 0;
            g_refusal.refuse = c.refuse;
        }
        bound_netns ns(folder_.path(), "gold");
        ASSERT_TRUE(ns.ok());
        auto registrations = [] {
            std::lock_guard<std::mutex> g(g_refusal.mutex);
            return g_refusal.registrations;
        };
        ASSERT_TRUE(eventually([&] { return registrations() >= 1; }));
        {
            std::lock_guard<std::mutex> g(g_refusal.mutex);
            ASSERT_EQ(g_refusal.target, ns.inode());
        }
        if (c.retried) {
            ASSERT_TRUE(eventually([&] { return registrations() == 2; }));
            ASSERT_TRUE(eventually([&] { return net_of(ns.inode())->serving.load(); }));
            std::vector<unsigned long> seen;
            for (const event &e : events_of(ns.inode())) {
                seen.push_back(e.type);
            }
            EXPECT_EQ(seen, (std::vector<unsigned long>{NETDEV_REGISTER, NETDEV_UNREGISTER,
                                                        NETDEV_REGISTER}));
        } else {
            // Two retry periods.
            std::this_thread::sleep_for(std::chrono::milliseconds(2200));
            EXPECT_EQ(registrations(), 1);
            EXPECT_FALSE(net_of(ns.inode())->serving.load());
        }
        const size_t before = events_of(ns.inode()).size();
        ns.unbind();
        if (c.retried) {
            ASSERT_TRUE(eventually([&] { return events_of(ns.inode()).size() == before + 1; }));
            EXPECT_EQ(events_of(ns.inode()).back().type, NETDEV_UNREGISTER);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            EXPECT_EQ(events_of(ns.inode()).size(), before);
        }
    }
    EXPECT_EQ(unregister_netdevice_notifier(&refuser), 0);
}

TEST_F(namespaces, UnregisteringTheNotifierReplaysUnregistration) {
    bound_netns ns(folder_.path(), "white");
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(eventually([&] { return has_event(ns.inode(), NETDEV_REGISTER); }));
    ASSERT_EQ(unregister_netdevice_notifier(&nb_), 0);
    registered_ = false;
    EXPECT_TRUE(has_event(ns.inode(), NETDEV_UNREGISTER));
    struct stat st;
    ASSERT_EQ(stat("/proc/self/ns/net", &st), 0);
    EXPECT_TRUE(has_event(static_cast<uint32_t>(st.st_ino), NETDEV_UNREGISTER));
}

}  // namespace
}  // namespace lumo::plat::test
