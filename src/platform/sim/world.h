// The sim backend's internal state: one world per reset(), reached through sim::w().
//
// Execution model: exactly one context runs at a time. Test code, timer and work callbacks and
// receive callbacks run on the test's own thread; each kernel thread has an OS thread of its
// own, and a baton (one mutex, one condition variable) hands control between them, so every
// access to the world is serialised and ordered by that mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/alloc.h"
#include "platform/lock.h"
#include "platform/nacre.h"
#include "platform/net.h"
#include "platform/netlink_core.h"
#include "platform/sim/sim.h"
#include "platform/skbuff.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/timer.h"
#include "platform/work.h"

namespace lumo::sim {
struct exec_ctx;
}

namespace lumo::plat {

// A namespace of the sim. Lives until reset() (dead ones stay, marked, so pointers stay valid).
struct net {
    uint32_t id = 0;
    unsigned outside_users = 0;  // users other than the engine's sockets
    unsigned sock_refs = 0;      // references of sockets made with sock_create()
    bool alive = true;
    bool dying = false;  // queued for teardown
    int lo_ifindex = 1;
    std::set<uint16_t> occupied;  // ports bound by someone else
    std::vector<nl_sock *> endpoints;
    // The last refusal of its "lo" registration (negative errno; 0 once registered), and the
    // jiffy from which a refusal for want of resources is announced again.
    int register_error = 0;
    unsigned long retry_at = 0;
};

struct socket {
    net *ns = nullptr;
    sim::sock_kind kind = sim::sock_kind::rx_udp;
    bool other_kind = false;  // a family/type the sim does not model
    int family = 0;
    int type = 0;
    int protocol = 0;
    bool holds_ref = false;
    uint16_t port = 0;  // bound port, 0 when unbound
    int sndbuf = 0;
    int priority = 0;
    void (*data_ready)(socket *) = nullptr;
    rx_prefetch_fn rx_prefetch = nullptr;
    void *user_data = nullptr;
    std::deque<sk_buff *> queue;
};

// A CPU's timer base.
struct timer_base {
    int cpu = 0;
    // Keyed by (expires, arming sequence): expiry order, then arming order.
    std::map<std::pair<unsigned long, uint64_t>, timer_list *> timers;
};

struct task_struct {
    std::string name;
    int (*fn)(void *) = nullptr;
    void *arg = nullptr;
    std::thread thread;
    bool started = false;   // woken at least once
    bool runnable = false;  // wants the CPU at the next scheduling point
    bool running = false;   // holds the baton
    bool exited = false;
    bool should_stop = false;
    int result = 0;
    unsigned long wake_at = 0;  // jiffies; valid while sleeping with a time-out
    bool timed_sleep = false;
    sim::exec_ctx *ctx = nullptr;
    task_struct *resumer = nullptr;  // who handed it the baton (null: the test thread)
};

}  // namespace lumo::plat

namespace lumo::sim {

enum class ctx_kind { process, softirq, worker, kthread };

// What runs now: its kind, its CPU and its bottom-half disable count.
struct exec_ctx {
    ctx_kind kind = ctx_kind::process;
    int cpu = 0;
    int bh_disabled = 0;
    const void *callback = nullptr;  // the timer or work being run, for self-wait checks
    plat::task_struct *task = nullptr;
};

struct held_lock {
    plat::spinlock_t *lock;
    exec_ctx *ctx;
    bool bh;
};

struct agent_state;

struct nacre_table {
    std::string name;
    uint32_t capacity = 0;
    plat::nacreWriterConfig config{};
    std::map<std::vector<uint8_t>, std::vector<uint8_t>> entries;  // by key bytes
};

struct pending_frame {
    plat::net *to;
    uint16_t port;
    std::vector<uint8_t> frame;
    uint32_t l2_len;
    uint32_t l3_len;
    uint32_t iif;
    uint32_t member_ifindex;
    int cpu;
};

struct world {
    config cfg;
    uint64_t generation = 0;

    // time
    unsigned long jiffies = 0;
    int64_t raw_offset_ns = 0;

