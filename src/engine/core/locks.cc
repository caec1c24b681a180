// The engine's global locks.
#include "engine/core/locks.h"

namespace lumo {

plat::spinlock_t rx_lock{LOCK_RANK_RX, "rx_lock"};
plat::spinlock_t lumo_vrf_lock{LOCK_RANK_VRF, "lumo_vrf_lock"};
plat::spinlock_t tx_lock{LOCK_RANK_TX, "tx_lock"};
plat::spinlock_t lumo_nacre_lock{LOCK_RANK_NACRE, "lumo_nacre_lock"};

}  // namespace lumo
