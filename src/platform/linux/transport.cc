// The control channel's transport on Linux: in every served namespace an abstract AF_UNIX
// SOCK_SEQPACKET socket named "\0" + control_name, created inside the namespace (the abstract
// socket namespace belongs to the network namespace), so that an agent reaches the endpoint of
// the namespace it runs in. One client connection is one agent socket; one SEQPACKET message
// is one netlink buffer in either direction.
//
// One control I/O thread serves every endpoint through epoll: it accepts connections, reads
// each message (up to LUMO_MAX_MESSAGE + 1 bytes, so that an oversized one is seen and refused)
// and hands it to nl_client_input() synchronously, in order, writes queued output when the
// socket is writable and then lets a waiting dump go on (nl_client_writable()). Every
// nl_client_* call happens on this thread, which serialises them per connection.
//
// Fairness: a connection with requests waiting is served in turns of at most
// k_messages_per_turn messages; a buffer of more is handled in slices over several turns (see
// serve_turn()). Privileged connections take their turns first; after each turn of an
// unprivileged one the thread looks for new events again, so a privileged request waits for
// at most one unprivileged turn.
//
// Output: transport_deliver() may be called from any thread, with the endpoint's lock held. It
// sends at once (MSG_DONTWAIT) when nothing is queued, else queues the buffer on the
// connection, and never blocks. Queues are counted in memory (true_size(): the buffer's
// record and data area as the allocator holds them) against three limits: the connection's
// (client_queue_bytes; an empty queue takes one buffer of any size), its uid's when it is
// unprivileged (unprivileged_queue_bytes, all of that uid's unprivileged connections
// together), and everyone's (control_queue_bytes, of which unprivileged connections may hold
// half). A buffer beyond a limit is refused (-EAGAIN: a broadcast counts it as lost, an
// acknowledgement is dropped, a dump waits).
//
// Back-pressure: a connection whose answers back up is not read until they drain. For an
// unprivileged connection that is as soon as anything waits in its queue (the kernel's socket
// buffer is full: it does not read), for a privileged one when its queue reaches half its
// limit. Its requests then wait in its own socket, unexecuted, and lumod buffers nothing more
// for it. A connection refused a buffer is not read either until room comes free. Freed
// memory is handed back to the system (malloc_trim) once 1 MiB of queues or 256 connections
// went.
//
// Descriptors: at most max_connections connections are served (unprivileged ones 7/8 of
// them); one beyond is accepted and closed at once. When accept() fails for want of
// descriptors, a spare descriptor kept for the purpose is closed, the connection accepted and
// closed, and the spare reopened, so that the listener neither spins nor holds the backlog;
// without a spare the listeners pause for a second, or until a connection closes. Refusals are
// logged at most once a second, with their count.
//
// Privilege (peer_cred.h): decided at accept from the peer's connect-time credentials, and
// checked again per message against the sender's credentials, which the kernel attaches to
// every message (SO_PASSCRED on the listener).
//
// Listening: an endpoint binds its name when its VRF is created, and listens (accepts
// connections) only once serve_endpoints() says the namespace serves, that is once its VRF is
// listed: an agent that reaches the endpoint finds its VRF. A name that another process holds
// already (anyone can bind an abstract name first) is taken back: the rebind thread retries the
// bind with back-off, logging once, and the endpoint listens as soon as the name is free. An
// endpoint that cannot be made at all (out of descriptors) fails its VRF's creation, which the
// namespace watcher retries (netns.h).
//
// Lifetime: endpoints and connections are closed on the I/O thread only (transport_unlisten()
// from another thread asks it and waits), and their records are freed after the event batch
// in which they closed, so an event or a call still on the stack never sees freed memory.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/netns.h"
#include "platform/linux/peer_cred.h"
#include "platform/linux/runtime.h"
#include "platform/linux/transport.h"
#include "platform/log.h"
#include "platform/netlink_core.h"

