// liblumo's connection against a scripted server on the other end of a socket pair: the
// server's buffers are queued before the client acts, and the client's requests are read back.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lumo/client.h"

namespace lumo::client {
namespace {

// Plays the server by hand: answers are written into one end of a socket pair, the connection on
// the other end then runs a call to completion, and the request it sent is read back afterwards.
// This works on one thread because the socket holds the queued buffers, but an answer must be
// queued before the call that waits for it. Its sequence number must also be foreseen: requests on
// a connection count up from 1, so the second call needs an answer numbered 2. The last three
// tests leave the fixture out and go through connect(), by name.
constexpr uint32_t PORT = 4242;

// Builds one framed message. It serves both for the server's answers and for the exact bytes
// expected of the client, so a framing error common to both sides would not show here.
std::vector<uint8_t> msg(uint16_t type, uint32_t seq, uint32_t pid,
                         std::span<const uint8_t> payload, uint16_t flags = 0) {
    std::vector<uint8_t> buf;
    append_message(buf, type, flags, seq, pid, payload);
    return buf;
}

// Joins messages into a single buffer, which the client then receives in one read.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The port id travels in the header's pid field and the version in the payload.
std::vector<uint8_t> greeting(uint32_t port, uint32_t version = LUMO_PROTOCOL_VERSION) {
    const lumo_greeting g{version};
    return msg(LUMO_NLMSG_NOOP, 0, port, bytes_of(g));
}

std::vector<uint8_t> ack(uint32_t seq, int32_t error, uint16_t type = LUMO_MSG_SET_DEBUG_LEVEL) {
    lumo_nlmsgerr e{};
    e.error = error;
    // The echoed request header: 28 is the 16-byte header plus the 12-byte debug level message. It
    // stays 28 when another type is passed.
    e.msg = {28, type, LUMO_NLM_F_REQUEST | LUMO_NLM_F_ACK, seq, PORT};
    return msg(LUMO_NLMSG_ERROR, seq, PORT, bytes_of(e));
}

// The end of a dump carries a bare errno as its payload, without the echoed header that an
// acknowledgement has.
std::vector<uint8_t> done(uint32_t seq, int32_t error) {
    return msg(LUMO_NLMSG_DONE, seq, PORT, bytes_of(error), LUMO_NLM_F_MULTI);
}

std::vector<uint8_t> record(uint16_t type, uint32_t seq, uint32_t value) {
    return msg(type, seq, PORT, bytes_of(value));
}

// Owns both ends of the socket pair until attach() hands the client end to the connection; closing
// that end here afterwards would close a descriptor twice.
class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        // SEQPACKET keeps message boundaries, so one serve() is one buffer for the client and one
        // recv() here returns one request.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        client_fd_ = fds[0];
        server_fd_ = fds[1];
    }
    void TearDown() override {
        if (server_fd_ >= 0) {
            ::close(server_fd_);
        }
        if (!client_fd_given_) {
            ::close(client_fd_);
        }
    }

