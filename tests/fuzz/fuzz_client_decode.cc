// A buffer as liblumo receives it from lumod: split into its messages, each message given to
// every decoder of the library (acknowledgement, end of dump, greeting, status, packet change,
// session failure, statistics and sync records) and to the statistics and sync collectors.
//
// Checked beyond memory safety: the messages split from a buffer lie within it, back to back;
// a decoded errno is 0 or negative and within the kernel's range; an accepted packet change
// has its frame and its BFD packet within the message; a collected sync session keeps the
// frame its packet change announced; only the last VRF of the statistics may lack its module
// record.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "client/notifications.h"
#include "client/stats_decode.h"
#include "lumo/client.h"

namespace {

using namespace lumo;
using namespace lumo::client;

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

bool within(std::span<const uint8_t> inner, std::span<const uint8_t> outer) {
    return inner.data() >= outer.data() &&
           inner.data() + inner.size() <= outer.data() + outer.size();
}

void decode_each(const message_view &msg) {
    int error = 1;
    if (decode_ack(msg, &error) == 0 || decode_done(msg, &error) == 0) {
        check(error <= 0 && error >= -4095);
    }
    uint32_t port_id = 0;
    uint32_t version = 0;
    if (decode_greeting(msg, &port_id, &version) == 0) {
        check(port_id != 0 && version == LUMO_PROTOCOL_VERSION);
    }
    lumo_status_record status;
    (void)decode_status(msg, &status);

    packet_change_view change{};
    if (decode_packet_change(msg, &change) == 0) {
        check(within(change.frame, msg.payload) && change.frame.size() == change.prefix.packet_len);
        check(within(change.bfd(), change.frame));
    }
    lumo_session_failure failure;
    (void)decode_session_failure(msg, &failure);

    lumo_rx_stats rx;
    lumo_tx_stats tx;
    lumo_module_stats module;
    lumo_rx_sync_record rx_sync;
    lumo_tx_sync_record tx_sync;
    (void)decode_rx_stats(msg, &rx);
    (void)decode_tx_stats(msg, &tx);
    (void)decode_module_stats(msg, &module);
    (void)decode_rx_sync(msg, &rx_sync);
    (void)decode_tx_sync(msg, &tx_sync);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The buffer in memory of exactly its size, so that a read past it is caught.
    const std::vector<uint8_t> buf(data, data + size);
    std::vector<message_view> msgs;
    if (split_messages(buf, msgs) != 0) {
        check(msgs.empty());
        return 0;
    }
    const uint8_t *next = buf.data();
    for (const message_view &msg : msgs) {
        check(msg.hdr.nlmsg_len >= LUMO_NLMSG_HDRLEN &&
              msg.payload.size() == msg.hdr.nlmsg_len - LUMO_NLMSG_HDRLEN);
        check(msg.payload.data() == next + LUMO_NLMSG_HDRLEN && within(msg.payload, buf));
        next += lumo_nlmsg_align(msg.hdr.nlmsg_len);
        decode_each(msg);
    }

    stats_collector stats;
    sync_collector sync;
    for (const message_view &msg : msgs) {
        (void)stats.add(msg);
        (void)sync.add(msg);
    }
    const std::vector<vrf_statistics> vrfs = stats.vrfs();
    for (size_t i = 0; i + 1 < vrfs.size(); ++i) {
        check(vrfs[i].has_module);  // only the last entry may still be open
    }
    const sync_dump dump = sync.finish();
    for (const sync_session &s : dump.sessions) {
        check(!s.has_packet || s.frame.size() == s.packet.packet_len);
    }
    return 0;
}
