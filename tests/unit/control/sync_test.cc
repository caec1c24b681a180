// The sync dump, mark-and-sweep and the restartable dump walk.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <set>

#include "control/stats_fixture.h"
#include "engine/rx/rx_socks.h"
#include "engine/rx/rx_stats.h"
#include "engine/tx/tx_stats.h"

namespace lumo::test {
namespace {

constexpr uint32_t A = 0x10, B = 0x11, C = 0x12;
constexpr uint32_t P = 0x30, Q = 0x31;

std::vector<uint8_t> sync_message(uint32_t flags, uint32_t pid, uint32_t seq = 77) {
    std::vector<uint8_t> m =
        message(LUMO_MSG_SYNC, sync_payload(flags), LUMO_NLM_F_REQUEST | LUMO_NLM_F_ACK, seq);
    std::memcpy(m.data() + offsetof(lumo_nlmsghdr, nlmsg_pid), &pid, sizeof(pid));
    return m;
}

size_t sessions_of(lumo_vrf *vrf) {
    return static_cast<size_t>(lumo_calculate_rx_count(vrf));
}
size_t packets_of(lumo_vrf *vrf) {
    return static_cast<size_t>(lumo_calculate_tx_count(vrf));
}

class sync_test : public stats_test {
  protected:
    // Sessions A (a frame stored: one packet received) and B (nothing received), packets P, Q.
    void install_abpq() {
        ASSERT_EQ(add_session(A), 0);
        ASSERT_EQ(add_session(B), 0);
        ASSERT_EQ(add_packet(P), 0);
        ASSERT_EQ(add_packet(Q), 0);
        receive_for(A);
        take_buffers(agent_);  // the packet change of A
    }
};

TEST_F(sync_test, DumpListsSessionsThenPacketsAndEndsWithoutAcknowledgement) {
    install_abpq();
    const uint32_t pid = agent_->portid();
    agent_->send(sync_message(0, pid));
    const std::vector<record> records = take_records(agent_);

    EXPECT_EQ(shape(records),
              (std::vector<std::string>{"23:16", "24:16", "24:17", "19:48", "19:49", "3:0"}));
    EXPECT_EQ(bfd_agent_pid.load(), pid);
    for (const record &r : records) {
        EXPECT_EQ(r.hdr.nlmsg_pid, pid);
        EXPECT_EQ(r.hdr.nlmsg_seq, 77u);
    }
    // A's stored frame as it was received.
    bfd_fields f;
    f.your_disc = A;
    const std::vector<uint8_t> frame = udp4_frame(bfd_bytes(f), LUMO_RX_PORT_SINGLE_HOP);
    const auto change = records[0].as<lumo_packet_change>();
    EXPECT_EQ(change.packet_len, frame.size());
    EXPECT_EQ(change.ifindex, 1u);
    EXPECT_EQ(change.l3_offset, ETH_LEN);
    EXPECT_EQ(change.bfd_offset, BFD_OFFSET);
    EXPECT_EQ(records[0].hdr.nlmsg_len, LUMO_NLMSG_HDRLEN + sizeof(change) + frame.size());
    EXPECT_EQ(
        std::vector<uint8_t>(records[0].payload.begin() + sizeof(change), records[0].payload.end()),
        frame);
    EXPECT_EQ(records[1].as<lumo_rx_sync_record>().timer_enabled, 1u);
    EXPECT_EQ(records[2].as<lumo_rx_sync_record>().timer_enabled, 1u);
    EXPECT_EQ(records[3].payload.size(), sizeof(lumo_tx_sync_record));

    // After A fails its record says so.
    sim::advance(plat::usecs_to_jiffies(3 * 100000) + 2);
    agent_->send(sync_message(0, pid));
    const std::vector<record> after = take_records(agent_);
    ASSERT_EQ(shape(after)[1], "24:16");
    EXPECT_EQ(after[1].as<lumo_rx_sync_record>().timer_enabled, 0u);
}

TEST_F(sync_test, HeaderPortIdNamesTheAgentWhateverTheFlags) {
    for (uint32_t flags : {0u, SYNC_MARK, 4u}) {
        agent_->send(sync_message(flags, 4242));
        take_buffers(agent_);
        EXPECT_EQ(bfd_agent_pid.load(), 4242u) << flags;
        agent_->send(sync_message(flags, 0));
        take_buffers(agent_);
        EXPECT_EQ(bfd_agent_pid.load(), 0u) << flags;
        vrf_mark.store(0);
    }
}

TEST_F(sync_test, NoMemoryForTheContextAnswersEnomemWithoutDump) {
    install_abpq();
    sim::fail_alloc_nth(1);
    agent_->send(sync_message(0, agent_->portid()));
    EXPECT_EQ(take_acks(agent_), std::vector<int>{-ENOMEM});
}

// Every way of cutting the dump into buffers yields the same records, each exactly once, and
// each buffer resumes at the record that did not fit the one before.
TEST_F(sync_test, BuffersCutAtEveryRecordBoundaryResumeAtTheRightRecord) {
    install_abpq();
    ASSERT_EQ(add_session(C), 0);  // a third session without a frame
    const lumo_dump_ctx ctx{vrf_, 0, 0};
    const std::vector<record> all = flatten(dump_direct(do_sync, ctx, 4096));
    ASSERT_EQ(shape(all),
              (std::vector<std::string>{"23:16", "24:16", "24:17", "24:18", "19:48", "19:49"}));
    uint32_t prefix = 0;
    for (size_t k = 1; k < all.size(); ++k) {
        prefix += msg_space(static_cast<uint32_t>(all[k - 1].payload.size()));
        const uint32_t next = msg_space(static_cast<uint32_t>(all[k].payload.size()));
        for (uint32_t size : {prefix, prefix + next - 1}) {
            long position_after_first = -1;
            bool first = true;
            const auto buffers = dump_direct(do_sync, ctx, size, [&](plat::netlink_callback &cb) {
                if (first) {
                    position_after_first = cb.args[DUMP_SLOT_POSITION];
                    first = false;
                }
            });
            EXPECT_EQ(buffers.front().size(), k) << "size " << size;
            EXPECT_EQ(shape(flatten(buffers)), shape(all)) << "size " << size;
            if (k == 1) {
                // A's second record is next: the position cursor is odd.
                EXPECT_EQ(position_after_first, 1) << "size " << size;
            }
        }
    }
}

TEST_F(sync_test, DeletionBetweenBuffersRestartsTheWalk) {
    for (uint32_t d : {A, B, C}) {
        ASSERT_EQ(add_session(d), 0);
    }
    ASSERT_EQ(add_packet(P), 0);
    ASSERT_EQ(add_packet(Q), 0);
    const uint32_t two_rx = 2 * msg_space(sizeof(lumo_rx_sync_record));

    // C goes after A's and B's records went out: the next buffer starts at A again.
    bool deleted = false;
    auto buffers = dump_direct(do_sync, {vrf_, 0, 0}, two_rx, [&](plat::netlink_callback &) {
        if (!deleted) {
            deleted = true;
            EXPECT_EQ(delete_session(C), 0);
        }
    });
    std::vector<std::vector<std::string>> shapes;
    for (const auto &b : buffers) {
        shapes.push_back(shape(b));
    }
    EXPECT_EQ(shapes, (std::vector<std::vector<std::string>>{
                          {"24:16", "24:17"}, {"24:16", "24:17"}, {"19:48", "19:49"}}));

    // The same for packets: one deleted after P's record went out, and the next buffer
    // starts at P again.
    ASSERT_EQ(add_packet(0x32), 0);
    const uint32_t rx_and_p =
        2 * msg_space(sizeof(lumo_rx_sync_record)) + msg_space(sizeof(lumo_tx_sync_record));
    int calls = 0;
    buffers = dump_direct(do_sync, {vrf_, 0, 0}, rx_and_p, [&](plat::netlink_callback &) {
        if (++calls == 1) {
            EXPECT_EQ(delete_packet(0x32), 0);
        }
    });
    shapes.clear();
    for (const auto &b : buffers) {
        shapes.push_back(shape(b));
    }
    EXPECT_EQ(shapes, (std::vector<std::vector<std::string>>{{"24:16", "24:17", "19:48"},
                                                             {"19:48", "19:49"}}));
}

struct paused_change;

class paused_dump_test : public sync_test, public ::testing::WithParamInterface<paused_change> {
  public:
    // For the changes of the table.
    using stats_test::add_packet;
    using stats_test::add_session;
    using stats_test::delete_packet;
    using stats_test::delete_session;
    using stats_test::vrf_world;

