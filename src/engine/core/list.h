// Intrusive lists as the engine's records use them: a doubly linked circular list
// (list_head) and a hash-bucket list with a single-pointer head (hlist_head/hlist_node).
// An unlinked list_head points to itself; an unhashed hlist_node has pprev == nullptr.
#pragma once

#include <cstddef>

namespace lumo {

struct list_head {
    list_head *next = this;
    list_head *prev = this;
};

inline void INIT_LIST_HEAD(list_head *h) {
    h->next = h->prev = h;
}
[[nodiscard]] inline bool list_empty(const list_head *h) {
    return h->next == h;
}
inline void list_insert_(list_head *n, list_head *prev, list_head *next) {
    next->prev = n;
    n->next = next;
    n->prev = prev;
    prev->next = n;
}
inline void list_add(list_head *n, list_head *h) {
    list_insert_(n, h, h->next);
}
inline void list_add_tail(list_head *n, list_head *h) {
    list_insert_(n, h->prev, h);
}
inline void list_del_init(list_head *n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
    INIT_LIST_HEAD(n);
}
inline void list_move(list_head *n, list_head *h) {
    list_del_init(n);
    list_add(n, h);
}

struct hlist_node {
    hlist_node *next = nullptr;
    hlist_node **pprev = nullptr;
};
struct hlist_head {
    hlist_node *first = nullptr;
};

[[nodiscard]] inline bool hlist_unhashed(const hlist_node *n) {
    return n->pprev == nullptr;
}
// The links that a bucket's head or a node's next hold are stored with relaxed atomic stores,
// so that a reader without the list's lock may load a bucket's head (hlist_first_relaxed) to
// prefetch what it names: it gets an old or a new pointer, never a torn one, and must not
// dereference it. Everyone else reads and writes the lists under their lock as usual.
inline void hlist_add_head(hlist_node *n, hlist_head *h) {
    n->next = h->first;
    if (h->first != nullptr) {
        h->first->pprev = &n->next;
    }
    __atomic_store_n(&h->first, n, __ATOMIC_RELAXED);
    n->pprev = &h->first;
}
// A bucket's head read without the lock: only to prefetch, never to dereference.
[[nodiscard]] inline const hlist_node *hlist_first_relaxed(const hlist_head *h) {
    return __atomic_load_n(&h->first, __ATOMIC_RELAXED);
}
inline void hlist_del_init(hlist_node *n) {
    if (hlist_unhashed(n)) {
        return;
    }
    __atomic_store_n(n->pprev, n->next, __ATOMIC_RELAXED);
    if (n->next != nullptr) {
        n->next->pprev = n->pprev;
    }
    n->next = nullptr;
    n->pprev = nullptr;
}

// Where a walk of a list stopped, so that a walk resumed at a later index starts there instead
// of stepping over every earlier entry. It holds for a list whose entries are only appended
// while no entry has left it since: whoever removes an entry forgets (resets) the cursor.
struct list_cursor {
    const list_head *node = nullptr;  // the entry at `index`, or nullptr
    long index = 0;
};

// The entry of `head`'s list at which a walk to `index` starts, and its index in *at: the
// cursor's entry when it has one not past `index`, else the first one.
inline list_head *list_cursor_start(const list_cursor &c, list_head *head, long index, long *at) {
    if (c.node != nullptr && c.index <= index) {
        *at = c.index;
        return const_cast<list_head *>(c.node);
    }
    *at = 0;
    return head->next;
}

}  // namespace lumo

// The record containing a list link.
#define lumo_list_entry(ptr, type, member) \
    reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member))
