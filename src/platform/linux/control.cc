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
// Output: transport_deliver() may be called from any thread, with the endpoint's lock held. It
// sends at once (MSG_DONTWAIT) when nothing is queued, else queues the buffer on the
// connection, bounded by client_queue_bytes (an empty queue takes one buffer of any size), and
// never blocks.
//
// Privilege (peer_cred.h): decided at accept from the peer's connect-time credentials, and
// checked again per message against the sender's credentials, which the kernel attaches to
// every message (SO_PASSCRED on the listener).
//
// Listening: an endpoint binds its name when its VRF is created, and listens (accepts
// connections) only once serve_endpoints() says the namespace serves, that is once its VRF is
// listed: an agent that reaches the endpoint finds its VRF. A name that another process holds
// already (anyone can bind an abstract name first) is taken back: the rebind thread retries the
// bind with back-off, logging once, and the endpoint listens as soon as the name is free.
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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/control.h"
#include "platform/linux/netns.h"
#include "platform/linux/peer_cred.h"
#include "platform/linux/runtime.h"
#include "platform/log.h"
#include "platform/netlink_core.h"

namespace lumo::plat {
namespace {

using linux_backend::current_options;

constexpr int k_sndbuf_bytes = 4 << 20;
constexpr int k_messages_per_round = 64;
constexpr uint32_t k_rover_start = 0xFFFFF000u;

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
};

// One per client connection (nl_client::transport).
struct connection : io_source {
    nl_client client;
    endpoint *ep = nullptr;
    int fd = -1;
    linux_backend::peer_identity peer;  // decided at accept
    bool closed = false;                // I/O thread only
    spinlock_t out_lock{0, "connection.out_lock"};
    sk_buff *out_head LUMO_GUARDED_BY(out_lock) = nullptr;
    sk_buff *out_tail LUMO_GUARDED_BY(out_lock) = nullptr;
    size_t out_bytes LUMO_GUARDED_BY(out_lock) = 0;
    bool want_out LUMO_GUARDED_BY(out_lock) = false;  // EPOLLOUT requested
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
    unsigned char buf[LUMO_MAX_MESSAGE + 1];
};

control_io g_io;
thread_local bool t_on_io_thread = false;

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

void set_events(connection *c, bool out) LUMO_REQUIRES(c->out_lock) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (out ? EPOLLOUT : 0u);
    ev.data.ptr = static_cast<io_source *>(c);
    epoll_ctl(g_io.epoll_fd, EPOLL_CTL_MOD, c->fd, &ev);
    c->want_out = out;
}

// ---- connections ----

void free_queue(connection *c) {
    sk_buff *q;
    {
        spin_guard g(c->out_lock);
        q = c->out_head;
        c->out_head = nullptr;
        c->out_tail = nullptr;
        c->out_bytes = 0;
    }
    while (q != nullptr) {
        sk_buff *next = q->next;
        q->next = nullptr;
        kfree_skb(q);
        q = next;
    }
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

void accept_connections(endpoint *ep) {
    for (int i = 0; i < 32 && !ep->closed; ++i) {
        int fd = accept4(ep->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        linux_backend::peer_identity peer;
        if (!linux_backend::identify_peer(fd, ep->sk->ns, &peer)) {
            close(fd);
            continue;
        }
        int sndbuf = k_sndbuf_bytes;
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof(sndbuf)) != 0) {
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
        }
        auto *c = new connection;
        c->kind = source_kind::connection;
        c->ep = ep;
        c->fd = fd;
        c->client.transport = c;
        c->peer = peer;
        c->client.net_admin = peer.privileged;
        if (!attach_with_portid(ep, c, peer.pid)) {
            close(fd);
            delete c;
            continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.ptr = static_cast<io_source *>(c);
        epoll_ctl(g_io.epoll_fd, EPOLL_CTL_ADD, fd, &ev);
        ep->connections.push_back(c);
        nl_client_greet(&c->client);
    }
}

// Writes queued buffers; true when at least one went out.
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
        c->out_bytes -= skb->len;
        skb->next = nullptr;
        consume_skb(skb);
        sent = true;
    }
    if (c->out_head == nullptr && c->want_out) {
        set_events(c, false);
    }
    return sent;
}

void read_messages(connection *c, uint32_t events) {
    for (int i = 0; i < k_messages_per_round && !c->closed; ++i) {
        bool sender_ok = false;
        ssize_t n =
            linux_backend::recv_from_sender(c->fd, g_io.buf, sizeof(g_io.buf), c->peer, &sender_ok);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                break;
            }
            close_connection(c);
            return;
        }
        if (n == 0 && (events & (EPOLLRDHUP | EPOLLHUP)) != 0) {
            close_connection(c);
            return;
        }
        // MSG_TRUNC reports a longer message's real length: what arrived is the buffer.
        size_t len = std::min(static_cast<size_t>(n), sizeof(g_io.buf));
        nl_client_input(&c->client, g_io.buf, len, sender_ok);
    }
    if (!c->closed && (events & (EPOLLHUP | EPOLLERR)) != 0 && (events & EPOLLIN) == 0) {
        close_connection(c);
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

void io_main() {
    linux_backend::setup_thread("lumo_control", -1, linux_backend::thread_policy::normal, false);
    t_on_io_thread = true;
    epoll_event events[64];
    for (;;) {
        int n = epoll_wait(g_io.epoll_fd, events, 64, -1);
        for (int i = 0; i < n; ++i) {
            auto *src = static_cast<io_source *>(events[i].data.ptr);
            uint32_t ev = events[i].events;
            if (src->kind == source_kind::command) {
                handle_requests();
            } else if (src->kind == source_kind::listener) {
                auto *ep = static_cast<endpoint *>(src);
                if (!ep->closed) {
                    accept_connections(ep);
                }
            } else {
                auto *c = static_cast<connection *>(src);
                if (!c->closed && (ev & EPOLLOUT) != 0 && flush_output(c) && !c->closed) {
                    nl_client_writable(&c->client);
                }
                if (!c->closed) {
                    read_messages(c, ev);
                }
            }
        }
        free_retired();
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
    } else if (c->out_bytes + skb->len > current_options().client_queue_bytes) {
        return -EAGAIN;
    }
    skb->next = nullptr;
    if (c->out_tail != nullptr) {
        c->out_tail->next = skb;
    } else {
        c->out_head = skb;
    }
    c->out_tail = skb;
    c->out_bytes += skb->len;
    if (!c->want_out) {
        set_events(c, true);
    }
    return 0;
}

bool transport_has_room(nl_client *cl, uint32_t bytes) {
    auto *c = static_cast<connection *>(cl->transport);
    spin_guard g(c->out_lock);
    return c->out_head == nullptr || c->out_bytes + bytes <= current_options().client_queue_bytes;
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
