// Handlers of the inbound message types, as the dispatcher's table names them: the receive
// and transmit engines' in control/rx_handlers.cc and control/tx_handlers.cc, the others with
// their concern in control/.
#pragma once

#include "lumo/protocol.h"
#include "platform/skbuff.h"

namespace lumo {

struct lumo_vrf;

[[nodiscard]] int lumo_tx_set_packet(lumo_vrf *vrf, plat::sk_buff *skb, const lumo_nlmsghdr *nlh);
[[nodiscard]] int lumo_tx_delete_packet(lumo_vrf *vrf, plat::sk_buff *skb,
                                        const lumo_nlmsghdr *nlh);
[[nodiscard]] int lumo_rx_set_session(lumo_vrf *vrf, plat::sk_buff *skb, const lumo_nlmsghdr *nlh);
[[nodiscard]] int lumo_rx_delete_session(lumo_vrf *vrf, plat::sk_buff *skb,
                                         const lumo_nlmsghdr *nlh);
[[nodiscard]] int handle_get_stats(lumo_vrf *vrf, plat::sk_buff *skb, const lumo_nlmsghdr *nlh);
[[nodiscard]] int handle_sync(lumo_vrf *vrf, plat::sk_buff *skb, const lumo_nlmsghdr *nlh);
[[nodiscard]] int lumo_send_tx_path_ready(lumo_vrf *vrf, plat::sk_buff *skb,
                                          const lumo_nlmsghdr *nlh);
[[nodiscard]] int set_session_stats_interval(lumo_vrf *vrf, plat::sk_buff *skb,
                                             const lumo_nlmsghdr *nlh);

}  // namespace lumo
