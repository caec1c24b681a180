// Handlers whose subsystems are not built yet. Each answers -EOPNOTSUPP; the dispatcher has
// already refused messages shorter than the handler's fixed part. A subsystem that builds its
// handler removes the entry here and defines it in its own file.
#include <cerrno>

#include "engine/control/handlers.h"

namespace lumo {

// Transmit packets.
int lumo_tx_set_packet(lumo_vrf *, plat::sk_buff *, const lumo_nlmsghdr *) {
    return -EOPNOTSUPP;
}
int lumo_tx_delete_packet(lumo_vrf *, plat::sk_buff *, const lumo_nlmsghdr *) {
    return -EOPNOTSUPP;
}
// Receive sessions.
int lumo_rx_set_session(lumo_vrf *, plat::sk_buff *, const lumo_nlmsghdr *) {
    return -EOPNOTSUPP;
}
int lumo_rx_delete_session(lumo_vrf *, plat::sk_buff *, const lumo_nlmsghdr *) {
    return -EOPNOTSUPP;
}
// Statistics requests and dumps.
int handle_get_stats(lumo_vrf *, plat::sk_buff *, const lumo_nlmsghdr *) {
    return -EOPNOTSUPP;
}
// Sync and mark-and-sweep.
int handle_sync(lumo_vrf *, plat::sk_buff *, const lumo_nlmsghdr *) {
    return -EOPNOTSUPP;
}
// Transmit path readiness.
int lumo_send_tx_path_ready(lumo_vrf *, plat::sk_buff *, const lumo_nlmsghdr *) {
    return -EOPNOTSUPP;
}
// Periodic statistics.
int set_session_stats_interval(lumo_vrf *, plat::sk_buff *, const lumo_nlmsghdr *) {
    return -EOPNOTSUPP;
}

}  // namespace lumo
