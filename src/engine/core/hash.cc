// The global discriminator tables.
#include "engine/core/hash.h"

namespace lumo {

hlist_head lumo_session_ht[LUMO_SESSION_HASH_SIZE];
hlist_head lumo_packet_ht[LUMO_DISCR_HASH_SIZE];

}  // namespace lumo
