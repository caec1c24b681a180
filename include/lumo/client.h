// liblumo: an agent's connection to lumod's control endpoint in a network namespace, the
// framing of the control protocol, and builders and decoders of its payloads.
//
// Results follow the house rule: 0 or a negative errno. An acknowledgement's error is returned
// as it stands (for example -EPERM); a failure of the connection itself (-ETIMEDOUT,
// -ECONNRESET, -EBADMSG for a malformed reply, ...) also sets error_context() to the step that
// failed, which stays empty when the errno came from lumod's answer.
//
// A connection is not thread-safe: use one per thread, or serialise the calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "lumo/protocol.h"

namespace lumo::client {

// ---- framing ----

// One message of a received buffer: a copy of its header and a view of its payload (which
// points into the buffer and is valid as long as the buffer is).
struct message_view {
    lumo_nlmsghdr hdr;
    std::span<const uint8_t> payload;
};

// The bytes of a fixed-layout record.
template <class T>
[[nodiscard]] std::span<const uint8_t> bytes_of(const T &record) {
    return {reinterpret_cast<const uint8_t *>(&record), sizeof(record)};
}

// Appends one message (header, payload, zero padding to 4 bytes) to `buf`. nlmsg_len counts
// the header and the payload, not the padding.
void append_message(std::vector<uint8_t> &buf, uint16_t type, uint16_t flags, uint32_t seq,
                    uint32_t pid, std::span<const uint8_t> payload);

// Splits a buffer received from lumod into its messages. -EBADMSG when the buffer is empty or a
// length is malformed (below the header size, beyond the buffer, or trailing bytes too few for
// a header); `out` is then left empty.
[[nodiscard]] int split_messages(std::span<const uint8_t> buf, std::vector<message_view> &out);

// NLMSG_ERROR: the acknowledgement's errno (0 or negative) into *error. -EBADMSG when the
// message is not a complete NLMSG_ERROR or its errno is out of range.
[[nodiscard]] int decode_ack(const message_view &msg, int *error);
// NLMSG_DONE: its 4-byte errno (0 or negative) into *error. -EBADMSG when malformed.
[[nodiscard]] int decode_done(const message_view &msg, int *error);
// The greeting: port id and protocol version. -EBADMSG when malformed or the port id is 0,
// -EPROTONOSUPPORT for another protocol version.
[[nodiscard]] int decode_greeting(const message_view &msg, uint32_t *port_id, uint32_t *version);
// The answer to a status request. -EBADMSG when malformed.
[[nodiscard]] int decode_status(const message_view &msg, lumo_status_record *out);

// ---- payload builders ----

// LUMO_MSG_SET_DEBUG_LEVEL (every form needs a privileged connection): discriminator 0 sets
// the global level, another sets that discriminator's level; level 0 clears it.
[[nodiscard]] lumo_debug_level_msg make_debug_level(uint32_t discriminator, uint16_t level,
                                                    bool clear_sessions);
// LUMO_MSG_TX_PATH_READY.
[[nodiscard]] lumo_tx_path_ready_msg make_tx_path_ready();

// ---- namespaces and server identity ----

// Whether `name` may name a namespace in the namespace folder: one path component, not "."
// or "..", at most 255 bytes.
[[nodiscard]] bool valid_netns_name(const std::string &name);
// Whether an endpoint whose listener runs as `uid` may be trusted: root, or `server_uid`.
[[nodiscard]] bool trusted_server_uid(uid_t uid, uid_t server_uid);

// ---- the connection ----

struct connect_options {
    std::string netns;                             // empty: the calling thread's namespace
    std::string netns_dir = "/run/netns";          // folder of named namespaces
    std::string control_name = LUMO_CONTROL_NAME;  // abstract name of the endpoint
    uid_t server_uid = 0;                          // besides root, the uid lumod may run as
    int timeout_ms = 5000;                         // for the greeting and each reply; -1: none
};

// A message that does not answer a request: a packet change, a session failure, a periodic
// statistics broadcast. `bytes` is the whole message, header included.
struct notification {
    std::vector<uint8_t> bytes;
    [[nodiscard]] lumo_nlmsghdr hdr() const {
        lumo_nlmsghdr h;
        std::memcpy(&h, bytes.data(), sizeof(h));
        return h;
    }
    [[nodiscard]] std::span<const uint8_t> payload() const {
        return std::span<const uint8_t>(bytes).subspan(LUMO_NLMSG_HDRLEN);
    }
};

class connection {
  public:
    // Called for every reply record of a request; a non-zero result ends the wait and is
    // returned (later records of that request are then discarded as they arrive).
    using reply_fn = std::function<int(const message_view &)>;

