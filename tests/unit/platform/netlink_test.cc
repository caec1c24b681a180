// The control channel's common code on the sim transport: request loop and acknowledgements,
// transport requests, unicast and broadcast results, dumps.
#include <cerrno>
#include <string>

#include "fixture.h"
#include "platform/net.h"
#include "platform/netlink.h"
#include "platform/netlink_core.h"

namespace lumo::test {
namespace {

using plat::nl_sock;
using plat::sk_buff;

// What the endpoint's handler saw and answers.
struct handler_state {
    std::vector<uint16_t> types;
    std::vector<bool> net_admin;
    int result = 0;
    int results_left = -1;  // after this many calls, answer 0
    nl_sock *sk = nullptr;
};
// Global because the endpoint calls plain functions that cannot reach the fixture; SetUp replaces
// it so that no test sees an earlier one's records.
handler_state hs;

int handle(sk_buff *skb, lumo_nlmsghdr *nlh, void *) {
    hs.types.push_back(nlh->nlmsg_type);
    hs.net_admin.push_back(plat::netlink_net_admin(skb));
    // The call is recorded before this check, so calls answered with 0 are counted too. With
    // result -ENODEV and results_left 1, the first call returns -ENODEV and the second 0; with -1
    // neither branch is taken and result is returned each time.
    if (hs.results_left == 0) {
        return 0;
    }
    if (hs.results_left > 0) {
        --hs.results_left;
    }
    return hs.result;
}

void input(sk_buff *skb) {
    (void)plat::netlink_rcv_skb(skb, handle);
}

// Gives each test one endpoint in the initial namespace. On the way down the endpoint is released
// before the leak check, as whatever it still holds would count as a leak, and the status provider
// is removed because it is set separately from the endpoint.
class netlink_test : public sim_test {
  protected:
    void SetUp() override {
        sim_test::SetUp();
        hs = {};
        sk_ = plat::netlink_kernel_create(sim::init_net(), input, LUMO_NUM_GROUPS);
        ASSERT_NE(sk_, nullptr);
        hs.sk = sk_;
    }
    void TearDown() override {
        plat::netlink_kernel_release(sk_);
        plat::nl_set_status_provider(nullptr);
        expect_no_leaks();
        sim_test::TearDown();
    }
    // The unicast or broadcast call that gets this buffer takes over the reference, even when it
    // fails. Tests therefore never free it themselves, and the leak check in TearDown would reveal
    // one left behind.
    sk_buff *buffer(uint32_t bytes) {
        sk_buff *skb = plat::alloc_skb(bytes, plat::GFP_KERNEL);
        plat::skb_put_zero(skb, bytes);
        return skb;
    }
    nl_sock *sk_ = nullptr;
};

// handled says whether the handler must be called, acked whether a reply must come back; the two
// are independent.
struct ack_case {
    const char *name;
    uint16_t type;
    uint16_t flags;
    int result;
    bool handled;
    bool acked;
};

class request_loop : public netlink_test, public ::testing::WithParamInterface<ack_case> {};

TEST_P(request_loop, AcknowledgesLikeNetlink) {
    const ack_case &c = GetParam();
    hs.result = c.result;
    sim::agent *a = sim::connect(sim::init_net());
    a->send(message(c.type, c.flags, 77));
    EXPECT_EQ(hs.types.size(), c.handled ? 1u : 0u);
    std::vector<parsed> got = drain(a);
    if (!c.acked) {
        EXPECT_TRUE(got.empty());
        return;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hdr.nlmsg_type, LUMO_NLMSG_ERROR);
    EXPECT_EQ(got[0].hdr.nlmsg_seq, 77u);
    EXPECT_EQ(got[0].hdr.nlmsg_pid, a->portid());
    ASSERT_EQ(got[0].payload.size(), sizeof(lumo_nlmsgerr));
    lumo_nlmsgerr e;
    std::memcpy(&e, got[0].payload.data(), sizeof(e));
    // A skipped message is acknowledged with 0. The skipped cases set result to -EPERM, so a
    // handler called by mistake would also show up here.
    EXPECT_EQ(e.error, c.handled ? c.result : 0);
    EXPECT_EQ(e.msg.nlmsg_type, c.type);
    EXPECT_EQ(e.msg.nlmsg_seq, 77u);
    // The acknowledgement echoes the request's header, and the request was sent without payload,
    // so its length is the bare header.
    EXPECT_EQ(e.msg.nlmsg_len, LUMO_NLMSG_HDRLEN);
}

constexpr uint16_t REQ = LUMO_NLM_F_REQUEST;
constexpr uint16_t ACK = LUMO_NLM_F_ACK;

// A failure is answered even when no acknowledgement was asked for, while -EINTR silences the
// reply even when one was. Messages without the request flag and control types never reach the
// handler, but are still acknowledged on demand.
INSTANTIATE_TEST_SUITE_P(
    cases, request_loop,
    ::testing::Values(ack_case{"ok_without_ack", 20, REQ, 0, true, false},
                      ack_case{"ok_with_ack", 20, REQ | ACK, 0, true, true},
                      ack_case{"error_always_acked", 20, REQ, -EPERM, true, true},
                      ack_case{"started_dump_never_acked", 25, REQ | ACK, -EINTR, true, false},
                      ack_case{"no_request_flag_skipped", 20, ACK, -EPERM, false, true},
                      ack_case{"no_request_flag_silent", 20, 0, -EPERM, false, false},
                      ack_case{"control_type_skipped_acked", 15, REQ | ACK, -EPERM, false, true},
                      ack_case{"control_type_silent", 15, REQ, -EPERM, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A failing message does not stop the walk through the buffer. The first is answered because it
// failed, the second because it asked for it, and the replies keep the order of the requests.
TEST_F(netlink_test, TwoMessagesInOneBufferFirstFailing) {
    hs.result = -ENODEV;
    hs.results_left = 1;
    sim::agent *a = sim::connect(sim::init_net(), false);
    a->send(concat(message(20, REQ, 1), message(21, REQ | ACK, 2, {1, 2, 3})));
    EXPECT_EQ(hs.types, (std::vector<uint16_t>{20, 21}));
    EXPECT_EQ(hs.net_admin, (std::vector<bool>{false, false}));
    std::vector<parsed> got = drain(a);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].hdr.nlmsg_seq, 1u);
    EXPECT_EQ(got[0].error(), -ENODEV);
    EXPECT_EQ(got[1].hdr.nlmsg_seq, 2u);
    EXPECT_EQ(got[1].error(), 0);
}

TEST_F(netlink_test, MalformedLengthEndsTheWalk) {
    sim::agent *a = sim::connect(sim::init_net());
    std::vector<uint8_t> too_long = message(21, REQ | ACK, 2);
    // Overwrites the low byte of the length on a little-endian machine: the message claims 200
    // bytes where only 32 of the buffer's 48 are left.
    too_long[0] = 200;  // longer than what is left of the buffer
    std::vector<uint8_t> too_short = message(21, REQ | ACK, 3);
    // Less than the 16-byte header, so the start of the next message cannot be derived from it.
    too_short[0] = 8;
    for (const auto &bad : {too_long, too_short}) {
        hs.types.clear();
        a->send(concat(concat(message(20, REQ, 1), bad), message(22, REQ | ACK, 4)));
        // Only the message ahead of the bad one is handled. The good one behind it, type 22, is
        // neither handled nor acknowledged, and type 20 succeeded without asking for a reply, so
        // nothing comes back.
        EXPECT_EQ(hs.types, (std::vector<uint16_t>{20}));
        EXPECT_TRUE(drain(a).empty());
    }
    a->send(std::vector<uint8_t>(10, 0xff));  // not even one header
    // Still the one entry left from the last pass of the loop, so these ten bytes reached no
    // handler.
    EXPECT_EQ(hs.types.size(), 1u);
    EXPECT_TRUE(drain(a).empty());
}

TEST_F(netlink_test, OversizedBufferIsRefused) {
    sim::agent *a = sim::connect(sim::init_net());
    // The payload alone fills the limit, so the header pushes the message over it. The refusal
    // still carries the request's sequence number, which lets the client match it.
    std::vector<uint8_t> big = message(20, REQ, 9, std::vector<uint8_t>(LUMO_MAX_MESSAGE, 0));
    a->send(big);
    EXPECT_TRUE(hs.types.empty());
    std::vector<parsed> got = drain(a);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hdr.nlmsg_type, LUMO_NLMSG_ERROR);
    EXPECT_EQ(got[0].error(), -EMSGSIZE);
    EXPECT_EQ(got[0].hdr.nlmsg_seq, 9u);
}

TEST_F(netlink_test, GreetingCarriesPortIdAndVersion) {
    sim::agent *a = sim::connect(sim::init_net(), true, 4242);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->portid(), 4242u);
    std::vector<parsed> g = parse(a->greeting());
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].hdr.nlmsg_type, LUMO_NLMSG_NOOP);
    EXPECT_EQ(g[0].hdr.nlmsg_pid, 4242u);
    EXPECT_EQ(g[0].payload, bytes_of(LUMO_PROTOCOL_VERSION));
    // The greeting is handed out separately and does not take up room in the receive queue.
    EXPECT_EQ(a->queued(), 0u);
    EXPECT_EQ(sim::connect(sim::init_net(), true, 4242), nullptr);  // taken
}

