// The sim backend's test interface: a deterministic world of virtual CPUs, virtual jiffies,
// in-memory namespaces, agent connections, sockets and shared-memory tables.
//
// Nothing moves unless the test moves it: advance() steps virtual time one jiffy at a time and,
// at each jiffy, fires the due timers of every CPU (CPU 0 first, each base in expiry order, then
// arming order; a timer armed during a tick for that tick or earlier fires on the next one), then,
// until nothing is left, delivers frames routed over links, runs queued work (per-CPU queues in
// CPU order, then the unbound pool) and lets kernel threads that were woken or whose sleep ended
// run until they sleep again. Test code itself runs in process context on CPU `current_cpu()`
// (0 unless changed); timer and receive callbacks run in softirq context on their CPU, work in
// process context on its CPU (the unbound pool on CPU 0), kernel threads on CPU 0.
//
// Kernel threads are real threads that take turns with the test thread, so exactly one context
// runs at a time and the world needs no locking. A thread told to stop (kthread_stop) returns
// at once from schedule_timeout_interruptible().
//
// Checks recorded in errors() (a test fixture should expect it to be empty): lock order (a lock
// of lower or equal non-zero rank taken while a higher-ranked one is held), recursive locking,
// unlocks of locks not held or with the wrong variant, a lock taken both in softirq context and
// in process context with bottom halves enabled, sleeping calls (GFP_KERNEL allocation, socket
// and endpoint creation and release, *_sync cancels, kthread calls, sleeps) in softirq context,
// under a spinlock or with bottom halves disabled, callbacks returning with a lock held,
// del_timer_sync / cancel_work_sync from the item's own callback, kfree of memory that kzalloc
// did not return, and a namespace dying while kernel sockets or endpoints of it are open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumo::plat {
struct net;
struct socket;
class spinlock_t;
}  // namespace lumo::plat

