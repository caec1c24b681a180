// The receive prefetch hook reads a bucket head of the session table without rx_lock while
// control threads add and delete sessions under it (engine/core/list.h). This program runs
// with real threads, and under TSan in CI, which reports a plain store racing with the
// lock-free load: so the discipline of the hash lists is checked here.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "engine/core/list.h"
#include "platform/lock.h"

namespace lumo::plat::test {
namespace {

TEST(bucket_head_read, SeesOnlyNullOrALinkedNodeWhileWritersChangeTheList) {
    constexpr int k_buckets = 4;
    constexpr int k_nodes = 16;
    constexpr int k_rounds = 20000;
    hlist_head buckets[k_buckets];
    hlist_node nodes[k_nodes];
    spinlock_t lock;
    std::atomic<bool> done{false};
    std::set<const hlist_node *> valid;
    for (const hlist_node &n : nodes) {
        valid.insert(&n);
    }
    std::thread writer([&] {
        for (int r = 0; r < k_rounds; ++r) {
            hlist_node *n = &nodes[r % k_nodes];
            spin_guard g(lock);
            if (hlist_unhashed(n)) {
                hlist_add_head(n, &buckets[(r / k_nodes) % k_buckets]);
            } else {
                hlist_del_init(n);
            }
        }
        done.store(true);
    });
    std::vector<const hlist_node *> seen;
    while (!done.load()) {
        for (const hlist_head &b : buckets) {
            const hlist_node *first = hlist_first_relaxed(&b);
            __builtin_prefetch(first);
            if (first != nullptr && seen.size() < 100000) {
                seen.push_back(first);
            }
        }
    }
    writer.join();
    for (const hlist_node *p : seen) {
        EXPECT_EQ(valid.count(p), 1U) << "a torn or stray head: " << p;
    }
    // The lists are intact after the concurrent reads: every node linked is reachable once.
    spin_guard g(lock);
    size_t linked = 0;
    for (const hlist_head &b : buckets) {
        for (const hlist_node *n = b.first; n != nullptr; n = n->next) {
            ++linked;
        }
    }
    size_t hashed = 0;
    for (const hlist_node &n : nodes) {
        hashed += hlist_unhashed(&n) ? 0 : 1;
    }
    EXPECT_EQ(linked, hashed);
}

}  // namespace
}  // namespace lumo::plat::test
