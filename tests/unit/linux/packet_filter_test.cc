#include "platform/linux/packet_filter.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "netns_helpers.h"

namespace lumo::plat::linux_backend {
namespace {

// The kernel refuses a classic BPF program longer than BPF_MAXINSNS or with a jump beyond its
// end; a refused filter leaves a ring with its previous one. The largest filters the receive
// path builds (the most ports a namespace binds, the longest device lists) must be accepted.
TEST(packet_filter, TheKernelAcceptsTheLargestFiltersBuilt) {
    if (!test::running_as_root()) {
        GTEST_SKIP() << "packet sockets need root";
    }
    int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    std::vector<uint16_t> ports;
    for (size_t p = 0; p < k_max_ports; ++p) {
        ports.push_back(static_cast<uint16_t>(3784 + p));
    }
    auto devices = [](size_t n) {
        std::vector<int> d;
        for (size_t i = 0; i < n; ++i) {
            d.push_back(static_cast<int>(i + 2));
        }
        return d;
    };
    struct {
        size_t devices;
        bool aggregates;
    } cases[] = {{0, false},
                 {1, false},
                 {k_max_filter_devices, false},
                 {k_max_filter_devices + 1, false},
                 {64, true},
                 {k_max_filter_devices, true}};
    for (const auto &c : cases) {
        const auto filter = build_filter(ports, devices(c.devices), c.aggregates);
        EXPECT_LE(filter.size(), size_t{BPF_MAXINSNS}) << c.devices << " " << c.aggregates;
        EXPECT_EQ(attach_filter(fd, filter), 0) << c.devices << " " << c.aggregates;
    }
    close(fd);
}

}  // namespace
}  // namespace lumo::plat::linux_backend
