/* Compiled as C11 with -pedantic by the build (never run): include/lumo/bfd.h is a C header. */
#include "lumo/bfd.h"

_Static_assert(sizeof(struct lumo_tx_set_packet_msg) == 72, "payload head");

bool lumo_bfd_c_header_check(const uint8_t *pkt, size_t len, lumo_trace_fn trace) {
    uint32_t reason = 0;
    lumo_auth_key key = {{'k'}, 1, 1, {0}};
    uint8_t digest[LUMO_SHA1_DIGEST_LEN];
    lumo_sha1_cksum(pkt, (uint32_t)len, digest);
    if (trace != NULL) {
        trace(0, 1, "checked");
    }
    return lumo_packet_valid(pkt, len, &reason) && lumo_auth_header_len_for_python(1, key) == 4;
}