struct group_case {
    const char *name;
    bool net_admin;
    uint32_t op;
    uint32_t group;
    int expected;
};

class group_requests : public netlink_test, public ::testing::WithParamInterface<group_case> {};

// Unlike ordinary messages, these requests get a reply even on success without the ACK flag, and
// the endpoint's handler never sees them.
TEST_P(group_requests, AreAlwaysAnswered) {
    const group_case &c = GetParam();
    sim::agent *a = sim::connect(sim::init_net(), c.net_admin);
    a->send(message(LUMO_NLMSG_NOOP, REQ, 5, bytes_of(lumo_group_request{c.op, c.group})));
    std::vector<parsed> got = drain(a);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hdr.nlmsg_type, LUMO_NLMSG_ERROR);
    EXPECT_EQ(got[0].error(), c.expected);
    EXPECT_TRUE(hs.types.empty());
}

// Joining needs the privilege, leaving does not. Groups 1 and 3 are accepted while 0 and 4 fall
// outside the range. The status case gets -EOPNOTSUPP because the fixture installs no provider.
INSTANTIATE_TEST_SUITE_P(
    cases, group_requests,
    ::testing::Values(group_case{"join_privileged", true, LUMO_GROUP_JOIN, 1, 0},
                      group_case{"join_group_3", true, LUMO_GROUP_JOIN, 3, 0},
                      group_case{"join_unprivileged", false, LUMO_GROUP_JOIN, 1, -EPERM},
                      group_case{"join_group_0", true, LUMO_GROUP_JOIN, 0, -EINVAL},
                      group_case{"join_group_4", true, LUMO_GROUP_JOIN, 4, -EINVAL},
                      group_case{"leave_unprivileged", false, LUMO_GROUP_LEAVE, 2, 0},
                      group_case{"bad_op", true, 9, 1, -EINVAL},
                      group_case{"status_without_provider", false, LUMO_TRANSPORT_STATUS, 0,
                                 -EOPNOTSUPP}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(netlink_test, GroupRequestWithWrongLengthIsInvalid) {
    sim::agent *a = sim::connect(sim::init_net());
    // The payload is shorter than a lumo_group_request, so the request is refused instead of being
    // read in part.
    a->send(message(LUMO_NLMSG_NOOP, REQ, 5, {1, 0, 0, 0}));
    std::vector<parsed> got = drain(a);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].error(), -EINVAL);
}

