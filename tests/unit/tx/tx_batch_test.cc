// The sends of a wheel walk go to the platform in batches, one call per run of sends on the same
// socket: what goes out, its order and what is counted are those of one send per packet.
#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include "engine/tx/tx_batch.h"
#include "tx/tx_fixture.h"

namespace lumo::test {
namespace {

constexpr uint32_t PERIOD_US = 40000;  // 10 jiffies at HZ 250

class tx_batch_test : public tx_test {
  protected:
    static uint32_t disc_of(const sim::sent_packet &sp) {
        const uint8_t *bfd = bfd_of(sp) + 4;
        return uint32_t{bfd[0]} << 24 | uint32_t{bfd[1]} << 16 | uint32_t{bfd[2]} << 8 | bfd[3];
    }

    // What the wire saw: discriminator and jiffy of each send, in order.
    static std::vector<std::pair<uint32_t, unsigned long>> wire() {
        std::vector<std::pair<uint32_t, unsigned long>> out;
        for (const sim::sent_packet &sp : sim::sent()) {
            out.emplace_back(disc_of(sp), sp.at);
        }
        return out;
    }

    // The discriminators of what the wire saw, in order.
    static std::vector<uint32_t> sent_discs() {
        std::vector<uint32_t> out;
        for (const sim::sent_packet &sp : sim::sent()) {
            out.push_back(disc_of(sp));
        }
        return out;
    }

    // One wheel, so that every packet due in a jiffy is fired by the same walk.
    void SetUp() override { start_engine({}, 1u << 3); }