    // Queues one buffer from the server.
    void serve(const std::vector<uint8_t> &buf) {
        ASSERT_EQ(::send(server_fd_, buf.data(), buf.size(), 0), static_cast<ssize_t>(buf.size()));
    }
    void close_server() {
        ::close(server_fd_);
        // Marks the descriptor as gone so that TearDown does not close it a second time.
        server_fd_ = -1;
    }
    // The next buffer the client sent.
    std::vector<uint8_t> take_request() {
        std::vector<uint8_t> buf(LUMO_MAX_MESSAGE);
        // Does not wait: if the client sent nothing, the result is an empty vector instead of a
        // hang.
        const ssize_t n = ::recv(server_fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return buf;
    }
    int attach(int timeout_ms = 2000) {
        // Set before the call because the connection takes the descriptor even when attaching
        // fails.
        client_fd_given_ = true;
        return conn_.attach(client_fd_, ::getuid(), timeout_ms);
    }
    void attach_greeted() {
        serve(greeting(PORT));
        // A fatal assertion in a helper leaves just the helper; the calling test goes on.
        ASSERT_EQ(attach(), 0);
    }

    int client_fd_ = -1;
    bool client_fd_given_ = false;  // the connection owns it from attach() on
    int server_fd_ = -1;
    connection conn_;
};

TEST_F(ConnectionTest, GreetingGivesPortIdAndVersion) {
    attach_greeted();
    EXPECT_TRUE(conn_.is_open());
    EXPECT_EQ(conn_.port_id(), PORT);
    EXPECT_EQ(conn_.version(), 1u);
    // Both ends of the pair were made by this process, so the peer's pid is its own.
    EXPECT_EQ(conn_.server_pid(), ::getpid());
    EXPECT_TRUE(take_request().empty()) << "nothing is sent before the server is known";
}

TEST_F(ConnectionTest, BadGreetingClosesTheConnection) {
    // Version 2 is well formed but not the one the client speaks, which is why the error is
    // EPROTONOSUPPORT and not EBADMSG.
    serve(greeting(PORT, 2));
    EXPECT_EQ(attach(), -EPROTONOSUPPORT);
    EXPECT_FALSE(conn_.is_open());
    EXPECT_EQ(conn_.error_context(), "greeting");
}

TEST_F(ConnectionTest, GreetingThatNeverComesOrServerGone) {
    // The timeout is short because this call is meant to run into it.
    EXPECT_EQ(attach(20), -ETIMEDOUT);
    EXPECT_FALSE(conn_.is_open());

    // SetUp overwrites both descriptors, so the first server end has to be closed before; the
    // first client end already belongs to the connection.
    close_server();
    SetUp();
    client_fd_given_ = false;
    // Closed with nothing queued, so the client meets the end of the connection where it expects a
    // greeting.
    close_server();
    EXPECT_EQ(attach(), -ECONNRESET);
}

TEST_F(ConnectionTest, StreamSocketIsRefused) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The connection takes fds[0] although it refuses it, so the test closes just the other end.
    // The fixture's own pair is unused here and TearDown closes both of its ends.
    EXPECT_EQ(conn_.attach(fds[0], ::getuid(), 100), -EPROTOTYPE);
    ::close(fds[1]);
}

TEST_F(ConnectionTest, RequestReturnsTheAcknowledgedErrnoAndKeepsNotifications) {
    attach_greeted();
    // A notification, a late acknowledgement of another request, then the answer.
    const uint32_t change = 77;
    // The acknowledgement numbered 99 belongs to no request of this connection and must be
    // skipped; number 1 is the answer to the first request.
    serve(cat({msg(LUMO_MSG_PACKET_CHANGE, 0, 0, bytes_of(change)), ack(99, 0), ack(1, -EPERM)}));

    const lumo_debug_level_msg m = make_debug_level(0, 2, false);
    EXPECT_EQ(conn_.request(LUMO_MSG_SET_DEBUG_LEVEL, bytes_of(m)), -EPERM);
    EXPECT_EQ(conn_.error_context(), "") << "the errno is lumod's answer";

    // Sequence number 1, and the port id learnt from the greeting as the sender.
    EXPECT_EQ(take_request(), msg(LUMO_MSG_SET_DEBUG_LEVEL, 1, PORT, bytes_of(m),
                                  LUMO_NLM_F_REQUEST | LUMO_NLM_F_ACK));

    notification n;
    ASSERT_EQ(conn_.recv_notification(&n, 0), 0);
    EXPECT_EQ(n.hdr().nlmsg_type, LUMO_MSG_PACKET_CHANGE);
    ASSERT_EQ(n.payload().size(), 4u);
    // The value was copied in host order, so its low byte comes first on a little-endian machine.
    EXPECT_EQ(n.payload()[0], 77);
    // An empty queue shows that the stray acknowledgement was dropped and not kept as a
    // notification.
    EXPECT_EQ(conn_.recv_notification(&n, 0), -ETIMEDOUT);
}

TEST_F(ConnectionTest, SessionFailureIsANotificationWhateverItsHeader) {
    attach_greeted();
    // The agent wrote this header itself; it may carry any sequence number and port id.
    const uint32_t disc = 5;
    // Sequence number and port id are those of the pending request, so by its header this message
    // would pass for a reply. The type has to decide; the request still ends with the
    // acknowledgement behind it.
    serve(cat({msg(LUMO_MSG_SESSION_FAILURE, 1, PORT, bytes_of(disc)), ack(1, 0)}));
    EXPECT_EQ(conn_.request(LUMO_MSG_TX_PATH_READY, bytes_of(make_tx_path_ready())), 0);
    notification n;
    ASSERT_EQ(conn_.recv_notification(&n, 0), 0);
    EXPECT_EQ(n.hdr().nlmsg_type, LUMO_MSG_SESSION_FAILURE);
}

