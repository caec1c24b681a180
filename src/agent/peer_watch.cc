/*
 * Compares a peer's last receive time with the start of the watch, spacing readings out until a
 * newer packet ends it.
 */
#include "agent/peer_watch.h"

#include <algorithm>

namespace lumo::agent {

void peer_watch::start(int64_t now_ms, uint64_t raw_ns) {
    running_ = true;
    after_ns_ = raw_ns;
    backoff_ms_ = FIRST_MS;
    due_ms_ = now_ms + backoff_ms_;
}

bool peer_watch::reading(int64_t now_ms, bool found, uint32_t last_rx_sec, uint32_t last_rx_nsec) {
    if (!running_)
        return false;
    if (found && (last_rx_sec != 0 || last_rx_nsec != 0)) {
        // Seconds compared modulo 2^32: lumod reports their low 32 bits.
        const auto dsec =
            static_cast<int32_t>(last_rx_sec - static_cast<uint32_t>(after_ns_ / 1000000000u));
        // The signed difference survives the wrap: start second 0xFFFFFFFF and packet second 1
        // give 2.
        if (dsec > 0 || (dsec == 0 && last_rx_nsec > after_ns_ % 1000000000u)) {
            running_ = false;
            return true;
        }
    }
    // Successive fruitless readings wait 500, 1000, 2000, then 4000 ms.
    backoff_ms_ = std::min(backoff_ms_ * 2, MAX_MS);
    due_ms_ = now_ms + backoff_ms_;
    return false;
}

}  // namespace lumo::agent
