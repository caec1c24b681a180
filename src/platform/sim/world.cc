// The sim's world: reset, memory with fault injection, logs, run-time checks, CPUs, clocks,
// random numbers and the receive-backlog hook.
#include "platform/sim/world.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/log.h"
#include "platform/random.h"
#include "platform/rx_backlog.h"

namespace lumo::sim {

namespace {

// Holds one heap-allocated world, reached through w(), which builds one on first use. reset()
// tears the old world down, prints the check failures it still holds and builds the next. The
// functions in plat then serve kernel-like calls from that world's fields. Simulated time is its
// jiffies count, and both clocks are computed from it. Failed checks are appended to the world's
// errors and execution goes on, so a test has to read them before the next reset.
world *g_world = nullptr;
// Kept outside the world so that the number goes on rising across resets.
uint64_t g_generation = 0;

constexpr uint64_t RAW_CLOCK_START_NS = 1000ull * 1000000000ull;         // 1000 s after boot
constexpr uint64_t REAL_CLOCK_START_NS = 1700000000ull * 1000000000ull;  // a fixed date

bool echo_logs() {
    // Read once, before any kernel thread exists.
    static const bool on = std::getenv("LUMO_SIM_LOG") != nullptr;  // NOLINT(concurrency-mt-unsafe)
    return on;
}

// ap is the caller's started list (the analyzer cannot see through va_copy of a parameter).
std::string vformat(const char *fmt, va_list ap) {
    // The measuring pass uses up its argument list, so it gets a copy and ap stays fresh for the
    // writing pass.
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(copy);
    // A formatting error (negative n) gives an empty string.
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) {
        std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    }
    return out;
}

void add_log(log_line::kind kind, const char *fmt, va_list ap) {
    std::string text = vformat(fmt, ap);
    if (echo_logs()) {
        // Indexed by kind, so the order must follow the enumerator values.
        static const char *names[] = {"info", "debug", "WARNING"};
        std::fprintf(stderr, "[sim %lu %s] %s\n", w().jiffies, names[kind], text.c_str());
    }
    w().logs.push_back({kind, std::move(text)});
}

uint64_t elapsed_ns(const world &wd) {
    // Unsigned subtraction stays right when jiffies wraps past zero after a high initial_jiffies.
    unsigned __int128 j = wd.jiffies - wd.cfg.initial_jiffies;
    // Multiplying first keeps fractions of a second, and 128 bits hold the product. At 250 Hz, 3
    // jiffies give 12,000,000 ns.
    return static_cast<uint64_t>(j * 1000000000u / wd.cfg.hz);
}

void build_world(world &wd, const config &cfg) {
    wd.cfg = cfg;
    // hz is a divisor in the time conversions, so it must not stay 0.
    if (wd.cfg.hz == 0) {
        wd.cfg.hz = 250;
    }
    if (wd.cfg.online_cpus < 1) {
        wd.cfg.online_cpus = 1;
    }
    wd.generation = ++g_generation;
    wd.jiffies = wd.cfg.initial_jiffies;
    wd.rng = cfg.seed;
    for (int cpu = 0; cpu < wd.cfg.online_cpus; ++cpu) {
        auto base = std::make_unique<plat::timer_base>();
        base->cpu = cpu;
        wd.bases.push_back(std::move(base));
    }
    wd.stalled_until.assign(static_cast<size_t>(wd.cfg.online_cpus), 0);
    wd.work_queues.resize(static_cast<size_t>(wd.cfg.online_cpus) + 1);
}

uint8_t sim_rx_packets_pending(const plat::net *ns, uint32_t discriminator, int member_ifindex,
                               unsigned long expires) {
    (void)ns;
    (void)discriminator;
    (void)member_ifindex;
    (void)expires;
    // The arguments play no part: the answer is whatever set_rx_pending() stored last.
    ++w().rx_pending_calls;
    return w().rx_pending;
}

}  // namespace

