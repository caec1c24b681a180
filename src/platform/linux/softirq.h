// The softirq threads of the timer bases (timer.cc).
#pragma once

namespace lumo::plat::linux_backend {

// Ends every softirq thread. Queued timers stay queued and run once a later arming starts
// their base's thread again.
void stop_softirq_threads();

}  // namespace lumo::plat::linux_backend
