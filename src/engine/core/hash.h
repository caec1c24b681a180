// The global hash tables and their hash functions.
//
// Discriminators are global: rx sessions and tx packets of every VRF sit in one table each,
// keyed by the discriminator alone. VRFs are keyed by the address of their namespace record.
// Both hashes are the kernel's golden-ratio multiplicative hashes (top bits of the product).
#pragma once

#include <cstdint>

#include "engine/core/list.h"

namespace lumo {

inline constexpr uint32_t GOLDEN_RATIO_32 = 0x61C88647u;
inline constexpr uint64_t GOLDEN_RATIO_64 = 0x61C8864680B583EBull;

[[nodiscard]] constexpr uint32_t hash_32(uint32_t val, unsigned bits) {
    return (val * GOLDEN_RATIO_32) >> (32 - bits);
}
[[nodiscard]] constexpr uint32_t hash_64(uint64_t val, unsigned bits) {
    return static_cast<uint32_t>((val * GOLDEN_RATIO_64) >> (64 - bits));
}

inline constexpr unsigned LUMO_DISCR_HASH_BITS = 12;
inline constexpr unsigned LUMO_DISCR_HASH_SIZE = 1u << LUMO_DISCR_HASH_BITS;  // 4096
inline constexpr unsigned LUMO_VRF_HASH_BITS = 10;
inline constexpr unsigned LUMO_VRF_HASH_SIZE = 1u << LUMO_VRF_HASH_BITS;  // 1024

// The session table has more buckets than the packet table: every received packet looks its
// session up, and with tens of thousands of sessions 4096 buckets make chains of eight and more,
// a cache miss each (at 32,768 sessions the walk took a third of a receive thread).
inline constexpr unsigned LUMO_SESSION_HASH_BITS = 16;
inline constexpr unsigned LUMO_SESSION_HASH_SIZE = 1u << LUMO_SESSION_HASH_BITS;  // 65536

[[nodiscard]] constexpr uint32_t lumo_discr_bucket(uint32_t discriminator) {
    return hash_32(discriminator, LUMO_DISCR_HASH_BITS);
}
[[nodiscard]] constexpr uint32_t lumo_session_bucket(uint32_t discriminator) {
    return hash_32(discriminator, LUMO_SESSION_HASH_BITS);
}

// rx sessions by discriminator; guarded by rx_lock.
extern hlist_head lumo_session_ht[LUMO_SESSION_HASH_SIZE];
// tx packets by discriminator; guarded by tx_lock.
extern hlist_head lumo_packet_ht[LUMO_DISCR_HASH_SIZE];

}  // namespace lumo
