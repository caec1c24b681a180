// liblumo: builders of the statistics, sync and statistics-period requests, decoders of the
// records lumod answers them with, and collectors that sort a dump's records by VRF.
//
// Every decoder checks the message's type and that its payload holds the whole record, and
// answers -EBADMSG otherwise; a longer payload is accepted (later protocol versions may grow a
// record at its end).
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "lumo/client.h"
#include "lumo/rx.h"
#include "lumo/stats.h"

namespace lumo::client {

// ---- requests ----

// LUMO_MSG_GET_STATS: discriminator 0 covers everything; flags GET_STATS_*.
[[nodiscard]] lumo_get_stats_msg make_get_stats(uint32_t discriminator, uint32_t flags);
// LUMO_MSG_SYNC: 0 for the sync dump, else SYNC_MARK and/or SYNC_SWEEP. lumod takes the
// request's nlmsg_pid (the connection's port id) as the agent's port for packet changes.
[[nodiscard]] lumo_sync_msg make_sync(uint32_t flags);
// LUMO_MSG_SET_SESSION_STATS_INTERVAL: the period of the statistics broadcast; 0 stops it.
[[nodiscard]] lumo_session_stats_interval_msg make_stats_interval(uint16_t seconds);

// ---- records ----

[[nodiscard]] int decode_rx_stats(const message_view &msg, lumo_rx_stats *out);
[[nodiscard]] int decode_tx_stats(const message_view &msg, lumo_tx_stats *out);
[[nodiscard]] int decode_module_stats(const message_view &msg, lumo_module_stats *out);
[[nodiscard]] int decode_rx_sync(const message_view &msg, lumo_rx_sync_record *out);
[[nodiscard]] int decode_tx_sync(const message_view &msg, lumo_tx_sync_record *out);

// ---- dumps ----
// (Packet changes, which sync dumps also carry, are decoded by client/notifications.h.)

// The statistics of one VRF as a dump reports them.
struct vrf_statistics {
    std::vector<lumo_rx_stats> sessions;
    std::vector<lumo_tx_stats> packets;
    bool has_module = false;  // the dump asked for GET_STATS_MODULE
    lumo_module_stats module{};
};

// Sorts the records of a statistics reply or dump by VRF: a module record ends its VRF's
// records (an all-VRF dump reports the newest VRF first). Without module records every record
// lands in one entry. A walk that lumod restarted (a session or packet was deleted during the
// dump) repeats records: a later record of the same discriminator replaces the earlier one.
class stats_collector {
  public:
    // One record: 0, or -EBADMSG for a malformed record or one of another type.
    [[nodiscard]] int add(const message_view &msg);
    // The VRFs collected so far; an entry still open (no module record yet) comes last.
    [[nodiscard]] std::vector<vrf_statistics> vrfs() const;

  private:
    std::vector<vrf_statistics> done_;
    vrf_statistics open_;
    bool open_used_ = false;
    // Positions in open_ by discriminator.
    std::unordered_map<uint32_t, size_t> open_sessions_;
    std::unordered_map<uint32_t, size_t> open_packets_;
};

// The records of a sync dump.
struct sync_session {
    uint32_t discriminator = 0;
    bool has_sync = false;  // the session's sync record came
    lumo_rx_sync_record sync{};
    bool has_packet = false;  // a packet change was stored for the session
    lumo_packet_change packet{};
    std::vector<uint8_t> frame;
};
struct sync_dump {
    std::vector<sync_session> sessions;
    std::vector<uint32_t> packets;  // discriminators of the transmit packets
};

// Collects the records of a sync dump: per session its packet change (if any) and its sync
// record, then the packet records. Records repeated by a restarted walk replace the earlier
// ones; a packet change not followed by its session's sync record (a session without a failure
// message, or a walk restarted between the two) still counts for its session.
class sync_collector {
  public:
    // One record: 0, or -EBADMSG for a malformed record or one of another type.
    [[nodiscard]] int add(const message_view &msg);
    [[nodiscard]] sync_dump finish();

  private:
    sync_session &session(uint32_t discriminator);
    sync_dump dump_;
    std::unordered_map<uint32_t, size_t> sessions_;  // positions in dump_.sessions
    std::unordered_map<uint32_t, size_t> packets_;   // positions in dump_.packets
};

}  // namespace lumo::client
