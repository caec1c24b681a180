// Virtual time: timers per CPU, work queues, kernel threads and the scheduling loop.
//
// A tick at jiffy J runs, in order: the timers of CPU 0, 1, ... that expire at or before J and
// were armed before the tick began (each base in expiry order, then arming order; timers armed
// during the tick fire on the next one, as on a timer wheel), then until nothing is left:
// frames routed between namespaces, queued work (per-CPU queues in CPU order, then the unbound
// pool), kernel threads that are runnable or whose sleep ended, namespaces that died.
//
// Kernel threads run on OS threads of their own and take turns with the test thread through
// a baton: the giver blocks until the thread sleeps or ends, so one context runs at a time.
#include <cerrno>
#include <climits>

#include "platform/clock.h"
#include "platform/sim/world.h"

namespace lumo::sim {

namespace {

// Bounds the inner loop of one tick: work that keeps requeueing itself never quiesces.
constexpr int MAX_ROUNDS = 100000;

// Guards baton_holder. Passing the baton through this mutex also orders memory between the OS
// threads, which is why world and task fields are read and written without locks of their own.
std::mutex baton_mu;
std::condition_variable baton_cv;
plat::task_struct *baton_holder = nullptr;  // null: the test thread

plat::task_struct *current_task() {
    return w().current->task;
}

// Hands the baton to `t` and waits until it comes back (t sleeps or ends).
void switch_to(plat::task_struct *t) {
    world &wd = w();
    // The giver is the test thread (null) or a kernel thread that stops another one. Saving it as
    // t->resumer makes hand-overs nest: if A switches to B, B's yield returns to A, not to the
    // test thread.
    plat::task_struct *self = baton_holder;
    t->resumer = self;
    // Both wake conditions are cleared before the turn starts, so a wake_up_process() during the
    // turn stays set and run_threads() gives t another turn after it sleeps.
    t->runnable = false;
    t->timed_sleep = false;
    exec_ctx *saved = wd.current;
    wd.current = t->ctx;
    {
        std::unique_lock<std::mutex> lk(baton_mu);
        baton_holder = t;
        t->running = true;
        // Waiting threads share one condition variable, so notify_one could wake a thread whose
        // predicate is false and leave the new holder asleep.
        baton_cv.notify_all();
        baton_cv.wait(lk, [&] { return baton_holder == self; });
    }
    wd.current = saved;
}

// In a kernel thread: gives the baton back to whoever handed it over and waits for it again.
void yield_baton(plat::task_struct *t) {
    std::unique_lock<std::mutex> lk(baton_mu);
    t->running = false;
    baton_holder = t->resumer;
    baton_cv.notify_all();
    baton_cv.wait(lk, [&] { return baton_holder == t; });
    t->running = true;
}

// Body of the OS thread behind a task. It blocks until the first switch_to(), runs fn once, then
// hands the baton back for good with exited set, which ends the loops in kthread_stop() and
// shutdown_threads().
void task_main(plat::task_struct *t) {
    {
        std::unique_lock<std::mutex> lk(baton_mu);
        baton_cv.wait(lk, [&] { return baton_holder == t; });
    }
    if (!t->should_stop) {
        t->result = t->fn(t->arg);
    } else {
        t->result = -EINTR;  // stopped before it ever ran
    }
    world &wd = w();
    // Spinlocks still recorded for this context are reported, then released by clearing bit 0 of
    // their state and dropping the record, so that later code does not find them held by a thread
    // that has ended.
    for (auto it = wd.held.begin(); it != wd.held.end();) {
        if (it->ctx == t->ctx) {
            error("kernel thread %s ended holding spinlock %s", t->name.c_str(), it->lock->name());
            it->lock->state().fetch_and(~1u);
            it = wd.held.erase(it);
        } else {
            ++it;
        }
    }
    std::unique_lock<std::mutex> lk(baton_mu);
    // Set before the baton goes back, so the resumer sees it as soon as its wait in switch_to()
    // returns.
    t->exited = true;
    t->running = false;
    baton_holder = t->resumer;
    baton_cv.notify_all();
}

// The end is exclusive: with stalled_until at 10, the CPU is stalled at jiffy 9 and runs again at
// jiffy 10.
bool cpu_stalled(int cpu) {
    world &wd = w();
    return plat::time_before(wd.jiffies, wd.stalled_until[static_cast<size_t>(cpu)]);
}

// Returns a CPU number that can be used as an index: one that is out of range is recorded as an
// error and replaced by CPU 0, and the caller carries on.
int check_cpu(int cpu, const char *what) {
    if (cpu < 0 || cpu >= w().cfg.online_cpus) {
        error("%s on CPU %d: only %d CPUs are online", what, cpu, w().cfg.online_cpus);
        return 0;
    }
    return cpu;
}

// Disarms t and tells whether it was armed. The key comes from the copy in wd.armed rather than
// from t->expires, since a caller may have changed that field after arming.
bool dequeue_timer(plat::timer_list *t) {
    world &wd = w();
    auto it = wd.armed.find(t);
    if (it == wd.armed.end()) {
        return false;
    }
    wd.bases[static_cast<size_t>(it->second.cpu)]->timers.erase(
        {it->second.expires, it->second.seq});
    wd.armed.erase(it);
    t->base.store(nullptr);
    return true;
}

void enqueue_timer(plat::timer_list *t, int cpu) {
    world &wd = w();
    // Disarming first keeps a timer in at most one base, under one key, even when it moves to
    // another CPU.
    dequeue_timer(t);
    // A fresh number for each arming breaks ties in expiry: timers 7 and 8 that both expire at
    // jiffy 50 fire in that order. Re-arming puts a timer behind the others of the same jiffy.
    uint64_t seq = ++wd.arm_seq;
    plat::timer_base *base = wd.bases[static_cast<size_t>(cpu)].get();
    base->timers.emplace(std::make_pair(t->expires, seq), t);
    wd.armed[t] = {t->expires, seq, cpu};
    t->base.store(base);
}

// Fires the due timers of one CPU armed before `seq_limit`. True when any ran.
bool fire_timers(int cpu, uint64_t seq_limit) {
    world &wd = w();
    plat::timer_base *base = wd.bases[static_cast<size_t>(cpu)].get();
    bool ran = false;
    // The scan restarts from the front after each callback, because a callback may arm, cancel or
    // free timers and so invalidate an iterator into the base.
    for (;;) {
        plat::timer_list *t = nullptr;
        for (auto &[key, timer] : base->timers) {
            if (plat::time_after(key.first, wd.jiffies)) {
                break;
            }
            // Timers numbered at or above the limit are passed over but stay armed. The scan goes
            // on, as an older timer with a later due key may follow.
            if (key.second < seq_limit) {
                t = timer;
                break;
            }
        }
        if (t == nullptr) {
            return ran;
        }
        // Disarmed before the call, so the callback sees itself as not pending and may re-arm or
        // free the timer.
        dequeue_timer(t);
        ran = true;
        wd.running_timers.insert(t);
        void (*fn)(plat::timer_list *) = t->function;
        run_in(ctx_kind::softirq, cpu, t, [&] { fn(t); });
        wd.running_timers.erase(t);  // t itself may be gone
    }
}

// Index of the unbound pool, just past the per-CPU queues: with 8 CPUs online these are 0 to 7 and
// the pool is 8.
size_t unbound_queue() {
    return static_cast<size_t>(w().cfg.online_cpus);
}

// Takes wk off whichever queue holds it and tells whether it was queued. wd.queued_work gives the
// queue index, so one queue is searched.
bool dequeue_work(plat::work_struct *wk) {
    world &wd = w();
    auto it = wd.queued_work.find(wk);
    if (it == wd.queued_work.end()) {
        return false;
    }
    auto &q = wd.work_queues[static_cast<size_t>(it->second)];
    for (auto qi = q.begin(); qi != q.end(); ++qi) {
        if (*qi == wk) {
            q.erase(qi);
            break;
        }
    }
    wd.queued_work.erase(it);
    wk->state.store(0);
    return true;
}

// Runs the items queued on each queue when the pass began. True when any ran.
bool run_work() {
    world &wd = w();
    bool ran = false;
    for (size_t qi = 0; qi < wd.work_queues.size(); ++qi) {
        int cpu = qi == unbound_queue() ? 0 : static_cast<int>(qi);
        // A stall holds back the CPU's own queue but not the unbound pool, although the pool's
        // items run as CPU 0.
        if (qi != unbound_queue() && cpu_stalled(cpu)) {
            continue;
        }
        // The count is fixed up front so that an item requeueing itself here waits for the next
        // pass. The test for empty is needed as well, since a callback may cancel items behind it.
        size_t n = wd.work_queues[qi].size();
        for (size_t i = 0; i < n && !wd.work_queues[qi].empty(); ++i) {
            plat::work_struct *wk = wd.work_queues[qi].front();
            wd.work_queues[qi].pop_front();
            // The queued state is cleared before the call, otherwise queue_work_on() would refuse
            // an item that requeues itself from its own callback.
            wd.queued_work.erase(wk);
            wk->state.store(0);
            ran = true;
            wd.running_work.insert(wk);
            void (*fn)(plat::work_struct *) = wk->func;
            run_in(ctx_kind::worker, cpu, wk, [&] { fn(wk); });
            wd.running_work.erase(wk);  // wk itself may be gone
        }
    }
    return ran;
}

// One scheduling point: timers armed before `seq_limit` that are due, then everything else
// until quiescent.
void tick(uint64_t seq_limit) {
    world &wd = w();
    // Timers get one pass per tick, ahead of the rounds below. A timer that work or a thread arms
    // for this jiffy therefore waits for the next tick.
    for (int cpu = 0; cpu < wd.cfg.online_cpus; ++cpu) {
        if (!cpu_stalled(cpu)) {
            fire_timers(cpu, seq_limit);
        }
    }
    (void)retry_registrations();
    for (int round = 0;; ++round) {
        if (round == MAX_ROUNDS) {
            error("jiffy %lu: work, frames or threads did not quiesce", wd.jiffies);
            return;
        }
        bool progress = false;
        if (!wd.frames.empty()) {
            process_frames();
            progress = true;
        }
        // The |= does not short-circuit, so threads get their turn even in a round where work has
        // already made progress.
        progress |= run_work();
        progress |= run_threads();
        if (!wd.dying.empty()) {
            process_dying_nets();
            progress = true;
        }
        if (!progress) {
            return;
        }
    }
}

// Second stage of delayed work: the expired timer moves the item to a work queue. Timers fire
// before run_work(), so the item normally runs in the same tick.
void delayed_work_timer_fn(plat::timer_list *t) {
    plat::delayed_work *dw = lumo_container_of(t, plat::delayed_work, timer);
    plat::queue_work_on(dw->cpu, &dw->work);
}

}  // namespace

bool run_threads() {
    world &wd = w();
    bool ran = false;
    // Indexed on purpose: a thread may create another during its turn, and the growing vector
    // would invalidate iterators. The task itself does not move, as the vector holds pointers.
    for (size_t i = 0; i < wd.tasks.size(); ++i) {
        plat::task_struct *t = wd.tasks[i].get();
        // A task that handed the baton on through switch_to() is still marked running. It waits
        // for that call to return and must not be resumed from here.
        if (t->exited || !t->started || t->running) {
            continue;
        }
        bool due = t->runnable || (t->timed_sleep && plat::time_after_eq(wd.jiffies, t->wake_at));
        if (due) {
            switch_to(t);
            ran = true;
        }
    }
    return ran;
}

void shutdown_threads() {
    world &wd = w();
    for (auto &tp : wd.tasks) {
        plat::task_struct *t = tp.get();
        if (!t->exited) {
            std::fprintf(stderr, "sim: kernel thread %s still running at reset; stopping it\n",
                         t->name.c_str());
            // With should_stop set, timed sleeps return at once and a task that never ran skips
            // fn, so each turn lets the thread move towards its end.
            t->should_stop = true;
            t->started = true;
            for (int i = 0; i < MAX_ROUNDS && !t->exited; ++i) {
                switch_to(t);
            }
        }
        // Destroying a joinable std::thread terminates the program. Threads already joined by
        // kthread_stop() are not joinable and are passed over.
        if (t->thread.joinable()) {
            t->thread.join();
        }
    }
}

void advance(unsigned long jiffies) {
    world &wd = w();
    if (wd.current != &wd.test_ctx) {
        error("advance() called from inside the sim");
        return;
    }
    for (unsigned long i = 0; i < jiffies; ++i) {
        ++wd.jiffies;
        // The limit covers what is armed so far: with arm_seq at 12 it is 13, so a timer re-armed
        // by a callback in this tick gets 13 or more and waits for the next.
        tick(wd.arm_seq + 1);
    }
}

void advance_to(unsigned long jiffies) {
    if (plat::time_after(jiffies, w().jiffies)) {
        advance(jiffies - w().jiffies);
    }
}

void run_pending() {
    world &wd = w();
    if (wd.current != &wd.test_ctx) {
        error("run_pending() called from inside the sim");
        return;
    }
    // Taken once for all rounds. A timer that re-arms itself for the current jiffy gets a number
    // at or above the limit, so it cannot keep this loop going.
    uint64_t limit = wd.arm_seq + 1;
    for (int round = 0; round < MAX_ROUNDS; ++round) {
        size_t due_before = 0;
        for (auto &[t, a] : wd.armed) {
            due_before += a.seq < limit && !plat::time_after(a.expires, wd.jiffies) ? 1 : 0;
        }
        if (due_before == 0 && wd.frames.empty() && wd.dying.empty()) {
            bool work = !wd.queued_work.empty();
            bool threads = false;
            for (auto &tp : wd.tasks) {
                // Sleepers with a timeout do not count as pending here, since time stands still
                // during this call.
                threads |= !tp->exited && tp->started && tp->runnable;
            }
            if (!work && !threads) {
                return;
            }
        }
        tick(limit);
    }
    error("run_pending(): the world did not quiesce");
}

void contend_lock(const plat::spinlock_t *lock, std::function<bool()> waiter) {
    w().contended_lock = lock;
    w().lock_waiter = std::move(waiter);
}

void stall_cpu(int cpu, unsigned long until) {
    cpu = check_cpu(cpu, "stall_cpu");
    w().stalled_until[static_cast<size_t>(cpu)] = until;
}

size_t pending_timers(int cpu) {
    cpu = check_cpu(cpu, "pending_timers");
    return w().bases[static_cast<size_t>(cpu)]->timers.size();
}

std::vector<std::string> threads() {
    std::vector<std::string> out;
    for (auto &tp : w().tasks) {
        if (!tp->exited) {
            out.push_back(tp->name);
        }
    }
    return out;
}

}  // namespace lumo::sim

