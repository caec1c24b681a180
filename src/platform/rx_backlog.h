// Receive-backlog hook: whether received frames of a session still wait in the platform's
// receive path. The detection timer asks before it declares a session failed.
#pragma once

#include <cstdint>

namespace lumo::plat {

struct net;

// Non-zero when frames for the session `discriminator` (the Your Discriminator they carry) of
// namespace `ns`, received by the platform at or before the jiffy `expires`, have not been
// handed to the receive path yet. `member_ifindex` is the member link of the session's last
// stored frame (0 for none). Frames received after the expiry, frames of other sessions or
// namespaces and an idle receive path are not pending.
using rx_packets_pending_fn = uint8_t (*)(const net *ns, uint32_t discriminator, int member_ifindex,
                                          unsigned long expires);

// The hook as the platform exports it; may be null, which callers must treat as "none pending".
extern rx_packets_pending_fn dma_rx_packets_pending;

}  // namespace lumo::plat
