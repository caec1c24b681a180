// A kernel-like socket buffer: one linear data area with head room and tail room.
//
//   head ........ data ........ tail ........ end
//        headroom      len          tailroom
//
// Header positions (link layer, network, transport) are offsets from head, -1 when unset, so
// they survive a head-room expansion. The buffer is reference-counted: skb_get() takes an extra
// reference, consume_skb()/kfree_skb() drop one and the last frees it. A shared buffer (more
// than one reference) must not be changed. The same code serves both backends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/alloc.h"

namespace lumo::plat {

struct nl_sock;

struct sk_buff {
    unsigned char *head = nullptr;
    unsigned char *data = nullptr;
    uint32_t len = 0;   // bytes from data to tail
    uint32_t tail = 0;  // offset of tail from head
    uint32_t end = 0;   // size of the area at head
    int32_t mac_header = -1;
    int32_t network_header = -1;
    int32_t transport_header = -1;
    uint32_t skb_iif = 0;         // arrival interface index
    uint32_t member_ifindex = 0;  // member link of a bond or team it arrived on, else 0
    std::atomic<int> users{1};
    // Control-channel metadata of a request buffer: the sender's port id and privilege, and
    // the endpoint that received it.
    uint32_t portid = 0;
    bool net_admin = false;
    nl_sock *sk = nullptr;
    sk_buff *next = nullptr;  // free for the current owner's queues
};

// A buffer with `size` bytes of tail room and none at the head; nullptr when memory is short.
[[nodiscard]] sk_buff *alloc_skb(uint32_t size, gfp_t gfp);
// Drops one reference; the last frees the buffer. Null is ignored.
void kfree_skb(sk_buff *skb);    // dropped on an error path
void consume_skb(sk_buff *skb);  // dropped after successful use
// Drops one reference of every buffer of a chain linked through `next` (a detached queue).
void kfree_skb_list(sk_buff *head);
[[nodiscard]] sk_buff *skb_get(sk_buff *skb);
[[nodiscard]] inline bool skb_shared(const sk_buff *skb) {
    return skb->users.load() != 1;
}

// Appends n bytes at the tail and returns their start. The caller checks tail room first.
unsigned char *skb_put(sk_buff *skb, uint32_t n);
unsigned char *skb_put_zero(sk_buff *skb, uint32_t n);
unsigned char *skb_put_data(sk_buff *skb, const void *src, uint32_t n);
// Prepends n bytes at the data start. The caller checks head room first.
unsigned char *skb_push(sk_buff *skb, uint32_t n);
// Removes n bytes from the data start; nullptr (and no change) when fewer than n are there.
unsigned char *skb_pull(sk_buff *skb, uint32_t n);
void skb_reserve(sk_buff *skb, uint32_t n);  // only on an empty buffer
void skb_trim(sk_buff *skb, uint32_t len);
[[nodiscard]] inline uint32_t skb_headroom(const sk_buff *skb) {
    return static_cast<uint32_t>(skb->data - skb->head);
}
[[nodiscard]] inline uint32_t skb_tailroom(const sk_buff *skb) {
    return skb->end - skb->tail;
}
[[nodiscard]] inline unsigned char *skb_tail_pointer(const sk_buff *skb) {
    return skb->head + skb->tail;
}
// Grows the area by nhead bytes in front and ntail bytes behind, moving the contents (and the
// header offsets' bytes) into a new private area. 0 or -ENOMEM (the buffer is then unchanged).
// Holders of a shared buffer share its record, so a shared buffer is refused with -EINVAL (and
// a warning); take a private one with skb_copy() first.
[[nodiscard]] int pskb_expand_head(sk_buff *skb, uint32_t nhead, uint32_t ntail, gfp_t gfp);
// A private copy with the same metadata; nullptr when memory is short.
[[nodiscard]] sk_buff *skb_copy(const sk_buff *skb, gfp_t gfp);

inline void skb_reset_mac_header(sk_buff *skb) {
    skb->mac_header = static_cast<int32_t>(skb->data - skb->head);
}
inline void skb_reset_network_header(sk_buff *skb) {
    skb->network_header = static_cast<int32_t>(skb->data - skb->head);
}
inline void skb_reset_transport_header(sk_buff *skb) {
    skb->transport_header = static_cast<int32_t>(skb->data - skb->head);
}
[[nodiscard]] inline bool skb_mac_header_was_set(const sk_buff *skb) {
    return skb->mac_header >= 0;
}
[[nodiscard]] inline unsigned char *skb_mac_header(const sk_buff *skb) {
    return skb->head + skb->mac_header;
}
[[nodiscard]] inline unsigned char *skb_network_header(const sk_buff *skb) {
    return skb->head + skb->network_header;
}
[[nodiscard]] inline unsigned char *skb_transport_header(const sk_buff *skb) {
    return skb->head + skb->transport_header;
}

}  // namespace lumo::plat
