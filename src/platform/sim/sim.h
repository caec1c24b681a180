// The sim backend's test interface: a deterministic world of virtual CPUs, virtual jiffies,
// in-memory namespaces, agent connections, sockets and shared-memory tables.
//
// Nothing moves unless the test moves it: advance() steps virtual time one jiffy at a time and,
// at each jiffy, fires the due timers of every CPU (CPU 0 first, each base in expiry order),
// then runs queued work, then lets kernel threads whose sleep ended run until they sleep again.
// Test code itself runs in process context on CPU `current_cpu()` (0 unless changed).
//
// Checks: lock order (a lock of lower or equal rank taken while a higher-ranked one is held),
// recursive locking, sleeping allocations (GFP_KERNEL) or sleeping calls in softirq context, and
// unbalanced unlocks are recorded in errors(); a test fixture should expect it to be empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumo::plat {
struct net;
struct socket;
}  // namespace lumo::plat

namespace lumo::sim {

struct config {
    unsigned hz = 250;
    int online_cpus = 8;
    std::string cmdline = "BOOT_IMAGE=/vmlinuz root=/dev/sda1 ro quiet";
    uint64_t seed = 1;
};

// Destroys the previous world (everything the engine left behind is reported in errors() of
// the old world before it goes, and leaks() counts allocations never freed) and creates a new
// one with its initial namespace. Call from the fixture's SetUp.
void reset(const config &cfg = {});
// Allocations still outstanding (kzalloc without kfree, socket buffers, sockets).
[[nodiscard]] size_t live_allocations();
[[nodiscard]] const std::vector<std::string> &errors();

// ---- time and execution ----
[[nodiscard]] unsigned long now();
void advance(unsigned long jiffies);
// Runs due timers, queued work and runnable threads without moving time, until quiescent.
void run_pending();
void set_current_cpu(int cpu);
[[nodiscard]] int current_cpu();
// Timers and work of `cpu` do not run before `until` (a stalled CPU); they run late then.
void stall_cpu(int cpu, unsigned long until);
[[nodiscard]] size_t pending_timers(int cpu);
void set_raw_clock_ns(uint64_t ns);  // derived from jiffies unless set; advance() moves it

// ---- faults ----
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
void fail_netlink_create(uint64_t n);  // n-th endpoint creation fails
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
// Creates a namespace with one outside user; its "lo" registers (notifier called) at once.
plat::net *create_net();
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
    // Sends one buffer (one or more messages) as one transport message; handled synchronously.
    void send(const void *data, size_t len);
    void send(const std::vector<uint8_t> &buf) { send(buf.data(), buf.size()); }
    // Takes the oldest buffer the engine delivered, if any.
    std::optional<std::vector<uint8_t>> recv();
    [[nodiscard]] size_t queued() const;  // buffers waiting
    [[nodiscard]] uint32_t portid() const { return portid_; }
    // Sends a group request and returns the acknowledged errno (0, -EPERM, -EINVAL).
    int join(uint32_t group);
    int leave(uint32_t group);
    void set_queue_limit(size_t bytes);
    void close();  // the connection goes; dumps end; the port id becomes free
    ~agent();

  private:
    friend agent *connect(plat::net *, bool, uint32_t, size_t);
    struct impl;
    impl *impl_ = nullptr;
    uint32_t portid_ = 0;
};
// Connects to the namespace's endpoint. portid 0 picks one. Null when the namespace has no
// endpoint. Owned by the world (freed by reset()).
agent *connect(plat::net *ns, bool net_admin = true, uint32_t portid = 0,
               size_t queue_limit = 8u << 20);

// ---- receive and transmit sockets ----
[[nodiscard]] bool port_bound(plat::net *ns, uint16_t port);
// Queues a frame on the socket bound to `port` in `ns` and calls its data-ready callback in
// softirq context. l2_len and l3_len are the link-layer and IP header lengths in `frame`; the
// UDP header follows them. false when nothing is bound there.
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
};
[[nodiscard]] const std::vector<sent_packet> &sent();
void clear_sent();
// The result of the next sends (bytes are reported as sent when 0); 0 restores normal.
void set_send_result(int result);
// Frames sent by namespace `from` are delivered to the receive sockets of `to` (and back), as
// over a link: IP packets by their UDP destination port; the link-layer header is synthesised.
void link(plat::net *from, plat::net *to);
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
