// Statistics requests: single reads, dumps of one or all VRFs, clearing, the module record and
// the fields of the session and packet records.
#include <cerrno>

#include "control/stats_fixture.h"
#include "engine/control/module.h"
#include "engine/rx/rx_stats.h"
#include "engine/tx/tx_stats.h"
#include "platform/net.h"

namespace lumo::test {
namespace {

// Sends statistics requests through simulated agents and compares the answers with sessions,
// packets and counters set up beforehand. Most tests go the full way: an agent sends the request,
// the queued buffers are flattened to records, and shape() reduces these to short strings that
// show type and order. Tests that need a certain buffer size call do_get_stats directly and can
// change the engine between two buffers. Clearing is checked by a second read, because a record
// sent by the clearing request still holds the old values. Where a VRF must go away, its sessions
// are deleted first, then its agent is closed, its namespace released and the clock advanced for
// the cleanup thread.
constexpr uint32_t RX_STATS_SPACE = msg_space(sizeof(lumo_rx_stats));
constexpr uint32_t TX_STATS_SPACE = msg_space(sizeof(lumo_tx_stats));
constexpr uint32_t MODULE_SPACE = msg_space(sizeof(lumo_module_stats));
// Buffer sizes in the tests below follow from these values, so a changed record layout stops the
// build here. The packet record is the largest at 200 bytes, hence a dump buffer that must take
// any record needs at least that much.
static_assert(RX_STATS_SPACE == 184 && TX_STATS_SPACE == 200 && MODULE_SPACE == 144);

// shape() writes a record as type:discriminator. Type 3 is Netlink's end-of-dump message and type
// 2 its error message, which also serves as the acknowledgement; 22, 18 and 30 are session, packet
// and module records.
const std::string DONE = "3:0";

// Adds a known population and two ways to read it. The helpers work on the VRF of agent_ unless
// another agent is passed, so tests with several VRFs fill the others themselves.
class get_stats_test : public stats_test {
  protected:
    // Sessions 7 and 8 (7 has received two packets), packets 7 and 9; a VRF counter set.
    void install() {
        ASSERT_EQ(add_session(7), 0);
        ASSERT_EQ(add_session(8), 0);
        ASSERT_EQ(add_packet(7), 0);
        ASSERT_EQ(add_packet(9), 0);
        receive_for(7);
        receive_for(7);
        // Receiving packets queues change notifications to the agent. They are drained here, or
        // the next dump would find them in front of its own records.
        take_buffers(agent_);
        // Stored directly, with two different nonzero values, so that a cleared counter can be
        // told from an untouched one and neither can be mistaken for the other.
        vrf_->rx_invalid.store(5);
        vrf_->stats_send_errors.store(3);
    }
    std::vector<record> get_stats(uint32_t disc, uint32_t flags, sim::agent *a = nullptr) {
        return flatten(
            dump(a != nullptr ? a : agent_, LUMO_MSG_GET_STATS, get_stats_payload(disc, flags)));
    }
    // Session 7's statistics record, read by a plain dump.
    lumo_rx_stats session_record(uint32_t disc) {
        // Flags 0 means that this read clears nothing, so it can be repeated and used to check an
        // earlier clear.
        for (const record &r : get_stats(0, 0)) {
            if (r.type() == LUMO_MSG_RX_STATS && r.disc() == disc) {
                return r.as<lumo_rx_stats>();
            }
        }
        // The failure is recorded but does not stop the test. The zeroed record returned next may
        // satisfy a caller that expects zeros, yet the test still fails.
        ADD_FAILURE() << "no record of session " << disc;
        return {};
    }
};

// One request and its expected effect. The shape lists the records in the order they must arrive,
// and the three booleans say what a later read must find reset. Discriminator 0 selects all
// sessions and packets of the VRF.
struct flags_case {
    const char *name;
    uint32_t disc;
    uint32_t flags;
    std::vector<std::string> shape;
    bool clears_session_7;
    bool clears_session_8;
    bool clears_counters;
};

// Sessions come before packets, and the module record comes last before the end message. The VRF's
// counters are reset only when GET_STATS_MODULE and GET_STATS_CLEAR are given together; clearing
// alone resets sessions and packets. A discriminator combined with flags is still answered as a
// dump, ending in 3:0 and not in an acknowledgement.
const flags_case FLAGS_CASES[] = {
    {"read", 0, 0, {"22:7", "22:8", "18:7", "18:9", DONE}, false, false, false},
    {"module",
     0,
     GET_STATS_MODULE,
     {"22:7", "22:8", "18:7", "18:9", "30:0", DONE},
     false,
     false,
     false},
    {"module_and_clear",
     0,
     GET_STATS_MODULE | GET_STATS_CLEAR,
     {"22:7", "22:8", "18:7", "18:9", "30:0", DONE},
     true,
     true,
     true},
    {"read_and_clear",
     0,
     GET_STATS_CLEAR,
     {"22:7", "22:8", "18:7", "18:9", DONE},
     true,
     true,
     false},
    {"clear_only", 0, GET_STATS_NO_RECORDS | GET_STATS_CLEAR, {DONE}, true, true, false},
    {"no_records", 0, GET_STATS_NO_RECORDS, {DONE}, false, false, false},
    {"one_discriminator_cleared", 7, GET_STATS_CLEAR, {"22:7", "18:7", DONE}, true, false, false},
    {"one_discriminator_module",
     7,
     GET_STATS_MODULE,
     {"22:7", "18:7", "30:0", DONE},
     false,
     false,
     false},
};

class get_stats_flags_test : public get_stats_test,
                             public ::testing::WithParamInterface<flags_case> {};

TEST_P(get_stats_flags_test, RecordsAndClearing) {
    const flags_case &c = GetParam();
    install();
    // Taken before the request, because the module record must carry this number and the dump must
    // not advance it.
    const int seq_before = module_stats_seq.load();
    const std::vector<record> records = get_stats(c.disc, c.flags);
    EXPECT_EQ(shape(records), c.shape);
    for (const record &r : records) {
        EXPECT_EQ(r.hdr.nlmsg_pid, agent_->portid());
        EXPECT_EQ(r.hdr.nlmsg_seq, 77u);
        EXPECT_NE(r.type(), LUMO_NLMSG_ERROR);  // a dump is not acknowledged
        if (r.type() == LUMO_MSG_MODULE_STATS) {
            const auto m = r.as<lumo_module_stats>();
            EXPECT_EQ(m.key, 0u);
            EXPECT_EQ(m.periodic, 0);
            // Expected in the module_and_clear case too: the record is filled before the counters
            // are reset.
            EXPECT_EQ(m.rx_invalid, 5);
            EXPECT_EQ(m.rx_count, 2u);
            EXPECT_EQ(m.tx_count, 2u);
            EXPECT_EQ(m.sequence, seq_before);
        }
        if (r.type() == LUMO_MSG_RX_STATS && r.disc() == 7) {
            EXPECT_EQ(r.as<lumo_rx_stats>().packets, 2u);  // read before clearing
        }
    }
    EXPECT_EQ(module_stats_seq.load(), seq_before);

    EXPECT_EQ(session_record(7).packets, c.clears_session_7 ? 0u : 2u);
    // Session 8 never received a packet, so its packet count is 0 either way. Its last change time
    // tells the cases apart: configuring the session set it, and clearing returns it to 0.
    EXPECT_EQ(session_record(8).last_change_sec == 0, c.clears_session_8);
    EXPECT_EQ(vrf_->rx_invalid.load(), c.clears_counters ? 0u : 5u);
    EXPECT_EQ(vrf_->stats_send_errors.load(), c.clears_counters ? 0u : 3u);
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(flags, get_stats_flags_test, ::testing::ValuesIn(FLAGS_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(get_stats_test, SingleReadFindsTheDiscriminatorInAnyVrf) {
    install();
    vrf_world other = add_vrf();
    vrf_world third = add_vrf();
    // The same discriminator names a packet in one VRF and a session in another, and the requester
    // lives in a third. A single read must therefore search every VRF for both kinds.
    ASSERT_EQ(add_packet(21, other.agent), 0);
    ASSERT_EQ(add_session(21, third.agent), 0);

    const auto buffers = dump(agent_, LUMO_MSG_GET_STATS, get_stats_payload(21, 0));
    ASSERT_EQ(buffers.size(), 2u);  // the reply, then the acknowledgement asked for
    // A single read puts the packet before the session, the reverse of the order within a dump.
    EXPECT_EQ(shape(buffers[0]), (std::vector<std::string>{"18:21", "22:21"}));
    for (const record &r : buffers[0]) {
        EXPECT_EQ(r.hdr.nlmsg_pid, agent_->portid());
        EXPECT_EQ(r.hdr.nlmsg_seq, 77u);
    }
    EXPECT_EQ(shape(buffers[1]), (std::vector<std::string>{"2:0"}));

    // Only a packet, or only a session.
    EXPECT_EQ(shape(flatten(dump(agent_, LUMO_MSG_GET_STATS, get_stats_payload(9, 0)))),
              (std::vector<std::string>{"18:9", "2:0"}));
    EXPECT_EQ(shape(flatten(dump(agent_, LUMO_MSG_GET_STATS, get_stats_payload(8, 0)))),
              (std::vector<std::string>{"22:8", "2:0"}));
    // With neither a session nor a packet of that discriminator the request fails; it is not
    // answered with an empty reply.
    EXPECT_EQ(request(agent_, LUMO_MSG_GET_STATS, get_stats_payload(99, 0)), -ENOENT);
}

TEST_F(get_stats_test, AllVrfsNewestFirstEachWithItsModuleRecord) {
    vrf_world b = add_vrf();
    vrf_world c = add_vrf();
    ASSERT_EQ(add_session(1), 0);
    ASSERT_EQ(add_session(2, b.agent), 0);
    ASSERT_EQ(add_packet(3, b.agent), 0);
    ASSERT_EQ(add_session(4, c.agent), 0);
    ASSERT_EQ(add_session(5, c.agent), 0);
    // The counter is unsigned in the VRF but signed in the record, so the largest value must come
    // out as -1.
    b.vrf->rx_no_session.store(0xFFFFFFFF);  // -1 as a signed 32-bit counter

    const std::vector<record> records = get_stats(0, GET_STATS_MODULE | GET_STATS_ALL_VRFS);
    EXPECT_EQ(shape(records), (std::vector<std::string>{"22:4", "22:5", "30:0", "22:2", "18:3",
                                                        "30:0", "22:1", "30:0", DONE}));
    // Index 2 is the module record of c, 5 that of b and 7 that of the initial namespace. The
    // counts differ between them, which shows that each record describes its own VRF.
    EXPECT_EQ(records[2].as<lumo_module_stats>().rx_count, 2u);
    EXPECT_EQ(records[5].as<lumo_module_stats>().tx_count, 1u);
    EXPECT_EQ(records[5].as<lumo_module_stats>().rx_no_session, -1);
    EXPECT_EQ(records[7].as<lumo_module_stats>().rx_count, 1u);

    // From a namespace other than the oldest, the walk still covers every VRF.
    EXPECT_EQ(shape(get_stats(0, GET_STATS_ALL_VRFS, b.agent)),
              (std::vector<std::string>{"22:4", "22:5", "22:2", "18:3", "22:1", DONE}));
}

TEST_F(get_stats_test, AllVrfBuffersCutAtEveryRecordBoundary) {
    vrf_world b = add_vrf();
    ASSERT_EQ(add_session(1), 0);
    ASSERT_EQ(add_packet(2), 0);
    ASSERT_EQ(add_session(3, b.agent), 0);
    ASSERT_EQ(add_session(4, b.agent), 0);
    ASSERT_EQ(add_packet(5, b.agent), 0);
    const lumo_dump_ctx ctx{vrf_, 0, GET_STATS_MODULE | GET_STATS_ALL_VRFS};
    // The seven records need 3 * 184 + 2 * 200 + 2 * 144 = 1240 bytes, so 4096 gives the uncut
    // order to compare with. Calling the dump function directly yields no end message.
    const std::vector<record> all = flatten(dump_direct(do_get_stats, ctx, 4096));
    ASSERT_EQ(shape(all),
              (std::vector<std::string>{"22:3", "22:4", "18:5", "30:0", "22:1", "18:2", "30:0"}));
    uint32_t prefix = 0;
    for (size_t k = 1; k < all.size(); ++k) {
        // prefix is the space of the first k records. For k = 1 it is 184 and the next record also
        // needs 184, so the sizes tried are 184 and 367; for k = 2 they are 368 and 567.
        prefix += msg_space(static_cast<uint32_t>(all[k - 1].payload.size()));
        const uint32_t next = msg_space(static_cast<uint32_t>(all[k].payload.size()));
        // Exactly full, and one byte short of the next record (a module record that does not
        // fit opens the next buffer whole). Every buffer must take the largest record.
        for (uint32_t size : {prefix, prefix + next - 1}) {
            // This drops just the 184-byte case, which the first session record would fill but
            // which could never take a 200-byte packet record.
            if (size < TX_STATS_SPACE) {
                continue;
            }
            const auto buffers = dump_direct(do_get_stats, ctx, size);
            // Both sizes must put exactly k records in the first buffer: a record that fits is not
            // held back, and one that lacks a single byte is not sent in part.
            EXPECT_EQ(buffers.front().size(), k) << "size " << size;
            EXPECT_EQ(shape(flatten(buffers)), shape(all)) << "size " << size;
        }
    }
}

TEST_F(get_stats_test, RecordLargerThanABufferEndsTheDumpWithAnError) {
    ASSERT_EQ(add_session(1), 0);
    plat::netlink_callback cb;
    lumo_dump_ctx ctx{vrf_, 0, 0};
    cb.data = &ctx;
    // One byte too small for the session record even when empty, so no later call could make
    // progress. No Netlink layer owns this buffer, so the test frees it itself.
    plat::sk_buff *skb = plat::alloc_skb(RX_STATS_SPACE - 1, plat::GFP_KERNEL);
    EXPECT_EQ(do_get_stats(skb, &cb), -EMSGSIZE);
    plat::kfree_skb(skb);
}

// The walk never follows the link of a VRF that left the list: it ends there.
TEST_F(get_stats_test, AllVrfWalkEndsAtAVrfThatLeftTheList) {
    vrf_world b = add_vrf();
    vrf_world c = add_vrf();
    ASSERT_EQ(add_session(1), 0);
    ASSERT_EQ(add_session(2, b.agent), 0);
    ASSERT_EQ(add_session(3, c.agent), 0);
    ASSERT_EQ(add_session(4, c.agent), 0);
    bool gone = false;
    // Each buffer holds exactly one session record. The callback therefore runs when session 3 has
    // gone out and session 4 is still to come, with the walk standing in C.
    const auto buffers = dump_direct(do_get_stats, {vrf_, 0, GET_STATS_ALL_VRFS}, RX_STATS_SPACE,
                                     [&](plat::netlink_callback &) {
                                         if (!gone) {
                                             gone = true;
                                             // C's namespace goes: the cleanup thread unlists C,
                                             // the walk keeps it alive.
                                             EXPECT_EQ(delete_session(3, c.agent), 0);
                                             EXPECT_EQ(delete_session(4, c.agent), 0);
                                             c.agent->close();
                                             sim::release_net(c.ns);
                                             sim::advance(2 * LUMO_VRF_CLEANUP_PERIOD_JIFFIES);
                                             // The initial VRF and b remain listed. C has left the
                                             // list, but its namespace stays alive while the dump
                                             // refers to it.
                                             EXPECT_EQ(lumo_vrf_count(), 2u);
                                             EXPECT_TRUE(sim::net_alive(c.ns));
                                         }
                                     });
    // Session 4 was deleted before its turn, and neither b nor the initial VRF is visited, because
    // C's link is not followed.
    EXPECT_EQ(shape(flatten(buffers)), (std::vector<std::string>{"22:3"}));
    // The finished dump no longer holds C, so another round of cleanup can let the namespace go.
    sim::advance(2 * LUMO_VRF_CLEANUP_PERIOD_JIFFIES);
    EXPECT_FALSE(sim::net_alive(c.ns));
    (void)b;
}

// A requester that closes mid-dump leaves no reference behind: the VRF the walk stopped at is
// released once its namespace goes.
TEST_F(get_stats_test, AbandonedAllVrfDumpReleasesItsVrf) {
    vrf_world c = add_vrf();
    // 40 records take 40 * 184 = 7360 bytes, more than the 4096 the queue is limited to below. C
    // is the newest VRF, so the walk starts there and stalls before leaving it.
    for (uint32_t d = 1; d <= 40; ++d) {
        ASSERT_EQ(add_session(d, c.agent), 0);  // more than one buffer's worth
    }
    agent_->set_queue_limit(4096);
    agent_->send(message(LUMO_MSG_GET_STATS, get_stats_payload(0, GET_STATS_ALL_VRFS)));
    EXPECT_EQ(agent_->queued(), 1u);  // the dump waits for room, holding C
    const uint32_t refs_during = c.vrf->refcnt.load();
    agent_->close();
    // Exactly one reference goes with the requester: the one the paused walk held.
    EXPECT_EQ(c.vrf->refcnt.load(), refs_during - 1);

    for (uint32_t d = 1; d <= 40; ++d) {
        ASSERT_EQ(delete_session(d, c.agent), 0);
    }
    c.agent->close();
    sim::release_net(c.ns);
    sim::advance(2 * LUMO_VRF_CLEANUP_PERIOD_JIFFIES);
    EXPECT_FALSE(sim::net_alive(c.ns));
}

TEST_F(get_stats_test, SharedMemoryModeOnlyClears) {
    stop();
    boot();
    // The mode is switched on between boot() and start(). The agent and the VRF are then looked up
    // again, since they must belong to the restarted engine.
    toggle_BfdShmemStats_enabled = true;
    ASSERT_EQ(start(), 0);
    agent_ = sim::connect(sim::init_net());
    vrf_ = vrf_of(sim::init_net());
    vrf_world b = add_vrf();
    install();
    ASSERT_EQ(add_session(30, b.agent), 0);
    receive_for(30, b.ns);
    b.vrf->rx_missing.store(4);

    set_global_level(2);
    // Without GET_STATS_CLEAR nothing is left for the request to do in this mode, so it is
    // refused, also when the module record is asked for.
    for (uint32_t flags : {0u, GET_STATS_MODULE}) {
        sim::clear_logs();
        EXPECT_EQ(request(agent_, LUMO_MSG_GET_STATS, get_stats_payload(0, flags)), -EINVAL);
        EXPECT_TRUE(sim::has_log("lumo Netlink: Unwanted LUMO_MSG_GET_STATS for flags " +
                                 std::to_string(flags) + ", disc 0"));
    }
    // Netlink reads are refused in this mode, so the count is taken from the session itself. The
    // lock order is rx_lock, then the session's own lock; the session must exist, as the pointer
    // is used unchecked.
    auto packets_of = [](uint32_t disc) {
        plat::spin_guard_bh guard(rx_lock);
        lumo_session *s = lumo_find_session_locked(disc);
        plat::spin_guard_bh session_guard(s->lock);
        return s->interval_stats.count;
    };
    ASSERT_EQ(packets_of(7), 2u);
    ASSERT_EQ(packets_of(30), 1u);

    // Clearing covers every VRF, whatever GET_STATS_ALL_VRFS says; no record is sent.
    EXPECT_EQ(
        shape(flatten(dump(agent_, LUMO_MSG_GET_STATS, get_stats_payload(0, GET_STATS_CLEAR)))),
        (std::vector<std::string>{"2:0"}));
    EXPECT_EQ(packets_of(7), 0u);
    EXPECT_EQ(packets_of(30), 0u);
    // The counters need GET_STATS_MODULE as well, so this one survives until the combined request
    // below.
    EXPECT_EQ(b.vrf->rx_missing.load(), 4u);

    // The clears rewrote the shared-memory entries of what they cleared.
    std::map<uint32_t, lumo_rx_stats> rx_entries;
    for (const std::vector<uint8_t> &e : sim::nacre_entries("bfdStats-rx")) {
        ASSERT_EQ(e.size(), sizeof(lumo_rx_stats));
        lumo_rx_stats r;
        std::memcpy(&r, e.data(), sizeof(r));
        rx_entries[r.discriminator] = r;
    }
    // Sessions 7, 8 and 30. The size is asserted first because operator[] would quietly add a
    // zeroed entry for a missing key, and the checks for 0 would then pass.
    ASSERT_EQ(rx_entries.size(), 3u);
    EXPECT_EQ(rx_entries[7].packets, 0u);
    EXPECT_EQ(rx_entries[30].packets, 0u);
    EXPECT_EQ(rx_entries[30].periodic, 0);
    EXPECT_EQ(sim::nacre_entries("bfdStats-tx").size(), 2u);

    EXPECT_EQ(request(agent_, LUMO_MSG_GET_STATS,
                      get_stats_payload(0, GET_STATS_CLEAR | GET_STATS_MODULE)),
              0);
    EXPECT_EQ(b.vrf->rx_missing.load(), 0u);
    EXPECT_EQ(vrf_->rx_invalid.load(), 0u);
    std::map<uint32_t, lumo_module_stats> md_entries;
    for (const std::vector<uint8_t> &e : sim::nacre_entries("bfdStats-module")) {
        ASSERT_EQ(e.size(), sizeof(lumo_module_stats));
        lumo_module_stats m;
        std::memcpy(&m, e.data(), sizeof(m));
        md_entries[m.key] = m;
    }
    // Presence is asserted before the lookups below for the same reason: a missing entry would
    // read as all zeros.
    ASSERT_EQ(md_entries.count(plat::net_id(b.ns)), 1u);
    ASSERT_EQ(md_entries.count(plat::net_id(sim::init_net())), 1u);
    EXPECT_EQ(md_entries[plat::net_id(b.ns)].rx_missing, 0);
    // The numbers of sessions and packets are not reset by a clear; they describe what the VRF
    // holds: session 30 here, sessions 7 and 8 and packets 7 and 9 in the initial namespace.
    EXPECT_EQ(md_entries[plat::net_id(b.ns)].rx_count, 1u);
    EXPECT_EQ(md_entries[plat::net_id(sim::init_net())].rx_count, 2u);
    EXPECT_EQ(md_entries[plat::net_id(sim::init_net())].tx_count, 2u);
    EXPECT_EQ(md_entries[plat::net_id(sim::init_net())].periodic, 0);

    // A write that fails is logged; the next export writes the entry again.
    sim::clear_logs();
    // Discriminator 9 is a packet without a session, so the one failing write hits its entry. The
    // request still succeeds, as the failure is only logged.
    sim::fail_nacre_write(1, -28);
    EXPECT_EQ(request(agent_, LUMO_MSG_GET_STATS, get_stats_payload(9, GET_STATS_CLEAR)), 0);
    EXPECT_TRUE(sim::has_log("lumo Tx (9): Unable to save tx stats due to -28"));
    EXPECT_EQ(request(agent_, LUMO_MSG_GET_STATS, get_stats_payload(9, GET_STATS_CLEAR)), 0);
}

// ---- record fields ----

TEST_F(get_stats_test, SessionRecordAfterClearAndAfterThreePackets) {
    ASSERT_EQ(add_session(7), 0);
    lumo_rx_stats r = session_record(7);
    EXPECT_EQ(r.interval_min, 0u);
    EXPECT_EQ(r.interval_avg, 0u);
    // With no delay measured the minimum is a marker value, not 0, which would look like a real
    // delay. The interval minimum, in contrast, is reported as 0.
    EXPECT_EQ(r.delay_min, LUMO_RX_DELAY_MIN_NONE_US);
    EXPECT_EQ(r.delay_avg, 0u);
    EXPECT_EQ(r.packets, 0u);
    EXPECT_NE(r.last_change_sec, 0u);  // the configuration
    EXPECT_EQ(r.periodic, 0);

    for (int i = 0; i < 3; ++i) {
        // The clock moves only between packets, so three packets give two intervals of 10,000,000
        // ns, which is 10000 us each.
        if (i > 0) {
            sim::advance_raw_clock_ns(10'000'000);
        }
        receive_for(7);
    }
    take_buffers(agent_);
    r = session_record(7);
    EXPECT_EQ(r.packets, 3u);
    EXPECT_EQ(r.interval_min, 10000u);
    EXPECT_EQ(r.interval_avg, 10000u);  // two intervals
    EXPECT_EQ(r.interval_max, 10000u);
    EXPECT_EQ(r.period_packets, 3u);
    EXPECT_EQ(r.passed_up, 1u);  // the first; the others repeat it
    EXPECT_NE(r.last_rx_sec | r.last_rx_nsec, 0u);
    const uint64_t wall = plat::ktime_get_real_ns();
    EXPECT_EQ(static_cast<uint64_t>(r.seconds), wall / 1000000000u);

    // Clearing resets the cumulative groups, the counters and the times, not the period group.
    ASSERT_EQ(shape(get_stats(7, GET_STATS_CLEAR | GET_STATS_NO_RECORDS)),
              (std::vector<std::string>{DONE}));
    r = session_record(7);
    EXPECT_EQ(r.packets, 0u);
    EXPECT_EQ(r.interval_min, 0u);
    EXPECT_EQ(r.interval_avg, 0u);
    EXPECT_EQ(r.interval_max, 0u);
    EXPECT_EQ(r.passed_up, 0u);
    EXPECT_EQ(r.last_rx_sec | r.last_rx_nsec | r.last_change_sec | r.last_change_nsec, 0u);
    EXPECT_EQ(r.delay_min, LUMO_RX_DELAY_MIN_NONE_US);
    // The period group still shows the three packets, so a clear by an agent does not disturb the
    // running period.
    EXPECT_EQ(r.period_packets, 3u);
    EXPECT_EQ(r.period_interval_avg, 10000u);
}

TEST_F(get_stats_test, SessionDelaysAreReportedInMicroseconds) {
    ASSERT_EQ(add_session(7), 0);
    {
        // The inner block releases both locks before the dump below reads the same session.
        plat::spin_guard_bh guard(rx_lock);
        lumo_session *s = lumo_find_session_locked(7);
        plat::spin_guard_bh session_guard(s->lock);
        // The order is count, sum, last, minimum, maximum. The average is the sum divided by the
        // count: 187500 / 3 = 62500 ticks, or 1000 us.
        s->delay_stats = {3, 3 * 62500, 125000, 62, 187500};  // ticks of 16 ns
        s->period_delay_stats = {2, 1000, 500, 499, 501};
    }
    const lumo_rx_stats r = session_record(7);
    EXPECT_EQ(r.delay_avg, 1000u);   // 62500 ticks = 1000 us
    EXPECT_EQ(r.delay_last, 2000u);  // 125000 ticks
    EXPECT_EQ(r.delay_min, 0u);      // 62 ticks = 992 ns, truncated
    EXPECT_EQ(r.delay_max, 3000u);
    EXPECT_EQ(r.period_delay_avg, 8u);  // 500 ticks = 8 us
    EXPECT_EQ(r.period_delay_min, 7u);  // 499 ticks = 7.984 us
    // 501 ticks are 8.016 us, cut to 8: fractions are dropped, not rounded.
    EXPECT_EQ(r.period_delay_max, 8u);
}

TEST_F(get_stats_test, PacketRecordIntervalsAndClear) {
    ASSERT_EQ(add_packet(9), 0);
    // Runs a change under tx_lock and then the packet's own lock. Both are released on return,
    // before packet_record() starts a dump.
    auto with_packet = [](auto fn) {
        plat::spin_guard_bh guard(tx_lock);
        tx_packet *p = find_packet_locked(9);
        plat::spin_guard_bh packet_guard(p->lock);
        fn(p);
    };
    auto packet_record = [&]() {
        for (const record &r : get_stats(0, 0)) {
            if (r.type() == LUMO_MSG_TX_STATS) {
                return r.as<lumo_tx_stats>();
            }
        }
        ADD_FAILURE() << "no packet record";
        return lumo_tx_stats{};
    };
    // Sent once since the reset: counted, but no interval yet.
    with_packet([](tx_packet *p) { p->stats.count = 1; });
    // n sends have n - 1 intervals, so a count of 1 leaves none to divide by, and all three
    // interval fields must read 0.
    lumo_tx_stats r = packet_record();
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(r.interval_min, 0u);
    EXPECT_EQ(r.interval_mean, 0u);
    EXPECT_EQ(r.interval_max, 0u);

    // Three times, 1000 and 3000 us apart.
    with_packet([](tx_packet *p) {
        // The order is count, sum, minimum, maximum, buckets. The mean divides by the intervals,
        // not the sends: 4000 / (3 - 1) = 2000.
        p->stats = {3, 4000, 1000, 3000, {1, 0, 1, 0}};
        // Chosen to differ from the cumulative group, so that mixing up the two groups would show:
        // 3000 / (2 - 1) = 3000.
        p->periodic_stats = {2, 3000, 3000, 3000, {0, 0, 1, 0}};
        p->tx_errors = 4;
        p->latched = 2;
        // The seconds need 33 bits here while the record has 32, so 0x100000005 is reported as 5.
        p->last_tx = {0x100000005ull, 6};
    });
    r = packet_record();
    EXPECT_EQ(r.discriminator, 9u);
    EXPECT_EQ(r.count, 3u);
    EXPECT_EQ(r.interval_min, 1000u);
    EXPECT_EQ(r.interval_mean, 2000u);
    EXPECT_EQ(r.interval_max, 3000u);
    EXPECT_EQ(r.buckets[2], 1u);
    EXPECT_EQ(r.periodic_count, 2u);
    EXPECT_EQ(r.periodic_interval_mean, 3000u);
    EXPECT_EQ(r.tx_errors, 4u);
    EXPECT_EQ(r.latched, 2u);
    EXPECT_EQ(r.last_tx_sec, 5u);  // low 32 bits
    EXPECT_EQ(r.last_tx_nsec, 6u);
    EXPECT_EQ(r.periodic, 0);
    EXPECT_EQ(r.reserved0, 0u);

    // Clearing resets the cumulative group, the counters and last_tx; the periodic group stays.
    ASSERT_EQ(shape(get_stats(0, GET_STATS_CLEAR | GET_STATS_NO_RECORDS)),
              (std::vector<std::string>{DONE}));
    r = packet_record();
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.interval_min, 0u);
    // Buckets 0 and 2 held 1 each before the clear, so a sum of 0 shows that both were reset.
    EXPECT_EQ(r.buckets[0] + r.buckets[2], 0u);
    EXPECT_EQ(r.tx_errors + r.latched, 0u);
    EXPECT_EQ(r.last_tx_sec | r.last_tx_nsec, 0u);
    // The periodic group keeps its count of 2, as the period group of a session does.
    EXPECT_EQ(r.periodic_count, 2u);
}

}  // namespace
}  // namespace lumo::test
