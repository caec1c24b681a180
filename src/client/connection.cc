// The connection to lumod's control endpoint: connecting (in a named namespace if asked),
// checking the server, the greeting, requests and their replies, notifications.
//
// Replies and notifications share one socket. A message is a reply to the request in flight
// when it carries that request's sequence number and this connection's port id; a message
// with sequence number 0, another port id, or of type LUMO_MSG_SESSION_FAILURE (whose header
// the agent wrote) is a notification and is queued for recv_notification(); anything else is
// a late reply to an earlier request that was given up, and is discarded.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <system_error>
#include <thread>
#include <utility>

#include "lumo/client.h"

namespace lumo::client {

namespace {

using steady = std::chrono::steady_clock;

// Turns errno into a negative code that is never 0, because 0 means success to the callers. It
// must run before another call can change errno.
int retry_errno() {
    return errno == 0 ? -EIO : -errno;
}

// A SOCK_SEQPACKET socket created in the namespace of `nsfd`, on a thread of its own so that
// the caller's namespace stays as it is. The socket keeps the namespace it was made in.
struct netns_socket {
    // Either fd is a socket that the caller has to close, or it stays -1 and err and step tell
    // what failed.
    int fd = -1;
    int err = 0;
    const char *step = nullptr;
};

netns_socket socket_in_netns(int nsfd) {
    netns_socket r;
    try {
        // setns() moves only the calling thread, so the switch ends with this thread. It fills r
        // by reference, hence the join() before r is returned.
        std::thread t([&r, nsfd] {
            if (::setns(nsfd, CLONE_NEWNET) != 0) {
                r.err = retry_errno();
                r.step = "enter namespace";
                return;
            }
            r.fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            if (r.fd < 0) {
                r.err = retry_errno();
                r.step = "create socket";
            }
        });
        t.join();
    } catch (const std::system_error &e) {
        // Thread creation reports failure by exception; its positive error value is negated to
        // match the other codes.
        r.err = -e.code().value();
        r.step = "start namespace thread";
    }
    return r;
}

// Milliseconds left until `deadline`, for poll(); -1 waits forever.
int remaining_ms(bool forever, steady::time_point deadline) {
    if (forever) {
        return -1;
    }
    // Rounded up: 0.4 ms left gives 1, where rounding down would report a timeout early. A passed
    // deadline gives 0, because poll() takes a negative value as no limit.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

connection::~connection() {
    close();
}

// The assignment first calls close() on this new object, so fd_ has to start out negative or a
// foreign descriptor would be closed.
connection::connection(connection &&other) noexcept {
    *this = std::move(other);
}

connection &connection::operator=(connection &&other) noexcept {
    // Without this test, moving an object to itself would close its own connection.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        port_id_ = std::exchange(other.port_id_, 0);
        version_ = std::exchange(other.version_, 0);
        server_pid_ = std::exchange(other.server_pid_, 0);
        next_seq_ = std::exchange(other.next_seq_, 1);
        timeout_ms_ = other.timeout_ms_;
        error_context_ = std::move(other.error_context_);
        notifications_ = std::move(other.notifications_);
        dropped_notifications_ = std::exchange(other.dropped_notifications_, 0);
    }
    return *this;
}

// May be called again on a closed connection. Queued notifications are lost, while error_context_,
// timeout_ms_ and dropped_notifications_ stay as they are.
void connection::close() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
    port_id_ = 0;
    version_ = 0;
    server_pid_ = 0;
    next_seq_ = 1;
    notifications_.clear();
}

// Passes err through, so an error path can record its context and return in one statement. Callers
// that also close the socket save errno first.
int connection::fail(std::string context, int err) {
    error_context_ = std::move(context);
    return err;
}

int connection::connect(const connect_options &opts) {
    close();
    error_context_.clear();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Abstract address: a leading NUL, then the name without a terminator.
    if (opts.control_name.empty() || opts.control_name.size() > sizeof(addr.sun_path) - 1 ||
        opts.control_name.find('\0') != std::string::npos) {
        return fail("control name '" + opts.control_name + "'", -EINVAL);
    }
    std::memcpy(addr.sun_path + 1, opts.control_name.data(), opts.control_name.size());
    // The length is part of an abstract address: passing the full structure size would add the
    // trailing NULs to the name. On Linux sun_path starts at offset 2, so a 4-byte name gives 2 +
    // 1 + 4 = 7.
    const auto addr_len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + opts.control_name.size());