// lumod broadcasts a session's failure message as it was installed, an empty one included: an
// empty message is skipped, not taken for the end of the connection.
TEST_F(ConnectionTest, EmptyMessagesAreSkippedAndTheCloseStillSeen) {
    attach_greeted();
    const uint32_t disc = 5;
    // On this kind of socket recv() returns 0 both for an empty message and for a closed peer, so
    // the client cannot go by the count alone.
    serve({});
    serve(ack(1, 0));
    EXPECT_EQ(conn_.request(LUMO_MSG_TX_PATH_READY, bytes_of(make_tx_path_ready())), 0);
    serve({});
    serve(msg(LUMO_MSG_SESSION_FAILURE, 0, 0, bytes_of(disc)));
    notification n;
    ASSERT_EQ(conn_.recv_notification(&n, 1000), 0);
    EXPECT_EQ(n.hdr().nlmsg_type, LUMO_MSG_SESSION_FAILURE);
    serve({});
    // After the empty message nothing is left, and the answer must be a timeout, not a lost
    // connection.
    EXPECT_EQ(conn_.recv_notification(&n, 0), -ETIMEDOUT);
    serve({});
    close_server();
    // The empty message is still queued ahead of the close; it must be skipped and the close
    // behind it reported.
    EXPECT_EQ(conn_.recv_notification(&n, 1000), -ECONNRESET);
}

TEST_F(ConnectionTest, RepliesBeforeTheAcknowledgementGoToTheCallback) {
    attach_greeted();
    // Both records carry the request's sequence number, which makes them its replies. The
    // acknowledgement comes in a separate buffer, so the request must go on reading after the
    // first one.
    serve(cat({record(LUMO_MSG_TX_STATS, 1, 10), record(LUMO_MSG_RX_STATS, 1, 20)}));
    serve(ack(1, 0));
    std::vector<uint16_t> types;
    const uint32_t disc = 9;
    EXPECT_EQ(conn_.request(LUMO_MSG_GET_STATS, bytes_of(disc),
                            [&](const message_view &m) {
                                types.push_back(m.hdr.nlmsg_type);
                                return 0;
                            }),
              0);
    EXPECT_EQ(types, (std::vector<uint16_t>{LUMO_MSG_TX_STATS, LUMO_MSG_RX_STATS}));
}

TEST_F(ConnectionTest, DumpRunsUntilDoneAndReturnsItsErrno) {
    attach_greeted();
    serve(cat({record(LUMO_MSG_TX_SYNC, 1, 1), record(LUMO_MSG_TX_SYNC, 1, 2)}));
    // The third record shares a buffer with the end of the dump and must reach the callback before
    // the error is returned.
    serve(cat({record(LUMO_MSG_RX_SYNC, 1, 3), done(1, -ENOBUFS)}));
    std::vector<uint32_t> values;
    const int rc = conn_.request_dump(LUMO_MSG_SYNC, {}, [&](const message_view &m) {
        uint32_t v;
        // Copied out because the payload bytes need not be aligned for a uint32_t.
        std::memcpy(&v, m.payload.data(), sizeof(v));
        values.push_back(v);
        return 0;
    });
    EXPECT_EQ(rc, -ENOBUFS);
    EXPECT_EQ(values, (std::vector<uint32_t>{1, 2, 3}));
    lumo_nlmsghdr sent;
    const std::vector<uint8_t> req = take_request();
    // A dump without payload is the bare 16-byte header.
    ASSERT_EQ(req.size(), 16u);
    std::memcpy(&sent, req.data(), sizeof(sent));
    EXPECT_EQ(sent.nlmsg_flags, LUMO_NLM_F_REQUEST | LUMO_NLM_F_DUMP | LUMO_NLM_F_ACK);
}

TEST_F(ConnectionTest, DumpStoppedByTheCallbackLeavesTheConnectionUsable) {
    attach_greeted();
    serve(cat({record(LUMO_MSG_TX_SYNC, 1, 1), record(LUMO_MSG_TX_SYNC, 1, 2)}));
    // The end of the abandoned dump and the answer to request 2 sit in the same buffer, so the
    // discarding has to stop at the right message and not at a buffer boundary.
    serve(cat({record(LUMO_MSG_TX_SYNC, 1, 3), done(1, 0), ack(2, -EINVAL)}));
    int calls = 0;
    EXPECT_EQ(conn_.request_dump(LUMO_MSG_SYNC, {},
                                 [&](const message_view &) {
                                     ++calls;
                                     return -ECANCELED;
                                 }),
              -ECANCELED);
    // The second record was already in the buffer the client had read, yet the callback is not
    // called for it after its error.
    EXPECT_EQ(calls, 1);
    // The rest of the dump is discarded while the next request waits for its own answer.
    EXPECT_EQ(conn_.request(LUMO_MSG_SET_DEBUG_LEVEL, bytes_of(make_debug_level(0, 1, false))),
              -EINVAL);
}

