/*
 * Drives the socket layer over real kernel networking: two namespaces joined by a veth pair,
 * packets sent from one, and the datagrams seen by the receive callback in the other. The fixture
 * builds the pair anew for each test, waits until the backend knows both namespaces, and releases
 * the sockets it was given before the namespaces go. Received datagrams are copied into g_received
 * under g_mutex by the callback, while the test thread polls snapshots of that list. The backlog
 * tests use another callback that blocks while g_hold is set, so that frames pile up in the ring
 * and can be asked about.
 */
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "netns_helpers.h"
#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/linux/link_track.h"
#include "platform/linux/netns.h"
#include "platform/net.h"
#include "platform/rx_backlog.h"
#include "platform/socket.h"

namespace lumo::plat::test {
namespace {

// ---- what the receive callback saw ----

struct received {
    // The port the socket was opened for, taken from its user data and not from the UDP header, so
    // it shows which socket got the datagram.
    uint16_t port;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> frame;  // from the link-layer header to the end of the datagram
    // The two lengths come from differences between header offsets: 14 for Ethernet, then 20 for
    // IPv4 without options or 40 for IPv6.
    uint32_t l2_len;
    uint32_t l3_len;
    uint32_t iif;
    // The tests here expect 0, also for a frame that came through a port of a bridge.
    uint32_t member;
    bool softirq;
};

// Guards g_received, which the callback fills while the test thread reads it.
std::mutex g_mutex;
std::vector<received> g_received;

// Takes one datagram per call and records it; when there is none to take, nothing is recorded. The
// lock is held just for the append, not while the bytes are copied.
void on_data_ready(socket *s) {
    int err = 0;
    sk_buff *skb = skb_recv_udp(s, 0, &err);
    if (skb == nullptr) {
        return;
    }
    received r;
    r.port = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(sock_user_data(s)));
    // The data pointer stands at the UDP payload, with the headers still in the buffer before it.
    // That is why the next line can take the whole frame by starting at the MAC header and ending
    // at the same place.
    r.payload.assign(skb->data, skb->data + skb->len);
    r.frame.assign(skb_mac_header(skb), skb->data + skb->len);
    r.l2_len = static_cast<uint32_t>(skb->network_header - skb->mac_header);
    r.l3_len = static_cast<uint32_t>(skb->transport_header - skb->network_header);
    r.iif = skb->skb_iif;
    r.member = skb->member_ifindex;
    r.softirq = in_softirq();
    // The record owns copies of all its bytes by now; the buffer must not be read after this call.
    consume_skb(skb);
    std::lock_guard<std::mutex> g(g_mutex);
    g_received.push_back(std::move(r));
}

// Returns a copy, so a caller can walk the list without the lock while more datagrams arrive. Two
// calls may therefore give different sizes.
std::vector<received> received_so_far() {
    std::lock_guard<std::mutex> g(g_mutex);
    return g_received;
}

// ---- packets ----

uint16_t checksum(const uint8_t *p, size_t n, uint32_t sum = 0) {
    // Internet checksum: the 16-bit big-endian words are added up and the complement of the folded
    // sum is returned. The starting sum lets a caller include a pseudo header that is not in the
    // buffer.
    for (; n > 1; p += 2, n -= 2) {
        sum += static_cast<uint32_t>(p[0] << 8 | p[1]);
    }
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (n != 0) {
        sum += static_cast<uint32_t>(p[0] << 8);
    }
    // Carries are added back into the low 16 bits, and one pass may not be enough: 0x1ffff becomes
    // 0x10000, which then becomes 1.
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

// Stores the low 16 bits in network byte order; higher bits are dropped. The caller makes sure two
// bytes are there.
void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// An IPv4 UDP packet with correct checksums (corrupt_udp breaks the UDP one).
std::vector<uint8_t> ipv4_udp(const char *src, const char *dst, uint16_t dport,
                              const std::string &payload, bool corrupt_udp = false) {
    // 20 bytes of IPv4 header and 8 of UDP header precede the payload. The zero fill matters: both
    // checksum fields must be zero while their checksums are computed.
    std::vector<uint8_t> p(28 + payload.size(), 0);
    // Version 4 and a header of 5 words of 4 bytes, thus 20 bytes without options.
    p[0] = 0x45;
    put16(&p[2], static_cast<uint32_t>(p.size()));
    p[8] = 255;
    p[9] = IPPROTO_UDP;
    inet_pton(AF_INET, src, &p[12]);
    inet_pton(AF_INET, dst, &p[16]);
    // Comes after the other header fields are set, because it covers all 20 bytes; changing one
    // later would make it wrong.
    put16(&p[10], checksum(p.data(), 20));
    put16(&p[20], 49152);
    put16(&p[22], dport);
    put16(&p[24], static_cast<uint32_t>(8 + payload.size()));
    std::memcpy(&p[28], payload.data(), payload.size());
    // The UDP checksum also covers a pseudo header: both addresses (bytes 12 to 19), the protocol
    // and the UDP length. For a payload of 6 bytes the last two add 17 + 14 = 31.
    uint32_t pseudo = 0;
    for (int i = 12; i < 20; i += 2) {
        pseudo += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    }
    pseudo += IPPROTO_UDP + static_cast<uint32_t>(8 + payload.size());
    uint16_t c = checksum(&p[20], 8 + payload.size(), pseudo);
    // A computed zero is sent as 0xffff, since zero in this field means that no checksum was made.
    // Corruption flips the lowest bit of both bytes.
    put16(&p[26], (c == 0 ? 0xffff : c) ^ (corrupt_udp ? 0x0101 : 0));
    return p;
}

// The IPv6 counterpart of ipv4_udp: 40 bytes of fixed header and 8 of UDP. IPv6 has no header
// checksum, so the UDP one is all there is to compute.
std::vector<uint8_t> ipv6_udp(const char *src, const char *dst, uint16_t dport,
                              const std::string &payload) {
    std::vector<uint8_t> p(48 + payload.size(), 0);
    p[0] = 0x60;
    // Unlike the IPv4 total length this leaves out the IP header: a payload of 6 bytes gives 14
    // here, where ipv4_udp writes 34.
    put16(&p[4], static_cast<uint32_t>(8 + payload.size()));
    p[6] = IPPROTO_UDP;
    p[7] = 255;
    inet_pton(AF_INET6, src, &p[8]);
    inet_pton(AF_INET6, dst, &p[24]);
    put16(&p[40], 49152);
    put16(&p[42], dport);
    put16(&p[44], static_cast<uint32_t>(8 + payload.size()));
    std::memcpy(&p[48], payload.data(), payload.size());
    uint32_t pseudo = 0;
    // Bytes 8 to 39 hold the two addresses of 16 bytes each, the larger part of the pseudo header.
    for (int i = 8; i < 40; i += 2) {
        pseudo += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    }
    pseudo += IPPROTO_UDP + static_cast<uint32_t>(8 + payload.size());
    uint16_t c = checksum(&p[40], 8 + payload.size(), pseudo);
    put16(&p[46], c == 0 ? 0xffff : c);
    return p;
}

// Builds ::ffff:a.b.c.d, the form in which an IPv6 socket names an IPv4 destination. The port
// stays zero; callers that need one set it afterwards.
sockaddr_in6 mapped(const char *v4) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr.s6_addr[10] = 0xff;
    a.sin6_addr.s6_addr[11] = 0xff;
    inet_pton(AF_INET, v4, &a.sin6_addr.s6_addr[12]);
    return a;
}

// Port and scope stay zero, which is enough for the global addresses used here.
sockaddr_in6 in6(const char *v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, v6, &a.sin6_addr);
    return a;
}

