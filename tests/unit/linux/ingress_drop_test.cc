#include "platform/linux/ingress_drop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "netns_helpers.h"

namespace lumo::plat::linux_backend {
namespace {

constexpr int32_t k_next = -1;  // TCX_NEXT
constexpr int32_t k_drop = 2;   // TCX_DROP

struct frame_case {
    const char *name;
    std::string dst;  // IPv4 or IPv6 destination
    uint16_t dport = 3784;
    uint8_t dst_mac0 = 0;    // first byte of the destination MAC (0: the test device's)
    uint16_t ethertype = 0;  // 0: the IP version's
    uint8_t ihl = 5;
    uint16_t frag = 0;       // IPv4 flags and fragment offset, host order
    uint8_t proto = 17;      // IPv4 protocol or IPv6 next header
    size_t truncate_to = 0;  // bytes of the frame kept, 0: all
    int32_t want;
};

std::vector<unsigned char> frame_of(const frame_case &f) {
    std::vector<unsigned char> b(14, 0);
    b[0] = f.dst_mac0;
    b[6] = 0x02;  // a unicast source
    const bool v6 = f.dst.find(':') != std::string::npos;
    uint16_t type = f.ethertype != 0 ? f.ethertype : (v6 ? 0x86dd : 0x0800);
    b[12] = static_cast<unsigned char>(type >> 8);
    b[13] = static_cast<unsigned char>(type);
    if (f.ethertype == 0x8100) {  // a tag in the frame, then IPv4
        for (unsigned char c : {0x00, 0x0a, 0x08, 0x00}) {
            b.push_back(c);
        }
    }
    const size_t ip = b.size();
    if (v6) {
        b.resize(ip + 40 + 8 + 24, 0);
        b[ip] = 0x60;
        b[ip + 4] = 0;
        b[ip + 5] = 32;
        b[ip + 6] = f.proto;
        b[ip + 7] = 255;
        inet_pton(AF_INET6, "fd00::2", &b[ip + 8]);
        inet_pton(AF_INET6, f.dst.c_str(), &b[ip + 24]);
    } else {
        const size_t hl = size_t{f.ihl} * 4;
        b.resize(ip + hl + 8 + 24, 0);
        b[ip] = static_cast<unsigned char>(0x40 | f.ihl);
        b[ip + 3] = static_cast<unsigned char>(hl + 32);
        b[ip + 6] = static_cast<unsigned char>(f.frag >> 8);
        b[ip + 7] = static_cast<unsigned char>(f.frag);
        b[ip + 8] = 255;
        b[ip + 9] = f.proto;
        inet_pton(AF_INET, "10.0.0.2", &b[ip + 12]);
        inet_pton(AF_INET, f.dst.c_str(), &b[ip + 16]);
    }
    const size_t udp = b.size() - 8 - 24;
    b[udp] = 0xc0;
    b[udp + 2] = static_cast<unsigned char>(f.dport >> 8);
    b[udp + 3] = static_cast<unsigned char>(f.dport);
    if (f.truncate_to != 0) {
        b.resize(f.truncate_to);
    }
    return b;
}

// The program's verdict on a frame, run by the kernel on the loopback device of the test's
// namespace (a destination MAC of zeros is that device's own).
int32_t verdict(int prog, std::vector<unsigned char> frame) {
    bpf_attr a{};
    a.test.prog_fd = static_cast<uint32_t>(prog);
    a.test.data_in = reinterpret_cast<uintptr_t>(frame.data());
    a.test.data_size_in = static_cast<uint32_t>(frame.size());
    a.test.repeat = 1;
    if (syscall(__NR_bpf, BPF_PROG_TEST_RUN, &a, sizeof(a)) != 0) {
        ADD_FAILURE() << "BPF_PROG_TEST_RUN: " << errno;
        return 0;
    }
    return static_cast<int32_t>(a.test.retval);
}

link_table table() {
    link_table t;
    t.devices[2] = device{};           // a plain device
    t.devices[3].slave_kind = "bond";  // a member of bond 4
    t.devices[3].master = 4;
    t.devices[4].kind = "bond";
    in_addr a4;
    inet_pton(AF_INET, "10.0.0.1", &a4);
    t.addrs.v4.push_back({a4.s_addr, 0, 24, 2});
    inet_pton(AF_INET, "10.0.1.1", &a4);
    t.addrs.v4.push_back({a4.s_addr, 0, 24, 3});
    local_v6 a6{};
    inet_pton(AF_INET6, "fd00::1", &a6.addr);
    a6.ifindex = 2;
    t.addrs.v6.push_back(a6);
    return t;
}

// What the kernel would deliver to the port-claiming sockets is dropped; everything it might
// forward, deliver elsewhere or treat on another device's pass goes on.
TEST(ingress_drop, DropsOnlyDatagramsToServedPortsOfLocalAddresses) {
    if (!test::running_as_root()) {
        GTEST_SKIP() << "loading programs needs root";
    }
    ingress_drop d;
    link_table t = table();
    if (int err = ingress_drop_load(&d, t, {3784, 4784}); err != 0) {
        GTEST_SKIP() << "the kernel refused the program or its maps: " << err;
    }
    const frame_case cases[] = {
        {.name = "IPv4 single-hop", .dst = "10.0.0.1", .want = k_drop},
        {.name = "IPv4 multihop", .dst = "10.0.0.1", .dport = 4784, .want = k_drop},
        {.name = "IPv4 port not served", .dst = "10.0.0.1", .dport = 3785, .want = k_next},
        {.name = "IPv4 forwarded", .dst = "10.0.0.9", .dport = 4784, .want = k_next},
        {.name = "IPv4 address of an enslaved device", .dst = "10.0.1.1", .want = k_next},
        {.name = "IPv4 options", .dst = "10.0.0.1", .ihl = 6, .want = k_next},
        {.name = "IPv4 first fragment", .dst = "10.0.0.1", .frag = 0x2000, .want = k_next},
        {.name = "IPv4 later fragment", .dst = "10.0.0.1", .frag = 0x0010, .want = k_next},
        {.name = "IPv4 don't fragment", .dst = "10.0.0.1", .frag = 0x4000, .want = k_drop},
        {.name = "IPv4 TCP", .dst = "10.0.0.1", .proto = 6, .want = k_next},
        {.name = "IPv4 multicast MAC", .dst = "10.0.0.1", .dst_mac0 = 0x01, .want = k_next},
        {.name = "IPv4 other host's MAC", .dst = "10.0.0.1", .dst_mac0 = 0x02, .want = k_next},
        {.name = "IPv4 truncated", .dst = "10.0.0.1", .truncate_to = 14 + 20, .want = k_next},
        {.name = "VLAN tag in the frame", .dst = "10.0.0.1", .ethertype = 0x8100, .want = k_next},
        {.name = "ARP", .dst = "10.0.0.1", .ethertype = 0x0806, .want = k_next},
        {.name = "IPv6 single-hop", .dst = "fd00::1", .want = k_drop},
        {.name = "IPv6 multihop", .dst = "fd00::1", .dport = 4784, .want = k_drop},
        {.name = "IPv6 forwarded", .dst = "fd00::9", .want = k_next},
        {.name = "IPv6 v4-mapped", .dst = "::ffff:10.0.0.1", .want = k_next},
        {.name = "IPv6 hop-by-hop header", .dst = "fd00::1", .proto = 0, .want = k_next},
        {.name = "IPv6 truncated", .dst = "fd00::1", .truncate_to = 14 + 40, .want = k_next},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(verdict(d.prog, frame_of(c)), c.want) << c.name;
    }

    // The maps follow the ports and addresses.
    t.addrs.v4.erase(t.addrs.v4.begin());
    ingress_drop_sync_links(&d, t);
    ingress_drop_sync_ports(&d, {3784});
    EXPECT_EQ(verdict(d.prog, frame_of({.name = "", .dst = "10.0.0.1", .want = 0})), k_next);
    EXPECT_EQ(verdict(d.prog, frame_of({.name = "", .dst = "fd00::1", .dport = 4784, .want = 0})),
              k_next);
    EXPECT_EQ(verdict(d.prog, frame_of({.name = "", .dst = "fd00::1", .want = 0})), k_drop);
    t.devices[2].master = 4;  // now enslaved: its addresses are not the namespace's own
    ingress_drop_sync_links(&d, t);
    EXPECT_EQ(verdict(d.prog, frame_of({.name = "", .dst = "fd00::1", .want = 0})), k_next);
    ingress_drop_close(&d);
    EXPECT_EQ(d.prog, -1);
}

}  // namespace
}  // namespace lumo::plat::linux_backend
