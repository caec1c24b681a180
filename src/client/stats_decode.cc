// Statistics, sync and statistics-period requests and their records.
#include "client/stats_decode.h"

#include "client/notifications.h"

#include <cerrno>
#include <cstring>

namespace lumo::client {

namespace {

template <class T>
int decode_record(const message_view &msg, uint16_t type, T *out) {
    // A longer payload is accepted and its extra bytes are ignored. On failure *out is not
    // written, which stats_collector::add() relies on for the module record.
    if (msg.hdr.nlmsg_type != type || msg.payload.size() < sizeof(T)) {
        return -EBADMSG;
    }
    std::memcpy(out, msg.payload.data(), sizeof(T));
    return 0;
}

}  // namespace

lumo_get_stats_msg make_get_stats(uint32_t discriminator, uint32_t flags) {
    return lumo_get_stats_msg{discriminator, flags};
}

lumo_sync_msg make_sync(uint32_t flags) {
    return lumo_sync_msg{0, flags};
}

lumo_session_stats_interval_msg make_stats_interval(uint16_t seconds) {
    lumo_session_stats_interval_msg m{};
    // The remaining fields stay zero from the initialiser.
    m.interval = seconds;
    return m;
}

int decode_rx_stats(const message_view &msg, lumo_rx_stats *out) {
    return decode_record(msg, LUMO_MSG_RX_STATS, out);
}

int decode_tx_stats(const message_view &msg, lumo_tx_stats *out) {
    return decode_record(msg, LUMO_MSG_TX_STATS, out);
}

int decode_module_stats(const message_view &msg, lumo_module_stats *out) {
    return decode_record(msg, LUMO_MSG_MODULE_STATS, out);
}

int decode_rx_sync(const message_view &msg, lumo_rx_sync_record *out) {
    return decode_record(msg, LUMO_MSG_RX_SYNC, out);
}

int decode_tx_sync(const message_view &msg, lumo_tx_sync_record *out) {
    return decode_record(msg, LUMO_MSG_TX_SYNC, out);
}

namespace {

// Appends `record`, or replaces the one with its discriminator.
template <class T>
void put_record(std::vector<T> &records, std::unordered_map<uint32_t, size_t> &index,
                const T &record) {
    // The index maps a discriminator to its position in records; the size before the append is the
    // new position. Discriminators 7, 9, 7 give positions 0 and 1, and the second 7 overwrites
    // position 0, so order of first arrival is kept.
    const auto [it, added] = index.try_emplace(record.discriminator, records.size());
    if (added) {
        records.push_back(record);
    } else {
        records[it->second] = record;
    }
}

}  // namespace

// Session and packet records gather in open_ until a module record arrives and closes the group.
// Records must therefore be added in the order received, or they land in the wrong group.
int stats_collector::add(const message_view &msg) {
    switch (msg.hdr.nlmsg_type) {
        case LUMO_MSG_RX_STATS: {
            lumo_rx_stats r;
            if (decode_rx_stats(msg, &r) != 0) {
                return -EBADMSG;
            }
            put_record(open_.sessions, open_sessions_, r);
            open_used_ = true;
            return 0;
        }
        case LUMO_MSG_TX_STATS: {
            lumo_tx_stats t;
            if (decode_tx_stats(msg, &t) != 0) {
                return -EBADMSG;
            }
            put_record(open_.packets, open_packets_, t);
            open_used_ = true;
            return 0;
        }
        case LUMO_MSG_MODULE_STATS: {
            // Decoding straight into the open group is fine because a malformed record leaves it
            // unchanged, and the group stays open.
            if (decode_module_stats(msg, &open_.module) != 0) {
                return -EBADMSG;
            }
            open_.has_module = true;
            done_.push_back(std::move(open_));
            // The moved-from group is reset together with both indexes. Old positions would
            // otherwise point into the vectors just handed to done_.
            open_ = {};
            open_used_ = false;
            open_sessions_.clear();
            open_packets_.clear();
            return 0;
        }
        default:
            return -EBADMSG;
    }
}

std::vector<vrf_statistics> stats_collector::vrfs() const {
    std::vector<vrf_statistics> out = done_;
    // A group still waiting for its module record is included if it has received a record. The
    // result is a copy, so collecting can continue afterwards.
    if (open_used_) {
        out.push_back(open_);
    }
    return out;
}

// Finds or creates the entry for a discriminator. The reference points into a vector and may
// dangle after the next call that adds a session, so use it at once.
sync_session &sync_collector::session(uint32_t discriminator) {
    const auto [it, added] = sessions_.try_emplace(discriminator, dump_.sessions.size());
    if (added) {
        dump_.sessions.push_back({});
        dump_.sessions.back().discriminator = discriminator;
    }
    return dump_.sessions[it->second];
}

int sync_collector::add(const message_view &msg) {
    switch (msg.hdr.nlmsg_type) {
        case LUMO_MSG_PACKET_CHANGE: {
            packet_change_view change{};
            // Decoding comes before session(), so a malformed message does not leave an empty
            // session in the dump.
            if (decode_packet_change(msg, &change) != 0) {
                return -EBADMSG;
            }
            sync_session &s = session(change.prefix.discriminator);
            s.has_packet = true;
            s.packet = change.prefix;
            // The frame is copied because the decoded view points into the message's buffer, which
            // the dump may outlive.
            s.frame.assign(change.frame.begin(), change.frame.end());
            return 0;
        }
        case LUMO_MSG_RX_SYNC: {
            lumo_rx_sync_record r;
            if (decode_rx_sync(msg, &r) != 0) {
                return -EBADMSG;
            }
            // A packet change and a sync record with the same discriminator fill one session, in
            // either order. A repeated record replaces the earlier one.
            sync_session &s = session(r.discriminator);
            s.has_sync = true;
            s.sync = r;
            return 0;
        }
        case LUMO_MSG_TX_SYNC: {
            lumo_tx_sync_record t;
            if (decode_tx_sync(msg, &t) != 0) {
                return -EBADMSG;
            }
            // Just the discriminator is kept, and a repeat is dropped, so the list has no
            // duplicates.
            if (packets_.try_emplace(t.discriminator, dump_.packets.size()).second) {
                dump_.packets.push_back(t.discriminator);
            }
            return 0;
        }
        default:
            return -EBADMSG;
    }
}

sync_dump sync_collector::finish() {
    // Hands over the dump and empties the collector for another round. The indexes must be cleared
    // with it, as their positions refer to the vectors that have moved out.
    sync_dump out = std::move(dump_);
    dump_ = {};
    sessions_.clear();
    packets_.clear();
    return out;
}

}  // namespace lumo::client