TEST_F(netlink_test, GroupRequestAmongOtherMessagesIsNotATransportRequest) {
    sim::agent *a = sim::connect(sim::init_net());
    a->send(concat(
        message(LUMO_NLMSG_NOOP, REQ | ACK, 5, bytes_of(lumo_group_request{LUMO_GROUP_JOIN, 1})),
        message(20, REQ, 6)));
    EXPECT_EQ(hs.types, (std::vector<uint16_t>{20}));
    std::vector<parsed> got = drain(a);
    ASSERT_EQ(got.size(), 1u);  // the framing's acknowledgement of a skipped message
    EXPECT_EQ(got[0].hdr.nlmsg_seq, 5u);
    EXPECT_EQ(got[0].error(), 0);
    // Proves that the join was not carried out: group 1 has no member although the message was
    // acknowledged with 0. A transport request has to be alone in its buffer to take effect.
    EXPECT_EQ(plat::netlink_broadcast(sk_, buffer(8), 0, 1, plat::GFP_ATOMIC), -ESRCH);
}

TEST_F(netlink_test, StatusRequestIsAnsweredByTheProvider) {
    // The group field names another namespace by its identifier; the provider refuses ones it
    // does not know, and the refusal is the answer.
    plat::nl_set_status_provider([](plat::net *ns, uint32_t id, lumo_status_record *out) {
        // An identifier of 0 stands for the namespace the request came from, so it is accepted
        // like that namespace's own identifier.
        if (id != 0 && id != plat::net_id(ns)) {
            return -ENOENT;
        }
        out->version = LUMO_PROTOCOL_VERSION;
        out->namespace_id = plat::net_id(ns);
        return 0;
    });
    sim::agent *other = sim::connect(sim::init_net(), false);
    // One above the namespace's own identifier, hence neither 0 nor a match, and the provider's
    // -ENOENT comes back as the error. The agent is unprivileged, which does not matter for status
    // requests.
    other->send(message(
        LUMO_NLMSG_NOOP, REQ, 5,
        bytes_of(lumo_group_request{LUMO_TRANSPORT_STATUS, plat::net_id(sim::init_net()) + 1})));
    std::vector<parsed> refused = drain(other);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].hdr.nlmsg_type, LUMO_NLMSG_ERROR);
    EXPECT_EQ(refused[0].error(), -ENOENT);
    sim::agent *a = sim::connect(sim::init_net(), false);
    a->send(
        message(LUMO_NLMSG_NOOP, REQ, 6, bytes_of(lumo_group_request{LUMO_TRANSPORT_STATUS, 0})));
    std::vector<parsed> got = drain(a);
    ASSERT_EQ(got.size(), 1u);
    // A successful status reply is a NOOP message carrying the record, not an error message with
    // code 0.
    EXPECT_EQ(got[0].hdr.nlmsg_type, LUMO_NLMSG_NOOP);
    EXPECT_EQ(got[0].hdr.nlmsg_seq, 6u);
    ASSERT_EQ(got[0].payload.size(), sizeof(lumo_status_record));
    lumo_status_record rec;
    std::memcpy(&rec, got[0].payload.data(), sizeof(rec));
    EXPECT_EQ(rec.version, LUMO_PROTOCOL_VERSION);
    EXPECT_EQ(rec.namespace_id, plat::net_id(sim::init_net()));
}