namespace lumo::sim {

struct config {
    unsigned hz = 250;
    int online_cpus = 8;
    std::string cmdline = "BOOT_IMAGE=/vmlinuz root=/dev/sda1 ro quiet";
    uint64_t seed = 1;
    unsigned long initial_jiffies = 0;  // virtual jiffies are 64-bit and never wrap
};

// Destroys the previous world and creates a new one with its initial namespace. Kernel threads
// still running are stopped and joined, sockets and agents freed without calling back into the
// engine, and every allocation still outstanding is freed (errors of the old world and leftover
// threads are printed to stderr).
// Call from the fixture's SetUp. Also restores plat::dma_rx_packets_pending to the sim's hook.
void reset(const config &cfg = {});
// Allocations still outstanding (kzalloc without kfree, hence also socket buffers, sockets and
// endpoints). A test finds leaks by comparing it with its value before the engine started.
[[nodiscard]] size_t live_allocations();
// Whether p is the start of an allocation still outstanding (a record not freed yet).
[[nodiscard]] bool allocated(const void *p);
[[nodiscard]] const std::vector<std::string> &errors();
// Returns the recorded check failures and forgets them (for tests that provoke one).
std::vector<std::string> take_errors();

// ---- time and execution ----
[[nodiscard]] unsigned long now();
void advance(unsigned long jiffies);
void advance_to(unsigned long jiffies);  // no-op when that time has passed
// Runs timers due now that were armed before the call, queued work, routed frames and runnable
// threads without moving time, until quiescent.
void run_pending();
void set_current_cpu(int cpu);
[[nodiscard]] int current_cpu();
// `lock` looks contended to cond_resched_lock(): each call on it drops the lock, runs `waiter`
// in process context (as the context that waited for the lock) and takes the lock again, for
// as long as the waiter returns true.
void contend_lock(const plat::spinlock_t *lock, std::function<bool()> waiter);
// Timers and work of `cpu` do not run before `until` (a stalled CPU); they run late then.
void stall_cpu(int cpu, unsigned long until);
[[nodiscard]] size_t pending_timers(int cpu);
// The raw monotonic clock moves with jiffies (1e9 / hz ns per jiffy); these shift it.
void set_raw_clock_ns(uint64_t ns);
void advance_raw_clock_ns(uint64_t ns);
// Names of the kernel threads that have not ended.
[[nodiscard]] std::vector<std::string> threads();

// ---- faults ----
// Allocations the sim makes for the outside world (injected and routed frames, agents' request
// buffers, greetings) are not counted and never fail.
// The n-th allocation from now (1 = the next) fails; 0 disables.
void fail_alloc_nth(uint64_t n);
// Every allocation fails from the n-th one on (1 = the next); 0 disables.
void fail_allocs_from(uint64_t n);
[[nodiscard]] uint64_t alloc_count();
enum class sock_kind { rx_udp, tx_raw_ip, tx_packet };
// The n-th creation (1 = next) of that kind fails with `err`.
inline constexpr int SIM_ENOMEM = -12;
void fail_socket_create(sock_kind kind, uint64_t n, int err = SIM_ENOMEM);
// Binding `port` in namespace `ns` fails with -EADDRINUSE (as if another socket had it).
void occupy_port(plat::net *ns, uint16_t port);
void fail_netlink_create(uint64_t n);  // n-th endpoint creation from now (1 = next) fails
void fail_kthread_create(int err);     // next kthread_create fails with err
void fail_notifier_register(int err);  // next register_netdevice_notifier fails

// ---- logs ----
struct log_line {
    enum kind { info, debug, warning } level;
    std::string text;
};
[[nodiscard]] const std::vector<log_line> &logs();
void clear_logs();
[[nodiscard]] size_t count_logs(const std::string &substring);
[[nodiscard]] bool has_log(const std::string &substring);

// ---- namespaces ----
[[nodiscard]] plat::net *init_net();
struct net_options {
    // Ports bound by someone else before "lo" registers (kernel_bind_in6_any: -EADDRINUSE).
    std::vector<uint16_t> occupied_ports;
};
// Creates a namespace with one outside user; its "lo" registers (notifier called) at once. A
// registration refused for want of resources (plat::transient_register_error()) is announced
// again HZ jiffies later, at that tick, while the namespace lives; "sim: namespace N refused"
// is logged for the first refusal of a streak.
plat::net *create_net(const net_options &opts = {});
// Drops the namespace's outside user; once only the engine's sockets hold it and they are
// released, the namespace dies: its "lo" unregisters and it is destroyed.
void release_net(plat::net *ns);
void add_net_user(plat::net *ns);  // another outside user (a process living in it)
[[nodiscard]] bool net_alive(const plat::net *ns);
[[nodiscard]] unsigned net_socket_refs(const plat::net *ns);
// Fires a netdevice event for an arbitrary device name in a namespace.
void netdev_event(plat::net *ns, unsigned long event, const char *name, int ifindex);

// ---- agents (control-channel clients) ----
class agent {
  public:
    struct impl;  // the sim's connection state
    // Sends one buffer (one or more messages) as one transport message; handled synchronously.
    void send(const void *data, size_t len);
    void send(const std::vector<uint8_t> &buf) { send(buf.data(), buf.size()); }
    // Takes the oldest buffer the engine delivered, if any. Taking one makes room: a dump
    // waiting for room goes on (dump buffers need max(min_dump_alloc, 4096) bytes of room).
    std::optional<std::vector<uint8_t>> recv();
    [[nodiscard]] size_t queued() const;  // buffers waiting
    [[nodiscard]] uint32_t portid() const { return portid_; }
    // Sends a group request and returns the acknowledged errno (0, -EPERM, -EINVAL).
    int join(uint32_t group);
    int leave(uint32_t group);
    // A buffer is queued when the queued bytes plus its own stay within the limit.
    void set_queue_limit(size_t bytes);
    void close();                       // the connection goes; dumps end; the port id becomes free
    [[nodiscard]] bool closed() const;  // closed by close() or by the endpoint's release
    // The greeting the connection received (NLMSG_NOOP with the port id); not in the queue.
    [[nodiscard]] const std::vector<uint8_t> &greeting() const;
    [[nodiscard]] impl *state() const { return impl_; }
    ~agent();