  protected:
    // Discriminators of the records of one phase (24: sessions, 19: packets), in order.
    static std::vector<uint32_t> discs(const std::vector<record> &records, uint16_t type) {
        std::vector<uint32_t> out;
        for (const record &r : records) {
            if (r.type() == type) {
                out.push_back(r.disc());
            }
        }
        return out;
    }
};

// A sync dump of the initial namespace's VRF paused after its first buffer, while another
// namespace's agent and this one change sessions and packets; then the rest of the dump. Every
// record that lives through the dump comes exactly once, or the walk of its phase restarted
// from the first entry (and then at least once); a record deleted meanwhile never comes after
// the change, and one inserted into the dumped VRF comes once.
struct paused_change {
    const char *name;
    bool in_tx_phase;  // paused in the packets' walk (all session records out), else the sessions'
    std::function<void(paused_dump_test &, const paused_dump_test::vrf_world &other)> change;
    bool restarts;
};

void PrintTo(const paused_change &c, std::ostream *os) {
    *os << c.name;
}

constexpr uint32_t D = 0x13, E = 0x14, X = 0x40, Y = 0x41;
constexpr uint32_t R = 0x32, S = 0x33, T = 0x34;

void sweep_from(sim::agent *a) {
    a->send(sync_message(SYNC_SWEEP, a->portid()));
    EXPECT_EQ(take_acks(a), std::vector<int>{0});
}

const paused_change PAUSED_CHANGES[] = {
    // Sessions: A and B have gone out, C and D have not.
    {"rx_delete_passed_here", false,
     [](paused_dump_test &t, auto &) { EXPECT_EQ(t.delete_session(A), 0); }, true},
    {"rx_delete_passed_from_another_namespace", false,
     [](paused_dump_test &t, auto &o) { EXPECT_EQ(t.delete_session(A, o.agent), 0); }, true},
    {"rx_delete_ahead_here", false,
     [](paused_dump_test &t, auto &) { EXPECT_EQ(t.delete_session(C), 0); }, true},
    {"rx_delete_ahead_from_another_namespace", false,
     [](paused_dump_test &t, auto &o) { EXPECT_EQ(t.delete_session(C, o.agent), 0); }, true},
    {"rx_delete_in_another_vrf", false,
     [](paused_dump_test &t, auto &) { EXPECT_EQ(t.delete_session(X), 0); }, false},
    {"rx_insert_here", false, [](paused_dump_test &t, auto &) { EXPECT_EQ(t.add_session(E), 0); },
     false},
    {"rx_insert_from_another_namespace", false,
     [](paused_dump_test &t, auto &o) { EXPECT_EQ(t.add_session(Y, o.agent), 0); }, false},
    {"rx_reconfigure_passed_from_another_namespace", false,
     [](paused_dump_test &t, auto &o) { EXPECT_EQ(t.add_session(A, o.agent, 0), 0); }, false},
    {"rx_delete_passed_and_insert_from_another_namespace", false,
     [](paused_dump_test &t, auto &o) {
         EXPECT_EQ(t.delete_session(B, o.agent), 0);
         EXPECT_EQ(t.add_session(E), 0);
     },
     true},
    {"rx_swept_from_another_namespace_then_new_sessions", false,
     [](paused_dump_test &t, auto &o) {
         sweep_from(o.agent);
         for (uint32_t d : {0x20u, 0x21u, 0x22u}) {
             EXPECT_EQ(t.add_session(d), 0);
         }
     },
     true},
    // Packets: every session record and P's and Q's have gone out, R's and S's have not.
    {"tx_delete_passed_here", true,
     [](paused_dump_test &t, auto &) { EXPECT_EQ(t.delete_packet(P), 0); }, true},
    {"tx_delete_passed_from_another_namespace", true,
     [](paused_dump_test &t, auto &o) { EXPECT_EQ(t.delete_packet(P, o.agent), 0); }, true},
    {"tx_delete_ahead_from_another_namespace", true,
     [](paused_dump_test &t, auto &o) { EXPECT_EQ(t.delete_packet(R, o.agent), 0); }, true},
    {"tx_delete_in_another_vrf", true,
     [](paused_dump_test &t, auto &) { EXPECT_EQ(t.delete_packet(X), 0); }, false},
    {"tx_insert_here", true, [](paused_dump_test &t, auto &) { EXPECT_EQ(t.add_packet(T), 0); },
     false},
    {"tx_insert_from_another_namespace", true,
     [](paused_dump_test &t, auto &o) {
         EXPECT_EQ(t.add_packet(Y, o.agent), 0);
         EXPECT_EQ(t.add_packet(P, o.agent), -EEXIST);  // discriminators stay with their VRF
     },
     false},
    {"tx_swept_from_another_namespace_then_new_packets", true,
     [](paused_dump_test &t, auto &o) {
         sweep_from(o.agent);
         for (uint32_t d : {0x50u, 0x51u, 0x52u}) {
             EXPECT_EQ(t.add_packet(d), 0);
         }
     },
     true},
};

TEST_P(paused_dump_test, EveryLiveRecordOnceOrTheWalkRestarted) {
    const paused_change &c = GetParam();
    vrf_world other = add_vrf();
    ASSERT_EQ(add_session(X, other.agent), 0);
    ASSERT_EQ(add_packet(X, other.agent), 0);
    for (uint32_t d : {A, B, C, D}) {
        ASSERT_EQ(add_session(d), 0);
    }
    for (uint32_t d : {P, Q, R, S}) {
        ASSERT_EQ(add_packet(d), 0);
    }
    const lumo_dump_ctx ctx{vrf_, 0, 0};
    const std::vector<record> before = flatten(dump_direct(do_sync, ctx, 65536));
    const uint32_t rx_space = msg_space(sizeof(lumo_rx_sync_record));
    const uint32_t tx_space = msg_space(sizeof(lumo_tx_sync_record));
    const uint32_t first_buffer = c.in_tx_phase ? 4 * rx_space + 2 * tx_space : 2 * rx_space;

    bool changed = false;
    const auto buffers = dump_direct(do_sync, ctx, first_buffer, [&](plat::netlink_callback &) {
        if (!changed) {
            changed = true;
            c.change(*this, other);
        }
    });
    ASSERT_TRUE(changed);
    ASSERT_GE(buffers.size(), 2u);
    const std::vector<record> after = flatten(dump_direct(do_sync, ctx, 65536));
    const std::vector<record> all = flatten(buffers);
    const std::vector<record> later(all.begin() + static_cast<long>(buffers.front().size()),
                                    all.end());

    for (const uint16_t type : {uint16_t{LUMO_MSG_RX_SYNC}, uint16_t{LUMO_MSG_TX_SYNC}}) {
        SCOPED_TRACE(type == LUMO_MSG_RX_SYNC ? "sessions" : "packets");
        const bool paused_here = (type == LUMO_MSG_TX_SYNC) == c.in_tx_phase;
        const std::vector<uint32_t> got = discs(all, type);
        const std::vector<uint32_t> old_list = discs(before, type);
        const std::vector<uint32_t> new_list = discs(after, type);
        const auto has = [](const std::vector<uint32_t> &v, uint32_t d) {
            return std::find(v.begin(), v.end(), d) != v.end();
        };
        const auto times = [&](uint32_t d) { return std::count(got.begin(), got.end(), d); };
        const bool restarted = paused_here && c.restarts;
        if (restarted) {
            // The buffer after the change starts that phase's walk at its first entry.
            const std::vector<uint32_t> resumed = discs(later, type);
            ASSERT_FALSE(new_list.empty());
            ASSERT_FALSE(resumed.empty());
            EXPECT_EQ(resumed.front(), new_list.front());
        }
        for (uint32_t d : old_list) {
            if (has(new_list, d)) {
                if (restarted) {
                    EXPECT_GE(times(d), 1) << d;
                } else {
                    EXPECT_EQ(times(d), 1) << d;
                }
            } else if (paused_here) {
                EXPECT_FALSE(has(discs(later, type), d)) << d << " came after its deletion";
            }
        }
        for (uint32_t d : new_list) {
            if (!has(old_list, d)) {
                EXPECT_EQ(times(d), 1) << d << " inserted during the dump";
            }
        }
        // Nothing of another VRF, nothing twice unless the walk restarted.
        EXPECT_FALSE(has(got, X));
        EXPECT_FALSE(has(got, Y));
        if (!restarted) {
            EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()).size(), got.size());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(changes, paused_dump_test, ::testing::ValuesIn(PAUSED_CHANGES),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- mark and sweep ----

// vrf_mark after the request. The VRFs' marks are 0 afterwards in every case: the request
// stamps its VRF with the vrf_mark in force before it, and a sweep resets every mark.
struct sweep_case {
    const char *name;
    uint32_t flags;
    uint32_t mark_after;
    bool clears_all;
};
const sweep_case SWEEP_CASES[] = {
    {"mark", SYNC_MARK, 1, false},
    {"sweep_without_mark", SYNC_SWEEP, 0, true},
    {"mark_and_sweep", SYNC_MARK | SYNC_SWEEP, 0, true},
    {"other_bits", 4, 0, false},
};

class sweep_test : public sync_test, public ::testing::WithParamInterface<sweep_case> {};

TEST_P(sweep_test, FlagsDecideWhatIsCleared) {
    const sweep_case &c = GetParam();
    vrf_world other = add_vrf();
    ASSERT_EQ(add_session(A), 0);
    ASSERT_EQ(add_packet(P), 0);
    ASSERT_EQ(add_session(B, other.agent), 0);
    ASSERT_EQ(add_packet(Q, other.agent), 0);
    agent_->send(sync_message(c.flags, agent_->portid()));
    EXPECT_EQ(take_acks(agent_), std::vector<int>{0});
    EXPECT_EQ(vrf_mark.load(), c.mark_after);
    const size_t left = c.clears_all ? 0 : 1;
    for (lumo_vrf *vrf : {vrf_, other.vrf}) {
        EXPECT_EQ(sessions_of(vrf), left);
        EXPECT_EQ(packets_of(vrf), left);
        EXPECT_EQ(vrf->mark.load(), 0u);
    }
    // The VRFs stay; only their contents go.
    EXPECT_EQ(lumo_vrf_count(), 2u);
}

INSTANTIATE_TEST_SUITE_P(flags, sweep_test, ::testing::ValuesIn(SWEEP_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// The VRFs whose "Clearing unmarked vrf" line the last sweep wrote.
std::multiset<std::string> cleared_lines() {
    std::multiset<std::string> cleared;
    for (const sim::log_line &l : sim::logs()) {
        if (l.text.rfind("lumo Netlink: Clearing unmarked vrf ", 0) == 0) {
            cleared.insert(l.text);
        }
    }
    return cleared;
}

std::string cleared_line(const lumo_vrf *vrf) {
    char line[96];
    std::snprintf(line, sizeof(line), "lumo Netlink: Clearing unmarked vrf %p",
                  static_cast<const void *>(vrf));
    return line;
}

TEST_F(sync_test, SweepClearsExactlyTheVrfsNoMessageReached) {
    vrf_world b = add_vrf();
    vrf_world c = add_vrf();
    vrf_world d = add_vrf();
    uint32_t disc = 0x100;
    for (const vrf_world &v : {vrf_world{sim::init_net(), vrf_, agent_}, b, c, d}) {
        ASSERT_EQ(add_session(disc, v.agent), 0);
        ASSERT_EQ(add_packet(disc + 1, v.agent), 0);
        disc += 2;
    }
    agent_->send(sync_message(SYNC_MARK, agent_->portid()));
    ASSERT_EQ(take_acks(agent_), std::vector<int>{0});
    // Namespaces created during the mark phase start unmarked; one of them gets a message.
    vrf_world late_touched = add_vrf();
    vrf_world late_silent = add_vrf();
    ASSERT_EQ(add_session(0x200, late_touched.agent), 0);
    ASSERT_EQ(add_session(0x201, b.agent), 0);

    set_global_level(3);
    sim::clear_logs();
    agent_->send(sync_message(SYNC_SWEEP, agent_->portid()));
    ASSERT_EQ(take_acks(agent_), std::vector<int>{0});

    EXPECT_EQ(cleared_lines(), (std::multiset<std::string>{cleared_line(c.vrf), cleared_line(d.vrf),
                                                           cleared_line(late_silent.vrf)}));
    EXPECT_EQ(sessions_of(vrf_), 1u);  // the sweeping message marked its own VRF
    EXPECT_EQ(packets_of(vrf_), 1u);
    EXPECT_EQ(sessions_of(b.vrf), 2u);
    EXPECT_EQ(packets_of(b.vrf), 1u);
    EXPECT_EQ(sessions_of(late_touched.vrf), 1u);
    for (lumo_vrf *gone : {c.vrf, d.vrf}) {
        EXPECT_EQ(sessions_of(gone), 0u);
        EXPECT_EQ(packets_of(gone), 0u);
    }
    for (lumo_vrf *vrf : {vrf_, b.vrf, c.vrf, d.vrf, late_touched.vrf, late_silent.vrf}) {
        EXPECT_EQ(vrf->mark.load(), 0u);
    }
    EXPECT_EQ(vrf_mark.load(), 0u);
}

TEST_F(sync_test, FortyUnmarkedVrfsAreAllClearedOnce) {
    std::vector<lumo_vrf *> vrfs{vrf_};
    ASSERT_EQ(add_session(1), 0);
    ASSERT_EQ(add_packet(2), 0);
    for (uint32_t i = 1; i < 40; ++i) {
        vrf_world v = add_vrf();
        ASSERT_EQ(add_session(2 * i + 1, v.agent), 0);
        ASSERT_EQ(add_packet(2 * i + 2, v.agent), 0);
        vrfs.push_back(v.vrf);
    }
    set_global_level(3);
    sim::clear_logs();
    agent_->send(sync_message(SYNC_SWEEP, agent_->portid()));
    ASSERT_EQ(take_acks(agent_), std::vector<int>{0});

    const std::multiset<std::string> cleared = cleared_lines();
    EXPECT_EQ(cleared.size(), 40u);
    for (lumo_vrf *vrf : vrfs) {
        EXPECT_EQ(cleared.count(cleared_line(vrf)), 1u);
        EXPECT_EQ(sessions_of(vrf), 0u);
        EXPECT_EQ(packets_of(vrf), 0u);
        EXPECT_EQ(vrf->mark.load(), 0u);
    }
}

}  // namespace
}  // namespace lumo::test