    // Notifications kept while waiting for replies; older ones are dropped beyond this.
    static constexpr size_t MAX_QUEUED_NOTIFICATIONS = 4096;

    connection() = default;
    ~connection();
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;
    connection(connection &&other) noexcept;
    connection &operator=(connection &&other) noexcept;

    // Connects to the endpoint of the calling thread's namespace, or of the namespace
    // `netns_dir/netns`. A named namespace is entered on a short-lived thread that only
    // creates the socket: the calling thread's namespace does not change, and the socket
    // stays bound to the namespace it was created in. Then checks that the endpoint's
    // listener runs as root or server_uid (nothing is sent before), and reads the greeting.
    [[nodiscard]] int connect(const connect_options &opts);
    // Takes over a connected SOCK_SEQPACKET socket (closed on failure), then checks the peer
    // and reads the greeting as connect() does.
    [[nodiscard]] int attach(int fd, uid_t server_uid, int timeout_ms);
    void close();

    [[nodiscard]] bool is_open() const { return fd_ >= 0; }
    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] uint32_t port_id() const { return port_id_; }
    [[nodiscard]] uint32_t version() const { return version_; }
    [[nodiscard]] pid_t server_pid() const { return server_pid_; }
    // The step of the last call that failed locally ("connect to @lumo", "receive reply",
    // ...); empty after a success and when the errno is lumod's answer to a request.
    [[nodiscard]] const std::string &error_context() const { return error_context_; }
    void set_timeout(int timeout_ms) { timeout_ms_ = timeout_ms; }

    // Sends one message of `type` with NLM_F_REQUEST | NLM_F_ACK | extra_flags and waits for
    // its acknowledgement; reply records that come before it go to on_reply. Returns the
    // acknowledgement's errno, or a transport error (-ETIMEDOUT, -ECONNRESET, -EBADMSG, ...).
    [[nodiscard]] int request(uint16_t type, std::span<const uint8_t> payload,
                              const reply_fn &on_reply = {}, uint16_t extra_flags = 0);
    // Sends a dump request (NLM_F_REQUEST | NLM_F_DUMP | extra_flags) and hands every record
    // to on_record until NLMSG_DONE. Returns the errno of NLMSG_DONE, the error of an
    // NLMSG_ERROR that refused the request, on_record's non-zero result, or a transport error.
    [[nodiscard]] int request_dump(uint16_t type, std::span<const uint8_t> payload,
                                   const reply_fn &on_record, uint16_t extra_flags = 0);
    // Group membership (groups 1..3); joining needs CAP_NET_ADMIN.
    [[nodiscard]] int join(uint32_t group);
    [[nodiscard]] int leave(uint32_t group);
    // lumod's parameters and this endpoint's VRF, or those of the namespace with this
    // identifier (-ENOENT when lumod serves none).
    [[nodiscard]] int status(lumo_status_record *out, uint32_t namespace_id = 0);
    // The next notification, waiting up to timeout_ms (-1: forever, 0: only what has arrived).
    // -ETIMEDOUT when none came.
    [[nodiscard]] int recv_notification(notification *out, int timeout_ms);
    // Notifications dropped because the queue was full.
    [[nodiscard]] uint64_t dropped_notifications() const { return dropped_notifications_; }

    // Sends one buffer as it stands (one or more messages); for tools and tests.
    [[nodiscard]] int send_buffer(std::span<const uint8_t> buf);
    // The sequence number the next request will carry (they start at 1 and skip 0).
    [[nodiscard]] uint32_t next_seq() const { return next_seq_; }

  private:
    // What ends the wait for a request's replies: its NLMSG_ERROR; NLMSG_DONE (or an
    // NLMSG_ERROR); the first reply of any type.
    enum class wait_kind { ack, dump, single };

    int fail(std::string context, int err);
    uint32_t take_seq();
    // Receives one buffer within timeout_ms. 0, -ETIMEDOUT, -ECONNRESET (closed), -EBADMSG.
    int recv_buffer(std::vector<uint8_t> &buf, int timeout_ms);
    int send_and_wait(uint16_t type, uint16_t flags, std::span<const uint8_t> payload,
                      wait_kind kind, const reply_fn &on_reply);
    // Whether a received message is a notification rather than a reply to a request.
    [[nodiscard]] bool is_notification(const message_view &msg) const;
    void queue_notification(const message_view &msg);

    int fd_ = -1;
    uint32_t port_id_ = 0;
    uint32_t version_ = 0;
    pid_t server_pid_ = 0;
    uint32_t next_seq_ = 1;
    int timeout_ms_ = 5000;
    std::string error_context_;
    std::deque<notification> notifications_;
    uint64_t dropped_notifications_ = 0;
};

}  // namespace lumo::client