TEST_F(ConnectionTest, RefusedDumpAnswersWithAnAcknowledgement) {
    attach_greeted();
    // A refusal is an error message and no DONE follows, so the dump must end here instead of
    // waiting for one.
    serve(ack(1, -EPERM, LUMO_MSG_SYNC));
    EXPECT_EQ(conn_.request_dump(LUMO_MSG_SYNC, {}, [](const message_view &) { return 0; }),
              -EPERM);
}

TEST_F(ConnectionTest, MalformedRepliesAreEBADMSG) {
    attach_greeted();
    std::vector<uint8_t> broken = ack(1, 0);
    // Changes the low byte of the length on a little-endian machine: the message claims 200 bytes
    // where 36 are present.
    broken[0] = 200;  // nlmsg_len beyond the buffer
    serve(broken);
    EXPECT_EQ(conn_.request(LUMO_MSG_SET_DEBUG_LEVEL, bytes_of(make_debug_level(0, 1, false))),
              -EBADMSG);
    EXPECT_EQ(conn_.error_context(), "malformed reply");

    // The malformed reply used up number 1 without closing the connection, so this answer is for
    // request 2.
    serve(ack(2, 5));  // a positive errno
    EXPECT_EQ(conn_.request(LUMO_MSG_SET_DEBUG_LEVEL, bytes_of(make_debug_level(0, 1, false))),
              -EBADMSG);

    serve(done(3, 0));  // NLMSG_DONE answering a plain request is no acknowledgement
    serve(ack(3, -ENODEV));
    EXPECT_EQ(conn_.request(LUMO_MSG_SET_DEBUG_LEVEL, bytes_of(make_debug_level(0, 1, false))),
              -ENODEV);
}

TEST_F(ConnectionTest, ServerGoneDuringARequest) {
    attach_greeted();
    close_server();
    const int rc = conn_.request(LUMO_MSG_SET_DEBUG_LEVEL, bytes_of(make_debug_level(0, 1, false)));
    // The loss can surface in the send or in the receive that follows, and the two give different
    // errnos.
    EXPECT_TRUE(rc == -ECONNRESET || rc == -EPIPE) << rc;
    // Unlike an errno that lumod returned, a failure of the connection itself leaves a context.
    EXPECT_FALSE(conn_.error_context().empty());
}

TEST_F(ConnectionTest, GroupRequests) {
    attach_greeted();
    // Both answers are queued ahead; the first call must take number 1 and leave number 2 for the
    // next.
    serve(ack(1, 0, LUMO_NLMSG_NOOP));
    serve(ack(2, -EPERM, LUMO_NLMSG_NOOP));
    EXPECT_EQ(conn_.join(LUMO_GROUP_FAILURES), 0);
    EXPECT_EQ(conn_.leave(LUMO_GROUP_PACKETS), -EPERM);

    const lumo_group_request join{LUMO_GROUP_JOIN, 2};
    const lumo_group_request leave{LUMO_GROUP_LEAVE, 1};
    // Group requests go out as NOOP messages with the request flag alone, yet an acknowledgement
    // is expected for them.
    EXPECT_EQ(take_request(), msg(LUMO_NLMSG_NOOP, 1, PORT, bytes_of(join), LUMO_NLM_F_REQUEST));
    EXPECT_EQ(take_request(), msg(LUMO_NLMSG_NOOP, 2, PORT, bytes_of(leave), LUMO_NLM_F_REQUEST));
}

TEST_F(ConnectionTest, Status) {
    attach_greeted();
    lumo_status_record rec{};
    rec.version = 1;
    rec.hz = 1000;
    rec.wheel_cpus = 0x38;
    rec.vrf_present = 1;
    // On success the record itself is the reply, with no acknowledgement after it; a refusal comes
    // as an acknowledgement instead.
    serve(msg(LUMO_NLMSG_NOOP, 1, PORT, bytes_of(rec)));
    lumo_status_record got{};
    ASSERT_EQ(conn_.status(&got), 0);
    EXPECT_EQ(got.hz, 1000u);
    EXPECT_EQ(got.wheel_cpus, 0x38u);
    EXPECT_EQ(got.vrf_present, 1u);
    const lumo_group_request req{LUMO_TRANSPORT_STATUS, 0};
    EXPECT_EQ(take_request(), msg(LUMO_NLMSG_NOOP, 1, PORT, bytes_of(req), LUMO_NLM_F_REQUEST));

    serve(ack(2, -EOPNOTSUPP, LUMO_NLMSG_NOOP));
    EXPECT_EQ(conn_.status(&got), -EOPNOTSUPP);

    // The framing is intact and the number matches, but the record is cut to 20 bytes, so the
    // decoder is what refuses it.
    serve(msg(LUMO_NLMSG_NOOP, 3, PORT, std::span(bytes_of(rec)).first(20)));
    EXPECT_EQ(conn_.status(&got), -EBADMSG);
    EXPECT_EQ(conn_.error_context(), "malformed reply");
}