    // Installs discriminators first..last (all due together, one period from now) through
    // `a`; odd ones IPv6 when `mix_v6`.
    void install_range(uint32_t first, uint32_t last, sim::agent *a = nullptr,
                       bool mix_v6 = false) {
        for (uint32_t d = first; d <= last; d++) {
            ASSERT_EQ(install({.disc = d, .period_us = PERIOD_US, .v6 = mix_v6 && d % 2 == 1}, a),
                      0)
                << d;
        }
    }
};

TEST_F(tx_batch_test, AWalkSendsInBatchesWhatSingleSendsWouldSend) {
    // The same installations twice: once batched (level 1), once with every send traced and so
    // sent on its own (level 2). The wire must not tell them apart.
    std::vector<std::pair<uint32_t, unsigned long>> seen[2];
    std::map<uint64_t, unsigned> per_batch;
    for (int traced = 0; traced < 2; traced++) {
        if (traced == 1) {
            stop();
            start_engine({}, 1u << 3);
        }
        set_global_level(traced == 1 ? 2 : 1);
        ASSERT_EQ(path_ready(), 0);
        install_range(1, 20, nullptr, true);
        sim::clear_sent();
        sim::advance(31);
        seen[traced] = wire();
        for (const sim::sent_packet &sp : sim::sent()) {
            EXPECT_EQ(sp.batch != 0, traced == 0);
            if (traced == 0) {
                per_batch[sp.batch]++;
            }
        }
    }
    EXPECT_EQ(seen[0].size(), 60u);  // 20 packets, 3 periods
    EXPECT_EQ(seen[0], seen[1]);
    // One platform call per walk: IPv4 and IPv6 packets share the IP-level socket.
    EXPECT_EQ(per_batch.size(), 3u);
    for (const auto &[batch, sends] : per_batch) {
        EXPECT_EQ(sends, 20u) << batch;
    }
}

TEST_F(tx_batch_test, EachSendThatFailsInABatchCountsInItsOwnPacket) {
    ASSERT_EQ(path_ready(), 0);
    install_range(1, 6);
    sim::clear_sent();
    sim::fail_send(2, -ENOBUFS);
    sim::fail_send(5, 10);  // short
    sim::advance(10);
    // Sends 1, 3, 4 (short), 5 and 6 of the walk reached the wire; send 2 did not.
    const std::vector<sim::sent_packet> sent = sim::sent();
    ASSERT_EQ(sent.size(), 5u);
    std::set<uint32_t> on_wire;
    for (const sim::sent_packet &sp : sent) {
        EXPECT_EQ(sp.batch, sent[0].batch);
        on_wire.insert(disc_of(sp));
    }
    uint32_t lost = 0;
    for (uint32_t d = 1; d <= 6; d++) {
        if (on_wire.count(d) == 0) {
            lost = d;
        }
    }
    ASSERT_NE(lost, 0u);
    const uint32_t short_one = disc_of(sent[3]);
    for (uint32_t d = 1; d <= 6; d++) {
        const packet_view v = *view(d);
        EXPECT_EQ(v.tx_errors, d == lost || d == short_one ? 1u : 0u) << d;
        EXPECT_EQ(v.stats.count, 1u) << d;  // every attempt is a regular transmission
        EXPECT_TRUE(v.on_slot) << d;        // and is rescheduled
    }
    EXPECT_FALSE(sim::has_log("Error Txing"));  // level 1: not printed
    sim::clear_sent();
    sim::advance(10);
    EXPECT_EQ(sim::sent().size(), 6u);
}

TEST_F(tx_batch_test, AFullBatchGoesOutBeforeTheNextSendJoins) {
    constexpr uint32_t N = TX_BATCH_MAX * 2 + 6;
    ASSERT_EQ(path_ready(), 0);
    install_range(1, N);
    sim::clear_sent();
    // The last send of the first batch and the first of the second fail.
    sim::fail_send(TX_BATCH_MAX, -EAGAIN);
    sim::fail_send(TX_BATCH_MAX + 1, -EAGAIN);
    sim::advance(10);
    const std::vector<sim::sent_packet> sent = sim::sent();
    ASSERT_EQ(sent.size(), N - 2);
    std::map<uint64_t, unsigned> per_batch;
    for (const sim::sent_packet &sp : sent) {
        per_batch[sp.batch]++;
    }
    ASSERT_EQ(per_batch.size(), 3u);
    auto it = per_batch.begin();
    EXPECT_EQ(it->second, TX_BATCH_MAX - 1);
    EXPECT_EQ((++it)->second, TX_BATCH_MAX - 1);
    EXPECT_EQ((++it)->second, 6u);
    uint64_t errors = 0;
    std::set<uint32_t> on_wire;
    for (const sim::sent_packet &sp : sent) {
        on_wire.insert(disc_of(sp));
    }
    for (uint32_t d = 1; d <= N; d++) {
        const uint64_t e = view(d)->tx_errors;
        EXPECT_EQ(e, on_wire.count(d) == 0 ? 1u : 0u) << d;
        errors += e;
    }
    EXPECT_EQ(errors, 2u);
}

TEST_F(tx_batch_test, SendsOfTwoVrfsGoOutPerSocketInWalkOrder) {
    std::vector<std::pair<uint32_t, unsigned long>> single;
    for (int traced = 1; traced >= 0; traced--) {
        if (traced == 0) {
            stop();
            start_engine({}, 1u << 3);
        }
        plat::net *other = sim::create_net();
        sim::run_pending();
        sim::agent *b = sim::connect(other);
        ASSERT_NE(b, nullptr);
        set_global_level(traced == 1 ? 2 : 1);  // level 2: the reference, one send per packet
        ASSERT_EQ(path_ready(), 0);
        // Alternating VRFs, so that the walk switches sockets between neighbours.
        for (uint32_t d = 1; d <= 8; d++) {
            ASSERT_EQ(install({.disc = d, .period_us = PERIOD_US}, d % 2 == 0 ? b : nullptr), 0);
        }
        sim::clear_sent();
        sim::advance(10);
        const std::vector<sim::sent_packet> sent = sim::sent();
        ASSERT_EQ(sent.size(), 8u);
        if (traced == 1) {
            single = wire();
        } else {
            EXPECT_EQ(wire(), single);
            for (size_t i = 0; i < sent.size(); i++) {
                EXPECT_EQ(sent[i].ns, disc_of(sent[i]) % 2 == 0 ? other : sim::init_net()) << i;
                EXPECT_NE(sent[i].batch, 0u) << i;
                // A batch holds the sends of one socket only.
                if (i > 0 && sent[i].ns != sent[i - 1].ns) {
                    EXPECT_NE(sent[i].batch, sent[i - 1].batch) << i;
                }
            }
        }
        sim::release_net(other);
    }
}

TEST_F(tx_batch_test, ATracedPacketIsSentAloneAndKeepsItsPlace) {
    ASSERT_EQ(path_ready(), 0);
    install_range(1, 5);
    lumo_debug_level_msg m{3, 0, 2, 0};
    ASSERT_EQ(request(agent_, LUMO_MSG_SET_DEBUG_LEVEL, bytes_of(m)), 0);
    sim::clear_sent();
    // Two sends of the walk fail: one batched (silent), and the traced packet's.
    sim::fail_send(1, -ENOBUFS);
    sim::fail_send(3, -ENOBUFS);
    sim::advance(10);
    const std::vector<sim::sent_packet> sent = sim::sent();
    ASSERT_EQ(sent.size(), 3u);
    std::set<uint32_t> failed;
    for (uint32_t d = 1; d <= 5; d++) {
        if (view(d)->tx_errors != 0) {
            failed.insert(d);
        }
    }
    EXPECT_EQ(failed.size(), 2u);
    // The traced packet was the third send: the batch gathered before it went out first.
    EXPECT_EQ(failed.count(3), 1u);
    EXPECT_TRUE(sim::has_log("lumo Tx (3): Error Txing: -105"));
    EXPECT_EQ(sim::count_logs("Error Txing"), 1u);
    for (const sim::sent_packet &sp : sent) {
        EXPECT_NE(disc_of(sp), 3u);
        EXPECT_NE(sp.batch, 0u);
    }
    // The sends after it form a batch of their own.
    EXPECT_LT(sent[0].batch, sent[1].batch);
    EXPECT_EQ(sent[1].batch, sent[2].batch);
}

TEST_F(tx_batch_test, AWalkThatIsBehindLetsAWaitingRequestInBetweenSlots) {
    ASSERT_EQ(path_ready(), 0);
    const unsigned long t0 = sim::now();
    install_range(1, 1);  // due at t0 + 10
    sim::advance(1);
    install_range(2, 3);  // due at t0 + 11
    // Both timers are held off, so that one walk covers both slots.
    sim::stall_cpu(3, t0 + 15);
    sim::stall_cpu(4, t0 + 15);
    sim::clear_sent();
    bool took_turn = false;
    unsigned breaks = 0;
    sim::contend_lock(&wheels[3]->lock, [&] {
        breaks++;
        if (sent_by(1).empty()) {
            return true;  // not yet: wait for the next break
        }
        // Packet 1 went out before the lock was let go; 2 and 3 are still to come.
        EXPECT_TRUE(sent_by(2).empty() && sent_by(3).empty());
        EXPECT_EQ(remove(2), 0);
        EXPECT_EQ(install({.disc = 9, .period_us = PERIOD_US}), 0);
        took_turn = true;
        return false;
    });
    sim::advance_to(t0 + 16);
    EXPECT_TRUE(took_turn);
    EXPECT_GE(breaks, 2u);
    EXPECT_EQ(sent_by(1).size(), 1u);
    EXPECT_EQ(sent_by(2).size(), 0u);  // deleted during the break
    EXPECT_EQ(sent_by(3).size(), 1u);
    EXPECT_FALSE(view(2).has_value());
    // The wheel goes on as before: every packet, the new one too, is sent once per period.
    sim::clear_sent();
    sim::advance(40);
    for (uint32_t d : {1u, 3u, 9u}) {
        EXPECT_EQ(sent_by(d).size(), 4u) << d;
    }
    EXPECT_EQ(sent_by(2).size(), 0u);
}

// A slot of a saturated wheel takes milliseconds to walk: a waiting request gets its turn after
// any packet, and the walk goes on from its place in the slot, whatever changed meanwhile.
TEST_F(tx_batch_test, AWalkLetsAWaitingRequestInInsideASlotAndKeepsItsPlace) {
    for (const bool other_walk : {false, true}) {
        SCOPED_TRACE(other_walk ? "another walk ran during the turn" : "only the request ran");
        if (other_walk) {
            stop();
            start_engine({}, 1u << 3);
        }
        ASSERT_EQ(path_ready(), 0);
        install_range(1, 6);  // one slot, walked in the order 6, 5, ..., 1
        sim::clear_sent();
        std::vector<std::vector<uint32_t>> turns;  // what had gone out at each turn taken
        sim::contend_lock(&wheels[3]->lock, [&] {
            if (sim::sent().empty()) {
                return true;  // the walk has not reached the slot yet
            }
            turns.push_back(sent_discs());
            if (turns.size() > 1) {
                return false;
            }
            // The packet right after the walk's place goes away, and a new one comes.
            EXPECT_EQ(remove(5), 0);
            EXPECT_EQ(install({.disc = 9, .period_us = PERIOD_US}), 0);
            if (other_walk) {
                // The backup timer's walk, say: it steps over the place the first walk keeps
                // and fires the rest of the slot, which leaves the first walk nothing to do.
                plat::spin_guard_bh g(wheels[3]->lock);
                (void)advance_tx_wheel(wheels[3]);
                return false;
            }
            return true;  // and once more after the next packet
        });
        sim::advance(10);
        ASSERT_EQ(turns.size(), other_walk ? 1u : 2u);
        EXPECT_EQ(turns[0], (std::vector<uint32_t>{6}));
        if (!other_walk) {
            EXPECT_EQ(turns[1], (std::vector<uint32_t>{6, 4}));
        }
        EXPECT_EQ(sent_discs(), (std::vector<uint32_t>{6, 4, 3, 2, 1}));
        // The wheel goes on as before, the new packet too; the removed one never went out.
        sim::clear_sent();
        sim::advance(40);
        for (uint32_t d : {1u, 2u, 3u, 4u, 6u, 9u}) {
            EXPECT_EQ(sent_by(d).size(), 4u) << d;
        }
        EXPECT_EQ(sent_by(5).size(), 0u);
    }
}

}  // namespace
}  // namespace lumo::test