// Hands one finished packet to kernel_sendmsg without blocking and returns its result, which the
// tests compare with the packet's full length, IP header included. The descriptor points at the
// caller's address, control data and bytes rather than copying them.
int send_packet(socket *s, const sockaddr_in6 &to, const std::vector<uint8_t> &p,
                const void *control = nullptr, uint32_t controllen = 0) {
    send_desc d;
    d.name = &to;
    d.namelen = sizeof(to);
    d.control = control;
    d.controllen = controllen;
    d.data = p.data();
    d.len = static_cast<uint32_t>(p.size());
    d.flags = LUMO_MSG_DONTWAIT;
    return kernel_sendmsg(s, d);
}

// ---- fixture: namespaces a and b joined by a veth pair ----

class sockets : public backend_test {
  protected:
    void SetUp() override {
        // A skip returns before anything is built, and TearDown still runs after it, so teardown
        // must cope with null namespaces and no sockets.
        if (!running_as_root()) {
            GTEST_SKIP() << "namespaces need root";
        }
        backend_test::SetUp();
        {
            // The list is global and outlives a test; datagrams of an earlier test in the same
            // process would otherwise be counted in this one.
            std::lock_guard<std::mutex> g(g_mutex);
            g_received.clear();
        }
        ASSERT_EQ(linux_backend::serve_namespaces(), 0);
        a_ = std::make_unique<bound_netns>(folder_.path(), "a");
        b_ = std::make_unique<bound_netns>(folder_.path(), "b");
        ASSERT_TRUE(a_->ok() && b_->ok());
        // Creates both ends in a and moves vb into b by the path b is bound at, so this must
        // precede the commands for b, which configure vb. The nodad option skips duplicate address
        // detection, making the IPv6 address usable at once.
        ASSERT_EQ(a_->shell("ip link set lo up && ip link add va type veth peer name vb && "
                            "ip link set vb netns " +
                            b_->path() +
                            " && ip addr add 10.1.0.1/24 dev va && "
                            "ip addr add fd00::1/64 dev va nodad && ip link set va up"),
                  0);
        ASSERT_EQ(b_->shell("ip link set lo up && ip addr add 10.1.0.2/24 dev vb && "
                            "ip addr add fd00::2/64 dev vb nodad && ip link set vb up"),
                  0);
        // The namespaces are found by inode once the backend has announced their loopback device;
        // null means that did not happen in time.
        net_a_ = wait_for_namespace(a_->inode());
        net_b_ = wait_for_namespace(b_->inode());
        ASSERT_NE(net_a_, nullptr);
        ASSERT_NE(net_b_, nullptr);
        // Interface indexes are numbered per namespace, so each name is looked up by a thread
        // inside its own namespace.
        vb_index_ = b_->run([] { return static_cast<int>(if_nametoindex("vb")); });
        va_index_ = a_->run([] { return static_cast<int>(if_nametoindex("va")); });
    }
    void TearDown() override {
        // Sockets go before the namespaces they belong to. A test that releases a socket itself
        // must keep it out of this list, or it would be released twice.
        for (socket *s : sockets_) {
            sock_release(s);
        }
        a_.reset();
        b_.reset();
        // Without root SetUp never reached the base class, so there is nothing of it to tear down.
        if (running_as_root()) {
            backend_test::TearDown();
        }
    }
    linux_backend::options options() override {
        linux_backend::options opts = backend_test::options();
        // The backend must watch the very folder in which a_ and b_ are bound, or it would not
        // find them.
        opts.netns_dir = folder_.path();
        // The process id keeps the name apart from that of another test process running at the
        // same time.
        opts.control_name = "lumo_test_" + std::to_string(getpid());
        return opts;
    }
    // A receive socket of namespace b on `port`, delivering to on_data_ready.
    socket *listen_b(uint16_t port) {
        // Failures are reported with EXPECT because the ASSERT macros need a function returning
        // void; a failed creation therefore yields null.
        socket *s = nullptr;
        EXPECT_EQ(sock_create_kern(net_b_, LUMO_AF_INET6, LUMO_SOCK_DGRAM, 0, &s), 0);
        if (s == nullptr) {
            return nullptr;
        }
        // Set before the bind, so that no datagram can reach a bound socket that lacks its
        // callback. The port travels as the pointer's value and is never dereferenced.
        sock_set_data_ready(s, on_data_ready, reinterpret_cast<void *>(uintptr_t{port}));
        EXPECT_EQ(kernel_bind_in6_any(s, port), 0);
        sockets_.push_back(s);
        return s;
    }
    // A raw transmit socket of namespace a, released by TearDown; null if it could not be created,
    // which the callers check.
    socket *tx_a(int family, int protocol) {
        socket *s = nullptr;
        EXPECT_EQ(sock_create(net_a_, family, LUMO_SOCK_RAW, protocol, &s), 0);
        if (s != nullptr) {
            sockets_.push_back(s);
        }
        return s;
    }
    // Sends a UDP datagram from a plain socket of namespace a.
    void udp_from_a(const char *dst, uint16_t port, const std::string &payload) {
        // One AF_INET6 socket serves both families: a destination without a colon is taken as IPv4
        // and mapped. Each call starts a thread and opens a socket of its own, which is why
        // datagrams sent this way are spaced out.
        a_->run([&] {
            int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
            sockaddr_in6 to = std::strchr(dst, ':') != nullptr ? in6(dst) : mapped(dst);
            to.sin6_port = htons(port);
            ssize_t n = sendto(fd, payload.data(), payload.size(), 0,
                               reinterpret_cast<sockaddr *>(&to), sizeof(to));
            close(fd);
            return static_cast<int>(n);
        });
    }
    // A receive socket of namespace b on port 3784 whose callback holds the receive thread
    // (while g_hold), and a first frame being handled there (below, with the callback).
    void hold_receive_thread_in_b();
    // Sends the payloads to dst port 3784 from one plain socket of namespace a, back to back
    // (frames that come slowly take a block of the ring each).
    void udp_burst_from_a(const char *dst, const std::vector<std::string> &payloads) {
        // A single run covers the whole burst, so neither a thread start nor a socket creation
        // falls between two frames.
        a_->run([&] {
            int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
            sockaddr_in6 to = std::strchr(dst, ':') != nullptr ? in6(dst) : mapped(dst);
            to.sin6_port = htons(3784);
            int sent = 0;
            for (const std::string &p : payloads) {
                sent += sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&to),
                               sizeof(to)) == static_cast<ssize_t>(p.size());
            }
            close(fd);
            return sent;
        });
    }
    // Sends to port 3784 every 20 ms until a datagram arrived (a new link or bridge port
    // settles in its own time).
    bool send_until_one_arrives(const char *dst, const std::string &payload) {
        // Meaningful only while nothing has been received yet, as any earlier datagram would end
        // the wait at once. Several copies may be sent before one arrives, so callers must allow
        // for more than one of this payload.
        return eventually([&] {
            udp_from_a(dst, 3784, payload);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return !received_so_far().empty();
        });
    }

    // Declared before the namespaces so that it is destroyed after them: its destructor uses
    // rmdir, which needs an empty folder.
    netns_folder folder_;
    std::unique_ptr<bound_netns> a_;
    std::unique_ptr<bound_netns> b_;
    net *net_a_ = nullptr;
    net *net_b_ = nullptr;
    int va_index_ = 0;
    int vb_index_ = 0;
    // Sockets that TearDown releases; listen_b, tx_a and hold_receive_thread_in_b add to it.
    std::vector<socket *> sockets_;
};

