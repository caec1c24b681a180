// Socket buffers: one zeroed data area per buffer, both allocated through kzalloc so that the
// sim's fault injection reaches every buffer allocation.
#include "platform/skbuff.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/log.h"

namespace lumo::plat {

namespace {

// A caller wrote past the area: the buffer cannot be trusted any more (the kernel panics too).
[[noreturn]] void skb_panic(const char *what, const sk_buff *skb, uint32_t n) {
    log_warn("skbuff: %s of %u bytes: len %u tail %u end %u headroom %u", what, n, skb->len,
             skb->tail, skb->end, skb_headroom(skb));
    std::abort();
}

void free_skb(sk_buff *skb) {
    if (skb == nullptr) {
        return;
    }
    int left = skb->users.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left > 0) {
        return;
    }
    if (left < 0) {
        log_warn("skbuff: a buffer of %u bytes freed more often than referenced", skb->len);
        return;
    }
    kfree(skb->head);
    kdelete(skb);
}

}  // namespace

sk_buff *alloc_skb(uint32_t size, gfp_t gfp) {
    sk_buff *skb = knew<sk_buff>(gfp);
    if (skb == nullptr) {
        return nullptr;
    }
    // A zero-sized area still gets a distinct allocation so that head is never null.
    skb->head = static_cast<unsigned char *>(kzalloc(size == 0 ? 1 : size, gfp));
    if (skb->head == nullptr) {
        kdelete(skb);
        return nullptr;
    }
    skb->data = skb->head;
    skb->end = size;
    return skb;
}

void kfree_skb(sk_buff *skb) {
    free_skb(skb);
}

void consume_skb(sk_buff *skb) {
    free_skb(skb);
}

void kfree_skb_list(sk_buff *head) {
    while (head != nullptr) {
        sk_buff *next = head->next;
        head->next = nullptr;
        kfree_skb(head);
        head = next;
    }
}

sk_buff *skb_get(sk_buff *skb) {
    skb->users.fetch_add(1, std::memory_order_relaxed);
    return skb;
}

unsigned char *skb_put(sk_buff *skb, uint32_t n) {
    if (n > skb_tailroom(skb)) {
        skb_panic("skb_put", skb, n);
    }
    unsigned char *p = skb_tail_pointer(skb);
    skb->tail += n;
    skb->len += n;
    return p;
}

unsigned char *skb_put_zero(sk_buff *skb, uint32_t n) {
    unsigned char *p = skb_put(skb, n);
    std::memset(p, 0, n);
    return p;
}

unsigned char *skb_put_data(sk_buff *skb, const void *src, uint32_t n) {
    unsigned char *p = skb_put(skb, n);
    if (n != 0) {
        std::memcpy(p, src, n);
    }
    return p;
}

unsigned char *skb_push(sk_buff *skb, uint32_t n) {
    if (n > skb_headroom(skb)) {
        skb_panic("skb_push", skb, n);
    }
    skb->data -= n;
    skb->len += n;
    return skb->data;
}

unsigned char *skb_pull(sk_buff *skb, uint32_t n) {
    if (n > skb->len) {
        return nullptr;
    }
    skb->data += n;
    skb->len -= n;
    return skb->data;
}

void skb_reserve(sk_buff *skb, uint32_t n) {
    if (skb->len != 0 || n > skb_tailroom(skb)) {
        skb_panic("skb_reserve", skb, n);
    }
    skb->data += n;
    skb->tail += n;
}

void skb_trim(sk_buff *skb, uint32_t len) {
    if (len < skb->len) {
        skb->len = len;
        skb->tail = static_cast<uint32_t>(skb->data - skb->head) + len;
    }
}

int pskb_expand_head(sk_buff *skb, uint32_t nhead, uint32_t ntail, gfp_t gfp) {
    // Holders of a shared buffer share this record, so none of them may be handed a new area.
    if (LUMO_WARN(skb_shared(skb), "skbuff: pskb_expand_head on a shared buffer of %u bytes",
                  skb->len)) {
        return -EINVAL;
    }
    uint64_t size = uint64_t{skb->end} + nhead + ntail;
    if (size > UINT32_MAX) {
        return -ENOMEM;
    }
    auto *area = static_cast<unsigned char *>(kzalloc(static_cast<size_t>(size), gfp));
    if (area == nullptr) {
        return -ENOMEM;
    }
    // The whole old area moves, so bytes in front of data (link-layer and IP headers of a
    // received datagram) keep their offsets relative to data.
    std::memcpy(area + nhead, skb->head, skb->end);
    uint32_t data_off = skb_headroom(skb) + nhead;
    kfree(skb->head);
    skb->head = area;
    skb->data = area + data_off;
    skb->tail += nhead;
    skb->end = static_cast<uint32_t>(size);
    for (int32_t *off : {&skb->mac_header, &skb->network_header, &skb->transport_header}) {
        if (*off >= 0) {
            *off += static_cast<int32_t>(nhead);
        }
    }
    return 0;
}

sk_buff *skb_copy(const sk_buff *skb, gfp_t gfp) {
    sk_buff *n = alloc_skb(skb->end, gfp);
    if (n == nullptr) {
        return nullptr;
    }
    std::memcpy(n->head, skb->head, skb->end);
    n->data = n->head + skb_headroom(skb);
    n->len = skb->len;
    n->tail = skb->tail;
    n->mac_header = skb->mac_header;
    n->network_header = skb->network_header;
    n->transport_header = skb->transport_header;
    n->skb_iif = skb->skb_iif;
    n->member_ifindex = skb->member_ifindex;
    n->portid = skb->portid;
    n->net_admin = skb->net_admin;
    n->sk = skb->sk;
    return n;
}

}  // namespace lumo::plat
