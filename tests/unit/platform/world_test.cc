// The sim world: faults, run-time checks, namespaces and the notifier, sockets and links,
// shared-memory tables, random numbers and the receive-backlog hook.
#include <cerrno>
#include <string>

#include "fixture.h"
#include "platform/alloc.h"
#include "platform/cpu.h"
#include "platform/lock.h"
#include "platform/log.h"
#include "platform/nacre.h"
#include "platform/net.h"
#include "platform/netlink.h"
#include "platform/random.h"
#include "platform/rx_backlog.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/timer.h"

namespace lumo::test {
namespace {

class world_test : public sim_test {};

// Takes the recorded errors, which also clears them, and succeeds only if the text is found and
// was the sole error. Each call thus covers what happened since the last one.
bool error_contains(const std::string &what) {
    std::vector<std::string> errs = sim::take_errors();
    for (const std::string &e : errs) {
        if (e.find(what) != std::string::npos) {
            // Further errors have been removed from the sim by now, so returning false is what
            // keeps them from passing unnoticed.
            return errs.size() == 1;
        }
    }
    ADD_FAILURE() << "no error containing \"" << what << "\" among " << errs.size();
    return false;
}

TEST_F(world_test, AllocationFaultsAndLeakAccounting) {
    size_t base = sim::live_allocations();
    // Fails one allocation only: a succeeds, b is null, c succeeds again. That leaves two live
    // allocations above the base.
    sim::fail_alloc_nth(2);
    void *a = plat::kzalloc(8, plat::GFP_KERNEL);
    void *b = plat::kzalloc(8, plat::GFP_KERNEL);
    void *c = plat::kzalloc(8, plat::GFP_KERNEL);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(static_cast<unsigned char *>(c)[7], 0);
    EXPECT_EQ(sim::live_allocations(), base + 2);
    // Unlike the single fault above, this one persists: allocations keep failing until the call
    // with 0 switches it off.
    sim::fail_allocs_from(1);
    EXPECT_EQ(plat::kzalloc(8, plat::GFP_ATOMIC), nullptr);
    EXPECT_EQ(plat::kzalloc(8, plat::GFP_ATOMIC), nullptr);
    sim::fail_allocs_from(0);
    void *d = plat::kzalloc(8, plat::GFP_ATOMIC);
    EXPECT_NE(d, nullptr);
    for (void *p : {a, c, d}) {
        plat::kfree(p);
    }
    EXPECT_EQ(sim::live_allocations(), base);
    // The loop has already freed a, so this second free is the one the sim must report. The live
    // count was checked before it.
    plat::kfree(a);
    EXPECT_TRUE(error_contains("freed already"));
}

// Its body does not matter here, as the one creation it is passed to is made to fail.
int thread_fn(void *) {
    return 0;
}

// Each injected fault hits one call and is then used up, as the second notifier registration
// shows. Whatever was created successfully must still be released.
TEST_F(world_test, InjectedCreationFaults) {
    plat::task_struct *t = nullptr;
    sim::fail_kthread_create(-EINTR);
    EXPECT_EQ(plat::kthread_create(thread_fn, nullptr, "x", &t), -EINTR);
    plat::notifier_block nb;
    nb.notifier_call = [](plat::notifier_block *, unsigned long, void *) { return 0; };
    sim::fail_notifier_register(-ENOMEM);
    EXPECT_EQ(plat::register_netdevice_notifier(&nb), -ENOMEM);
    EXPECT_EQ(plat::register_netdevice_notifier(&nb), 0);
    EXPECT_EQ(plat::unregister_netdevice_notifier(&nb), 0);
    // The number counts creations: the first socket is made, the second comes back null.
    sim::fail_netlink_create(2);
    plat::nl_sock *first = plat::netlink_kernel_create(sim::init_net(), nullptr, 3);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(plat::netlink_kernel_create(sim::init_net(), nullptr, 3), nullptr);
    plat::netlink_kernel_release(first);
    plat::socket *s = nullptr;
    // The fault is tied to one kind of socket. The raw IPv6 socket is created normally in between,
    // and the packet socket is the one that fails.
    sim::fail_socket_create(sim::sock_kind::tx_packet, 1, -EPERM);
    EXPECT_EQ(plat::sock_create(sim::init_net(), plat::LUMO_AF_INET6, plat::LUMO_SOCK_RAW,
                                plat::LUMO_IPPROTO_RAW, &s),
              0);
    plat::socket *p = nullptr;
    EXPECT_EQ(plat::sock_create(sim::init_net(), plat::LUMO_AF_PACKET, plat::LUMO_SOCK_RAW, 0, &p),
              -EPERM);
    // On failure the output pointer stays null, so there is nothing to release for p.
    EXPECT_EQ(p, nullptr);
    plat::sock_release(s);
}

// Ranks fix the order of nesting: while one of these is held, only a lock of higher rank may be
// taken.
plat::spinlock_t low{1, "low"};
plat::spinlock_t high{2, "high"};
plat::spinlock_t shared_lock{0, "shared"};

// Runs as a timer callback, hence in softirq context, and uses the plain lock calls. LockChecks
// later takes the same lock from process context.
void take_plain(plat::timer_list *) {
    shared_lock.lock();
    shared_lock.unlock();
}

// GFP_KERNEL allocations may sleep, which a timer callback must not do.
void allocate_sleeping(plat::timer_list *) {
    plat::kfree(plat::kzalloc(4, plat::GFP_KERNEL));
}

// What the static analysis refuses, the run-time checks catch.
void misuse_locks() LUMO_NO_THREAD_SAFETY_ANALYSIS {
    low.lock();
    // On a real spinlock this would spin forever. The sim reports it and carries on, and the lock
    // does not nest: the first unlock releases it, so the second is reported as "not held".
    low.lock();
    EXPECT_TRUE(error_contains("already held"));
    low.unlock();
    low.unlock();
    EXPECT_TRUE(error_contains("not held"));
    EXPECT_TRUE(high.trylock());
    // Failing to get a held lock is a normal outcome of trylock and raises no error, even for the
    // holder itself.
    EXPECT_FALSE(high.trylock());
    high.unlock();
}

TEST_F(world_test, LockChecks) {
    {
        plat::spin_guard_bh a(low);
        plat::spin_guard b(high);  // ascending rank: fine
    }
    // Clean so far; this also makes sure the next check sees only the error from the reversed
    // order.
    EXPECT_TRUE(sim::errors().empty());
    {
        plat::spin_guard_bh a(high);
        plat::spin_guard b(low);
    }
    EXPECT_TRUE(error_contains("lock order: low (rank 1) taken while holding high (rank 2)"));
    misuse_locks();
    {
        // The allocation happens inside the guard's scope, so the lock is still held when kzalloc
        // checks for it.
        plat::spin_guard g(high);
        plat::kfree(plat::kzalloc(4, plat::GFP_KERNEL));
    }
    EXPECT_TRUE(error_contains("kzalloc(GFP_KERNEL) while holding spinlock high"));
    plat::timer_list t;
    plat::timer_setup(&t, allocate_sleeping, 0);
    // The timer is a local, and the advance makes it fire before the test goes on. It is therefore
    // idle when it is set up again with another callback.
    plat::mod_timer(&t, 1);
    sim::advance(1);
    EXPECT_TRUE(error_contains("kzalloc(GFP_KERNEL) in softirq context"));
    // Taken in softirq and in process context with bottom halves enabled.
    plat::timer_setup(&t, take_plain, 0);
    plat::mod_timer(&t, 2);
    sim::advance(1);
    // Use in softirq alone is legal. The error needs both halves: a softirq could interrupt a
    // process-context holder on the same CPU and then spin on the lock for good.
    EXPECT_TRUE(sim::errors().empty());
    shared_lock.lock();
    shared_lock.unlock();
    EXPECT_TRUE(error_contains("taken in softirq context and, elsewhere, in process context"));
}

// ---- namespaces ----

struct netdev_call {
    unsigned long event;
    std::string name;
    // Compared by address only, so an entry can still be checked after its namespace has died.
    plat::net *ns;
    bool operator==(const netdev_call &) const = default;
};
// Filled by record_netdev and cleared between the phases of the test, so each comparison covers
// the events of one step.
std::vector<netdev_call> netdev_calls;

// The pointer passed in is a notifier info record, not the device, and has to be unwrapped first.
// The name goes into a string of its own, so the entry does not depend on the device afterwards.
int record_netdev(plat::notifier_block *, unsigned long event, void *ptr) {
    plat::net_device *dev = plat::netdev_notifier_info_to_dev(ptr);
    netdev_calls.push_back({event, dev->name, dev->nd_net});
    return plat::NOTIFY_OK;
}

TEST_F(world_test, NotifierReplaysAndNamespacesDieWhenUnused) {
    netdev_calls.clear();
    plat::net *a = sim::create_net();
    plat::net *b = sim::create_net();
    plat::notifier_block nb;
    nb.notifier_call = record_netdev;
    // Registration replays a REGISTER event for devices that already exist, in order of namespace
    // creation, so a late subscriber still learns of them.
    ASSERT_EQ(plat::register_netdevice_notifier(&nb), 0);
    EXPECT_EQ(netdev_calls,
              (std::vector<netdev_call>{{plat::NETDEV_REGISTER, "lo", sim::init_net()},
                                        {plat::NETDEV_REGISTER, "lo", a},
                                        {plat::NETDEV_REGISTER, "lo", b}}));
    netdev_calls.clear();
    // A new namespace brings its own "lo", announced before the device that is added by hand.
    plat::net *c = sim::create_net();
    sim::netdev_event(c, plat::NETDEV_REGISTER, "lo1", 5);
    EXPECT_EQ(netdev_calls, (std::vector<netdev_call>{{plat::NETDEV_REGISTER, "lo", c},
                                                      {plat::NETDEV_REGISTER, "lo1", c}}));
    EXPECT_NE(plat::net_id(a), plat::net_id(b));

    // A socket made as an ordinary socket keeps the namespace alive; a kernel one does not.
    netdev_calls.clear();
    plat::socket *tx = nullptr;
    plat::socket *rx = nullptr;
    ASSERT_EQ(plat::sock_create(a, plat::LUMO_AF_PACKET, plat::LUMO_SOCK_RAW, 0, &tx), 0);
    ASSERT_EQ(plat::sock_create_kern(a, plat::LUMO_AF_INET6, plat::LUMO_SOCK_DGRAM, 0, &rx), 0);
    // One count stems from create_net and one from tx. rx adds none, although both sockets are
    // open in the namespace.
    EXPECT_EQ(plat::net_use_count(a), 2u);
    EXPECT_EQ(sim::net_socket_refs(a), 1u);
    // Drops the creator's count only; tx now keeps the namespace alive by itself.
    sim::release_net(a);
    EXPECT_EQ(plat::net_use_count(a), 1u);
    EXPECT_TRUE(sim::net_alive(a));
    // The kernel socket is closed while the namespace still lives. Were tx closed first, nothing
    // would hold the namespace for rx any more.
    plat::sock_release(rx);
    plat::sock_release(tx);
    EXPECT_TRUE(sim::net_alive(a));  // torn down at the next scheduling point
    sim::run_pending();
    EXPECT_FALSE(sim::net_alive(a));
    EXPECT_EQ(netdev_calls, (std::vector<netdev_call>{{plat::NETDEV_UNREGISTER, "lo", a}}));

    netdev_calls.clear();
    // Unregistering replays the reverse events for the namespaces still present. The first one is
    // gone and so is missing here, as is "lo1" from the expected list.
    ASSERT_EQ(plat::unregister_netdevice_notifier(&nb), 0);
    EXPECT_EQ(netdev_calls,
              (std::vector<netdev_call>{{plat::NETDEV_UNREGISTER, "lo", sim::init_net()},
                                        {plat::NETDEV_UNREGISTER, "lo", b},
                                        {plat::NETDEV_UNREGISTER, "lo", c}}));
    netdev_calls.clear();
    // With no socket holding it, the namespace dies within this call, without a scheduling point.
    // The notifier is already unregistered and hears nothing.
    sim::release_net(b);
    EXPECT_FALSE(sim::net_alive(b));
    EXPECT_TRUE(netdev_calls.empty());
}

TEST_F(world_test, NamespaceDyingUnderOpenKernelSocketsIsReported) {
    plat::net *ns = sim::create_net();
    plat::socket *rx = nullptr;
    ASSERT_EQ(plat::sock_create_kern(ns, plat::LUMO_AF_INET6, plat::LUMO_SOCK_DGRAM, 0, &rx), 0);
    // The kernel socket holds no count, so this release brings the namespace down at once with rx
    // still open inside it.
    sim::release_net(ns);
    EXPECT_FALSE(sim::net_alive(ns));
    EXPECT_TRUE(error_contains("died with 1 sockets"));
    // The socket outlives its namespace and still has to be released by its owner.
    plat::sock_release(rx);
}

// ---- sockets and links ----

struct received {
    std::vector<uint8_t> payload;
    std::vector<uint8_t> frame;  // from the link-layer header
    // Distance from the link-layer header to the IP header: 14 for a plain frame, 18 with one VLAN
    // tag.
    uint32_t l3_offset;
    uint32_t iif;
    uint32_t member;
    int cpu;
    bool softirq;
};
std::vector<received> rx_log;
// Counts the calls of on_data_ready that found no packet queued.
int rx_missing = 0;

// Takes a single packet per call without blocking. An empty queue must give -EAGAIN and is
// counted, since a wake-up does not guarantee that data is there.
void on_data_ready(plat::socket *sock) {
    int err = 0;
    plat::sk_buff *skb = plat::skb_recv_udp(sock, 0, &err);
    if (skb == nullptr) {
        EXPECT_EQ(err, -EAGAIN);
        ++rx_missing;
        return;
    }
    EXPECT_EQ(plat::sock_user_data(sock), &rx_log);
    // Points into the buffer, as does skb->data, so the bytes are copied into the log before the
    // buffer is consumed.
    unsigned char *mac = plat::skb_mac_header(skb);
    rx_log.push_back({std::vector<uint8_t>(skb->data, skb->data + skb->len),
                      std::vector<uint8_t>(mac, skb->data + skb->len),
                      static_cast<uint32_t>(skb->network_header - skb->mac_header), skb->skb_iif,
                      skb->member_ifindex, plat::smp_processor_id(), plat::in_softirq()});
    plat::consume_skb(skb);
}

// Uses EXPECT rather than ASSERT because a fatal assertion needs a function returning void. The
// caller owns the socket and must release it.
plat::socket *rx_socket(plat::net *ns, uint16_t port) {
    plat::socket *s = nullptr;
    EXPECT_EQ(plat::sock_create_kern(ns, plat::LUMO_AF_INET6, plat::LUMO_SOCK_DGRAM, 0, &s), 0);
    EXPECT_EQ(plat::kernel_bind_in6_any(s, port), 0);
    plat::sock_set_data_ready(s, on_data_ready, &rx_log);
    return s;
}

// For tests in which the bind itself is expected to fail.
plat::socket *rx_socket_unbound(plat::net *ns) {
    plat::socket *s = nullptr;
    EXPECT_EQ(plat::sock_create_kern(ns, plat::LUMO_AF_INET6, plat::LUMO_SOCK_DGRAM, 0, &s), 0);
    return s;
}

// Builds 20 bytes of IP header and 8 of UDP, then the payload. The port goes in high byte first:
// 3784 is 0x0ec8, stored as 0x0e, 0xc8. Length and checksum fields stay zero.
std::vector<uint8_t> ipv4_udp(uint16_t dport, std::vector<uint8_t> payload) {
    std::vector<uint8_t> p = {0x45,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              255,
                              17,
                              0,
                              0,
                              10,
                              0,
                              0,
                              1,
                              10,
                              0,
                              0,
                              2,
                              0xc0,
                              0x00,
                              static_cast<uint8_t>(dport >> 8),
                              static_cast<uint8_t>(dport),
                              0,
                              0,
                              0,
                              0};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// Counterpart of ipv4_udp with a 40-byte IP header, so the payload starts at offset 48. The
// addresses are left as zeros.
std::vector<uint8_t> ipv6_udp(uint16_t dport, std::vector<uint8_t> payload) {
    std::vector<uint8_t> p(40, 0);
    p[0] = 0x60;
    p[6] = 17;
    p[7] = 255;
    std::vector<uint8_t> udp = {
        0xc0, 0x00, static_cast<uint8_t>(dport >> 8), static_cast<uint8_t>(dport), 0, 0, 0, 0};
    p.insert(p.end(), udp.begin(), udp.end());
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

TEST_F(world_test, BindingAndInjection) {
    rx_log.clear();
    rx_missing = 0;
    plat::net *ns = sim::create_net();
    plat::socket *s = rx_socket(ns, 3784);
    plat::socket *dup = nullptr;
    ASSERT_EQ(plat::sock_create_kern(ns, plat::LUMO_AF_INET6, plat::LUMO_SOCK_DGRAM, 0, &dup), 0);
    EXPECT_EQ(plat::kernel_bind_in6_any(dup, 3784), -EADDRINUSE);
    // Makes the port busy without any socket of the test holding it; the bind fails just as it
    // does against a real holder.
    sim::occupy_port(ns, 4784);
    EXPECT_EQ(plat::kernel_bind_in6_any(dup, 4784), -EADDRINUSE);
    // The same condition, but in place from the moment the namespace is created.
    plat::net *taken = sim::create_net({.occupied_ports = {3785}});
    plat::socket *t = rx_socket_unbound(taken);
    EXPECT_EQ(plat::kernel_bind_in6_any(t, 3785), -EADDRINUSE);
    plat::sock_release(t);
    plat::sock_release(dup);
    EXPECT_TRUE(sim::port_bound(ns, 3784));
    // Ports belong to a namespace: 3784 is taken in ns and still free in the initial one.
    EXPECT_FALSE(sim::port_bound(sim::init_net(), 3784));

    std::vector<uint8_t> frame(14, 0xee);
    std::vector<uint8_t> ip = ipv4_udp(3784, {1, 2, 3});
    frame.insert(frame.end(), ip.begin(), ip.end());
    sim::set_current_cpu(5);
    // 14 and 20 are the lengths of the link-layer and IP headers, so with 8 bytes of UDP the
    // payload begins at 42. 9 and 4 come back as the interface and member indexes.
    EXPECT_TRUE(sim::inject(ns, 3784, frame, 14, 20, 9, 4));
    // No socket is bound to 3785 in this namespace, so the frame is not delivered and the log
    // keeps one entry.
    EXPECT_FALSE(sim::inject(ns, 3785, frame, 14, 20));
    ASSERT_EQ(rx_log.size(), 1u);
    EXPECT_EQ(rx_log[0].payload, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(rx_log[0].frame, frame);
    EXPECT_EQ(rx_log[0].l3_offset, 14u);
    EXPECT_EQ(rx_log[0].iif, 9u);
    EXPECT_EQ(rx_log[0].member, 4u);
    EXPECT_EQ(rx_log[0].cpu, 5);
    EXPECT_TRUE(rx_log[0].softirq);
    // Runs the handler with nothing queued, which takes its -EAGAIN branch.
    EXPECT_TRUE(sim::wake_empty(ns, 3784));
    EXPECT_EQ(rx_missing, 1);
    plat::sock_release(s);
    EXPECT_FALSE(sim::port_bound(ns, 3784));
    EXPECT_FALSE(sim::wake_empty(ns, 3784));
}

TEST_F(world_test, LinkRoutesSentPacketsToThePeerNamespace) {
    rx_log.clear();
    plat::net *a = sim::create_net();
    plat::net *b = sim::create_net();
    plat::socket *rx = rx_socket(b, 3784);
    plat::socket *tx = nullptr;
    ASSERT_EQ(
        plat::sock_create(a, plat::LUMO_AF_INET6, plat::LUMO_SOCK_RAW, plat::LUMO_IPPROTO_RAW, &tx),
        0);
    EXPECT_EQ(plat::sock_set_sndbuf_force(tx, 1 << 24), 0);
    EXPECT_EQ(plat::sock_set_priority(tx, 6), 0);
    // Packets sent in a arrive in b marked with interface 7 and member 3.
    sim::link(a, b, 7, 3);
    std::vector<uint8_t> v4 = ipv4_udp(3784, {7, 7});
    std::vector<uint8_t> v6 = ipv6_udp(3784, {6});
    // Nobody listens on this port. The packet is recorded as sent but not received: three sent,
    // two in rx_log.
    std::vector<uint8_t> other_port = ipv4_udp(9999, {1});
    uint8_t name[28] = {10};
    sim::set_current_cpu(3);
    // The descriptor only points at the packet, and these loop copies are gone after the loop.
    // sent() is still compared later, so the sim must hold its own bytes.
    for (const auto &pkt : {v4, v6, other_port}) {
        plat::send_desc d;
        d.name = name;
        d.namelen = sizeof(name);
        d.data = pkt.data();
        d.len = static_cast<uint32_t>(pkt.size());
        d.flags = plat::LUMO_MSG_DONTWAIT;
        EXPECT_EQ(plat::kernel_sendmsg(tx, d), static_cast<int>(pkt.size()));
    }
    ASSERT_EQ(sim::sent().size(), 3u);
    EXPECT_EQ(sim::sent()[0].ns, a);
    EXPECT_EQ(sim::sent()[0].sock_type, 0);
    EXPECT_EQ(sim::sent()[0].data, v4);
    EXPECT_EQ(sim::sent()[0].name.size(), 28u);
    EXPECT_EQ(sim::sent()[0].cpu, 3);
    EXPECT_EQ(sim::sent()[0].flags, plat::LUMO_MSG_DONTWAIT);
    EXPECT_TRUE(rx_log.empty());  // delivered at the next scheduling point
    sim::run_pending();
    ASSERT_EQ(rx_log.size(), 2u);
    EXPECT_EQ(rx_log[0].payload, (std::vector<uint8_t>{7, 7}));
    // A raw IP socket supplies no link-layer header, so the link puts 14 bytes in front. The type
    // in bytes 12 and 13 follows the IP version: 0x0800 for v4, 0x86dd for v6.
    EXPECT_EQ(rx_log[0].l3_offset, 14u);
    EXPECT_EQ(rx_log[0].frame[12], 0x08);
    EXPECT_EQ(rx_log[0].frame[13], 0x00);
    EXPECT_EQ(rx_log[0].cpu, 3);
    EXPECT_EQ(rx_log[0].iif, 7u);
    EXPECT_EQ(rx_log[0].member, 3u);
    EXPECT_EQ(rx_log[1].payload, (std::vector<uint8_t>{6}));
    EXPECT_EQ(rx_log[1].frame[12], 0x86);
    EXPECT_EQ(rx_log[1].frame[13], 0xdd);

    // While this is set, sends return the error and are not recorded. That is why the count below
    // is 4 and not 5.
    sim::set_send_result(-ENOBUFS);
    plat::send_desc d;
    d.data = v4.data();
    d.len = static_cast<uint32_t>(v4.size());
    EXPECT_EQ(plat::kernel_sendmsg(tx, d), -ENOBUFS);
    sim::set_send_result(0);
    // Without a link the send still succeeds and is recorded, but nothing reaches b.
    sim::unlink(a, b);
    EXPECT_EQ(plat::kernel_sendmsg(tx, d), static_cast<int>(v4.size()));
    sim::run_pending();
    EXPECT_EQ(rx_log.size(), 2u);
    EXPECT_EQ(sim::sent().size(), 4u);
    // A link-level frame keeps its own link-layer header (here with a VLAN tag).
    sim::link(a, b);
    plat::socket *ll = nullptr;
    ASSERT_EQ(plat::sock_create(a, plat::LUMO_AF_PACKET, plat::LUMO_SOCK_RAW, 0, &ll), 0);
    // 12 address bytes, a 4-byte VLAN tag and a 2-byte type make 18 bytes before the IP header.
    // The offset of 18 and the unchanged frame show that no second header was added.
    std::vector<uint8_t> frame = {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 0x81, 0x00, 0, 5, 0x08, 0};
    frame.insert(frame.end(), v4.begin(), v4.end());
    d.data = frame.data();
    d.len = static_cast<uint32_t>(frame.size());
    EXPECT_EQ(plat::kernel_sendmsg(ll, d), static_cast<int>(frame.size()));
    EXPECT_EQ(sim::sent().back().sock_type, 1);
    sim::run_pending();
    ASSERT_EQ(rx_log.size(), 3u);
    EXPECT_EQ(rx_log[2].frame, frame);
    EXPECT_EQ(rx_log[2].l3_offset, 18u);
    // Released before the listing, so that tx is the only socket left in a.
    plat::sock_release(ll);
    std::vector<sim::socket_info> infos = sim::sockets(a);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_FALSE(infos[0].kern);
    EXPECT_EQ(infos[0].sndbuf, 1 << 24);
    EXPECT_EQ(infos[0].priority, 6);
    plat::sock_release(tx);
    plat::sock_release(rx);
}

// ---- shared memory ----

bool key_less(const void *a, const void *b) {
    uint32_t x;
    uint32_t y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    return x < y;
}

TEST_F(world_test, NacreTablesStoreByKeyWithinCapacity) {
    plat::nacreWriter wr;
    // Entries are 8 bytes long with the 4-byte key at offset 0, matching the layout built by the
    // entry lambda.
    ASSERT_EQ(plat::nacreWriterInitialize(&wr, {8, 4, 0, key_less, nullptr, nullptr}), 0);
    // Room for two keys. Overwriting an existing key needs no new slot, so it works even when
    // full, whereas the third key, 5, is refused.
    ASSERT_EQ(plat::nacreWriterAttach(&wr, "bfdStats-test", 2), 0);
    EXPECT_TRUE(sim::nacre_table_exists("bfdStats-test"));
    auto entry = [](uint32_t key, uint32_t value) {
        std::vector<uint8_t> e(8);
        std::memcpy(e.data(), &key, 4);
        std::memcpy(e.data() + 4, &value, 4);
        return e;
    };
    // Starts nonzero, so the first check passes only if the write really stores 0.
    int status = -1;
    plat::nacreWriterFallibleWrite(&wr, entry(0x80000000u, 1).data(), &status);
    EXPECT_EQ(status, 0);
    plat::nacreWriterFallibleWrite(&wr, entry(1, 2).data(), &status);
    EXPECT_EQ(status, 0);
    plat::nacreWriterFallibleWrite(&wr, entry(1, 3).data(), &status);  // replaces
    EXPECT_EQ(status, 0);
    plat::nacreWriterFallibleWrite(&wr, entry(5, 4).data(), &status);  // full
    EXPECT_NE(status, 0);
    // Entries come back in key order, not in the order written: 0x80000000 went in first and is
    // listed last.
    EXPECT_EQ(sim::nacre_entries("bfdStats-test"),
              (std::vector<std::vector<uint8_t>>{entry(1, 3), entry(0x80000000u, 1)}));
    sim::fail_nacre_write(1, -EIO);
    plat::nacreWriterFallibleWrite(&wr, entry(1, 9).data(), &status);
    // The injected failure leaves the stored value at 3; the 9 is not taken over in part or in
    // full.
    EXPECT_EQ(status, -EIO);
    EXPECT_EQ(sim::nacre_entries("bfdStats-test")[0], entry(1, 3));
    uint32_t key = 1;
    plat::nacreWriterRemove(&wr, &key);
    key = 77;
    plat::nacreWriterRemove(&wr, &key);  // never written: harmless
    EXPECT_EQ(sim::nacre_entries("bfdStats-test").size(), 1u);
    plat::nacreWriterDestroy(&wr);
    EXPECT_FALSE(sim::nacre_table_exists("bfdStats-test"));
    // After the writer is destroyed a write fails through its status instead of touching the
    // removed table.
    plat::nacreWriterFallibleWrite(&wr, entry(1, 1).data(), &status);
    EXPECT_NE(status, 0);
}

TEST_F(world_test, RandomNumbersRepeatWithTheSeed) {
    auto draw = [] {
        std::vector<uint32_t> v(8);
        for (uint32_t &x : v) {
            x = plat::get_random_u32();
        }
        return v;
    };
    sim::reset({.seed = 9});
    std::vector<uint32_t> first = draw();
    // The generator has to be reset before each draw; otherwise the second one would continue the
    // sequence instead of repeating it.
    sim::reset({.seed = 9});
    EXPECT_EQ(draw(), first);
    sim::reset({.seed = 10});
    // Passes if at least one of the eight numbers differs between the seeds.
    EXPECT_NE(draw(), first);
}

TEST_F(world_test, LogsHooksAndCpus) {
    plat::log_info("lumo Rx: %s %d", "hello", 3);
    plat::log_debug("debug line");
    (void)LUMO_WARN(true, "Found Vrf %p", static_cast<void *>(nullptr));
    ASSERT_EQ(sim::logs().size(), 3u);
    EXPECT_EQ(sim::logs()[0].text, "lumo Rx: hello 3");
    EXPECT_EQ(sim::logs()[1].level, sim::log_line::debug);
    EXPECT_EQ(sim::logs()[2].level, sim::log_line::warning);
    // Only the first of the three lines contains this text.
    EXPECT_EQ(sim::count_logs("lumo"), 1u);
    sim::clear_logs();
    EXPECT_FALSE(sim::has_log("lumo"));

    // The hook is a pointer to a function, so it is checked before being called. Its result is
    // whatever set_rx_pending last set, and both calls are counted.
    ASSERT_NE(plat::dma_rx_packets_pending, nullptr);
    sim::set_rx_pending(1);
    EXPECT_EQ(plat::dma_rx_packets_pending(nullptr, 7, 3, 100), 1);
    sim::set_rx_pending(0);
    EXPECT_EQ(plat::dma_rx_packets_pending(nullptr, 7, 3, 100), 0);
    EXPECT_EQ(sim::rx_pending_calls(), 2u);

    // The command line is handed back as plain text. Its CPU range does not alter the number of
    // CPUs online, which stays at 4.
    sim::reset({.online_cpus = 4, .cmdline = "isolcpus=2-5"});
    EXPECT_EQ(plat::num_online_cpus(), 4);
    EXPECT_STREQ(plat::saved_command_line(), "isolcpus=2-5");
    EXPECT_EQ(plat::smp_processor_id(), 0);
    sim::set_current_cpu(3);
    EXPECT_EQ(plat::smp_processor_id(), 3);
    // Selecting a CPU does not change the context: the test body still counts as process context.
    EXPECT_FALSE(plat::in_softirq());
}

}  // namespace
}  // namespace lumo::test
