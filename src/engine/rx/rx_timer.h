// The detection timer of an rx session.
#pragma once

#include "engine/rx/rx_session.h"

namespace lumo {

// Arms the detection timer for the session's detection time from now and resets the retry
// delay. Caller holds the session's lock; only for an armed session.
void set_rx_timer(lumo_session *s) LUMO_REQUIRES(s->lock);
// The same for a packet received. While the session's VRF receives more than 100,000 packets
// a second the restart is lazy: the deadline moves at once, the timer only when it does not
// already sit on the receive path's base at or before it, and a timer that fires before the
// deadline moves on to it then (rx_timeout). The timer then moves about once a detection time
// instead of once a packet, and the receive CPU's timer base, whose lock every move takes,
// sees that much less of the receive thread. Below that rate every restart moves the timer:
// the early firings would wake the receive CPU's timer thread every jiffy for what a move of
// the timer per packet costs less.
void restart_rx_timer(lumo_session *s) LUMO_REQUIRES(s->lock);
// The timer callback: softirq context, any CPU.
void rx_timeout(plat::timer_list *t);

}  // namespace lumo