    int fd;
    if (opts.netns.empty()) {
        fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return fail("create socket", retry_errno());
        }
    } else {
        // Checked before the name becomes part of a path that is opened.
        if (!valid_netns_name(opts.netns)) {
            return fail("namespace name '" + opts.netns + "'", -EINVAL);
        }
        const std::string path = opts.netns_dir + "/" + opts.netns;
        const int nsfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0) {
            return fail("open namespace " + path, retry_errno());
        }
        const netns_socket s = socket_in_netns(nsfd);
        ::close(nsfd);
        if (s.fd < 0) {
            return fail(std::string(s.step) + " " + opts.netns, s.err);
        }
        fd = s.fd;
    }
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), addr_len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved first, since ::close() may overwrite errno.
        const int err = retry_errno();
        ::close(fd);
        return fail("connect to @" + opts.control_name, err);
    }
    timeout_ms_ = opts.timeout_ms;
    return attach(fd, opts.server_uid, opts.timeout_ms);
}

// Takes ownership of fd: each failure below closes it. The close() at the start ends any earlier
// connection, so fd must not be the descriptor this object already holds.
int connection::attach(int fd, uid_t server_uid, int timeout_ms) {
    close();
    error_context_.clear();
    fd_ = fd;
    timeout_ms_ = timeout_ms;

    int type = 0;
    socklen_t type_len = sizeof(type);
    if (::getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0) {
        const int err = retry_errno();
        close();
        return fail("socket type", err);
    }
    // recv_buffer() depends on message boundaries; a read from a stream socket could return half a
    // message or two at once.
    if (type != SOCK_SEQPACKET) {
        close();
        return fail("socket type", -EPROTOTYPE);
    }
    // The abstract name can be taken by anyone first: trust only a listener run by root or
    // by the configured uid, and send nothing before that is known.
    ucred cred{};
    socklen_t cred_len = sizeof(cred);
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0) {
        const int err = retry_errno();
        close();
        return fail("server credentials", err);
    }
    if (!trusted_server_uid(cred.uid, server_uid)) {
        close();
        std::string expected = "root";
        if (server_uid != 0) {
            expected += " or uid " + std::to_string(server_uid);
        }
        return fail("endpoint served by uid " + std::to_string(cred.uid) + " (pid " +
                        std::to_string(cred.pid) + "), not " + expected,
                    -EACCES);
    }

    // The server speaks first. Its greeting supplies port_id_, which send_and_wait() puts into
    // requests and is_notification() uses to tell replies apart, so the members are filled only
    // once it has been decoded.
    std::vector<uint8_t> buf;
    int err = recv_buffer(buf, timeout_ms_);
    if (err != 0) {
        close();
        return fail("greeting", err);
    }
    std::vector<message_view> msgs;
    uint32_t port_id = 0;
    uint32_t version = 0;
    err = split_messages(buf, msgs);
    if (err == 0) {
        err = decode_greeting(msgs.front(), &port_id, &version);
    }
    if (err != 0) {
        close();
        return fail("greeting", err);
    }
    port_id_ = port_id;
    version_ = version;
    server_pid_ = cred.pid;
    return 0;
}

int connection::send_buffer(std::span<const uint8_t> buf) {
    if (!is_open()) {
        return fail("send request", -ENOTCONN);
    }
    ssize_t n;
    do {
        // MSG_NOSIGNAL makes a closed peer show up as -EPIPE instead of a SIGPIPE, which by
        // default ends the process. A SEQPACKET send takes the whole message or fails, so there is
        // no remainder to send.
        n = ::send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return fail("send request", retry_errno());
    }
    return 0;
}

