// Scheduling of transmit packets on their wheel: one jittered period after the last regular
// transmission (RFC 5880 section 6.8.7), out-of-band packets at once, and a random delay of up
// to one period while the transmit path is made ready.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/tx/tx_packet.h"
#include "engine/tx/tx_wheel.h"

namespace lumo {

// Jitter modes of a packet.
inline constexpr uint32_t TX_JITTER_NONE = 0;
inline constexpr uint32_t TX_JITTER_RFC = 1;            // 0 to 25 % shorter
inline constexpr uint32_t TX_JITTER_DETECT_MULT_1 = 2;  // 10 to about 24 % shorter

// 1 only while lumo_set_tx_path_ready walks the packets; read without a lock.
extern std::atomic<uint8_t> lumo_randomize_delay;

// The jitter in microseconds for one transmission of a packet with period `period_us`, drawn
// with the random number `r`. 0 for mode 0 and for periods too short to divide.
[[nodiscard]] uint32_t tx_jitter_us(uint32_t period_us, uint32_t jitter_mode, uint32_t r);

// Puts the packet on the slot of its next due time. from_wheel: the caller is a transmission
// fired by the wheel's walk (which re-arms the timer itself); otherwise the wheel's work is
// queued when the packet is due before the main timer. Holds the wheel's lock and the
// packet's lock.
void schedule_packet(tx_packet *packet, uint8_t from_wheel);
// The same with `now` as the current jiffy (a walk's transmissions use the walk's jiffy).
void schedule_packet_at(tx_packet *packet, uint8_t from_wheel, unsigned long now);

}  // namespace lumo