  private:
    friend agent *connect(plat::net *, bool, uint32_t, size_t);
    impl *impl_ = nullptr;
    uint32_t portid_ = 0;
};
// Connects to the namespace's endpoint. portid 0 picks one. Null when the namespace has no
// endpoint or the port id is taken. Owned by the world (freed by reset()). The agent counts as
// a user of the namespace until it is closed.
agent *connect(plat::net *ns, bool net_admin = true, uint32_t portid = 0,
               size_t queue_limit = 8u << 20);

// ---- receive and transmit sockets ----
[[nodiscard]] bool port_bound(plat::net *ns, uint16_t port);
struct socket_info {
    int family;
    int type;
    int protocol;
    bool kern;  // made with sock_create_kern (holds no namespace reference)
    uint16_t port;
    int sndbuf;
    int priority;
};
// The open sockets of a namespace, in creation order.
[[nodiscard]] std::vector<socket_info> sockets(plat::net *ns);
// Queues a frame on the socket bound to `port` in `ns` and calls its data-ready callback in
// softirq context on current_cpu(). l2_len and l3_len are the link-layer and IP header lengths
// in `frame`; the UDP header follows them. The buffer starts at the link-layer header (no head
// room before it); its data is the UDP payload, with mac_header, network_header and
// transport_header set. false when nothing is bound there or the frame is shorter than its
// headers.
bool inject(plat::net *ns, uint16_t port, const std::vector<uint8_t> &frame, uint32_t l2_len,
            uint32_t l3_len, uint32_t iif = 1, uint32_t member_ifindex = 0);
// Calls the data-ready callback of the socket with nothing queued (a spurious wake-up).
bool wake_empty(plat::net *ns, uint16_t port);

struct sent_packet {
    plat::net *ns;
    int sock_type;  // 0 IP-level raw, 1 link-level
    std::vector<uint8_t> name;
    std::vector<uint8_t> control;
    std::vector<uint8_t> data;
    unsigned flags;
    unsigned long at;  // jiffies
    int cpu;
    uint64_t batch;  // the kernel_sendmsg_batch call (numbered from 1) it came in; 0: alone
};
[[nodiscard]] const std::vector<sent_packet> &sent();
void clear_sent();
// The result of the next sends (bytes are reported as sent when 0); 0 restores normal. Sends
// with a negative result are not captured.
void set_send_result(int result);
// Each send from now on takes `jiffies` (0 restores instant sends): time moves on while the
// sender runs, and nothing else runs meanwhile, as on a CPU busy with the send.
void set_send_jiffies(unsigned long jiffies);
// The n-th send from now (1: the next one, counting each message of a batch) reports `result`
// (a negative errno: not captured, or a short count) instead. Several may be pending.
void fail_send(uint64_t n, int result);
// Frames sent by namespace `from` are delivered to the receive sockets of `to` (and back), as
// over a link: IP packets by their UDP destination port; the link-layer header is synthesised
// for IP-level sends (14 bytes). They arrive at the next scheduling point (run_pending() or
// the next tick), in softirq context on the sender's CPU, with arrival interface `ifindex` and
// member link `member_ifindex` in both directions.
void link(plat::net *from, plat::net *to, uint32_t ifindex = 2, uint32_t member_ifindex = 0);
void unlink(plat::net *from, plat::net *to);

// ---- hooks ----
void set_rx_pending(uint8_t value);  // what dma_rx_packets_pending answers
[[nodiscard]] uint64_t rx_pending_calls();

// ---- shared memory ----
// The entries of table `name` ("bfdStats-tx", ...) by key, as the writer stored them.
[[nodiscard]] std::vector<std::vector<uint8_t>> nacre_entries(const std::string &name);
[[nodiscard]] bool nacre_table_exists(const std::string &name);
void fail_nacre_write(uint64_t n, int status);  // the n-th write from now fails with status

}  // namespace lumo::sim
