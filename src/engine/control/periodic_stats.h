// Periodic session statistics: the delayed work that broadcasts the statistics of every
// session, packet and VRF at the period the agent sets.
#pragma once

#include "platform/work.h"

namespace lumo {

// Prepared at start, before control messages can arm it; cancelled at stop.
extern plat::delayed_work session_stats_dwork;

// Work function of session_stats_dwork: one round.
void session_stats_timer_timeout(plat::work_struct *work);

}  // namespace lumo