world &w() {
    if (g_world == nullptr) {
        reset();
    }
    return *g_world;
}

void reset(const config &cfg) {
    if (g_world != nullptr) {
        world &old = *g_world;
        // Teardown runs while g_world still points at the old world, so calls to w() made from it
        // do not start a new one. Errors are printed afterwards, so failures recorded during
        // teardown are included.
        shutdown_threads();
        reset_control();
        reset_net();
        if (!old.errors.empty()) {
            std::fprintf(stderr, "sim: %zu run-time check failure(s) in the previous world:\n",
                         old.errors.size());
            for (const std::string &e : old.errors) {
                std::fprintf(stderr, "  %s\n", e.c_str());
            }
        }
        // Leaked blocks are released without a report, so a leak test must read live_allocations()
        // before the reset.
        for (auto &[p, size] : old.live) {
            (void)size;
            std::free(p);
        }
        // Locks left held by the previous world's code must not look held in the next one.
        for (held_lock &h : old.held) {
            h.lock->state().store(0);
        }
        delete g_world;
        g_world = nullptr;
    }
    // Assigned before the set-up steps: w() would call reset() again if it still found null.
    g_world = new world;
    build_world(*g_world, cfg);
    plat::dma_rx_packets_pending = &sim_rx_packets_pending;
    create_initial_net();
}

size_t live_allocations() {
    return w().live.size();
}

// Matches only the exact start of a live block; a pointer into its middle gives false.
bool allocated(const void *p) {
    return w().live.contains(const_cast<void *>(p));
}

const std::vector<std::string> &errors() {
    return w().errors;
}

std::vector<std::string> take_errors() {
    std::vector<std::string> out;
    // The swap empties the world's list, so the next call returns only newer failures.
    out.swap(w().errors);
    return out;
}

void error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "sim check failed: %s\n", text.c_str());
    w().errors.push_back(std::move(text));
}

bool atomic_context() {
    const exec_ctx *c = w().current;
    if (c->kind == ctx_kind::softirq || c->bh_disabled > 0) {
        return true;
    }
    for (const held_lock &h : w().held) {
        // Only locks taken by the current context count; one held by an interrupted context does
        // not make this one atomic.
        if (h.ctx == c) {
            return true;
        }
    }
    return false;
}

// Reports at most one failure per call and then returns normally, so the caller carries on with
// its operation.
void might_sleep(const char *what) {
    const exec_ctx *c = w().current;
    if (c->kind == ctx_kind::softirq) {
        error("%s in softirq context (cpu %d)", what, c->cpu);
        return;
    }
    for (const held_lock &h : w().held) {
        if (h.ctx == c) {
            error("%s while holding spinlock %s", what, h.lock->name());
            return;
        }
    }
    if (c->bh_disabled > 0) {
        error("%s with bottom halves disabled", what);
    }
}

void run_in(ctx_kind kind, int cpu, const void *callback, const std::function<void()> &fn) {
    world &wd = w();
    exec_ctx ctx;
    ctx.kind = kind;
    ctx.cpu = cpu;
    ctx.callback = callback;
    exec_ctx *saved = wd.current;
    wd.current = &ctx;
    fn();
    // held entries point at ctx, which lives on this stack frame. They must go before the return,
    // or a later context at the same address would seem to own the locks.
    for (auto it = wd.held.begin(); it != wd.held.end();) {
        if (it->ctx == &ctx) {
            error("callback %p returned holding spinlock %s", callback, it->lock->name());
            it->lock->state().fetch_and(~1u);
            it = wd.held.erase(it);
        } else {
            ++it;
        }
    }
    if (ctx.bh_disabled != 0) {
        error("callback %p returned with bottom halves disabled", callback);
    }
    wd.current = saved;
}

// ---- faults ----

