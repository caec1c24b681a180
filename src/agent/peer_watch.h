// Watching for a peer's packets that lumod absorbs: lumod passes a session's packet up only
// when it differs from the last one passed up, so a peer that resends that one (its Init after
// a failure that no agent saw, its Up as before the failure) is never heard of again. While a
// watch runs, the agent reads lumod's time of the session's last authentic packet now and then;
// a time after the watch started means the peer sends again, and then what it sends is the
// last packet passed up. Without I/O: the agent does the reading.
#pragma once

#include <cstdint>

namespace lumo::agent {

class peer_watch {
  public:
    // How soon, and then at most how seldom, a running watch reads lumod's statistics.
    static constexpr int64_t FIRST_MS = 250;
    static constexpr int64_t MAX_MS = 4000;

    // Starts (or restarts) the watch: packets received after raw_ns (CLOCK_MONOTONIC_RAW)
    // count; the first reading is due FIRST_MS after now_ms (CLOCK_MONOTONIC ms).
    void start(int64_t now_ms, uint64_t raw_ns);
    void stop() { running_ = false; }
    [[nodiscard]] bool running() const { return running_; }
    // When the next reading is due (CLOCK_MONOTONIC ms); only while running.
    [[nodiscard]] int64_t due_ms() const { return due_ms_; }

    // One reading of lumod's statistics at now_ms: `found` whether it came, and the session's
    // last authentic packet (seconds of CLOCK_MONOTONIC_RAW in their low 32 bits and
    // nanoseconds; both 0 when none since the statistics were cleared). True when the peer
    // sent after the start: the watch ends. Otherwise the next reading is due twice as late
    // as this one, up to MAX_MS.
    [[nodiscard]] bool reading(int64_t now_ms, bool found, uint32_t last_rx_sec,
                               uint32_t last_rx_nsec);

  private:
    bool running_ = false;
    uint64_t after_ns_ = 0;
    int64_t due_ms_ = 0;
    int64_t backoff_ms_ = 0;
};

}  // namespace lumo::agent