namespace lumo::plat {
namespace {

using linux_backend::current_options;

constexpr int k_sndbuf_bytes = 4 << 20;
// Messages a connection may have handled in one turn (its last buffer is handled whole).
constexpr int k_messages_per_turn = 64;
constexpr uint32_t k_rover_start = 0xFFFFF000u;
// glibc's per-chunk overhead, above what malloc_usable_size() reports.
constexpr size_t k_chunk_overhead = sizeof(size_t);
// Queue memory that, once freed, is handed back to the system.
constexpr size_t k_trim_bytes = 1u << 20;
constexpr unsigned k_trim_closes = 256;
constexpr auto k_listen_pause = std::chrono::seconds(1);
constexpr auto k_refusal_log_interval = std::chrono::seconds(1);

struct connection;

enum class source_kind { listener, connection, command };

struct io_source {
    source_kind kind;
};

enum class listen_state {
    taken,      // the name is held by another process: rebinding
    bound,      // the name is ours; not listening until the namespace serves
    listening,  // accepting connections (in epoll)
};

// Queue memory of the unprivileged connections of one uid. Created and erased on the I/O
// thread; its connections point at it while they live.
struct uid_share {
    unsigned connections = 0;  // I/O thread only
    std::atomic<size_t> queued{0};
};

// One per endpoint (nl_sock::transport). I/O thread only, after transport_listen(); state and
// the fields after it under g_listen.mutex.
struct endpoint : io_source {
    nl_sock *sk = nullptr;
    int fd = -1;
    listen_state state = listen_state::bound;
    bool serve = false;  // the namespace serves: listen once bound
    int bind_error = 0;  // the last failed bind (negative errno) while taken
    std::chrono::steady_clock::time_point rebind_at;
    std::chrono::milliseconds rebind_backoff{0};
    uint32_t rover = k_rover_start;
    std::vector<connection *> connections;
    bool closed = false;
    bool paused = false;  // not listened to for a while: out of descriptors
};

// One per client connection (nl_client::transport).
struct connection : io_source {
    nl_client client;
    endpoint *ep = nullptr;
    int fd = -1;
    linux_backend::peer_identity peer;  // decided at accept
    uid_share *share = nullptr;         // unprivileged connections only
    bool closed = false;                // I/O thread only
    bool ready = false;                 // on a ready list (I/O thread only)
    bool hung_up = false;               // the peer shut down its side (I/O thread only)
    size_t consumed = 0;                // bytes of the buffer at the socket's head handled already
    bool awaiting_room = false;         // on the room waiters' list; guarded by g_waiters_lock
    spinlock_t out_lock{0, "connection.out_lock"};
    sk_buff *out_head LUMO_GUARDED_BY(out_lock) = nullptr;
    sk_buff *out_tail LUMO_GUARDED_BY(out_lock) = nullptr;
    size_t out_bytes LUMO_GUARDED_BY(out_lock) = 0;   // true sizes of the queued buffers
    bool want_out LUMO_GUARDED_BY(out_lock) = false;  // EPOLLOUT requested
    bool reading LUMO_GUARDED_BY(out_lock) = true;    // EPOLLIN requested
    // A buffer was refused for want of room: over its share until some queue drains.
    bool denied LUMO_GUARDED_BY(out_lock) = false;
};

struct unlisten_request {
    endpoint *ep = nullptr;
    bool done = false;
};

struct control_io {
    std::mutex mutex;  // start/stop and the request list
    std::condition_variable done_cv;
    std::vector<unlisten_request *> requests;
    bool stop = false;
    std::thread thread;
    int epoll_fd = -1;
    io_source command{source_kind::command};
    int command_fd = -1;
    std::vector<io_source *> retired;  // freed at the end of the event batch
    // The rest is the I/O thread's.
    std::deque<connection *> ready[2];  // requests waiting: [0] privileged, [1] not
    std::vector<endpoint *> paused;     // listeners paused for want of descriptors
    std::chrono::steady_clock::time_point resume_at{};
    std::map<uid_t, uid_share> shares;
    unsigned connections = 0;
    unsigned unprivileged_connections = 0;
    int spare_fd = -1;  // closed to accept a connection that must be refused
    std::atomic<bool> room_freed{false};
    size_t trim_peak = 0;  // queued bytes in total when memory was last handed back
    unsigned closed_since_trim = 0;
    unsigned long refused = 0;
    std::chrono::steady_clock::time_point last_refusal_log{};
    unsigned char buf[LUMO_MAX_MESSAGE + 1];
};

control_io g_io;
thread_local bool t_on_io_thread = false;
// Queued bytes of every connection, and of the unprivileged ones.
std::atomic<size_t> g_queued{0};
std::atomic<size_t> g_unprivileged_queued{0};
// Connections refused a buffer or a dump step for want of room, to wake once some queue
// drained. A leaf lock, taken under a connection's out_lock.
spinlock_t g_waiters_lock{0, "control.waiters_lock"};
std::vector<connection *> g_room_waiters LUMO_GUARDED_BY(g_waiters_lock);

constexpr std::chrono::milliseconds k_rebind_first{50};
constexpr std::chrono::milliseconds k_rebind_max{1000};

// Every open endpoint, and the thread that rebinds taken names. Lock order: g_io.mutex before
// mutex; nothing waits for another thread while holding mutex.
struct listen_table {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<endpoint *> endpoints;
    std::thread rebinder;
    bool stop = false;
};
listen_table g_listen;

// Connections are edge-triggered: a connection with requests waiting is on a ready list
// until a read finds nothing (so epoll need not report it again and again while it waits for
// its turn), and changing the events reports what is ready at once.
void set_events(connection *c, bool out) LUMO_REQUIRES(c->out_lock) {
    epoll_event ev{};
    ev.events = EPOLLET | (c->reading ? EPOLLIN | EPOLLRDHUP : 0u) | (out ? EPOLLOUT : 0u);
    ev.data.ptr = static_cast<io_source *>(c);
    epoll_ctl(g_io.epoll_fd, EPOLL_CTL_MOD, c->fd, &ev);
    c->want_out = out;
}

// ---- queue memory ----

// What a buffer holds of the heap: its record and its data area, with the allocator's
// overhead (an acknowledgement's 36 bytes cost about 150).
size_t true_size(const sk_buff *skb) {
    return malloc_usable_size(const_cast<sk_buff *>(skb)) + malloc_usable_size(skb->head) +
           2 * k_chunk_overhead;
}

// The same for a buffer of `bytes` not yet allocated.
size_t true_size_of(uint32_t bytes) {
    auto chunk = [](size_t n) { return (n + k_chunk_overhead + 15) & ~size_t{15}; };
    return chunk(sizeof(sk_buff)) + chunk(bytes);
}

bool take(std::atomic<size_t> &counter, size_t n, size_t limit) {
    size_t cur = counter.load(std::memory_order_relaxed);
    do {
        if (n > limit || cur > limit - n) {
            return false;
        }
    } while (!counter.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    return true;
}

// Charges `size` bytes to the shared limits of connection c (everyone's; the unprivileged
// connections' and c's uid's when c is unprivileged). False, with nothing charged, when one
// would be exceeded. Any thread.
bool charge_shared(const connection *c, size_t size) {
    const auto &o = current_options();
    if (!take(g_queued, size, o.control_queue_bytes)) {
        return false;
    }
    if (c->share == nullptr) {
        return true;
    }
    if (!take(g_unprivileged_queued, size, o.control_queue_bytes / 2)) {
        g_queued.fetch_sub(size, std::memory_order_relaxed);
        return false;
    }
    if (!take(c->share->queued, size, o.unprivileged_queue_bytes)) {
        g_unprivileged_queued.fetch_sub(size, std::memory_order_relaxed);
        g_queued.fetch_sub(size, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void uncharge_shared(const connection *c, size_t size) {
    g_queued.fetch_sub(size, std::memory_order_relaxed);
    if (c->share != nullptr) {
        g_unprivileged_queued.fetch_sub(size, std::memory_order_relaxed);
        c->share->queued.fetch_sub(size, std::memory_order_relaxed);
    }
    if (size != 0) {
        g_io.room_freed.store(true, std::memory_order_relaxed);
    }
}

// Whether the shared limits of connection c have `size` bytes of room now.
bool shared_room(const connection *c, size_t size) {
    const auto &o = current_options();
    bool room = g_queued.load(std::memory_order_relaxed) + size <= o.control_queue_bytes;
    if (room && c->share != nullptr) {
        room =
            g_unprivileged_queued.load(std::memory_order_relaxed) + size <=
                o.control_queue_bytes / 2 &&
            c->share->queued.load(std::memory_order_relaxed) + size <= o.unprivileged_queue_bytes;
    }
    return room;
}

// Whether the connection's requests must wait for its answers to drain (see the head).
bool backed_up_locked(const connection *c) LUMO_REQUIRES(c->out_lock) {
    if (c->denied) {
        return true;
    }
    if (c->out_head == nullptr) {
        return false;
    }
    return c->share != nullptr || c->out_bytes >= current_options().client_queue_bytes / 2;
}

// A connection refused for memory that others hold may get no EPOLLOUT to resume on: it
// waits on the waiters' list until some queue drains. Any thread.
void await_room(connection *c) {
    spin_guard g(g_waiters_lock);
    if (!c->awaiting_room) {
        c->awaiting_room = true;
        g_room_waiters.push_back(c);
    }
}

// Hands freed memory back to the system once the queues' total fell k_trim_bytes below its
// peak since the last time, or k_trim_closes connections closed. I/O thread, between event
// batches.
void trim_memory() {
    const size_t now = g_queued.load(std::memory_order_relaxed);
    if (now > g_io.trim_peak) {
        g_io.trim_peak = now;
    } else if (g_io.trim_peak - now >= k_trim_bytes || g_io.closed_since_trim >= k_trim_closes) {
        malloc_trim(0);
        g_io.trim_peak = now;
        g_io.closed_since_trim = 0;
    }
}

void log_refusal(const char *why) {
    ++g_io.refused;
    auto now = std::chrono::steady_clock::now();
    if (g_io.last_refusal_log != std::chrono::steady_clock::time_point{} &&
        now - g_io.last_refusal_log < k_refusal_log_interval) {
        return;
    }
    log_info("lumo platform: refused %lu control connection(s): %s", g_io.refused, why);
    g_io.refused = 0;
    g_io.last_refusal_log = now;
}

// ---- connections ----

void unadmit(connection *c);

void free_queue(connection *c) {
    sk_buff *q;
    {
        spin_guard g(c->out_lock);
        q = c->out_head;
        c->out_head = nullptr;
        c->out_tail = nullptr;
        uncharge_shared(c, c->out_bytes);
        c->out_bytes = 0;
    }
    kfree_skb_list(q);
}

void close_connection(connection *c) {
    if (c->closed) {
        return;
    }
    c->closed = true;
    // Once detached, no delivery can reach the connection: its socket may go.
    nl_client_detach(&c->client);
    epoll_ctl(g_io.epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    free_queue(c);
    auto &list = c->ep->connections;
    std::erase(list, c);
    if (c->ready) {
        std::erase(g_io.ready[c->share != nullptr ? 1 : 0], c);
    }
    {
        spin_guard g(g_waiters_lock);
        if (c->awaiting_room) {
            std::erase(g_room_waiters, c);
            c->awaiting_room = false;
        }
    }
    unadmit(c);
    ++g_io.closed_since_trim;
    // A descriptor came free: paused listeners may accept again, a namespace refused for want
    // of descriptors may be set up.
    g_io.resume_at = std::chrono::steady_clock::time_point{};
    linux_backend::descriptor_freed();
    g_io.retired.push_back(c);
}

void close_endpoint(endpoint *ep) {
    if (ep->closed) {
        return;
    }
    ep->closed = true;
    {
        std::lock_guard<std::mutex> g(g_listen.mutex);
        std::erase(g_listen.endpoints, ep);
    }
    std::erase(g_io.paused, ep);
    epoll_ctl(g_io.epoll_fd, EPOLL_CTL_DEL, ep->fd, nullptr);
    close(ep->fd);
    while (!ep->connections.empty()) {
        close_connection(ep->connections.back());
    }
    g_io.retired.push_back(ep);
}

bool attach_with_portid(endpoint *ep, connection *c, pid_t pid) {
    if (pid > 0) {
        c->client.portid = static_cast<uint32_t>(pid);
        if (nl_client_attach(ep->sk, &c->client)) {
            return true;
        }
    }
    // The pid is taken (or unknown): count down from the top, as netlink's autobind does.
    for (int tries = 0; tries < 1 << 16; ++tries) {
        uint32_t id = ep->rover--;
        if (ep->rover < (1u << 22)) {
            ep->rover = k_rover_start;
        }
        c->client.portid = id;
        if (nl_client_attach(ep->sk, &c->client)) {
            return true;
        }
    }
    return false;
}

void pause_listener(endpoint *ep) {
    if (!ep->paused) {
        ep->paused = true;
        epoll_event ev{};
        ev.data.ptr = static_cast<io_source *>(ep);
        epoll_ctl(g_io.epoll_fd, EPOLL_CTL_MOD, ep->fd, &ev);
        g_io.paused.push_back(ep);
    }
    g_io.resume_at = std::chrono::steady_clock::now() + k_listen_pause;
}

void resume_listeners() {
    for (endpoint *ep : g_io.paused) {
        ep->paused = false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = static_cast<io_source *>(ep);
        epoll_ctl(g_io.epoll_fd, EPOLL_CTL_MOD, ep->fd, &ev);
    }
    g_io.paused.clear();
}

// accept() failed with `err`: true when the loop may go on. Out of descriptors, the spare one
// makes room to take the connection off the backlog and close it; other failures that would
// repeat pause the listener.
bool accept_failed(endpoint *ep, int err) {
    if (err == EAGAIN || err == EWOULDBLOCK) {
        return false;
    }
    if (err == EINTR || err == ECONNABORTED) {
        return true;
    }
    if ((err == EMFILE || err == ENFILE) && g_io.spare_fd >= 0) {
        close(g_io.spare_fd);
        int fd = accept4(ep->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            close(fd);
        }
        g_io.spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        log_refusal("out of descriptors");
        return fd >= 0;
    }
    log_refusal(err == EMFILE || err == ENFILE ? "out of descriptors" : "accept failed");
    pause_listener(ep);
    return false;
}

// Counts an accepted connection against the connection limits and gives an unprivileged one
// its uid's share of queue memory; false (nothing counted) when a limit is reached.
bool admit(connection *c) {
    const unsigned max = current_options().max_connections;
    const bool privileged = c->client.net_admin;
    if (g_io.connections >= max ||
        (!privileged && g_io.unprivileged_connections >= max - max / 8)) {
        log_refusal("too many connections");
        return false;
    }
    ++g_io.connections;
    if (!privileged) {
        ++g_io.unprivileged_connections;
        c->share = &g_io.shares[c->peer.uid];
        ++c->share->connections;
    }
    // A privileged agent's dumps and notifications get a large socket buffer; an unprivileged
    // client keeps the default, so that kernel memory is bounded per connection too.
    if (privileged) {
        int sndbuf = k_sndbuf_bytes;
        if (setsockopt(c->fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof(sndbuf)) != 0) {
            setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
        }
    }
    return true;
}

// Undoes admit() for a connection that is not served after all.
void unadmit(connection *c) {
    --g_io.connections;
    if (c->share != nullptr) {
        --g_io.unprivileged_connections;
        if (--c->share->connections == 0) {
            g_io.shares.erase(c->peer.uid);
        }
        c->share = nullptr;
    }
}

void accept_connections(endpoint *ep) {
    for (int i = 0; i < 32 && !ep->closed; ++i) {
        int fd = accept4(ep->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (!accept_failed(ep, errno)) {
                return;
            }
            continue;
        }
        linux_backend::peer_identity peer;
        if (!linux_backend::identify_peer(fd, ep->sk->ns, &peer)) {
            close(fd);
            continue;
        }
        auto *c = new connection;
        c->kind = source_kind::connection;
        c->ep = ep;
        c->fd = fd;
        c->client.transport = c;
        c->peer = peer;
        c->client.net_admin = peer.privileged;
        if (!admit(c)) {
            close(fd);
            delete c;
            continue;
        }
        if (!attach_with_portid(ep, c, peer.pid)) {
            unadmit(c);
            close(fd);
            delete c;
            continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;  // see set_events()
        ev.data.ptr = static_cast<io_source *>(c);
        epoll_ctl(g_io.epoll_fd, EPOLL_CTL_ADD, fd, &ev);
        ep->connections.push_back(c);
        nl_client_greet(&c->client);
    }
}

// Writes queued buffers; true when at least one went out. Reading resumes once the queue no
// longer backs up.
bool flush_output(connection *c) {
    bool sent = false;
    spin_guard g(c->out_lock);
    while (sk_buff *skb = c->out_head) {
        ssize_t n = send(c->fd, skb->data, skb->len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        // Sent, or the peer is gone (its hang-up closes the connection): either way done.
        c->out_head = skb->next;
        if (c->out_head == nullptr) {
            c->out_tail = nullptr;
        }
        const size_t size = true_size(skb);
        c->out_bytes -= size;
        uncharge_shared(c, size);
        skb->next = nullptr;
        consume_skb(skb);
        sent = true;
    }
    if (sent) {
        c->denied = false;  // room came free
    }
    bool resume = !c->reading && !backed_up_locked(c);
    if (resume) {
        c->reading = true;
    }
    if (resume || (c->out_head == nullptr && c->want_out)) {
        set_events(c, c->out_head != nullptr);
    }
    return sent;
}

// Stops reading a connection whose answers back up; true when it was stopped.
bool pause_if_backed_up(connection *c) {
    spin_guard g(c->out_lock);
    if (!backed_up_locked(c)) {
        return false;
    }
    c->reading = false;
    set_events(c, c->want_out);
    return true;
}

// The complete messages of a buffer, as the request loop walks them.
int complete_messages(const unsigned char *data, size_t len) {
    int count = 0;
    size_t at = 0;
    while (len - at >= LUMO_NLMSG_HDRLEN) {
        uint32_t msg_len;
        std::memcpy(&msg_len, data + at, sizeof(msg_len));
        if (msg_len < LUMO_NLMSG_HDRLEN || msg_len > len - at) {
            break;
        }
        ++count;
        at += std::min<size_t>(lumo_nlmsg_align(msg_len), len - at);
    }
    return count;
}

// What handling a buffer counts for a turn: its messages, at least 1.
int turn_cost(const unsigned char *data, size_t len) {
    return std::max(complete_messages(data, len), 1);
}

// The end of the next slice of a buffer of `len` bytes from `at`: `budget` complete messages
// (at least 2), or the whole rest when at most one more message would be left. A slice of a
// buffer is thus never a lone message, and never taken for a transport request.
size_t slice_end(const unsigned char *data, size_t len, size_t at, int budget) {
    budget = std::max(budget, 2);
    size_t end = at;
    for (int taken = 0; taken < budget; ++taken) {
        uint32_t msg_len;
        if (len - end < LUMO_NLMSG_HDRLEN) {
            return len;
        }
        std::memcpy(&msg_len, data + end, sizeof(msg_len));
        if (msg_len < LUMO_NLMSG_HDRLEN || msg_len > len - end) {
            return len;  // the request loop stops here too
        }
        end += std::min<size_t>(lumo_nlmsg_align(msg_len), len - end);
    }
    return complete_messages(data + end, len - end) <= 1 ? len : end;
}

// One turn of a connection (see the head). A buffer is read with MSG_PEEK and stays in the
// socket until all of it was handled, so a buffer of many messages is handled in slices over
// several turns without lumod holding a copy. True when requests may still be waiting.
bool serve_turn(connection *c) {
    int messages = 0;
    while (messages < k_messages_per_turn) {
        if (c->closed || pause_if_backed_up(c)) {
            return false;
        }
        bool sender_ok = false;
        ssize_t n = linux_backend::recv_from_sender(c->fd, g_io.buf, sizeof(g_io.buf), c->peer,
                                                    MSG_PEEK, &sender_ok);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (c->hung_up) {
                    close_connection(c);
                }
                return false;
            }
            if (errno != EINTR) {
                close_connection(c);
                return false;
            }
            continue;
        }
        if (n == 0 && c->hung_up) {
            close_connection(c);
            return false;
        }
        // MSG_TRUNC reports a longer message's real length: what arrived is the buffer.
        const size_t len = std::min(static_cast<size_t>(n), sizeof(g_io.buf));
        size_t end = len;
        if (len <= LUMO_MAX_MESSAGE) {
            end = slice_end(g_io.buf, len, c->consumed, k_messages_per_turn - messages);
        }
        if (c->consumed == 0 && end == len) {
            messages += turn_cost(g_io.buf, len);
            nl_client_input(&c->client, g_io.buf, len, sender_ok);
        } else {
            messages += turn_cost(g_io.buf + c->consumed, end - c->consumed);
            nl_client_input(&c->client, g_io.buf + c->consumed, end - c->consumed, sender_ok);
        }
        if (c->closed) {
            return false;
        }
        if (end < len) {
            c->consumed = end;  // the rest in a later turn
            continue;
        }
        c->consumed = 0;
        (void)recv(c->fd, g_io.buf, 0, MSG_DONTWAIT | MSG_TRUNC);  // done with it
    }
    return !c->closed;
}

void make_ready(connection *c) {
    if (!c->ready) {
        c->ready = true;
        g_io.ready[c->share != nullptr ? 1 : 0].push_back(c);
    }
}

// Gives the connection at the front of a ready list its turn, and puts it back at the end
// when requests may still be waiting.
void serve_next(std::deque<connection *> &list) {
    connection *c = list.front();
    list.pop_front();
    c->ready = false;
    if (serve_turn(c) && !c->closed) {
        make_ready(c);
    }
}

// Connections refused for memory that others held are read again, and their dumps go on,
// once some queue drained.
void wake_room_waiters() {
    if (!g_io.room_freed.exchange(false, std::memory_order_relaxed)) {
        return;
    }
    std::vector<connection *> waiters;
    {
        spin_guard g(g_waiters_lock);
        waiters.swap(g_room_waiters);
        for (connection *c : waiters) {
            c->awaiting_room = false;
        }
    }
    for (connection *c : waiters) {
        if (c->closed) {
            continue;
        }
        // Room for a turn's answers, else it waits on: waking every waiter for a little room
        // would have each handle requests whose answers find no room again.
        if (!shared_room(c, true_size_of(LUMO_MAX_MESSAGE))) {
            await_room(c);
            continue;
        }
        {
            spin_guard g(c->out_lock);
            c->denied = false;
            if (!c->reading && !backed_up_locked(c)) {
                c->reading = true;
                set_events(c, c->want_out);
            }
        }
        nl_client_writable(&c->client);
    }
}

void handle_requests() {
    uint64_t count;
    ssize_t r = read(g_io.command_fd, &count, sizeof(count));
    (void)r;
    std::vector<unlisten_request *> todo;
    {
        std::lock_guard<std::mutex> g(g_io.mutex);
        todo.swap(g_io.requests);
    }
    for (unlisten_request *req : todo) {
        close_endpoint(req->ep);
    }
    std::lock_guard<std::mutex> g(g_io.mutex);
    for (unlisten_request *req : todo) {
        req->done = true;
    }
    g_io.done_cv.notify_all();
}

void free_retired() {
    for (io_source *s : g_io.retired) {
        if (s->kind == source_kind::connection) {
            delete static_cast<connection *>(s);
        } else {
            delete static_cast<endpoint *>(s);
        }
    }
    g_io.retired.clear();
}

int wait_timeout_ms() {
    if (!g_io.ready[0].empty() || !g_io.ready[1].empty()) {
        return 0;
    }
    if (g_io.paused.empty()) {
        return -1;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        g_io.resume_at - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long>(0, left.count()));
}

void io_main() {
    linux_backend::setup_thread("lumo_control", -1, linux_backend::thread_policy::normal, false);
    t_on_io_thread = true;
    epoll_event events[256];
    for (;;) {
        int n = epoll_wait(g_io.epoll_fd, events, 256, wait_timeout_ms());
        for (int i = 0; i < n; ++i) {
            auto *src = static_cast<io_source *>(events[i].data.ptr);
            uint32_t ev = events[i].events;
            if (src->kind == source_kind::command) {
                handle_requests();
            } else if (src->kind == source_kind::listener) {
                auto *ep = static_cast<endpoint *>(src);
                if (!ep->closed && !ep->paused) {
                    accept_connections(ep);
                }
            } else {
                auto *c = static_cast<connection *>(src);
                if (!c->closed && (ev & EPOLLOUT) != 0 && flush_output(c) && !c->closed) {
                    nl_client_writable(&c->client);
                }
                if (c->closed) {
                    continue;
                }
                if ((ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
                    c->hung_up = true;
                }
                bool reading;
                {
                    spin_guard g(c->out_lock);
                    reading = c->reading;
                }
                if (reading && (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
                    make_ready(c);
                } else if (!reading && (ev & (EPOLLHUP | EPOLLERR)) != 0) {
                    close_connection(c);  // gone while its answers backed up
                }
            }
        }
        // Every privileged connection waiting gets a turn, then one unprivileged connection,
        // before the next look for events.
        for (size_t k = g_io.ready[0].size(); k > 0 && !g_io.ready[0].empty(); --k) {
            serve_next(g_io.ready[0]);
        }
        if (!g_io.ready[1].empty()) {
            serve_next(g_io.ready[1]);
        }
        wake_room_waiters();
        if (!g_io.paused.empty() && std::chrono::steady_clock::now() >= g_io.resume_at) {
            resume_listeners();
        }
        free_retired();
        trim_memory();
        std::lock_guard<std::mutex> g(g_io.mutex);
        if (g_io.stop && g_io.requests.empty()) {
            break;
        }
    }
}

int start_io_locked() {
    if (g_io.thread.joinable()) {
        return 0;
    }
    if (g_io.epoll_fd < 0) {
        g_io.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        g_io.command_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (g_io.epoll_fd < 0 || g_io.command_fd < 0) {
            return -errno;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &g_io.command;
        epoll_ctl(g_io.epoll_fd, EPOLL_CTL_ADD, g_io.command_fd, &ev);
        g_io.spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    g_io.stop = false;
    g_io.thread = std::thread(io_main);
    return 0;
}

void wake_io() {
    uint64_t one = 1;
    ssize_t r = write(g_io.command_fd, &one, sizeof(one));
    (void)r;
}

int bind_name(int fd) {
    const std::string &name = current_options().control_name;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
    std::memcpy(addr.sun_path + 1, name.data(), n);
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return bind(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0 ? 0 : -errno;
}

// Starts accepting on a bound endpoint whose namespace serves. g_listen.mutex held.
void listen_locked(endpoint *ep) {
    if (listen(ep->fd, 128) != 0) {
        log_info("lumo platform: cannot listen on \\0%s in namespace %u: %d",
                 current_options().control_name.c_str(), net_id(ep->sk->ns), -errno);
        return;
    }
    ep->state = listen_state::listening;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = static_cast<io_source *>(ep);
    epoll_ctl(g_io.epoll_fd, EPOLL_CTL_ADD, ep->fd, &ev);
}

// Retries the bind of every taken name when it is due, with back-off.
void rebind_main() {
    linux_backend::setup_thread("lumo_rebind", -1, linux_backend::thread_policy::normal, false);
    std::unique_lock<std::mutex> lk(g_listen.mutex);
    while (!g_listen.stop) {
        auto now = std::chrono::steady_clock::now();
        auto next = now + k_rebind_max;
        for (endpoint *ep : g_listen.endpoints) {
            if (ep->state != listen_state::taken) {
                continue;
            }
            if (ep->rebind_at <= now) {
                if (int err = bind_name(ep->fd); err != 0) {
                    ep->bind_error = err;
                    ep->rebind_backoff = std::min(ep->rebind_backoff * 2, k_rebind_max);
                    ep->rebind_at = now + ep->rebind_backoff;
                } else {
                    log_info("lumo platform: \\0%s in namespace %u is free again: taken back",
                             current_options().control_name.c_str(), net_id(ep->sk->ns));
                    ep->state = listen_state::bound;
                    ep->bind_error = 0;
                    if (ep->serve) {
                        listen_locked(ep);
                    }
                    continue;
                }
            }
            next = std::min(next, ep->rebind_at);
        }
        g_listen.cv.wait_until(lk, next);
    }
}

// A bound socket in the namespace, or a socket whose name is taken (rebinding), or a negative
// errno.
int create_listener(net *ns, bool *taken) {
    int fd = linux_backend::run_in_namespace(ns, [] {
        int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        return s < 0 ? -errno : s;
    });
    if (fd < 0) {
        return fd;
    }
    if (int err = linux_backend::pass_sender_credentials(fd); err != 0) {
        close(fd);
        return err;
    }
    // The abstract name belongs to the socket's namespace, fixed at creation: later binds
    // need not enter the namespace.
    int err = bind_name(fd);
    *taken = err == -EADDRINUSE;
    if (err != 0 && !*taken) {
        close(fd);
        return err;
    }
    return fd;
}

}  // namespace

int transport_listen(nl_sock *sk) {
    {
        std::lock_guard<std::mutex> g(g_io.mutex);
        int err = start_io_locked();
        if (err != 0) {
            return err;
        }
    }
    const std::string &name = current_options().control_name;
    bool taken = false;
    int fd = create_listener(sk->ns, &taken);
    if (fd < 0) {
        log_info("lumo platform: cannot listen on \\0%s in namespace %u: %d", name.c_str(),
                 net_id(sk->ns), fd);
        return fd;
    }
    auto *ep = new endpoint;
    ep->kind = source_kind::listener;
    ep->sk = sk;
    ep->fd = fd;
    sk->transport = ep;
    linux_backend::net_hold(sk->ns, false);
    std::lock_guard<std::mutex> g(g_listen.mutex);
    g_listen.endpoints.push_back(ep);
    ep->serve = sk->ns->serving.load();
    if (!taken && ep->serve) {
        listen_locked(ep);
    }
    if (taken) {
        log_info(
            "lumo platform: \\0%s in namespace %u is taken by another process: not served "
            "until it is free",
            name.c_str(), net_id(sk->ns));
        ep->state = listen_state::taken;
        ep->bind_error = -EADDRINUSE;
        ep->rebind_backoff = k_rebind_first;
        ep->rebind_at = std::chrono::steady_clock::now() + k_rebind_first;
        if (!g_listen.rebinder.joinable()) {
            g_listen.stop = false;
            g_listen.rebinder = std::thread(rebind_main);
        }
        g_listen.cv.notify_all();
    }
    return 0;
}

void transport_unlisten(nl_sock *sk) {
    auto *ep = static_cast<endpoint *>(sk->transport);
    if (ep == nullptr) {
        return;
    }
    net *ns = sk->ns;
    if (t_on_io_thread) {
        close_endpoint(ep);
    } else {
        std::unique_lock<std::mutex> lk(g_io.mutex);
        if (!g_io.thread.joinable()) {
            // No I/O thread (stopped): nothing else touches the endpoint.
            close_endpoint(ep);
            free_retired();
        } else {
            unlisten_request req;
            req.ep = ep;
            g_io.requests.push_back(&req);
            wake_io();
            g_io.done_cv.wait(lk, [&req] { return req.done; });
        }
    }
    sk->transport = nullptr;
    linux_backend::net_unhold(ns, false);
}

int transport_deliver(nl_client *cl, sk_buff *skb) {
    auto *c = static_cast<connection *>(cl->transport);
    spin_guard g(c->out_lock);
    if (c->out_head == nullptr) {
        ssize_t n = send(c->fd, skb->data, skb->len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            // Sent, or the peer is gone (its hang-up closes the connection).
            consume_skb(skb);
            return 0;
        }
    }
    const size_t size = true_size(skb);
    if (c->out_head != nullptr && c->out_bytes + size > current_options().client_queue_bytes) {
        c->denied = true;  // its own queue: draining it lets it go on
        return -EAGAIN;
    }
    if (!charge_shared(c, size)) {
        c->denied = true;
        if (c->out_head == nullptr) {
            await_room(c);
        }
        return -EAGAIN;
    }
    skb->next = nullptr;
    if (c->out_tail != nullptr) {
        c->out_tail->next = skb;
    } else {
        c->out_head = skb;
    }
    c->out_tail = skb;
    c->out_bytes += size;
    if (!c->want_out) {
        set_events(c, true);
    }
    return 0;
}

bool transport_has_room(nl_client *cl, uint32_t bytes) {
    auto *c = static_cast<connection *>(cl->transport);
    const auto &o = current_options();
    const size_t size = true_size_of(bytes);
    bool empty;
    {
        spin_guard g(c->out_lock);
        empty = c->out_head == nullptr;
        if (!empty && c->out_bytes + size > o.client_queue_bytes) {
            return false;  // its own queue: EPOLLOUT resumes it
        }
    }
    bool room = shared_room(c, size);
    if (!room && empty) {
        await_room(c);
    }
    return room;
}

}  // namespace lumo::plat

namespace lumo::plat::linux_backend {

void serve_endpoints(net *ns) {
    std::lock_guard<std::mutex> g(g_listen.mutex);
    for (endpoint *ep : g_listen.endpoints) {
        if (ep->sk->ns == ns) {
            ep->serve = true;
            if (ep->state == listen_state::bound) {
                listen_locked(ep);
            }
        }
    }
}

int endpoint_error(const net *ns) {
    std::lock_guard<std::mutex> g(g_listen.mutex);
    for (const endpoint *ep : g_listen.endpoints) {
        if (ep->sk->ns == ns) {
            switch (ep->state) {
                case listen_state::taken:
                    return ep->bind_error;
                case listen_state::bound:
                    return -EAGAIN;
                case listen_state::listening:
                    return 0;
            }
        }
    }
    return 0;
}

net *endpoint_net(uint32_t id) {
    std::lock_guard<std::mutex> g(g_listen.mutex);
    for (const endpoint *ep : g_listen.endpoints) {
        if (net_id(ep->sk->ns) == id) {
            return ep->sk->ns;
        }
    }
    return nullptr;
}

void stop_control_io() {
    {
        std::lock_guard<std::mutex> g(g_listen.mutex);
        g_listen.stop = true;
        g_listen.cv.notify_all();
    }
    if (g_listen.rebinder.joinable()) {
        g_listen.rebinder.join();
        g_listen.rebinder = std::thread();
    }
    {
        std::lock_guard<std::mutex> g(g_io.mutex);
        if (!g_io.thread.joinable()) {
            return;
        }
        g_io.stop = true;
        wake_io();
    }
    g_io.thread.join();
    g_io.thread = std::thread();
}

}  // namespace lumo::plat::linux_backend