// Returns bare codes without calling fail(), so that each caller can name its own step. The
// deadline is fixed once: signals and empty messages do not extend the wait.
int connection::recv_buffer(std::vector<uint8_t> &buf, int timeout_ms) {
    const bool forever = timeout_ms < 0;
    const auto deadline = steady::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
    for (;;) {
        pollfd p{fd_, POLLIN | POLLRDHUP, 0};
        const int n = ::poll(&p, 1, remaining_ms(forever, deadline));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return retry_errno();
        }
        if (n == 0) {
            return -ETIMEDOUT;
        }
        // One SEQPACKET message is one buffer; learn its size before taking it.
        const ssize_t size = ::recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (size < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return retry_errno();
        }
        if (size == 0) {
            if ((p.revents & (POLLHUP | POLLRDHUP)) != 0) {
                return -ECONNRESET;  // lumod closed the connection
            }
            // An empty message: the broadcast of a session whose failure message is empty.
            // It carries nothing to decode; take it and wait on.
            (void)::recv(fd_, nullptr, 0, MSG_DONTWAIT);
            continue;
        }
        buf.resize(static_cast<size_t>(size));
        const ssize_t got = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got < 0) {
            return retry_errno();
        }
        // The size came from a separate peek, so a different count means that this is not the
        // message that was measured.
        if (got != size) {
            return -EBADMSG;
        }
        return 0;
    }
}

uint32_t connection::take_seq() {
    const uint32_t seq = next_seq_++;
    // Sequence number 0 marks a notification, so it is skipped: after 0xFFFFFFFF is handed out the
    // counter wraps to 0 and is set to 1.
    if (next_seq_ == 0) {
        next_seq_ = 1;
    }
    return seq;
}

bool connection::is_notification(const message_view &msg) const {
    // One match is enough. The type test is needed on its own because a failure message could by
    // chance carry the sequence number and port id of the request in flight.
    return msg.hdr.nlmsg_type == LUMO_MSG_SESSION_FAILURE || msg.hdr.nlmsg_seq == 0 ||
           msg.hdr.nlmsg_pid != port_id_;
}

void connection::queue_notification(const message_view &msg) {
    // When the queue is full the oldest entry makes room for the newest, and the counter records
    // the loss.
    if (notifications_.size() >= MAX_QUEUED_NOTIFICATIONS) {
        notifications_.pop_front();
        ++dropped_notifications_;
    }
    // Header and payload are copied into storage of their own, because the receive buffer is
    // reused for the next message.
    notification n;
    n.bytes.resize(LUMO_NLMSG_HDRLEN + msg.payload.size());
    std::memcpy(n.bytes.data(), &msg.hdr, LUMO_NLMSG_HDRLEN);
    if (!msg.payload.empty()) {
        std::memcpy(n.bytes.data() + LUMO_NLMSG_HDRLEN, msg.payload.data(), msg.payload.size());
    }
    notifications_.push_back(std::move(n));
}

// Sends one request and reads until its end as defined by kind. A local failure leaves a text in
// error_context_; a code from lumod or from on_reply is returned with the context empty, which is
// how status() tells them apart.
int connection::send_and_wait(uint16_t type, uint16_t flags, std::span<const uint8_t> payload,
                              wait_kind kind, const reply_fn &on_reply) {
    error_context_.clear();
    if (!is_open()) {
        return fail("send request", -ENOTCONN);
    }
    if (lumo_nlmsg_length(static_cast<uint32_t>(payload.size())) > LUMO_MAX_MESSAGE) {
        return fail("send request", -EMSGSIZE);
    }
    const uint32_t seq = take_seq();
    std::vector<uint8_t> out;
    append_message(out, type, flags, seq, port_id_, payload);
    if (int err = send_buffer(out); err != 0) {
        return err;
    }

    const bool forever = timeout_ms_ < 0;
    auto deadline = steady::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms_);
    std::vector<uint8_t> buf;
    std::vector<message_view> msgs;
    for (;;) {
        if (int err = recv_buffer(buf, remaining_ms(forever, deadline)); err != 0) {
            return fail("receive reply", err);
        }
        if (split_messages(buf, msgs) != 0) {
            return fail("malformed reply", -EBADMSG);
        }
        bool finished = false;
        int result = 0;
        // The loop goes on after the request has finished, so that notifications later in the same
        // buffer are still queued.
        for (const message_view &msg : msgs) {
            if (is_notification(msg)) {
                queue_notification(msg);
                continue;
            }
            if (msg.hdr.nlmsg_seq != seq || finished) {
                continue;  // a late reply to an earlier request, or after the end of this one
            }
            // Each message for this request restarts the timeout, so it limits silence and not the
            // whole exchange: with 1000 ms, a dump whose records come 900 ms apart can run for
            // many seconds. Notifications and late replies do not restart it.
            deadline = steady::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms_);
            if (msg.hdr.nlmsg_type == LUMO_NLMSG_ERROR) {
                int ack = 0;
                if (decode_ack(msg, &ack) != 0) {
                    return fail("malformed reply", -EBADMSG);
                }
                finished = true;
                result = ack;
            } else if (msg.hdr.nlmsg_type == LUMO_NLMSG_DONE && kind == wait_kind::dump) {
                int done = 0;
                if (decode_done(msg, &done) != 0) {
                    return fail("malformed reply", -EBADMSG);
                }
                finished = true;
                result = done;
            } else {
                const int r = on_reply ? on_reply(msg) : 0;
                // A non-zero value from on_reply ends the wait early. Records of that dump still
                // on their way carry an old sequence number, so the next request skips them.
                if (r != 0 || kind == wait_kind::single) {
                    finished = true;
                    result = r;
                }
            }
        }
        if (finished) {
            return result;
        }
    }
}

