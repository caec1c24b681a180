// Receive-backlog hook: whether received frames of a member link still wait in the platform's
// receive path. The detection timer asks before it declares a session failed.
#pragma once

#include <cstdint>

namespace lumo::plat {

using rx_packets_pending_fn = uint8_t (*)(int member_ifindex, unsigned long expires);

// The hook as the platform exports it; may be null, which callers must treat as "none pending".
extern rx_packets_pending_fn dma_rx_packets_pending;

}  // namespace lumo::plat