void fail_alloc_nth(uint64_t n) {
    // n counts from now: after 10 allocations, 3 makes the 13th fail, and only that one. 0 disarms
    // the fault.
    w().fail_alloc_at = n == 0 ? 0 : w().alloc_count + n;
}

void fail_allocs_from(uint64_t n) {
    // Unlike fail_alloc_nth(), this keeps failing from that allocation on, until it is called with
    // 0.
    w().fail_allocs_from = n == 0 ? 0 : w().alloc_count + n;
}

uint64_t alloc_count() {
    return w().alloc_count;
}

void fail_kthread_create(int err) {
    w().kthread_fault = err;
}

void fail_notifier_register(int err) {
    w().notifier_fault = err;
}

void fail_netlink_create(uint64_t n) {
    // Requests accumulate, and 0 adds nothing rather than clearing earlier ones.
    if (n != 0) {
        w().netlink_faults.push_back(w().netlink_creates + n);
    }
}

// ---- logs ----

const std::vector<log_line> &logs() {
    return w().logs;
}

void clear_logs() {
    w().logs.clear();
}

size_t count_logs(const std::string &substring) {
    size_t n = 0;
    for (const log_line &l : w().logs) {
        // Counts matching lines, not occurrences within a line.
        n += l.text.find(substring) != std::string::npos ? 1 : 0;
    }
    return n;
}

bool has_log(const std::string &substring) {
    return count_logs(substring) != 0;
}

// ---- time ----

unsigned long now() {
    return w().jiffies;
}

void set_raw_clock_ns(uint64_t ns) {
    world &wd = w();
    // Stores the distance from the unshifted clock, so the raw clock reads ns now and then
    // advances with jiffies. With 2 s elapsed the unshifted value is 1002 s, so setting 1000 s
    // stores -2 s.
    wd.raw_offset_ns =
        static_cast<int64_t>(ns) - static_cast<int64_t>(RAW_CLOCK_START_NS + elapsed_ns(wd));
}

void advance_raw_clock_ns(uint64_t ns) {
    w().raw_offset_ns += static_cast<int64_t>(ns);
}

void set_current_cpu(int cpu) {
    if (cpu < 0 || cpu >= w().cfg.online_cpus) {
        error("set_current_cpu(%d): only %d CPUs are online", cpu, w().cfg.online_cpus);
        return;
    }
    // Affects test code only; a nested context keeps the CPU given to run_in().
    w().test_ctx.cpu = cpu;
}

int current_cpu() {
    return w().test_ctx.cpu;
}

// ---- hooks ----

void set_rx_pending(uint8_t value) {
    w().rx_pending = value;
}

uint64_t rx_pending_calls() {
    return w().rx_pending_calls;
}

}  // namespace lumo::sim