TEST_F(ConnectionTest, NotificationsBeyondTheQueueDropTheOldest) {
    attach_greeted();
    const size_t extra = 3;
    std::vector<uint8_t> buf;
    for (uint32_t i = 0; i < connection::MAX_QUEUED_NOTIFICATIONS + extra; ++i) {
        append_message(buf, LUMO_MSG_PACKET_CHANGE, 0, 0, 0, bytes_of(i));
        // One notification takes 16 + 4 = 20 bytes, so a buffer goes out at 60020 bytes, after
        // 3001 of them. Splitting is needed because a whole buffer is sent as a single socket
        // message.
        if (buf.size() > 60000) {
            serve(buf);
            buf.clear();
        }
    }
    // The acknowledgement goes last, so the request has to take in the notifications before it can
    // return.
    serve(cat({buf, ack(1, 0)}));
    ASSERT_EQ(conn_.request(LUMO_MSG_TX_PATH_READY, bytes_of(make_tx_path_ready())), 0);
    EXPECT_EQ(conn_.dropped_notifications(), extra);
    notification n;
    ASSERT_EQ(conn_.recv_notification(&n, 0), 0);
    uint32_t first;
    std::memcpy(&first, n.payload().data(), sizeof(first));
    // Values count from 0, so with 0, 1 and 2 dropped the oldest one left is 3.
    EXPECT_EQ(first, extra);
}

TEST(Connect, RefusesBadNamesBeforeTouchingAnything) {
    connection c;
    connect_options o;
    // Slashes and dots would lead out of the namespace directory if the name were appended to it.
    o.netns = "../../proc/1/ns/net";
    EXPECT_EQ(c.connect(o), -EINVAL);
    EXPECT_EQ(c.error_context(), "namespace name '../../proc/1/ns/net'");

    o.netns.clear();
    o.control_name.clear();
    EXPECT_EQ(c.connect(o), -EINVAL);
    // sun_path has 108 bytes on Linux and an abstract name needs the leading zero byte, which
    // leaves 107 for the name.
    o.control_name = std::string(108, 'x');
    EXPECT_EQ(c.connect(o), -EINVAL);
}

TEST(Connect, MissingNamespaceOrEndpoint) {
    connection c;
    connect_options o;
    o.netns_dir = "/nonexistent-lumo-dir";
    o.netns = "blue";
    EXPECT_EQ(c.connect(o), -ENOENT);
    EXPECT_EQ(c.error_context(), "open namespace /nonexistent-lumo-dir/blue");

    // With the name cleared no namespace is opened, and the call gets as far as connecting.
    o.netns.clear();
    // The pid keeps the name from matching a listener of another test run.
    o.control_name = "lumo-unit-nobody-" + std::to_string(::getpid());
    EXPECT_EQ(c.connect(o), -ECONNREFUSED);
    EXPECT_EQ(c.error_context(), "connect to @" + o.control_name);
}

TEST(Connect, ReachesAListenerOnItsAbstractName) {
    const std::string name = "lumo-unit-" + std::to_string(::getpid());
    const int lfd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which marks the name as abstract.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // The length counts the zero byte and the name and no more. In an abstract address trailing
    // zero bytes are part of the name, so passing the full structure size would bind a different
    // one.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr *>(&addr), len), 0);
    // Listening before the thread starts means connect() can succeed even if accept() has not run
    // yet.
    ASSERT_EQ(::listen(lfd, 1), 0);
    std::thread server([lfd] {
        const int c = ::accept(lfd, nullptr, nullptr);
        // The greeting is queued before the socket is closed, so the client can still read it
        // after the close.
        const std::vector<uint8_t> g = greeting(PORT);
        (void)::send(c, g.data(), g.size(), 0);
        ::close(c);
    });
    connection c;
    connect_options o;
    o.control_name = name;
    // The listener runs as the user running the test, so that uid has to be configured for the
    // client to accept it.
    o.server_uid = ::getuid();
    EXPECT_EQ(c.connect(o), 0) << c.error_context();
    EXPECT_EQ(c.port_id(), PORT);
    server.join();
    ::close(lfd);
}

}  // namespace
}  // namespace lumo::client