int connection::request(uint16_t type, std::span<const uint8_t> payload, const reply_fn &on_reply,
                        uint16_t extra_flags) {
    // With wait_kind::ack, data messages go to on_reply and the wait goes on until the
    // acknowledgement, whose code is the result.
    const auto flags = static_cast<uint16_t>(LUMO_NLM_F_REQUEST | LUMO_NLM_F_ACK | extra_flags);
    return send_and_wait(type, flags, payload, wait_kind::ack, on_reply);
}

int connection::request_dump(uint16_t type, std::span<const uint8_t> payload,
                             const reply_fn &on_record, uint16_t extra_flags) {
    // NLM_F_ACK as well: a request that starts no dump is still answered.
    const auto flags =
        static_cast<uint16_t>(LUMO_NLM_F_REQUEST | LUMO_NLM_F_DUMP | LUMO_NLM_F_ACK | extra_flags);
    return send_and_wait(type, flags, payload, wait_kind::dump, on_record);
}

int connection::join(uint32_t group) {
    const lumo_group_request req{LUMO_GROUP_JOIN, group};
    // The callback is empty, so any data message with this sequence number is ignored and only the
    // acknowledgement counts.
    return send_and_wait(LUMO_NLMSG_NOOP, LUMO_NLM_F_REQUEST, bytes_of(req), wait_kind::ack, {});
}

int connection::leave(uint32_t group) {
    const lumo_group_request req{LUMO_GROUP_LEAVE, group};
    return send_and_wait(LUMO_NLMSG_NOOP, LUMO_NLM_F_REQUEST, bytes_of(req), wait_kind::ack, {});
}

int connection::status(lumo_status_record *out, uint32_t namespace_id) {
    // Uses the same request layout as join() and leave(), with the namespace id in place of the
    // group.
    const lumo_group_request req{LUMO_TRANSPORT_STATUS, namespace_id};
    int err = send_and_wait(LUMO_NLMSG_NOOP, LUMO_NLM_F_REQUEST, bytes_of(req), wait_kind::single,
                            [out](const message_view &msg) { return decode_status(msg, out); });
    // An empty context means the code did not come from the receive path, which records its own
    // text; it is added here for a reply that decode_status() refused.
    if (err == -EBADMSG && error_context_.empty()) {
        return fail("malformed reply", err);
    }
    return err;
}

int connection::recv_notification(notification *out, int timeout_ms) {
    error_context_.clear();
    const bool forever = timeout_ms < 0;
    const auto deadline = steady::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
    std::vector<uint8_t> buf;
    std::vector<message_view> msgs;
    // Queued notifications, such as those set aside by send_and_wait(), are served before the
    // socket is read, so a timeout of 0 still returns one. A buffer holding only late replies
    // leads to another round with the time that is left.
    while (notifications_.empty()) {
        if (!is_open()) {
            return fail("receive notification", -ENOTCONN);
        }
        if (int err = recv_buffer(buf, remaining_ms(forever, deadline)); err != 0) {
            // A timeout is a normal outcome for a caller that polls, so it leaves error_context_
            // empty.
            return err == -ETIMEDOUT ? err : fail("receive notification", err);
        }
        if (split_messages(buf, msgs) != 0) {
            return fail("malformed notification", -EBADMSG);
        }
        // One buffer can hold several notifications: the first is returned and the others wait for
        // later calls. Messages that are no notification are dropped, as no request is in flight.
        for (const message_view &msg : msgs) {
            if (is_notification(msg)) {
                queue_notification(msg);
            }
        }
    }
    *out = std::move(notifications_.front());
    notifications_.pop_front();
    return 0;
}

}  // namespace lumo::client