TEST_F(netlink_test, UnicastResults) {
    sim::agent *a = sim::connect(sim::init_net());
    // No agent is connected under the next port number, so there is nobody to deliver to.
    EXPECT_EQ(plat::netlink_unicast(sk_, buffer(32), a->portid() + 1, true), -ECONNREFUSED);
    EXPECT_EQ(plat::netlink_unicast(sk_, buffer(LUMO_MAX_MESSAGE + 1), a->portid(), true),
              -EMSGSIZE);
    EXPECT_EQ(plat::netlink_unicast(sk_, buffer(32), a->portid(), true), 0);
    EXPECT_EQ(a->queued(), 1u);
    a->set_queue_limit(40);  // 32 queued: another 32 do not fit
    // The limit counts bytes, not messages: 32 + 32 = 64 exceeds 40.
    EXPECT_EQ(plat::netlink_unicast(sk_, buffer(32), a->portid(), true), -EAGAIN);
    // Empties the queue, so the 16-byte buffer sent next fits under the limit of 40.
    EXPECT_EQ(a->recv()->size(), 32u);
    // A buffer the caller keeps a reference to stays the caller's, unchanged.
    sk_buff *kept = buffer(16);
    // skb_get adds a reference for the call to use up. Afterwards the buffer must not be shared,
    // which shows that the queue does not hold on to the caller's buffer.
    EXPECT_EQ(plat::netlink_unicast(sk_, plat::skb_get(kept), a->portid(), true), 0);
    EXPECT_FALSE(plat::skb_shared(kept));
    EXPECT_EQ(kept->len, 16u);
    plat::consume_skb(kept);
    // Read after the caller dropped its buffer, so the queued data has to be independent of it.
    EXPECT_EQ(a->recv()->size(), 16u);
}

