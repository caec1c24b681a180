// A sim world for the statistics, sync and periodic-statistics tests: the engine started,
// sessions and packets installed through real control messages in any namespace, the records
// of a dump decoded, and dump buffers of any size filled by calling the dump function directly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "control/engine_fixture.h"
#include "engine/control/stats.h"
#include "engine/control/sync.h"
#include "engine/core/notify.h"
#include "engine/rx/rx_session.h"
#include "engine/tx/tx_packet.h"
#include "lumo/bfd.h"
#include "lumo/rx.h"
#include "lumo/stats.h"
#include "lumo/tx.h"
#include "platform/netlink.h"
#include "rx/rx_fixture.h"

namespace lumo::test {

// One message of a buffer the engine sent.
struct record {
    lumo_nlmsghdr hdr;
    std::vector<uint8_t> payload;

    [[nodiscard]] uint16_t type() const { return hdr.nlmsg_type; }
    template <typename T>
    [[nodiscard]] T as() const {
        T out{};
        EXPECT_GE(payload.size(), sizeof(T)) << "record of type " << type();
        std::memcpy(&out, payload.data(), std::min(payload.size(), sizeof(T)));
        return out;
    }
    // The discriminator every record of the engine starts with (NLMSG_DONE: its errno).
    [[nodiscard]] uint32_t disc() const { return as<uint32_t>(); }
};

inline std::vector<record> parse_buffer(const uint8_t *data, size_t len) {
    std::vector<record> out;
    size_t off = 0;
    while (off + LUMO_NLMSG_HDRLEN <= len) {
        record r{};
        std::memcpy(&r.hdr, data + off, sizeof(r.hdr));
        EXPECT_GE(r.hdr.nlmsg_len, LUMO_NLMSG_HDRLEN);
        EXPECT_LE(off + r.hdr.nlmsg_len, len) << "message runs past its buffer";
        if (r.hdr.nlmsg_len < LUMO_NLMSG_HDRLEN || off + r.hdr.nlmsg_len > len) {
            break;
        }
        r.payload.assign(data + off + LUMO_NLMSG_HDRLEN, data + off + r.hdr.nlmsg_len);
        off += lumo_nlmsg_align(r.hdr.nlmsg_len);
        out.push_back(std::move(r));
    }
    // The last message may end unpadded at the end of its buffer.
    EXPECT_EQ(std::min(off, len), len) << "trailing bytes in a buffer";
    return out;
}

// Every buffer queued for the agent, each decoded; drains the queue.
inline std::vector<std::vector<record>> take_buffers(sim::agent *a) {
    std::vector<std::vector<record>> out;
    while (auto buf = a->recv()) {
        out.push_back(parse_buffer(buf->data(), buf->size()));
    }
    return out;
}

inline std::vector<record> flatten(const std::vector<std::vector<record>> &buffers) {
    std::vector<record> out;
    for (const auto &b : buffers) {
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

inline std::vector<record> take_records(sim::agent *a) {
    return flatten(take_buffers(a));
}

// "type:discriminator" of each record, e.g. {"23:16", "24:16", "3:0"}: the shape of a dump.
inline std::vector<std::string> shape(const std::vector<record> &records) {
    std::vector<std::string> out;
    for (const record &r : records) {
        out.push_back(std::to_string(r.type()) + ":" + std::to_string(r.disc()));
    }
    return out;
}

inline std::vector<uint8_t> get_stats_payload(uint32_t disc, uint32_t flags) {
    return bytes_of(lumo_get_stats_msg{disc, flags});
}
inline std::vector<uint8_t> sync_payload(uint32_t flags) {
    return bytes_of(lumo_sync_msg{0, flags});
}

// Wire size of a record with `payload` bytes.
constexpr uint32_t msg_space(uint32_t payload) {
    return lumo_nlmsg_space(payload);
}

class stats_test : public engine_test {
  protected:
    void SetUp() override { start_world(); }
    void TearDown() override {
        engine_test::TearDown();
        toggle_BfdShmemStats_enabled = false;
    }

    // The engine started, with the shared-memory export on when `shmem_stats` is set.
    void start_world(const sim::config &cfg = {}, bool shmem_stats = false) {
        boot(cfg);
        toggle_BfdShmemStats_enabled = shmem_stats;
        ASSERT_EQ(start(), 0);
        bfd_agent_pid.store(0);
        agent_ = sim::connect(sim::init_net());
        ASSERT_NE(agent_, nullptr);
        vrf_ = vrf_of(sim::init_net());
    }

    // The VRF of a namespace; the registry keeps it, so no reference is kept here.
    static lumo_vrf *vrf_of(plat::net *ns) {
        lumo_vrf *vrf = find_vrf(ns);
        EXPECT_NE(vrf, nullptr);
        if (vrf != nullptr) {
            lumo_netlink_put_vrf(vrf);
        }
        return vrf;
    }

    // A namespace with its VRF and an agent connected to it.
    struct vrf_world {
        plat::net *ns;
        lumo_vrf *vrf;
        sim::agent *agent;
    };
    vrf_world add_vrf() {
        plat::net *ns = sim::create_net();
        sim::agent *a = sim::connect(ns);
        EXPECT_NE(a, nullptr);
        return {ns, vrf_of(ns), a};
    }

    int add_session(uint32_t disc, sim::agent *a = nullptr, uint8_t flags = RX_SESSION_TIMER,
                    uint32_t interval_us = 100000) {
        session_params p;
        p.discriminator = disc;
        p.flags = flags;
        p.interval_us = interval_us;
        return request(a != nullptr ? a : agent_, LUMO_MSG_RX_SET_SESSION, session_payload(p));
    }
    int delete_session(uint32_t disc, sim::agent *a = nullptr) {
        return request(a != nullptr ? a : agent_, LUMO_MSG_RX_DELETE_SESSION,
                       bytes_of(lumo_rx_delete_session_msg{disc}));
    }
    int add_packet(uint32_t disc, sim::agent *a = nullptr, uint32_t your_disc = 0,
                   uint32_t period_us = 1000000) {
        tx_params t;
        t.disc = disc;
        t.your_disc = your_disc;
        t.period_us = period_us;
        return request(a != nullptr ? a : agent_, LUMO_MSG_TX_SET_PACKET, tx_payload(t));
    }
    int delete_packet(uint32_t disc, sim::agent *a = nullptr) {
        return request(a != nullptr ? a : agent_, LUMO_MSG_TX_DELETE_PACKET,
                       bytes_of(lumo_tx_delete_packet_msg{disc}));
    }
    int path_ready() {
        return request(agent_, LUMO_MSG_TX_PATH_READY, bytes_of(lumo_tx_path_ready_msg{0}));
    }

    // An authentic packet for session `disc` of the initial namespace.
    static void receive_for(uint32_t disc, plat::net *ns = nullptr) {
        bfd_fields f;
        f.your_disc = disc;
        ASSERT_TRUE(sim::inject(ns != nullptr ? ns : sim::init_net(), LUMO_RX_PORT_SINGLE_HOP,
                                udp4_frame(bfd_bytes(f), LUMO_RX_PORT_SINGLE_HOP), ETH_LEN,
                                IPV4_LEN));
    }

    // Sends a request that answers with records (a dump or a single read) and returns every
    // buffer it produced. Nothing else may be queued for the agent.
    static std::vector<std::vector<record>> dump(sim::agent *a, uint16_t type,
                                                 const std::vector<uint8_t> &payload,
                                                 uint32_t seq = 77) {
        a->send(message(type, payload, LUMO_NLM_F_REQUEST | LUMO_NLM_F_ACK, seq));
        return take_buffers(a);
    }

    // Fills buffers of `size` bytes by calling `fn` directly with a context {vrf, disc, flags}
    // until it returns 0 (or max_buffers were filled); returns the records of each buffer.
    // `between` runs after each buffer but the last.
    template <typename Between>
    static std::vector<std::vector<record>> dump_direct(
        int (*fn)(plat::sk_buff *, plat::netlink_callback *), lumo_dump_ctx ctx, uint32_t size,
        Between between, plat::netlink_callback *cb_out = nullptr, int max_buffers = 1000) {
        plat::netlink_callback cb;
        cb.data = &ctx;
        std::vector<std::vector<record>> out;
        for (int i = 0; i < max_buffers; ++i) {
            plat::sk_buff *skb = plat::alloc_skb(size, plat::GFP_KERNEL);
            const int r = fn(skb, &cb);
            out.push_back(parse_buffer(skb->data, skb->len));
            plat::kfree_skb(skb);
            EXPECT_GE(r, 0);
            if (r <= 0) {
                break;
            }
            between(cb);
        }
        if (cb_out != nullptr) {
            *cb_out = cb;
        }
        lumo_dump_release_walk(&cb);
        return out;
    }
    static std::vector<std::vector<record>> dump_direct(int (*fn)(plat::sk_buff *,
                                                                  plat::netlink_callback *),
                                                        lumo_dump_ctx ctx, uint32_t size) {
        return dump_direct(fn, ctx, size, [](plat::netlink_callback &) {});
    }

    sim::agent *agent_ = nullptr;
    lumo_vrf *vrf_ = nullptr;
};

}  // namespace lumo::test
