// Kernel-style threads on std::thread. A thread is created stopped; wake_up_process() starts
// fn (the first time) or ends an interruptible sleep. Stopping a thread that was never woken
// does not run fn and yields -EINTR, as in the kernel.
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/linux/clock_internal.h"
#include "platform/linux/runtime.h"
#include "platform/thread.h"

namespace lumo::plat {

// The mutex guards the three flags, which fn's side polls or sleeps on through cv. The task lives
// until kthread_stop() deletes it, so the pointer must not be used after that call.
struct task_struct {
    int (*fn)(void *) = nullptr;
    void *arg = nullptr;
    std::string name;
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;       // woken once: fn runs
    bool wake_pending = false;  // a wake-up not yet consumed by a sleep
    bool should_stop = false;
    int result = 0;
    std::thread thread;
};

namespace {

thread_local task_struct *t_current_task = nullptr;

void task_main(task_struct *t) {
    linux_backend::setup_thread(t->name, -1, linux_backend::thread_policy::normal, false);
    t_current_task = t;
    {
        std::unique_lock<std::mutex> lk(t->mutex);
        t->cv.wait(lk, [t] { return t->started || t->should_stop; });
        // A task both woken and stopped before it gets here still runs fn, which then has to
        // notice the stop itself.
        if (!t->started) {
            t->result = -EINTR;
            return;
        }
        // Uses up the wake-up that started the thread; otherwise fn's first sleep would return at
        // once.
        t->wake_pending = false;
    }
    // Runs with the mutex released, because kthread_should_stop() and the sleep lock it from
    // inside fn.
    int result = t->fn(t->arg);
    std::lock_guard<std::mutex> g(t->mutex);
    t->result = result;
}

}  // namespace

int kthread_create(int (*fn)(void *), void *arg, const char *name, task_struct **out) {
    auto *t = new (std::nothrow) task_struct;
    if (t == nullptr) {
        return -ENOMEM;
    }
    t->fn = fn;
    t->arg = arg;
    t->name = name;
    t->thread = std::thread(task_main, t);
    *out = t;
    return 0;
}

void wake_up_process(task_struct *t) {
    std::lock_guard<std::mutex> g(t->mutex);
    t->started = true;
    // Stays set if the thread is not asleep, so its next sleep ends at once; several wake-ups
    // before that count as one.
    t->wake_pending = true;
    t->cv.notify_all();
}

bool kthread_should_stop() {
    task_struct *t = t_current_task;
    if (t == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> g(t->mutex);
    return t->should_stop;
}

int kthread_stop(task_struct *t) {
    {
        std::lock_guard<std::mutex> g(t->mutex);
        t->should_stop = true;
        t->cv.notify_all();
    }
    // Joins without the mutex, which the thread needs to store its result; after the join, result
    // can be read unlocked.
    t->thread.join();
    int result = t->result;
    delete t;
    return result;
}

long schedule_timeout_interruptible(long timeout) {
    if (timeout <= 0) {
        return 0;
    }
    task_struct *t = t_current_task;
    // Timeouts this large mean no deadline: only a wake-up or a stop ends the sleep, and the
    // timeout comes back unchanged.
    if (timeout >= MAX_SCHEDULE_TIMEOUT / 2 && t != nullptr) {
        std::unique_lock<std::mutex> lk(t->mutex);
        t->cv.wait(lk, [t] { return t->wake_pending || t->should_stop; });
        t->wake_pending = false;
        return timeout;
    }
    const unsigned long deadline = jiffies() + static_cast<unsigned long>(timeout);
    timespec ts = linux_backend::jiffy_start(deadline);
    auto until = std::chrono::steady_clock::time_point(std::chrono::seconds(ts.tv_sec) +
                                                       std::chrono::nanoseconds(ts.tv_nsec));
    if (t == nullptr) {
        std::this_thread::sleep_until(until);
        return 0;
    }
    std::unique_lock<std::mutex> lk(t->mutex);
    t->cv.wait_until(lk, until, [t] { return t->wake_pending || t->should_stop; });
    // should_stop is not cleared, so once a stop is requested every later sleep here returns
    // without waiting.
    t->wake_pending = false;
    // The signed difference handles a passed deadline: with deadline 1000, waking at 990 returns
    // 10, at 1003 gives -3 and returns 0.
    long left = static_cast<long>(deadline - jiffies());
    return left > 0 ? left : 0;
}

}  // namespace lumo::plat
