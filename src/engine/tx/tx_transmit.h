// Transmission of one packet: the stored bytes are brought up to date (Poll and Final,
// timestamps, a latched diagnostic, authentication, UDP checksum), sent through the packet's
// socket and the packet is rescheduled.
#pragma once

#include <cstdint>

#include "engine/tx/tx_batch.h"
#include "engine/tx/tx_packet.h"

namespace lumo {

// Sends the packet now. from_wheel: fired by the wheel's walk (1) or by the path-ready walk
// (0). With a batch (the walk's) the send joins it and batch->now is the current jiffy; the
// caller finishes the batch before it lets go of the wheel's lock. The caller holds the
// packet's wheel's lock; the packet's lock is taken here.
void tx_trigger(tx_packet *packet, uint8_t from_wheel, tx_batch *batch = nullptr);

// Recomputes the UDP checksum of the stored packet; without force only when the packet is
// authenticated (the agent's checksum of an unauthenticated packet stands). Does nothing when
// the headers do not lie within the data.
void update_udp_checksum(tx_packet *packet, uint8_t force);

// Records one transmission that came `interval_us` after the previous one.
void record_interval_stats(lumo_tx_interval_stats *stats, uint64_t interval_us, uint32_t period_us,
                           uint32_t discriminator);

// The transmit timestamp: raw monotonic nanoseconds / 16, truncated to 32 bits.
[[nodiscard]] uint32_t tx_timestamp(uint64_t raw_ns);

}  // namespace lumo
