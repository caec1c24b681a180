// Kernel-style threads for the engine's own long-running loops (the VRF cleanup thread).
#pragma once

#include <climits>

namespace lumo::plat {

struct task_struct;

// Creates a stopped thread named `name` that will run fn(arg) once woken. 0 or a negative errno.
[[nodiscard]] int kthread_create(int (*fn)(void *), void *arg, const char *name, task_struct **out);
void wake_up_process(task_struct *t);
// In the thread's body: true once kthread_stop() has been called for it.
[[nodiscard]] bool kthread_should_stop();
// Tells the thread to stop, wakes it and waits for fn to return; yields fn's result.
int kthread_stop(task_struct *t);
// Sleeps for up to `timeout` jiffies (MAX_SCHEDULE_TIMEOUT: until woken); returns early (with
// the jiffies left) when woken by kthread_stop() or wake_up_process().
long schedule_timeout_interruptible(long timeout);
inline constexpr long MAX_SCHEDULE_TIMEOUT = LONG_MAX;

}  // namespace lumo::plat
