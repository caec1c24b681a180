// The detection timer of an rx session.
#pragma once

#include "engine/rx/rx_session.h"

namespace lumo {

// Arms the detection timer for the session's detection time from now and resets the retry
// delay. Caller holds the session's lock; only for an armed session.
void set_rx_timer(lumo_session *s) LUMO_REQUIRES(s->lock);
// The timer callback: softirq context, any CPU.
void rx_timeout(plat::timer_list *t);

}  // namespace lumo