TEST_F(netlink_test, BroadcastResults) {
    sim::agent *a = sim::connect(sim::init_net());
    sim::agent *b = sim::connect(sim::init_net());
    // Both agents are connected but neither has joined, so the group has no receiver.
    EXPECT_EQ(plat::netlink_broadcast(sk_, buffer(8), 0, 1, plat::GFP_ATOMIC), -ESRCH);
    ASSERT_EQ(a->join(1), 0);
    ASSERT_EQ(b->join(1), 0);
    ASSERT_EQ(b->join(2), 0);
    EXPECT_EQ(plat::netlink_broadcast(sk_, buffer(8), 0, 1, plat::GFP_ATOMIC), 0);
    EXPECT_EQ(a->queued(), 1u);
    EXPECT_EQ(b->queued(), 1u);
    // The third argument is a port to leave out. The only member of group 2 is the one excluded,
    // so the result is the same as for an empty group.
    EXPECT_EQ(plat::netlink_broadcast(sk_, buffer(8), b->portid(), 2, plat::GFP_ATOMIC), -ESRCH);
    // Leaving out the first agent delivers to the second alone: its queue grows from 1 to 2 while
    // the other stays at 1.
    EXPECT_EQ(plat::netlink_broadcast(sk_, buffer(8), a->portid(), 1, plat::GFP_ATOMIC), 0);
    EXPECT_EQ(a->queued(), 1u);
    EXPECT_EQ(b->queued(), 2u);
    // With no room at all this agent misses the next broadcast. The call then reports -ENOBUFS
    // even though the other member was served.
    a->set_queue_limit(0);
    EXPECT_EQ(plat::netlink_broadcast(sk_, buffer(8), 0, 1, plat::GFP_ATOMIC), -ENOBUFS);
    EXPECT_EQ(b->queued(), 3u);  // the others still get it
    ASSERT_EQ(b->leave(1), 0);
    a->close();
    // One member left the group and the other closed, so closing must end a membership as well.
    EXPECT_EQ(plat::netlink_broadcast(sk_, buffer(8), 0, 1, plat::GFP_ATOMIC), -ESRCH);
    EXPECT_EQ(plat::netlink_broadcast(sk_, buffer(8), 0, 4, plat::GFP_ATOMIC), -ESRCH);
    // A buffer the caller keeps survives the broadcast unchanged.
    sk_buff *kept = buffer(8);
    // Succeeds because the second agent only left group 1 and is still a member of group 2.
    EXPECT_EQ(plat::netlink_broadcast(sk_, plat::skb_get(kept), 0, 2, plat::GFP_ATOMIC), 0);
    EXPECT_FALSE(plat::skb_shared(kept));
    plat::consume_skb(kept);
}

// ---- dumps ----

struct dump_state {
    int records = 0;  // to emit
    uint32_t record_payload = 1000;
    // Counts releases of dump data. A dump that completes, is refused, fails or is cut short must
    // add exactly one.
    int done_calls = 0;
    int dump_calls = 0;
};
dump_state ds;

// Resumable: cb->args[0] holds the index of the next record and lasts from call to call. Returning
// 1 asks for another buffer, returning 0 ends the dump. The index moves on only after a record is
// written, so one that did not fit is tried again in the next buffer.
int dump_records(sk_buff *skb, plat::netlink_callback *cb) {
    ++ds.dump_calls;
    while (cb->args[0] < ds.records) {
        auto *nlh = plat::nlmsg_put(skb, plat::netlink_portid(cb->skb), cb->nlh->nlmsg_seq, 24,
                                    ds.record_payload, 0);
        if (nlh == nullptr) {
            return 1;  // more to come
        }
        // Each record begins with its index, which lets a test find gaps, repeats and wrong order.
        // The payload must therefore hold at least a long.
        std::memcpy(plat::nlmsg_data(nlh), &cb->args[0], sizeof(long));
        ++cb->args[0];
    }
    return 0;
}

