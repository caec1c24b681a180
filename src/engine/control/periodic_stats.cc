// Periodic session statistics.
#include "engine/control/periodic_stats.h"

namespace lumo {

plat::delayed_work session_stats_dwork;

// The round itself comes with the periodic statistics; until then nothing arms the work
// (setting the period is answered -EOPNOTSUPP).
void session_stats_timer_timeout(plat::work_struct * /*work*/) {}

}  // namespace lumo