namespace lumo::plat {

using sim::w;

// ---- timers ----

void timer_setup(timer_list *t, void (*fn)(timer_list *), uint32_t flags) {
    // Clearing the fields of an armed timer would leave its entry in the base and in wd.armed, so
    // it is disarmed first.
    if (w().armed.count(t) != 0) {
        sim::error("timer_setup on pending timer %p", static_cast<void *>(t));
        sim::dequeue_timer(t);
    }
    t->function = fn;
    t->flags = flags;
    t->next = nullptr;
    t->pprev = nullptr;
    t->base.store(nullptr);
    t->running.store(nullptr);
}

int mod_timer(timer_list *t, unsigned long expires) {
    if (t->function == nullptr) {
        sim::error("mod_timer on timer %p without a function", static_cast<void *>(t));
        return 0;
    }
    // Disarmed here for the return value; enqueue_timer() then finds nothing to remove. The timer
    // moves to the caller's CPU, whichever base it was on before.
    bool was = sim::dequeue_timer(t);
    t->expires = expires;
    sim::enqueue_timer(t, w().current->cpu);
    return was ? 1 : 0;
}

void add_timer_on(timer_list *t, int cpu) {
    if (t->function == nullptr) {
        sim::error("add_timer_on timer %p without a function", static_cast<void *>(t));
        return;
    }
    sim::enqueue_timer(t, sim::check_cpu(cpu, "add_timer_on"));
}

int del_timer(timer_list *t) {
    return sim::dequeue_timer(t) ? 1 : 0;
}

int del_timer_sync(timer_list *t) {
    sim::world &wd = w();
    if (wd.current->callback == t) {
        sim::error("del_timer_sync(%p) from the timer's own callback", static_cast<void *>(t));
    } else if (wd.running_timers.count(t) != 0) {
        sim::error("del_timer_sync(%p) would wait for a callback it interrupted",
                   static_cast<void *>(t));
    }
    return sim::dequeue_timer(t) ? 1 : 0;
}

bool timer_pending(const timer_list *t) {
    return w().armed.count(t) != 0;
}

// ---- work ----

void init_work(work_struct *wk, void (*fn)(work_struct *)) {
    if (w().queued_work.count(wk) != 0) {
        sim::error("init_work on queued work %p", static_cast<void *>(wk));
        sim::dequeue_work(wk);
    }
    wk->func = fn;
    wk->state.store(0);
    wk->next = nullptr;
    wk->cpu = -1;
}

void init_delayed_work(delayed_work *dw, void (*fn)(work_struct *)) {
    init_work(&dw->work, fn);
    timer_setup(&dw->timer, sim::delayed_work_timer_fn, 0);
}

bool queue_work_on(int cpu, work_struct *wk) {
    sim::world &wd = w();
    // An item sits on one queue at most. Queueing it again changes nothing, not even its CPU, and
    // returns false.
    if (wd.queued_work.count(wk) != 0) {
        return false;
    }
    size_t qi = cpu == WORK_CPU_UNBOUND ? sim::unbound_queue()
                                        : static_cast<size_t>(sim::check_cpu(cpu, "queue_work_on"));
    wd.work_queues[qi].push_back(wk);
    wd.queued_work[wk] = static_cast<int>(qi);
    wk->cpu = cpu;
    wk->state.store(1);
    return true;
}

bool queue_work(work_struct *wk) {
    return queue_work_on(WORK_CPU_UNBOUND, wk);
}

bool queue_delayed_work(delayed_work *dw, unsigned long delay) {
    // Pending in either stage, timer or queue, means the earlier deadline stands.
    // mod_delayed_work() cancels first for this reason.
    if (work_pending(&dw->work) || timer_pending(&dw->timer)) {
        return false;
    }
    // Without a delay the item skips the timer stage, so it can run in the current tick instead of
    // waiting for the next one.
    if (delay == 0) {
        return queue_work_on(dw->cpu, &dw->work);
    }
    // At jiffy 100 a delay of 25 gives expiry 125.
    dw->timer.expires = w().jiffies + delay;
    int cpu = dw->cpu >= 0 ? sim::check_cpu(dw->cpu, "queue_delayed_work") : w().current->cpu;
    sim::enqueue_timer(&dw->timer, cpu);
    return true;
}

bool mod_delayed_work(delayed_work *dw, unsigned long delay) {
    bool was = cancel_delayed_work(dw);
    (void)queue_delayed_work(dw, delay);
    return was;
}

bool cancel_work_sync(work_struct *wk) {
    sim::might_sleep("cancel_work_sync");
    sim::world &wd = w();
    if (wd.current->callback == wk) {
        sim::error("cancel_work_sync(%p) from the work item itself", static_cast<void *>(wk));
    } else if (wd.running_work.count(wk) != 0) {
        sim::error("cancel_work_sync(%p) would wait for a work item it interrupted",
                   static_cast<void *>(wk));
    }
    return sim::dequeue_work(wk);
}

bool cancel_delayed_work(delayed_work *dw) {
    // Both stages are cancelled in separate statements, so that finding the timer armed does not
    // skip the queue.
    bool timer = sim::dequeue_timer(&dw->timer);
    bool queued = sim::dequeue_work(&dw->work);
    return timer || queued;
}

bool cancel_delayed_work_sync(delayed_work *dw) {
    // The timer goes first so that it cannot queue the work again later. Below, cancel_work_sync()
    // is the left operand so that it runs, with its checks, even when the timer was armed.
    bool timer = sim::dequeue_timer(&dw->timer);
    return cancel_work_sync(&dw->work) || timer;
}

bool work_pending(const work_struct *wk) {
    return w().queued_work.count(wk) != 0;
}

bool delayed_work_pending(const delayed_work *dw) {
    return timer_pending(&dw->timer) || work_pending(&dw->work);
}

// ---- kernel threads ----

int kthread_create(int (*fn)(void *), void *arg, const char *name, task_struct **out) {
    sim::might_sleep("kthread_create");
    sim::world &wd = w();
    // An injected fault is used up by the call that reports it; the next creation succeeds again.
    if (wd.kthread_fault != 0) {
        int err = wd.kthread_fault;
        wd.kthread_fault = 0;
        return err;
    }
    auto t = std::make_unique<task_struct>();
    auto ctx = std::make_unique<sim::exec_ctx>();
    ctx->kind = sim::ctx_kind::kthread;
    ctx->cpu = 0;
    ctx->task = t.get();
    t->name = name;
    t->fn = fn;
    t->arg = arg;
    t->ctx = ctx.get();
    // The OS thread starts now but blocks in task_main() until its first turn, so fn does not run
    // before the task is woken, and not at all if it is stopped first.
    t->thread = std::thread(sim::task_main, t.get());
    *out = t.get();
    wd.tasks.push_back(std::move(t));
    wd.task_ctxs.push_back(std::move(ctx));
    return 0;
}

// Just marks the task; it runs when run_threads() next reaches it. Null and ended tasks are
// ignored.
void wake_up_process(task_struct *t) {
    if (t == nullptr || t->exited) {
        return;
    }
    t->started = true;
    t->runnable = true;
}

bool kthread_should_stop() {
    task_struct *t = sim::current_task();
    if (t == nullptr) {
        sim::error("kthread_should_stop outside a kernel thread");
        return false;
    }
    return t->should_stop;
}

// Gives the thread turns until it ends, then joins it and returns its result: that of fn, or
// -EINTR if fn never started. A thread that had already ended is joined and reported in the same
// way.
int kthread_stop(task_struct *t) {
    sim::might_sleep("kthread_stop");
    if (t == sim::current_task()) {
        sim::error("kthread_stop(%s) from the thread itself", t->name.c_str());
        return -EINVAL;
    }
    t->should_stop = true;
    t->started = true;
    for (int i = 0; !t->exited; ++i) {
        // A running target is one that, directly or through others, handed the baton to the
        // caller. Switching to it could not work, since it waits for the caller to finish.
        if (t->running || i == sim::MAX_ROUNDS) {
            sim::error("kthread_stop(%s): the thread does not end", t->name.c_str());
            return -EDEADLK;
        }
        sim::switch_to(t);
    }
    if (t->thread.joinable()) {
        t->thread.join();
    }
    return t->result;
}

long schedule_timeout_interruptible(long timeout) {
    task_struct *t = sim::current_task();
    if (t == nullptr) {
        sim::error("schedule_timeout_interruptible outside a kernel thread");
        return 0;
    }
    sim::might_sleep("schedule_timeout_interruptible");
    // A stopped thread does not sleep: it gets the whole timeout back as unspent and can go on to
    // check kthread_should_stop().
    if (t->should_stop) {
        return timeout > 0 ? timeout : 0;
    }
    sim::world &wd = w();
    if (timeout <= 0) {
        // Staying runnable gives the thread another turn in the next pass, without time having to
        // move.
        t->runnable = true;  // a plain yield
        sim::yield_baton(t);
        return 0;
    }
    if (timeout >= LONG_MAX / 2) {
        t->timed_sleep = false;  // until woken
    } else {
        t->timed_sleep = true;
        t->wake_at = wd.jiffies + static_cast<unsigned long>(timeout);
    }
    // Copied before sleeping, because switch_to() clears timed_sleep when it resumes this thread.
    // Reading the field afterwards would make a timed sleep look like an unlimited one.
    unsigned long wake_at = t->wake_at;
    bool timed = t->timed_sleep;
    sim::yield_baton(t);
    if (!timed) {
        return 0;
    }
    // Returns the jiffies left: a sleep of 50 begun at jiffy 100 ends at 150, so a wake-up at 120
    // returns 30 and one at 150 or later returns 0.
    return time_after(wake_at, w().jiffies) ? static_cast<long>(wake_at - w().jiffies) : 0;
}

}  // namespace lumo::plat
