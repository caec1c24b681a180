// Control-message dispatch.
#include "engine/control/dispatch.h"

#include <cerrno>
#include <cstring>

#include "engine/control/debug.h"
#include "engine/control/handlers.h"
#include "engine/core/trace.h"
#include "engine/core/vrf.h"
#include "lumo/bfd.h"
#include "lumo/stats.h"
#include "platform/net.h"
#include "platform/netlink.h"

namespace lumo {

std::atomic<uint32_t> vrf_mark{0};

namespace {

// Fixed parts of the inbound payloads, in bytes: what each handler reads at fixed offsets
// before any length field of its own.
inline constexpr uint32_t TX_SET_PACKET_MIN_LEN = sizeof(lumo_tx_set_packet_msg);
inline constexpr uint32_t TX_DELETE_PACKET_MIN_LEN = 4;
inline constexpr uint32_t RX_SET_SESSION_MIN_LEN = 104;  // through the failure message length
inline constexpr uint32_t RX_DELETE_SESSION_MIN_LEN = 4;
inline constexpr uint32_t GET_STATS_MIN_LEN = 8;
inline constexpr uint32_t SYNC_MIN_LEN = 8;
inline constexpr uint32_t TX_PATH_READY_MIN_LEN = sizeof(lumo_tx_path_ready_msg);
inline constexpr uint32_t SESSION_STATS_INTERVAL_MIN_LEN = 6;

// Offset of the flags word in the payloads that have one.
inline constexpr uint32_t FLAGS_OFFSET = 4;

constexpr lumo_handler_entry inbound(lumo_handler_fn fn, bool needs_net_admin, uint32_t min_len,
                                     uint32_t privileged_flags = 0) {
    return {fn, needs_net_admin, false, min_len, privileged_flags};
}
constexpr lumo_handler_entry outbound() {
    return {nullptr, false, true, 0, 0};
}

constexpr std::array<lumo_handler_entry, LUMO_NUM_HANDLERS> make_handlers() {
    std::array<lumo_handler_entry, LUMO_NUM_HANDLERS> t{};  // 0..15 and 30: no handler
    t[LUMO_MSG_TX_SET_PACKET] = inbound(lumo_tx_set_packet, true, TX_SET_PACKET_MIN_LEN);
    t[LUMO_MSG_TX_DELETE_PACKET] = inbound(lumo_tx_delete_packet, true, TX_DELETE_PACKET_MIN_LEN);
    t[LUMO_MSG_TX_STATS] = outbound();
    t[LUMO_MSG_TX_SYNC] = outbound();
    t[LUMO_MSG_RX_SET_SESSION] = inbound(lumo_rx_set_session, true, RX_SET_SESSION_MIN_LEN);
    t[LUMO_MSG_RX_DELETE_SESSION] =
        inbound(lumo_rx_delete_session, true, RX_DELETE_SESSION_MIN_LEN);
    t[LUMO_MSG_RX_STATS] = outbound();
    t[LUMO_MSG_PACKET_CHANGE] = outbound();
    t[LUMO_MSG_RX_SYNC] = outbound();
    // Reading is open to everyone; clearing wipes the statistics every reader sees.
    t[LUMO_MSG_GET_STATS] = inbound(handle_get_stats, false, GET_STATS_MIN_LEN, GET_STATS_CLEAR);
    t[LUMO_MSG_SYNC] = inbound(handle_sync, true, SYNC_MIN_LEN);
    t[LUMO_MSG_SESSION_FAILURE] = outbound();
    // Every form: a level raises the log of live sessions, the table of 100 is shared.
    t[LUMO_MSG_SET_DEBUG_LEVEL] = inbound(set_debug_level, true, LUMO_DEBUG_LEVEL_MIN_LEN);
    t[LUMO_MSG_TX_PATH_READY] = inbound(lumo_send_tx_path_ready, false, TX_PATH_READY_MIN_LEN);
    // LUMO_MSG_MODULE_STATS is sent by the engine but has no entry: -ENOMSG.
    t[LUMO_MSG_SET_SESSION_STATS_INTERVAL] =
        inbound(set_session_stats_interval, true, SESSION_STATS_INTERVAL_MIN_LEN);
    return t;
}

// An entry with privileged flags must hold its flags word in the fixed part.
constexpr bool flags_within_fixed_part() {
    for (const lumo_handler_entry &e : make_handlers()) {
        if (e.privileged_flags != 0 && e.min_len < FLAGS_OFFSET + sizeof(uint32_t)) {
            return false;
        }
    }
    return true;
}
static_assert(flags_within_fixed_part());

// One log line for each change a client made to what lumod holds (the agent's or an
// operator's): the action, its discriminator, the client's port id and the namespace.
void log_action(const lumo_vrf *vrf, const plat::sk_buff *skb, const lumo_nlmsghdr *nlh) {
    const auto *payload = static_cast<const uint8_t *>(plat::nlmsg_data(nlh));
    uint32_t words[2];  // the discriminator, and the flags of the types that have them
    std::memcpy(words, payload,
                nlh->nlmsg_type == LUMO_MSG_GET_STATS || nlh->nlmsg_type == LUMO_MSG_SYNC
                    ? sizeof(words)
                    : sizeof(words[0]));
    const char *what = nullptr;
    switch (nlh->nlmsg_type) {
        case LUMO_MSG_TX_SET_PACKET:
            what = "set tx packet";
            break;
        case LUMO_MSG_TX_DELETE_PACKET:
            what = "deleted tx packet";
            break;
        case LUMO_MSG_RX_SET_SESSION:
            what = "set rx session";
            break;
        case LUMO_MSG_RX_DELETE_SESSION:
            what = "deleted rx session";
            break;
        case LUMO_MSG_GET_STATS:
            if ((words[1] & GET_STATS_CLEAR) == 0) {
                return;
            }
            what = words[0] != 0 ? "cleared the statistics of" : "cleared the statistics";
            break;
        case LUMO_MSG_SYNC:
            if ((words[1] & SYNC_SWEEP) != 0) {
                what = "swept the VRFs not marked since the mark";
            } else if ((words[1] & SYNC_MARK) != 0) {
                what = "started the mark phase";
            } else {
                return;
            }
            words[0] = 0;
            break;
        default:
            return;
    }
    if (words[0] != 0) {
        LUMO_LOG(1, "lumo Netlink: port %u %s %u (namespace %u)", plat::netlink_portid(skb), what,
                 words[0], plat::net_id(vrf->net));
    } else {
        LUMO_LOG(1, "lumo Netlink: port %u %s (namespace %u)", plat::netlink_portid(skb), what,
                 plat::net_id(vrf->net));
    }
}

}  // namespace

constinit const std::array<lumo_handler_entry, LUMO_NUM_HANDLERS> handlers = make_handlers();

int eperm() {
    return -EPERM;
}

void receive_netlink(plat::sk_buff *skb) {
    LUMO_LOG(3, "lumo Netlink: Received netlink message (len %u)", skb->len);
    plat::netlink_rcv_skb(skb, process_message);
}

int process_message(plat::sk_buff *skb, lumo_nlmsghdr *nlh, void * /*extack*/) {
    const unsigned type = nlh->nlmsg_type;
    LUMO_LOG(3, "lumo Netlink: Message has type %d", static_cast<int>(type));
    if (type < LUMO_NLMSG_MIN_TYPE || type >= handlers.size()) {
        return -ENOMSG;
    }
    const lumo_handler_entry &entry = handlers[type];
    if (!entry.outbound && entry.handler == nullptr) {
        return -ENOMSG;
    }
    if (entry.needs_net_admin && !plat::netlink_net_admin(skb)) {
        return -EPERM;
    }
    if (plat::nlmsg_payload_len(nlh) < entry.min_len) {
        return -EINVAL;
    }
    if (entry.privileged_flags != 0 && !plat::netlink_net_admin(skb)) {
        uint32_t flags;
        std::memcpy(&flags, static_cast<const uint8_t *>(plat::nlmsg_data(nlh)) + FLAGS_OFFSET,
                    sizeof(flags));
        if ((flags & entry.privileged_flags) != 0) {
            return -EPERM;
        }
    }
    lumo_vrf *vrf = find_vrf(plat::sock_net(skb->sk));
    if (vrf == nullptr) {
        return -ENODEV;
    }
    vrf->mark.store(vrf_mark.load(std::memory_order_relaxed), std::memory_order_relaxed);
    // Outbound types reach the VRF like any message (and stamp its mark) before being refused.
    const int result = entry.outbound ? eperm() : entry.handler(vrf, skb, nlh);
    if (result == 0 || result == -EINTR) {  // -EINTR: a dump started
        log_action(vrf, skb, nlh);
    }
    lumo_netlink_put_vrf(vrf);
    return result;
}

}  // namespace lumo
