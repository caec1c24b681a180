// Received frames on the Linux backend: the IP and UDP checks made before a frame from a
// receive ring reaches a socket (check_udp_delivery). Input: a 136-byte namespace record (up to
// four IPv4 and four IPv6 addresses with their devices, the loopback device, the arrival device,
// whether the kernel verified the UDP checksum), then the frame from its IP header.
//
// Checked beyond memory safety: a delivered datagram lies within the frame (IP header of at
// least 20 bytes, UDP length of at least 8, the port the UDP header names), and a frame
// delivered with its checksum unverified is delivered when the kernel verified it too.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/linux/frame_check.h"

namespace {

using namespace lumo::plat::linux_backend;

struct namespace_input {
    uint8_t n4;
    uint8_t n6;
    uint8_t loopback_ifindex;
    uint8_t ifindex;
    uint8_t csum_verified;
    uint8_t unused[3];
    struct {
        uint32_t addr;
        uint32_t broadcast;
        uint8_t prefix;
        uint8_t ifindex;
        uint8_t unused[2];
    } v4[4];
    struct {
        uint8_t addr[16];
        uint8_t ifindex;
        uint8_t unused[3];
    } v6[4];
};
static_assert(sizeof(namespace_input) == 136);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    namespace_input in{};
    const size_t head = size < sizeof in ? size : sizeof in;
    std::memcpy(&in, data, head);
    // The frame in a buffer of exactly its size, so that a read past it is caught.
    const std::vector<uint8_t> frame(data + head, data + size);

    local_addresses addrs;
    addrs.loopback_ifindex = in.loopback_ifindex;
    for (unsigned i = 0; i < (in.n4 & 7u) && i < 4; ++i) {
        addrs.v4.push_back({in.v4[i].addr, in.v4[i].broadcast, in.v4[i].prefix, in.v4[i].ifindex});
    }
    for (unsigned i = 0; i < (in.n6 & 7u) && i < 4; ++i) {
        local_v6 e{};
        std::memcpy(&e.addr, in.v6[i].addr, 16);
        e.ifindex = in.v6[i].ifindex;
        addrs.v6.push_back(e);
    }

    udp_datagram d{};
    const bool verified = (in.csum_verified & 1) != 0;
    const bool ok = check_udp_delivery(addrs, frame, in.ifindex, verified, &d);
    if (ok) {
        if (d.ip_header_len < IPV4_HEADER_MIN || d.udp_len < UDP_HEADER_LEN ||
            d.ip_header_len + d.udp_len > frame.size() ||
            d.dport !=
                (frame[d.ip_header_len + UDP_DEST] << 8 | frame[d.ip_header_len + UDP_DEST + 1])) {
            __builtin_trap();
        }
        udp_datagram again{};
        if (!verified && !check_udp_delivery(addrs, frame, in.ifindex, true, &again)) {
            __builtin_trap();
        }
    }
    return 0;
}