// Frees what start_dump allocated. If this call were skipped, the fixture's leak check would fail;
// if it came twice, the data would be freed twice.
int dump_done(plat::netlink_callback *cb) {
    ++ds.done_calls;
    plat::kfree(cb->data);
    return 0;
}

// Passes the data on to the dump, which releases it through dump_done even when the start is
// refused, so nothing is freed here. The result goes back to the request loop, which turns a
// failure such as -EBUSY into an error reply.
int start_dump(sk_buff *skb, lumo_nlmsghdr *nlh, void *) {
    plat::netlink_dump_control c;
    c.dump = dump_records;
    c.done = dump_done;
    c.data = plat::kzalloc(16, plat::GFP_KERNEL);
    c.min_dump_alloc = 2048;
    return plat::netlink_dump_start(skb->sk, skb, nlh, c);
}

void dump_input(sk_buff *skb) {
    (void)plat::netlink_rcv_skb(skb, start_dump);
}

class dump_test : public sim_test {
  protected:
    void SetUp() override {
        sim_test::SetUp();
        ds = {};
        sk_ = plat::netlink_kernel_create(sim::init_net(), dump_input, LUMO_NUM_GROUPS);
        ASSERT_NE(sk_, nullptr);
    }
    void TearDown() override {
        plat::netlink_kernel_release(sk_);
        expect_no_leaks();
        sim_test::TearDown();
    }
    nl_sock *sk_ = nullptr;
};

TEST_F(dump_test, ContinuesAsTheClientMakesRoomAndEndsWithDone) {
    ds.records = 10;  // 4 records of 1016 bytes per 4096-byte buffer
    // Four records take 4064 bytes, and a fifth would need 5080 of the 4096. With a limit of 5000,
    // a second full buffer does not fit beside the first, so each receive has to set the dump
    // going again.
    sim::agent *a = sim::connect(sim::init_net(), true, 0, 5000);
    a->send(message(25, REQ | ACK | LUMO_NLM_F_DUMP, 31));
    EXPECT_EQ(a->queued(), 1u);  // room for one buffer only
    std::vector<parsed> got;
    size_t buffers = 0;
    while (auto buf = a->recv()) {
        ++buffers;
        for (parsed &p : parse(*buf)) {
            got.push_back(std::move(p));
        }
    }
    // The buffers hold 4, 4 and 2 records, with the closing DONE message sharing the last one.
    EXPECT_EQ(buffers, 3u);
    ASSERT_EQ(got.size(), 11u);
    for (long i = 0; i < 10; ++i) {
        EXPECT_EQ(got[i].hdr.nlmsg_type, 24);
        EXPECT_EQ(got[i].hdr.nlmsg_seq, 31u);
        long n;
        std::memcpy(&n, got[i].payload.data(), sizeof(n));
        EXPECT_EQ(n, i);
    }
    EXPECT_EQ(got[10].hdr.nlmsg_type, LUMO_NLMSG_DONE);
    EXPECT_EQ(got[10].hdr.nlmsg_flags, LUMO_NLM_F_MULTI);
    EXPECT_EQ(got[10].hdr.nlmsg_seq, 31u);
    EXPECT_EQ(got[10].hdr.nlmsg_pid, a->portid());
    EXPECT_EQ(got[10].payload, bytes_of(int32_t{0}));
    EXPECT_EQ(ds.done_calls, 1);
}

TEST_F(dump_test, EmptyDumpIsDoneAlone) {
    sim::agent *a = sim::connect(sim::init_net());
    a->send(message(25, REQ | ACK, 1));
    std::vector<parsed> got = drain(a);
    // No records means the first callback returns 0 at once. The DONE message is the only answer,
    // even though the request also asked for an acknowledgement.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hdr.nlmsg_type, LUMO_NLMSG_DONE);
    EXPECT_EQ(ds.done_calls, 1);
}