// After lost rtnetlink events the table is learnt again from dumps: a device deleted while
// its event was lost must not stay known.
TEST_F(sockets, LinkResyncForgetsADeviceWhoseDeletionWasLost) {
    using namespace linux_backend;
    // Held as the receive path holds the namespaces it tracks.
    struct held {
        // The destructor gives the hold back with the same flag, also when a failed assertion
        // leaves the test early.
        net *ns;
        explicit held(net *n) : ns(n) { net_hold(ns, false); }
        ~held() { net_unhold(ns, false); }
    } hold(net_a_);
    link_table t;
    ASSERT_EQ(open_link_table(net_a_, &t), 0);
    bool changed = false;
    // The first resync fills the new table, so that later changes are measured against a known
    // state.
    ASSERT_EQ(resync_link_table(&t, &changed), 0);
    ASSERT_EQ(a_->shell("ip link add lx0 type veth peer name lx1"), 0);
    const int lx0 = a_->run([] { return static_cast<int>(if_nametoindex("lx0")); });
    ASSERT_GT(lx0, 0);
    // The new device must be known from its events first, otherwise its absence at the end would
    // prove nothing.
    ASSERT_TRUE(eventually([&] {
        (void)read_link_events(&t, 0, &changed);
        return t.devices.count(lx0) != 0;
    }));
    ASSERT_EQ(a_->shell("ip link del lx0"), 0);
    // The deletion's events are lost: read and thrown away, as an overrun drops them.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Reading the descriptor directly takes the queued messages away without the table learning of
    // them; the loop ends when a read would block.
    char buf[65536];
    while (recv(t.fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
    // The table still believes in the deleted device, which is the state the resync has to mend.
    ASSERT_EQ(t.devices.count(lx0), 1U);
    // Cleared so that a true value below can come from this resync alone.
    changed = false;
    ASSERT_EQ(resync_link_table(&t, &changed), 0);
    EXPECT_TRUE(changed);
    EXPECT_EQ(t.devices.count(lx0), 0U);
    // A device that still exists must survive the resync; emptying the table would not do.
    EXPECT_EQ(t.devices.count(va_index_), 1U);
    close_link_table(&t);
}

TEST_F(sockets, APortAlreadyBoundFailsWithEaddrinuse) {
    // A plain kernel socket holds port 4784 in namespace b, once on the IPv4 wildcard and once on
    // the IPv6 one. Either must be enough to make the layer's own bind fail.
    struct holder {
        int family;
        const char *what;
    };
    for (holder h : {holder{AF_INET, "IPv4 0.0.0.0"}, holder{AF_INET6, "IPv6 [::]"}}) {
        // A socket stays in the namespace it was created in, so this descriptor keeps the port in
        // b taken after the thread that made it has ended.
        int taken = b_->run([&] {
            int fd = ::socket(h.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_storage ss{};
            socklen_t len;
            // The zeroed storage already holds the wildcard address of either family; family, port
            // and length are all that remain to be filled in.
            if (h.family == AF_INET) {
                auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
                sin->sin_family = AF_INET;
                sin->sin_port = htons(4784);
                len = sizeof(*sin);
            } else {
                auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
                sin6->sin6_family = AF_INET6;
                sin6->sin6_port = htons(4784);
                len = sizeof(*sin6);
            }
            return bind(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0 ? fd : -1;
        });
        ASSERT_GE(taken, 0) << h.what;
        socket *s = nullptr;
        ASSERT_EQ(sock_create_kern(net_b_, LUMO_AF_INET6, LUMO_SOCK_DGRAM, 0, &s), 0);
        EXPECT_EQ(kernel_bind_in6_any(s, 4784), -EADDRINUSE) << h.what;
        // Both sockets go before the next round, which needs the same port free.
        sock_release(s);
        close(taken);
    }
}

TEST_F(sockets, DatagramsArriveAsFramesOnTheSocketOfTheirPort) {
    listen_b(3784);
    listen_b(6784);
    udp_from_a("10.1.0.2", 3784, "to 3784 over IPv4");
    udp_from_a("fd00::2", 6784, "to 6784 over IPv6");
    // Must not be delivered; the short wait after the two expected datagrams gives it time to show
    // up if it were.
    udp_from_a("10.1.0.2", 3790, "to a port nobody bound");
    ASSERT_TRUE(eventually([] { return received_so_far().size() >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<received> got = received_so_far();
    ASSERT_EQ(got.size(), 2u);
    // Datagrams for different ports may be recorded in either order, so they are put in port order
    // before being compared.
    std::sort(got.begin(), got.end(), [](auto &x, auto &y) { return x.port < y.port; });
    EXPECT_EQ(got[0].port, 3784);
    EXPECT_EQ(std::string(got[0].payload.begin(), got[0].payload.end()), "to 3784 over IPv4");
    EXPECT_EQ(got[0].l2_len, 14u);
    EXPECT_EQ(got[0].l3_len, 20u);
    // The EtherType in bytes 12 and 13 of the Ethernet header: 0x0800 for IPv4, and 0x86dd for the
    // IPv6 frame below.
    EXPECT_EQ(got[0].frame[12], 0x08);
    EXPECT_EQ(got[0].frame[13], 0x00);
    // For this payload of 17 bytes the sum is 14 + 20 + 8 + 17 = 59: the frame is cut at the end
    // of the datagram.
    EXPECT_EQ(got[0].frame.size(), 14u + 20 + 8 + got[0].payload.size());
    EXPECT_EQ(got[1].port, 6784);
    EXPECT_EQ(std::string(got[1].payload.begin(), got[1].payload.end()), "to 6784 over IPv6");
    EXPECT_EQ(got[1].l3_len, 40u);
    EXPECT_EQ(got[1].frame[12], 0x86);
    EXPECT_EQ(got[1].frame[13], 0xdd);
    for (const received &r : got) {
        EXPECT_EQ(r.iif, static_cast<uint32_t>(vb_index_));
        EXPECT_EQ(r.member, 0u);
        EXPECT_TRUE(r.softirq);
    }
    // Everything was handled: nothing waits, whatever the session.
    EXPECT_EQ(dma_rx_packets_pending(net_b_, 0, 0, jiffies()), 0);
}

TEST_F(sockets, RawTransmitReachesThePeerAndBadFramesAreNotDelivered) {
    listen_b(3784);
    socket *ip = tx_a(LUMO_AF_INET6, LUMO_IPPROTO_RAW);
    socket *link = tx_a(LUMO_AF_PACKET, 0);
    ASSERT_NE(ip, nullptr);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(sock_set_sndbuf_force(ip, 16 << 20), 0);
    EXPECT_EQ(sock_set_priority(ip, 6), 0);
    EXPECT_EQ(sock_set_sndbuf_force(link, 16 << 20), 0);
    EXPECT_EQ(sock_set_priority(link, 6), 0);
    // IP level, IPv4 through a v4-mapped destination, with IPV6_PKTINFO naming the device.
    std::vector<uint8_t> v4 = ipv4_udp("10.1.0.1", "10.1.0.2", 3784, "raw v4");
    // Sized with CMSG_SPACE, which includes trailing padding, while the lengths passed on use
    // CMSG_LEN, which does not. The alignment allows the buffer to be used as a cmsghdr.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    auto *c = reinterpret_cast<cmsghdr *>(control);
    c->cmsg_level = SOL_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo info{};
    // The index of the sending side's device, as the socket lives in namespace a.
    info.ipi6_ifindex = static_cast<unsigned>(va_index_);
    std::memcpy(CMSG_DATA(c), &info, sizeof(info));
    EXPECT_EQ(send_packet(ip, mapped("10.1.0.2"), v4, control, CMSG_LEN(sizeof(in6_pktinfo))),
              static_cast<int>(v4.size()));
    // IP level, IPv6.
    std::vector<uint8_t> v6 = ipv6_udp("fd00::1", "fd00::2", 3784, "raw v6");
    EXPECT_EQ(send_packet(ip, in6("fd00::2"), v6), static_cast<int>(v6.size()));
    ASSERT_TRUE(eventually([] { return received_so_far().size() == 2; }));
    // Link level: whole frames to b's MAC. The good one arrives; one with a broken UDP
    // checksum and one to an address b does not have are dropped as the stack drops them.
    uint8_t mac_b[6];
    // Asked inside b, where vb lives. The thread has been joined when run returns, so the address
    // can be read right after.
    ASSERT_EQ(b_->run([&] {
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "vb");
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        int r = ioctl(fd, SIOCGIFHWADDR, &ifr);
        close(fd);
        std::memcpy(mac_b, ifr.ifr_hwaddr.sa_data, 6);
        return r;
    }),
              0);
    // Prepends an Ethernet header of 14 bytes: b's address, a source of 02:00:00:00:00:00 and the
    // IPv4 EtherType.
    auto frame = [&](const std::vector<uint8_t> &packet) {
        std::vector<uint8_t> f(14);
        std::memcpy(f.data(), mac_b, 6);
        f[6] = 0x02;  // a locally administered source
        f[12] = 0x08;
        f.insert(f.end(), packet.begin(), packet.end());
        return f;
    };
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = va_index_;
    to.sll_halen = 6;
    // The good packet goes last, so that once it has arrived the two before it have normally been
    // handled as well.
    for (const auto &packet : {ipv4_udp("10.1.0.1", "10.1.0.2", 3784, "bad checksum", true),
                               ipv4_udp("10.1.0.1", "10.1.0.99", 3784, "not local"),
                               ipv4_udp("10.1.0.1", "10.1.0.2", 3784, "link level")}) {
        std::vector<uint8_t> f = frame(packet);
        send_desc d;
        d.name = &to;
        d.namelen = sizeof(to);
        d.data = f.data();
        d.len = static_cast<uint32_t>(f.size());
        d.flags = LUMO_MSG_DONTWAIT;
        // Sending succeeds for the bad frames too, as the sender does not judge their contents;
        // the difference shows on the receiving side.
        EXPECT_EQ(kernel_sendmsg(link, d), static_cast<int>(f.size()));
    }
    ASSERT_TRUE(eventually([] { return received_so_far().size() == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<received> got = received_so_far();
    ASSERT_EQ(got.size(), 3u);
    std::vector<std::string> payloads;
    for (const received &r : got) {
        payloads.emplace_back(r.payload.begin(), r.payload.end());
    }
    std::sort(payloads.begin(), payloads.end());
    EXPECT_EQ(payloads, (std::vector<std::string>{"link level", "raw v4", "raw v6"}));
}

TEST_F(sockets, ABatchReportsEachSendAndAFailedOneDoesNotStopTheRest) {
    listen_b(3784);
    socket *ip = tx_a(LUMO_AF_INET6, LUMO_IPPROTO_RAW);
    socket *link = tx_a(LUMO_AF_PACKET, 0);
    ASSERT_NE(ip, nullptr);
    ASSERT_NE(link, nullptr);
    // The descriptors point into the vectors and addresses given, which is why those are named
    // constants that live until the batch is sent.
    auto desc = [](const void *name, uint32_t namelen, const std::vector<uint8_t> &data,
                   unsigned flags = LUMO_MSG_DONTWAIT) {
        send_desc d;
        d.name = name;
        d.namelen = namelen;
        d.data = data.data();
        d.len = static_cast<uint32_t>(data.size());
        d.flags = flags;
        return d;
    };
    // IP level: IPv4 and IPv6 through the one socket; a name too short, and a packet beyond
    // the device's MTU that the kernel refuses in the middle of a run on the IPv4 socket.
    const sockaddr_in6 to4 = mapped("10.1.0.2");
    const sockaddr_in6 to6 = in6("fd00::2");
    const std::vector<uint8_t> p1 = ipv4_udp("10.1.0.1", "10.1.0.2", 3784, "b1");
    const std::vector<uint8_t> p2 = ipv6_udp("fd00::1", "fd00::2", 3784, "b2");
    const std::vector<uint8_t> p3 = ipv4_udp("10.1.0.1", "10.1.0.2", 3784, "b3");
    // 1600 bytes of payload make a packet of 1628 bytes, more than the 1500 a veth device carries
    // by default.
    const std::vector<uint8_t> big = ipv4_udp("10.1.0.1", "10.1.0.2", 3784, std::string(1600, 'x'));
    const std::vector<uint8_t> p4 = ipv4_udp("10.1.0.1", "10.1.0.2", 3784, "b4");
    const send_desc ip_msgs[] = {desc(&to4, sizeof to4, p1),
                                 desc(&to6, sizeof to6, p2),
                                 desc(&to4, sizeof to4, p3),
                                 desc(&to4, 8, p3),
                                 desc(&to4, sizeof to4, big),
                                 desc(&to4, sizeof to4, p4),
                                 desc(&to4, sizeof to4, p4, LUMO_MSG_DONTWAIT | LUMO_MSG_CONFIRM)};
    // Results are matched to messages by position: index 3 is the name cut to 8 bytes, index 4 the
    // oversized packet.
    int ip_results[7] = {};
    kernel_sendmsg_batch(ip, ip_msgs, 7, ip_results);
    EXPECT_EQ(ip_results[0], static_cast<int>(p1.size()));
    EXPECT_EQ(ip_results[1], static_cast<int>(p2.size()));
    EXPECT_EQ(ip_results[2], static_cast<int>(p3.size()));
    EXPECT_EQ(ip_results[3], -EINVAL);
    EXPECT_EQ(ip_results[4], -EMSGSIZE);
    EXPECT_EQ(ip_results[5], static_cast<int>(p4.size()));
    EXPECT_EQ(ip_results[6], static_cast<int>(p4.size()));
    // Link level: a frame for an interface that does not exist fails between two good ones.
    uint8_t mac_b[6];
    ASSERT_EQ(b_->run([&] {
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "vb");
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        int r = ioctl(fd, SIOCGIFHWADDR, &ifr);
        close(fd);
        std::memcpy(mac_b, ifr.ifr_hwaddr.sa_data, 6);
        return r;
    }),
              0);
    auto frame = [&](const std::vector<uint8_t> &packet) {
        std::vector<uint8_t> f(14);
        std::memcpy(f.data(), mac_b, 6);
        f[6] = 0x02;
        f[12] = 0x08;
        f.insert(f.end(), packet.begin(), packet.end());
        return f;
    };
    sockaddr_ll good{};
    good.sll_family = AF_PACKET;
    good.sll_ifindex = va_index_;
    good.sll_halen = 6;
    sockaddr_ll missing = good;
    missing.sll_ifindex = 99999;
    const std::vector<uint8_t> l1 = frame(ipv4_udp("10.1.0.1", "10.1.0.2", 3784, "l1"));
    const std::vector<uint8_t> l2 = frame(ipv4_udp("10.1.0.1", "10.1.0.2", 3784, "l2"));
    // The failing message reuses the bytes of l1, so a copy delivered by mistake would appear as a
    // second "l1" in the list below.
    const send_desc link_msgs[] = {desc(&good, sizeof good, l1), desc(&missing, sizeof missing, l1),
                                   desc(&good, sizeof good, l2)};
    int link_results[3] = {};
    kernel_sendmsg_batch(link, link_msgs, 3, link_results);
    EXPECT_EQ(link_results[0], static_cast<int>(l1.size()));
    EXPECT_EQ(link_results[1], -ENXIO);
    EXPECT_EQ(link_results[2], static_cast<int>(l2.size()));

    // Five of the seven IP messages and two of the three link messages get through; "b4" was sent
    // twice.
    ASSERT_TRUE(eventually([] { return received_so_far().size() == 7; }));
    std::vector<std::string> payloads;
    for (const received &r : received_so_far()) {
        payloads.emplace_back(r.payload.begin(), r.payload.end());
    }
    std::sort(payloads.begin(), payloads.end());
    EXPECT_EQ(payloads, (std::vector<std::string>{"b1", "b2", "b3", "b4", "b4", "l1", "l2"}));
}

TEST_F(sockets, FramesOfAnEnslavedDeviceArriveOnceOnItsMaster) {
    listen_b(3784);
    // Enslaved after the receive path is up: it follows the change.
    ASSERT_EQ(b_->shell("ip link add br0 type bridge && ip addr flush dev vb && "
                        "ip link set vb master br0 && ip addr add 10.1.0.2/24 dev br0 && "
                        "ip link set br0 up"),
              0);
    // Looked up after the command above, since the bridge does not exist before it.
    int br_index = b_->run([] { return static_cast<int>(if_nametoindex("br0")); });
    // The bridge's port learns in its own time.
    ASSERT_TRUE(send_until_one_arrives("10.1.0.2", "via bridge"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const received &r : received_so_far()) {
        // The address now sits on the bridge, and the frame must be reported as arriving there and
        // not on vb, the port it came through.
        EXPECT_EQ(r.iif, static_cast<uint32_t>(br_index));
        EXPECT_EQ(r.member, 0u);  // a bridge is not a bond or team
    }
    // The retries above may have delivered several datagrams, so the count is taken after a pause
    // and one more is expected on top of it.
    size_t sent_more = received_so_far().size();
    udp_from_a("10.1.0.2", 3784, "exactly once");
    ASSERT_TRUE(eventually([&] { return received_so_far().size() == sent_more + 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(received_so_far().size(), sent_more + 1);
}

TEST_F(sockets, ADeviceAddedLaterReceivesEachFrameOnceAsItsArrivalInterface) {
    listen_b(3784);
    // A second link after the receive path is up, and devices that carry nothing beside it.
    ASSERT_EQ(a_->shell("ip link add va2 type veth peer name vb2 && ip link set vb2 netns " +
                        b_->path() + " && ip addr add 10.2.0.1/24 dev va2 && ip link set va2 up"),
              0);
    // Eight pairs add sixteen idle devices to b, so the receive path has to pick the arrival
    // interface from a longer list.
    ASSERT_EQ(b_->shell("for i in 1 2 3 4 5 6 7 8; do ip link add x$i type veth peer name y$i && "
                        "ip link set x$i up && ip link set y$i up; done && "
                        "ip addr add 10.2.0.2/24 dev vb2 && ip link set vb2 up"),
              0);
    int vb2_index = b_->run([] { return static_cast<int>(if_nametoindex("vb2")); });
    ASSERT_TRUE(send_until_one_arrives("10.2.0.2", "second link"));
    udp_from_a("10.1.0.2", 3784, "first link");
    udp_from_a("10.2.0.2", 3784, "second link again");
    auto arrived = [](const char *payload) {
        auto got = received_so_far();
        return std::any_of(got.begin(), got.end(), [payload](const received &r) {
            return std::string(r.payload.begin(), r.payload.end()) == payload;
        });
    };
    ASSERT_TRUE(eventually([&] { return arrived("first link") && arrived("second link again"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Gathers the arrival interfaces by payload: a list with exactly one entry shows both the
    // right interface and a single delivery.
    std::map<std::string, std::vector<uint32_t>> iifs;
    for (const received &r : received_so_far()) {
        iifs[std::string(r.payload.begin(), r.payload.end())].push_back(r.iif);
        EXPECT_EQ(r.member, 0u);
    }
    EXPECT_EQ(iifs["first link"], std::vector<uint32_t>{static_cast<uint32_t>(vb_index_)});
    EXPECT_EQ(iifs["second link again"], std::vector<uint32_t>{static_cast<uint32_t>(vb2_index)});
    // This payload was sent until one arrived, so its number is open and each copy is checked
    // instead.
    for (uint32_t iif : iifs["second link"]) {
        EXPECT_EQ(iif, static_cast<uint32_t>(vb2_index));
    }
}

TEST_F(sockets, ADeviceThatWentDownAndUpReceivesAgain) {
    listen_b(3784);
    udp_from_a("10.1.0.2", 3784, "before");
    ASSERT_TRUE(eventually([] { return received_so_far().size() == 1; }));
    ASSERT_EQ(b_->shell("ip link set vb down && ip link set vb up"), 0);
    ASSERT_EQ(a_->shell("ip link set va up"), 0);
    // Sends again on each try, because frames sent before the link is ready may be lost.
    ASSERT_TRUE(eventually([&] {
        udp_from_a("10.1.0.2", 3784, "after");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return received_so_far().size() >= 2;
    }));
    std::vector<received> got = received_so_far();
    // A single "before" was sent and had arrived, so the second record must be from after the link
    // came back.
    EXPECT_EQ(std::string(got[1].payload.begin(), got[1].payload.end()), "after");
}

TEST_F(sockets, AfterReleaseNoCallbackRuns) {
    // Created by hand and not through listen_b, which would have TearDown release it a second
    // time.
    socket *s = nullptr;
    ASSERT_EQ(sock_create_kern(net_b_, LUMO_AF_INET6, LUMO_SOCK_DGRAM, 0, &s), 0);
    sock_set_data_ready(s, on_data_ready, reinterpret_cast<void *>(uintptr_t{3784}));
    ASSERT_EQ(kernel_bind_in6_any(s, 3784), 0);
    std::atomic<bool> stop{false};
    // Keeps datagrams coming before, during and after the release, so that a late callback would
    // have something to deliver.
    std::thread sender([&] {
        while (!stop.load()) {
            udp_from_a("10.1.0.2", 3784, "flood");
        }
    });
    ASSERT_TRUE(eventually([] { return !received_so_far().empty(); }));
    sock_release(s);
    // Read directly after the release: a callback still running or starting later would raise the
    // count above this value.
    size_t at_release = received_so_far().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.store(true);
    sender.join();
    EXPECT_EQ(received_so_far().size(), at_release);
    // The port is free again.
    listen_b(3784);
}

// The receive-backlog hook: while the receive thread is held up in a callback, frames that
// arrive wait in the ring; the hook reports those of the session asked about, of its namespace,
// received by the expiry, and nothing once they are read.
std::atomic<bool> g_hold{false};
// Callbacks that have taken their datagram, counted before they start to wait. A value of 1 while
// g_hold is set means the receive thread is held.
std::atomic<int> g_held_callbacks{0};

// Takes its datagram first and then keeps the receive thread here until g_hold is cleared. After
// that the callbacks for the waiting frames pass straight through, each adding one to the count.
void holding_data_ready(socket *s) {
    int err = 0;
    consume_skb(skb_recv_udp(s, 0, &err));
    g_held_callbacks.fetch_add(1);
    while (g_hold.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A BFD Control packet's first 24 bytes with Your Discriminator `your`.
std::string bfd_to(uint32_t your) {
    // 24 bytes, zero except for version 1 in the top three bits of the first byte, the length in
    // the fourth and the discriminator at offset 8. For 0x22 bytes 8 to 11 are 00 00 00 22.
    std::string p(24, '\0');
    p[0] = 0x20;
    p[3] = 24;
    const uint32_t be = htonl(your);
    std::memcpy(p.data() + 8, &be, 4);
    return p;
}

// Uses ASSERT, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop when it fails. On return the
// receive thread sits in the callback, and the caller must clear g_hold to let it go.
void sockets::hold_receive_thread_in_b() {
    socket *s = nullptr;
    ASSERT_EQ(sock_create_kern(net_b_, LUMO_AF_INET6, LUMO_SOCK_DGRAM, 0, &s), 0);
    // Registered before the steps that may fail, so that TearDown releases the socket in those
    // cases too.
    sockets_.push_back(s);
    sock_set_data_ready(s, holding_data_ready, nullptr);
    ASSERT_EQ(kernel_bind_in6_any(s, 3784), 0);
    // Counter and hold are set before the first frame is sent; otherwise its callback could run
    // through without waiting or be missed in the count.
    g_held_callbacks.store(0);
    g_hold.store(true);
    udp_from_a("10.1.0.2", 3784, bfd_to(0x11));
    ASSERT_TRUE(eventually([] { return g_held_callbacks.load() == 1; }));
}

TEST_F(sockets, BacklogHookReportsTheSessionsFramesWaitingInTheRings) {
    struct release_on_exit {
        // Runs on every way out of the test, a failed assertion included, and before TearDown,
        // which would otherwise find the receive thread still blocked.
        ~release_on_exit() { g_hold.store(false); }
    } release;
    ASSERT_NO_FATAL_FAILURE(hold_receive_thread_in_b());  // the frame of 0x11 is being handled
    const unsigned long before = jiffies() - 1;           // ended before the frames below came
    for (int i = 0; i < 5; i++) {
        udp_from_a("fd00::2", 3784, bfd_to(0x22));
    }
    const unsigned long after = jiffies() + 1000;
    // The frames take a moment to reach the ring, so the first positive answer is polled for; from
    // then on the answers must be right at once.
    ASSERT_TRUE(eventually([&] { return dma_rx_packets_pending(net_b_, 0x22, 0, after) != 0; }));
    // Read at once (the kernel may still be filling the block) and once it handed it over.
    for (int pass = 0; pass < 2; ++pass) {
        struct {
            net *ns;
            uint32_t disc;
            unsigned long expires;
            uint8_t pending;
        } const cases[] = {
            {net_b_, 0x22, after, 1},   // waiting, received by the expiry
            {net_b_, 0x11, after, 1},   // being handled: not handled yet
            {net_b_, 0x33, after, 0},   // no frame of that session
            {net_a_, 0x22, after, 0},   // another namespace's rings
            {net_b_, 0x22, before, 0},  // received after the expiry
        };
        // Each case differs from the first in one respect, either the session, the namespace or
        // the expiry, so a wrong answer points at the check that failed.
        for (const auto &c : cases) {
            EXPECT_EQ(dma_rx_packets_pending(c.ns, c.disc, 0, c.expires), c.pending)
                << "pass " << pass << " session " << c.disc << " expiry " << c.expires;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    g_hold.store(false);
    // The held frame and the five sent after it make six callbacks.
    ASSERT_TRUE(eventually([] { return g_held_callbacks.load() == 6; }));
    // Polled, because a callback counts itself before it returns, and the last frame may be
    // pending a little longer.
    EXPECT_TRUE(eventually([&] {
        return dma_rx_packets_pending(net_b_, 0x22, 0, after) == 0 &&
               dma_rx_packets_pending(net_b_, 0x11, 0, after) == 0;
    }));
}

// The hook keeps an index of what it has read: frames of many sessions over several blocks,
// asked about while more arrive, each answered as a walk of the ring would, and nothing once
// the receive thread read them. A session with many frames waiting is answered by the oldest
// of them, received by the expiry, however many came after.
class sockets_large_ring : public sockets {
  protected:
    linux_backend::options options() override {
        linux_backend::options opts = sockets::options();
        opts.rx_ring_kib = 4096;  // holds every frame below however slowly they come
        return opts;
    }
};

TEST_F(sockets_large_ring, BacklogHookAnswersAcrossBlocksWhileFramesKeepArriving) {
    struct release_on_exit {
        ~release_on_exit() { g_hold.store(false); }
    } release;
    ASSERT_NO_FATAL_FAILURE(hold_receive_thread_in_b());  // the frame of 0x11 is being handled
    // Ten frames of 0x500 first, then the only frames received after `early` ends.
    udp_burst_from_a("10.1.0.2", std::vector<std::string>(10, bfd_to(0x500)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Lies between the two groups of frames, with a pause on either side, so that reception times
    // cannot fall on the wrong side of it.
    const unsigned long early = jiffies();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const unsigned long late = jiffies() + 1000;
    constexpr uint32_t k_sessions = 300;  // four frames each: about three blocks of the ring
    for (int round = 0; round < 4; ++round) {
        std::vector<std::string> frames;
        for (uint32_t d = 0; d < k_sessions; ++d) {
            frames.push_back(bfd_to(0x1000 + d));
        }
        frames.push_back(bfd_to(0x500));
        udp_burst_from_a("10.1.0.2", frames);
        // Asks for a different session each round: offsets 0, 71, 142 and 213, all below 300.
        const uint32_t probe = 0x1000 + static_cast<uint32_t>(round) * 71;
        EXPECT_TRUE(eventually([&] { return dma_rx_packets_pending(net_b_, probe, 0, late); }))
            << "round " << round;
        // The same session with the earlier expiry must be denied, since all of its frames came
        // later.
        EXPECT_EQ(dma_rx_packets_pending(net_b_, probe, 0, early), 0) << "round " << round;
        // One past the last session in use: no frame ever carried it, whatever the index holds.
        EXPECT_EQ(dma_rx_packets_pending(net_b_, 0x1000 + k_sessions, 0, late), 0);
    }
    // Samples nine sessions, from offset 0 to 296 in steps of 37, now that all rounds are sent.
    for (uint32_t d = 0; d < k_sessions; d += 37) {
        EXPECT_EQ(dma_rx_packets_pending(net_b_, 0x1000 + d, 0, late), 1) << d;
    }
    // 0x500 has 14 frames waiting; only its first ten were received by `early`.
    EXPECT_EQ(dma_rx_packets_pending(net_b_, 0x500, 0, early), 1);
    g_hold.store(false);
    // The held frame, the ten early ones and four rounds of 301 make 1215. Reaching this number
    // also shows that the ring lost none.
    const int total = 1 + 10 + 4 * (static_cast<int>(k_sessions) + 1);
    ASSERT_TRUE(eventually([] { return g_held_callbacks.load() == total; }));
    // Every session must fall back to nothing pending, so entries left in the index after their
    // frames were read would fail here.
    EXPECT_TRUE(eventually([&] {
        for (uint32_t d = 0; d < k_sessions; ++d) {
            if (dma_rx_packets_pending(net_b_, 0x1000 + d, 0, late) != 0) {
                return false;
            }
        }
        return dma_rx_packets_pending(net_b_, 0x500, 0, late) == 0;
    }));
}

}  // namespace
}  // namespace lumo::plat::test
