// Work items on Linux: one worker pool per used CPU (one pinned worker thread, process
// context) and one unbound pool (UNBOUND_WORKERS floating threads), created on first use.
//
// work_struct::state:
//   bit 0 PENDING  the item is queued, or its delayed-work timer is armed, or a canceller
//                  owns it; whoever sets it owns the item's queueing until it is cleared
//   bit 1 QUEUED   the item is on a pool's list (changed under that pool's mutex)
//   bits 8..       1 + the pool it was last queued on (0: never)
//
// Rules (the kernel's):
//  - Queueing sets PENDING first; a pending item is not queued again (false).
//  - A worker clears PENDING just before it runs the item, so the item may queue itself again.
//  - An item is never run by two workers at once: queued while it runs, it goes to the pool
//    that runs it, and inside the unbound pool to the very worker that runs it.
//  - Cancelling takes PENDING (deleting the timer or unlinking the item), so that nobody can
//    queue it meanwhile, waits for a running instance when _sync, then clears PENDING.
//  - Nothing touches an item after its function returns: the function may free it.
#include "platform/work.h"

#include <sched.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/linux/runtime.h"
#include "platform/linux/workqueue.h"
#include "platform/log.h"

namespace lumo::plat {
namespace {

constexpr uint32_t PENDING = 1u << 0;
constexpr uint32_t QUEUED = 1u << 1;
constexpr int POOL_SHIFT = 8;
constexpr int MAX_CPUS = 1024;
constexpr int UNBOUND_POOL = MAX_CPUS;
constexpr int UNBOUND_WORKERS = 4;

struct worker_pool;

struct worker {
    worker_pool *pool = nullptr;
    work_struct *current = nullptr;    // under pool->mutex
    work_struct *scheduled = nullptr;  // items that arrived while `current` ran; pool->mutex
    std::thread thread;
};

struct worker_pool {
    int id = 0;
    int cpu = -1;  // -1: unbound
    std::mutex mutex;
    std::condition_variable more;  // work was queued or the pool stops
    std::condition_variable idle;  // an item finished
    work_struct *head = nullptr;
    work_struct *tail = nullptr;
    std::vector<worker *> workers;
    bool stop = false;
    bool running = false;  // threads started; under g_pools_mutex
};

std::atomic<worker_pool *> g_pools[MAX_CPUS + 1];
std::mutex g_pools_mutex;
thread_local worker *t_worker = nullptr;

int pool_id_of(uint32_t state) {
    return static_cast<int>(state >> POOL_SHIFT) - 1;
}

worker_pool *pool_by_id(int id) {
    return id >= 0 && id <= MAX_CPUS ? g_pools[id].load() : nullptr;
}

void append(work_struct **head, work_struct **tail, work_struct *w) {
    w->next = nullptr;
    if (*tail != nullptr) {
        (*tail)->next = w;
    } else {
        *head = w;
    }
    *tail = w;
}

bool unlink(work_struct **head, work_struct **tail, work_struct *w) {
    work_struct *prev = nullptr;
    for (work_struct *p = *head; p != nullptr; prev = p, p = p->next) {
        if (p != w) {
            continue;
        }
        if (prev != nullptr) {
            prev->next = p->next;
        } else {
            *head = p->next;
        }
        if (tail != nullptr && *tail == p) {
            *tail = prev;
        }
        p->next = nullptr;
        return true;
    }
    return false;
}

worker *executing_locked(worker_pool *p, const work_struct *w) {
    for (worker *k : p->workers) {
        if (k->current == w) {
            return k;
        }
    }
    return nullptr;
}

void worker_main(worker *k) {
    worker_pool *p = k->pool;
    std::string name = p->cpu >= 0 ? "lumo_kwork/" + std::to_string(p->cpu) : "lumo_kwork/u";
    linux_backend::setup_thread(name, p->cpu, linux_backend::thread_policy::normal, false);
    t_worker = k;
    std::unique_lock<std::mutex> lk(p->mutex);
    for (;;) {
        work_struct *w = k->scheduled;
        if (w != nullptr) {
            k->scheduled = w->next;
        } else if (p->head != nullptr) {
            w = p->head;
            p->head = w->next;
            if (p->head == nullptr) {
                p->tail = nullptr;
            }
            if (worker *other = executing_locked(p, w)) {
                // Still running on another worker: it runs the item again when done.
                work_struct *tail = nullptr;
                for (tail = other->scheduled; tail != nullptr && tail->next != nullptr;) {
                    tail = tail->next;
                }
                append(&other->scheduled, &tail, w);
                continue;
            }
        } else if (p->stop) {
            break;
        } else {
            p->more.wait(lk);
            continue;
        }
        w->next = nullptr;
        w->state.store(static_cast<uint32_t>(p->id + 1) << POOL_SHIFT);
        void (*fn)(work_struct *) = w->func;
        k->current = w;
        lk.unlock();
        if (fn != nullptr) {
            fn(w);
        }
        lk.lock();
        k->current = nullptr;
        p->idle.notify_all();
    }
}

void start_pool_locked(worker_pool *p) {
    p->stop = false;
    size_t n = p->cpu >= 0 ? 1 : UNBOUND_WORKERS;
    if (p->workers.empty()) {
        for (size_t i = 0; i < n; ++i) {
            auto *k = new worker;
            k->pool = p;
            p->workers.push_back(k);
        }
    }
    for (worker *k : p->workers) {
        k->thread = std::thread(worker_main, k);
    }
    p->running = true;
}

// The pool of `cpu` (WORK_CPU_UNBOUND or an unknown CPU: the unbound pool), threads running.
worker_pool *pool_for(int cpu) {
    int id = cpu >= 0 && cpu < linux_backend::cpu_count() && cpu < MAX_CPUS ? cpu : UNBOUND_POOL;
    worker_pool *p = g_pools[id].load();
    if (p != nullptr) {
        std::lock_guard<std::mutex> g(p->mutex);
        if (!p->stop) {
            return p;
        }
    }
    std::lock_guard<std::mutex> g(g_pools_mutex);
    p = g_pools[id].load();
    if (p == nullptr) {
        p = new worker_pool;
        p->id = id;
        p->cpu = id == UNBOUND_POOL ? -1 : id;
        g_pools[id].store(p);
    }
    if (!p->running) {
        std::lock_guard<std::mutex> g2(p->mutex);
        start_pool_locked(p);
    }
    return p;
}

// Puts an item whose PENDING the caller owns on a pool's list.
void insert_work(work_struct *w, worker_pool *target) {
    worker_pool *last = pool_by_id(pool_id_of(w->state.load()));
    if (last != nullptr && last != target) {
        std::lock_guard<std::mutex> g(last->mutex);
        if (executing_locked(last, w) != nullptr) {
            target = last;
        }
    }
    std::lock_guard<std::mutex> g(target->mutex);
    append(&target->head, &target->tail, w);
    w->state.store(PENDING | QUEUED | static_cast<uint32_t>(target->id + 1) << POOL_SHIFT);
    target->more.notify_one();
}

void delayed_work_timer_fn(timer_list *t) {
    delayed_work *dw = lumo_container_of(t, delayed_work, timer);
    insert_work(&dw->work, pool_for(dw->cpu));
}

// Queues a delayed item whose PENDING the caller owns.
void queue_delayed_owned(delayed_work *dw, unsigned long delay) {
    if (delay == 0) {
        insert_work(&dw->work, pool_for(dw->cpu));
        return;
    }
    dw->timer.expires = jiffies() + delay;
    if (dw->cpu >= 0 && dw->cpu < linux_backend::cpu_count()) {
        add_timer_on(&dw->timer, dw->cpu);
    } else {
        (void)mod_timer(&dw->timer, dw->timer.expires);
    }
}

// Takes PENDING of an item: true when it was pending (its timer deleted or the item unlinked),
// false when it was idle. Waits out the short moment between setting PENDING and queueing.
bool grab_pending(work_struct *w, delayed_work *dw) {
    for (;;) {
        if (dw != nullptr && del_timer(&dw->timer) != 0) {
            return true;
        }
        uint32_t s = w->state.load();
        if ((s & PENDING) == 0) {
            if (w->state.compare_exchange_weak(s, s | PENDING)) {
                return false;
            }
            continue;
        }
        if (worker_pool *p = pool_by_id(pool_id_of(s))) {
            std::lock_guard<std::mutex> g(p->mutex);
            if ((w->state.load() & QUEUED) != 0) {
                bool found = unlink(&p->head, &p->tail, w);
                for (worker *k : p->workers) {
                    found = found || unlink(&k->scheduled, nullptr, w);
                }
                if (found) {
                    w->state.fetch_and(~QUEUED);
                    return true;
                }
            }
        }
        sched_yield();
    }
}

void release_pending(work_struct *w) {
    w->state.fetch_and(~(PENDING | QUEUED));
}

// Waits until no worker runs the item.
void wait_not_running(work_struct *w) {
    worker_pool *p = pool_by_id(pool_id_of(w->state.load()));
    if (p == nullptr) {
        return;
    }
    std::unique_lock<std::mutex> lk(p->mutex);
    while (worker *k = executing_locked(p, w)) {
        if (k == t_worker) {
            lk.unlock();
            log_warn("lumo platform: a work item cancels itself (not waited for)");
            return;
        }
        p->idle.wait(lk);
    }
}

}  // namespace

void init_work(work_struct *w, void (*fn)(work_struct *)) {
    w->func = fn;
    w->state.store(0);
    w->next = nullptr;
}

void init_delayed_work(delayed_work *dw, void (*fn)(work_struct *)) {
    init_work(&dw->work, fn);
    timer_setup(&dw->timer, delayed_work_timer_fn, 0);
}

bool queue_work_on(int cpu, work_struct *w) {
    if ((w->state.fetch_or(PENDING) & PENDING) != 0) {
        return false;
    }
    insert_work(w, pool_for(cpu));
    return true;
}

bool queue_work(work_struct *w) {
    return queue_work_on(WORK_CPU_UNBOUND, w);
}

bool queue_delayed_work(delayed_work *dw, unsigned long delay) {
    if ((dw->work.state.fetch_or(PENDING) & PENDING) != 0) {
        return false;
    }
    queue_delayed_owned(dw, delay);
    return true;
}

bool mod_delayed_work(delayed_work *dw, unsigned long delay) {
    bool was_pending = grab_pending(&dw->work, dw);
    queue_delayed_owned(dw, delay);
    return was_pending;
}

bool cancel_work_sync(work_struct *w) {
    bool was_pending = grab_pending(w, nullptr);
    wait_not_running(w);
    release_pending(w);
    return was_pending;
}

bool cancel_delayed_work(delayed_work *dw) {
    bool was_pending = grab_pending(&dw->work, dw);
    release_pending(&dw->work);
    return was_pending;
}

bool cancel_delayed_work_sync(delayed_work *dw) {
    bool was_pending = grab_pending(&dw->work, dw);
    wait_not_running(&dw->work);
    release_pending(&dw->work);
    return was_pending;
}

bool work_pending(const work_struct *w) {
    return (w->state.load() & PENDING) != 0;
}

bool delayed_work_pending(const delayed_work *dw) {
    return work_pending(&dw->work);
}

}  // namespace lumo::plat

namespace lumo::plat::linux_backend {

void stop_workers() {
    std::vector<worker_pool *> stopping;
    {
        std::lock_guard<std::mutex> g(g_pools_mutex);
        for (auto &slot : g_pools) {
            worker_pool *p = slot.load();
            if (p == nullptr || !p->running) {
                continue;
            }
            std::lock_guard<std::mutex> g2(p->mutex);
            p->stop = true;
            p->more.notify_all();
            stopping.push_back(p);
        }
    }
    // Workers finish what is queued, then end.
    for (worker_pool *p : stopping) {
        for (worker *k : p->workers) {
            k->thread.join();
        }
    }
    std::lock_guard<std::mutex> g(g_pools_mutex);
    for (worker_pool *p : stopping) {
        p->running = false;
    }
}

}  // namespace lumo::plat::linux_backend