TEST_F(dump_test, ClosingTheClientEndsTheDump) {
    ds.records = 100;
    sim::agent *a = sim::connect(sim::init_net(), true, 0, 5000);
    a->send(message(25, REQ, 1));
    // The first buffer is queued and the other records wait for room, so the dump is still open
    // here.
    EXPECT_EQ(ds.done_calls, 0);
    a->close();
    EXPECT_EQ(ds.done_calls, 1);
    int calls = ds.dump_calls;
    EXPECT_FALSE(a->recv() == std::nullopt);  // what was queued stays readable
    // Reading from a closed agent frees room but must not resume the dump, whose data has already
    // been released.
    EXPECT_EQ(ds.dump_calls, calls);
}

TEST_F(dump_test, SecondDumpOnABusyConnectionIsRefusedAndReleased) {
    ds.records = 100;
    sim::agent *a = sim::connect(sim::init_net(), true, 0, 5000);
    a->send(message(25, REQ, 1));
    a->send(message(25, REQ, 2));
    EXPECT_EQ(ds.done_calls, 1);  // the refused dump's data was released
    // Lifts the limit so that the first dump, still waiting for room, can run to its end while
    // draining.
    a->set_queue_limit(1u << 20);
    std::vector<parsed> got = drain(a);
    ASSERT_FALSE(got.empty());
    bool busy = false;
    for (const parsed &p : got) {
        // The refusal may stand between the first dump's records, so all messages are searched for
        // an error with the second request's sequence number.
        busy |= p.hdr.nlmsg_type == LUMO_NLMSG_ERROR && p.hdr.nlmsg_seq == 2 && p.error() == -EBUSY;
    }
    EXPECT_TRUE(busy);
    EXPECT_EQ(got.back().hdr.nlmsg_type, LUMO_NLMSG_DONE);
    // One release for the refused dump and one for the dump that completed.
    EXPECT_EQ(ds.done_calls, 2);
}

TEST_F(dump_test, RecordLargerThanABufferEndsWithAnError) {
    ds.records = 1;
    // With its header the record needs 5016 bytes, more than an empty 4096-byte buffer holds. The
    // callback keeps asking for another buffer without progress, so the dump has to be ended with
    // an error instead of retried.
    ds.record_payload = 5000;
    sim::agent *a = sim::connect(sim::init_net());
    a->send(message(25, REQ, 1));
    std::vector<parsed> got = drain(a);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hdr.nlmsg_type, LUMO_NLMSG_DONE);
    // The failure arrives as the result inside the DONE message, not as a separate error message.
    EXPECT_EQ(got[0].error(), -EMSGSIZE);
    EXPECT_EQ(ds.done_calls, 1);
}

TEST_F(dump_test, NoMemoryForTheFirstBufferIsAcknowledged) {
    ds.records = 3;
    sim::agent *a = sim::connect(sim::init_net());
    // The position depends on the order of allocations when a dump starts, the first being the
    // kzalloc in start_dump. Adding or removing one ahead of the buffer means adjusting this
    // number.
    sim::fail_alloc_nth(4);  // after the dump's data, its state and the request copy
    a->send(message(25, REQ, 1));
    std::vector<parsed> got = drain(a);
    ASSERT_EQ(got.size(), 1u);
    // With no buffer ever produced, the failure is reported as an ordinary error reply and no DONE
    // message follows. The dump's data is still released.
    EXPECT_EQ(got[0].hdr.nlmsg_type, LUMO_NLMSG_ERROR);
    EXPECT_EQ(got[0].error(), -ENOMEM);
    EXPECT_EQ(ds.done_calls, 1);
}

TEST_F(dump_test, ReleasingTheEndpointClosesClientsAndEndsDumps) {
    ds.records = 100;
    sim::agent *a = sim::connect(sim::init_net(), true, 0, 5000);
    a->send(message(25, REQ, 1));
    plat::netlink_kernel_release(sk_);
    // Keeps TearDown from releasing the same endpoint a second time; it passes null instead.
    sk_ = nullptr;
    EXPECT_TRUE(a->closed());
    EXPECT_EQ(ds.done_calls, 1);
    // With the endpoint gone, the namespace accepts no new clients.
    EXPECT_EQ(sim::connect(sim::init_net()), nullptr);
}

}  // namespace
}  // namespace lumo::test
