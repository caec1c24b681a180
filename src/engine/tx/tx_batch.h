// The sends of one wheel walk, gathered so that each socket gets them in one platform call.
//
// A transmission fired by the walk copies what it would send (the bytes, the address and the
// control message) into the wheel's batch instead of sending it, and goes on as after a
// successful send. The walk sends the batch when it is full and at its end, and then counts
// every send that did not go out whole in its packet, as an immediate send would have:
// "Error Txing" traced, tx_errors raised, the shared-memory entry written. A transmission whose
// trace would print that line sends at once, so that a traced packet's lines keep their order;
// so does one that does not fit an entry.
//
// The packets and sockets of the entries stay valid until the batch is finished: the walk
// holds the wheel's lock throughout, a packet is freed only after it has left its wheel under
// that lock, and a VRF's sockets are released only after its packets have.
//
// Locking: a batch belongs to its wheel and is used under the wheel's lock only; finishing it
// takes each failed entry's packet lock, so the caller holds no packet lock then.
#pragma once

#include <cstdint>

#include "platform/socket.h"

namespace lumo {

struct tx_packet;

inline constexpr unsigned TX_BATCH_MAX = 64;
inline constexpr uint32_t TX_BATCH_DATA_MAX = 256;    // longer packets are sent at once
inline constexpr uint32_t TX_BATCH_NAME_MAX = 28;     // sockaddr_in6; sockaddr_ll is 20
inline constexpr uint32_t TX_BATCH_CONTROL_MAX = 40;  // cmsghdr + in6_pktinfo, aligned

struct tx_batch_entry {
    tx_packet *packet;
    plat::socket *sock;
    alignas(8) uint8_t name[TX_BATCH_NAME_MAX];
    alignas(8) uint8_t control[TX_BATCH_CONTROL_MAX];
    alignas(8) uint8_t data[TX_BATCH_DATA_MAX];
};

struct tx_batch {
    unsigned long now;  // the jiffy of the walk: the current jiffy of its transmissions
    unsigned count;     // entries gathered
    unsigned sent;      // entries [0, sent) handed to the platform; their results are kept
    plat::send_desc descs[TX_BATCH_MAX];  // descs[i] points into entries[i]
    int results[TX_BATCH_MAX];
    tx_batch_entry entries[TX_BATCH_MAX];
};

[[nodiscard]] inline bool tx_batch_full(const tx_batch *b) {
    return b->count == TX_BATCH_MAX;
}

// Copies one send of `packet` through `sock` into the batch; false (nothing taken) when the
// batch is full or the send does not fit an entry. The caller holds the packet's lock.
[[nodiscard]] bool tx_batch_add(tx_batch *b, tx_packet *packet, plat::socket *sock,
                                const plat::send_desc &desc);
// Hands the gathered sends not yet sent to the platform, in order, one call per run of
// entries on the same socket. Takes no lock.
void tx_batch_send(tx_batch *b);
// tx_batch_send(), then the accounting of every send that did not go out whole; empties the
// batch. The caller holds no packet lock.
void tx_batch_finish(tx_batch *b);

}  // namespace lumo