namespace lumo::plat {

using sim::w;

rx_packets_pending_fn dma_rx_packets_pending = nullptr;

void *kzalloc(std::size_t size, gfp_t gfp) {
    sim::world &wd = w();
    // Checked even when the allocation is going to fail or faults are suspended.
    if (gfp == GFP_KERNEL) {
        sim::might_sleep("kzalloc(GFP_KERNEL)");
    }
    // While suspended, allocations are neither counted nor failed, so the sim's own buffers do not
    // shift the numbers a test armed.
    if (wd.suspend_faults == 0) {
        uint64_t n = ++wd.alloc_count;
        if (n == wd.fail_alloc_at || (wd.fail_allocs_from != 0 && n >= wd.fail_allocs_from)) {
            return nullptr;
        }
    }
    // A zero size still gets a distinct block, so null always means failure. live keeps the
    // requested size, here 0.
    void *p = std::calloc(1, size == 0 ? 1 : size);
    if (p != nullptr) {
        wd.live.emplace(p, size);
    }
    return p;
}

void kfree(const void *p) {
    if (p == nullptr) {
        return;
    }
    sim::world &wd = w();
    auto it = wd.live.find(const_cast<void *>(p));
    if (it == wd.live.end()) {
        // An unknown pointer is recorded and left alone, so a repeated free does not reach the
        // heap.
        sim::error("kfree(%p): not allocated by kzalloc in this world, or freed already", p);
        return;
    }
    auto *begin = static_cast<const char *>(p);
    // Forgets locks inside [begin, begin + size), or a new lock at a reused address would inherit
    // their history. This needs the size in it, so it comes before the erase from live.
    wd.lock_usage.erase(wd.lock_usage.lower_bound(begin),
                        wd.lock_usage.lower_bound(begin + it->second));
    wd.live.erase(it);
    std::free(const_cast<void *>(p));
}

void log_info(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sim::add_log(sim::log_line::info, fmt, ap);
    va_end(ap);
}

void log_debug(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sim::add_log(sim::log_line::debug, fmt, ap);
    va_end(ap);
}

void log_warn(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sim::add_log(sim::log_line::warning, fmt, ap);
    va_end(ap);
}

// The sim records every line, detail or not: tests look for debug lines by their kind.
void set_log_detail(bool /*on*/) {}

int num_online_cpus() {
    return w().cfg.online_cpus;
}

int smp_processor_id() {
    // Follows the running context, whereas current_cpu() reports the test's CPU even inside a
    // callback.
    return w().current->cpu;
}

const char *saved_command_line() {
    return w().cfg.cmdline.c_str();
}

// The sim has no receive threads to place.
void mark_wheel_cpu(int /*cpu*/) {}

bool in_softirq() {
    const sim::exec_ctx *c = w().current;
    // Also true in process context while bottom halves are disabled.
    return c->kind == sim::ctx_kind::softirq || c->bh_disabled > 0;
}

unsigned long jiffies() {
    return w().jiffies;
}

unsigned hz() {
    return w().cfg.hz;
}

namespace {
// The kernel's cap for conversions of huge values.
constexpr unsigned long MAX_JIFFY_OFFSET = ((~0ul >> 1) >> 1) - 1;

unsigned long to_jiffies_round_up(uint64_t value, uint64_t per_second) {
    // Rounds up so that a time-out is not cut short. At 250 Hz, 5 ms gives (1250 + 999) / 1000 = 2
    // jiffies, and 0 stays 0.
    unsigned __int128 j =
        (static_cast<unsigned __int128>(value) * hz() + per_second - 1) / per_second;
    return j > MAX_JIFFY_OFFSET ? MAX_JIFFY_OFFSET : static_cast<unsigned long>(j);
}
}  // namespace

unsigned long usecs_to_jiffies(uint64_t us) {
    return to_jiffies_round_up(us, 1000000);
}

unsigned long msecs_to_jiffies(uint64_t ms) {
    return to_jiffies_round_up(ms, 1000);
}

uint64_t jiffies_to_usecs(unsigned long j) {
    // Rounds down, unlike the opposite conversion, so a round trip can change the value: at 250
    // Hz, 5000 us becomes 2 jiffies and then 8000 us.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(j) * 1000000 / hz());
}

uint64_t jiffies_to_msecs(unsigned long j) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(j) * 1000 / hz());
}

uint64_t ktime_get_raw_ns() {
    const sim::world &wd = w();
    return static_cast<uint64_t>(
        static_cast<int64_t>(sim::RAW_CLOCK_START_NS + sim::elapsed_ns(wd)) + wd.raw_offset_ns);
}

uint64_t ktime_get_real_ns() {
    // Leaves raw_offset_ns out, so moving the raw clock does not move this one.
    return sim::REAL_CLOCK_START_NS + sim::elapsed_ns(w());
}

// Each call advances the shared state, so one extra draw shifts all later values for the same
// seed.
uint32_t get_random_u32() {
    // splitmix64: reproducible from the world's seed.
    uint64_t z = (w().rng += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
}

}  // namespace lumo::plat
