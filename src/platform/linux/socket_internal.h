// The engine's sockets on Linux (socket.cc) as the receive rings (packet_rx.cc) see them.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/lock.h"
#include "platform/skbuff.h"
#include "platform/socket.h"

namespace lumo::plat {

enum class socket_kind {
    rx_udp,     // UDP on [::]:port; its datagrams come from the namespace's receive rings
    tx_ip,      // IP-level raw, header included: an IPv4 and an IPv6 raw socket behind it
    tx_packet,  // link-level packet socket
};

// Set in socket.callbacks by a release that waits for the data-ready calls under way.
inline constexpr uint32_t k_callbacks_released = 1u << 31;

// Locking: rx_lock guards the receive queue. data_ready, user_data and rx_prefetch are set
// before the socket is bound and read by the receive thread.
struct socket {
    socket_kind kind = socket_kind::rx_udp;
    net *ns = nullptr;
    int fd = -1;                    // the UDP, IPv6 raw or packet socket
    int fd4 = -1;                   // the IPv4 raw socket of tx_ip
    std::atomic<uint16_t> port{0};  // bound receive port, host order; 0 before bind
    std::atomic<void (*)(socket *)> data_ready{nullptr};
    std::atomic<void *> user_data{nullptr};
    std::atomic<rx_prefetch_fn> rx_prefetch{nullptr};
    spinlock_t rx_lock{0, "socket.rx_lock"};
    sk_buff *rx_head LUMO_GUARDED_BY(rx_lock) = nullptr;
    sk_buff *rx_tail LUMO_GUARDED_BY(rx_lock) = nullptr;
    uint32_t rx_count LUMO_GUARDED_BY(rx_lock) = 0;
    // Data-ready calls in progress, with k_callbacks_released set once a release waits for
    // them to end; and whether the socket is being released.
    std::atomic<uint32_t> callbacks{0};
    std::atomic<bool> dead{false};
    bool release_deferred = false;  // released from inside its own callback
};

namespace linux_backend {

// Queues a received datagram on the socket and calls its data-ready callback, in the calling
// receive thread (softirq context). The caller has taken a callback reference (callbacks + 1)
// under the lock through which it found the socket; this drops it. Takes the buffer in every
// case; a null buffer (no memory for it) only drops the reference.
void socket_deliver(socket *sock, sk_buff *skb);

}  // namespace linux_backend
}  // namespace lumo::plat