    // execution
    exec_ctx test_ctx;  // test code: process context on current_cpu()
    exec_ctx *current = &test_ctx;
    std::vector<held_lock> held;
    std::vector<std::unique_ptr<plat::timer_base>> bases;
    struct armed_timer {
        unsigned long expires;
        uint64_t seq;
        int cpu;
    };
    std::unordered_map<const plat::timer_list *, armed_timer> armed;
    std::set<const plat::timer_list *> running_timers;
    uint64_t arm_seq = 0;
    std::vector<unsigned long> stalled_until;
    // Work queues: one per CPU, then the unbound one at index online_cpus.
    std::vector<std::deque<plat::work_struct *>> work_queues;
    std::unordered_map<const plat::work_struct *, int> queued_work;  // -> queue index
    std::set<const plat::work_struct *> running_work;
    std::vector<std::unique_ptr<plat::task_struct>> tasks;
    std::vector<std::unique_ptr<exec_ctx>> task_ctxs;
    std::deque<pending_frame> frames;
    std::vector<plat::net *> dying;

    // memory and faults
    std::unordered_map<void *, size_t> live;
    uint64_t alloc_count = 0;
    uint64_t fail_alloc_at = 0;     // absolute allocation number, 0: none
    uint64_t fail_allocs_from = 0;  // absolute, 0: none
    int suspend_faults = 0;
    struct sock_fault {
        uint64_t at = 0;  // absolute creation number of that kind
        int err = 0;
    };
    std::map<sock_kind, uint64_t> sock_creates;
    std::map<sock_kind, std::vector<sock_fault>> sock_faults;
    uint64_t netlink_creates = 0;
    std::vector<uint64_t> netlink_faults;
    int kthread_fault = 0;
    int notifier_fault = 0;

    // logs and checks
    std::vector<log_line> logs;
    std::vector<std::string> errors;
    // Per lock: taken in softirq context (1), taken in process context with bottom halves
    // enabled (2), inconsistency reported (4). Cleared when the lock's memory is freed.
    std::map<const void *, uint8_t> lock_usage;
    // contend_lock(): the lock that looks contended, and its waiter.
    const plat::spinlock_t *contended_lock = nullptr;
    std::function<bool()> lock_waiter;

    // random
    uint64_t rng = 0;

    // namespaces, notifier, sockets
    std::vector<std::unique_ptr<plat::net>> nets;
    uint32_t next_net_id = 0xF0000000u;
    std::vector<plat::notifier_block *> notifiers;
    std::vector<plat::socket *> sockets;
    std::vector<sent_packet> sent;
    int send_result = 0;
    unsigned long send_jiffies = 0;       // how long each send takes
    uint64_t sends = 0;                   // sends so far, each message of a batch counted
    uint64_t send_batches = 0;            // kernel_sendmsg_batch calls so far
    std::map<uint64_t, int> send_faults;  // by the number of the send (sends + n)
    struct link_ends {
        uint32_t ifindex;
        uint32_t member_ifindex;
    };
    std::map<std::pair<plat::net *, plat::net *>, link_ends> links;

    // control channel
    std::vector<std::unique_ptr<agent>> agents;
    uint32_t next_portid = 1000;

    // hooks
    uint8_t rx_pending = 0;
    uint64_t rx_pending_calls = 0;

    // shared memory
    std::map<uint64_t, std::unique_ptr<nacre_table>> nacre_tables;  // by id
    uint64_t next_nacre_id = 1;
    uint64_t nacre_writes = 0;
    std::vector<std::pair<uint64_t, int>> nacre_faults;  // absolute write number, status
};

world &w();

// Records a run-time check failure.
void error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A call that may sleep: refused in softirq context and under a spinlock.
void might_sleep(const char *what);
[[nodiscard]] bool atomic_context();

// Runs fn in a nested context (softirq or worker on `cpu`), restoring the caller's afterwards.
void run_in(ctx_kind kind, int cpu, const void *callback, const std::function<void()> &fn);

// Allocation without fault injection, for the sim's own buffers (frames the network delivers).
struct no_faults {
    no_faults() { ++w().suspend_faults; }
    ~no_faults() { --w().suspend_faults; }
    no_faults(const no_faults &) = delete;
    no_faults &operator=(const no_faults &) = delete;
};

// Pieces of reset() and of the scheduler that live in the other files.
void shutdown_threads();
void reset_net();
void create_initial_net();
void reset_control();
void process_frames();
void process_dying_nets();
// Announces again the registrations refused for want of resources whose retry is due.
bool retry_registrations();
bool run_threads();

}  // namespace lumo::sim
