// Socket buffers: data movement, header offsets across head-room expansion, references.
#include "platform/skbuff.h"

#include <cerrno>

#include "fixture.h"

namespace lumo::test {
namespace {

using plat::sk_buff;

class skbuff_test : public sim_test {
  protected:
    // The leak check runs before the base class tears down, so each test here must have dropped
    // all its buffer references by its end.
    void TearDown() override {
        expect_no_leaks();
        sim_test::TearDown();
    }
};

TEST_F(skbuff_test, PutPushPullTrimKeepTheAreasConsistent) {
    sk_buff *skb = plat::alloc_skb(64, plat::GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(plat::skb_headroom(skb), 0u);
    EXPECT_EQ(plat::skb_tailroom(skb), 64u);
    // Reserving moves the empty data area forward and is valid only before any data is put. Of 64
    // bytes, 16 become head room and 48 tail room; the 6-byte put then leaves 42.
    plat::skb_reserve(skb, 16);
    const uint8_t body[] = {1, 2, 3, 4, 5, 6};
    plat::skb_put_data(skb, body, sizeof(body));
    EXPECT_EQ(skb->len, 6u);
    EXPECT_EQ(plat::skb_headroom(skb), 16u);
    EXPECT_EQ(plat::skb_tailroom(skb), 42u);
    unsigned char *front = plat::skb_push(skb, 4);
    EXPECT_EQ(front, skb->data);
    EXPECT_EQ(skb->len, 10u);
    EXPECT_EQ(plat::skb_headroom(skb), 12u);
    EXPECT_EQ(plat::skb_pull(skb, 11), nullptr);  // more than there is: unchanged
    EXPECT_EQ(skb->len, 10u);
    EXPECT_EQ(plat::skb_pull(skb, 4), skb->data);
    EXPECT_EQ(skb->data[0], 1);
    plat::skb_trim(skb, 2);
    EXPECT_EQ(skb->len, 2u);
    EXPECT_EQ(plat::skb_tail_pointer(skb), skb->data + 2);
    // The trim left the old bytes 3, 4 and 5 just behind the tail, so reading zeros here proves
    // they were overwritten.
    const unsigned char *zeros = plat::skb_put_zero(skb, 3);
    EXPECT_EQ(zeros[0] | zeros[1] | zeros[2], 0);
    plat::kfree_skb(skb);
}

TEST_F(skbuff_test, ExpandHeadMovesContentsAndHeaderOffsets) {
    // A received frame: 14-byte link-layer header, 20-byte IP header, data at the payload.
    sk_buff *skb = plat::alloc_skb(50, plat::GFP_ATOMIC);
    for (uint8_t i = 0; i < 50; ++i) {
        *plat::skb_put(skb, 1) = i;
    }
    // Each reset records the current data position, so it has to come before the pull that moves
    // past that header: link layer at 0, network at 14, data at 34.
    plat::skb_reset_mac_header(skb);
    (void)plat::skb_pull(skb, 14);
    plat::skb_reset_network_header(skb);
    (void)plat::skb_pull(skb, 20);
    skb->skb_iif = 7;
    ASSERT_EQ(plat::pskb_expand_head(skb, 40, 8, plat::GFP_ATOMIC), 0);
    // The 40 new bytes add to the 34 already pulled. The old tail room was 0, so the tail has just
    // the 8 requested.
    EXPECT_EQ(plat::skb_headroom(skb), 74u);
    EXPECT_EQ(plat::skb_tailroom(skb), 8u);
    EXPECT_EQ(skb->len, 16u);
    EXPECT_EQ(skb->data[0], 34);
    EXPECT_EQ(plat::skb_mac_header(skb)[0], 0);
    EXPECT_EQ(plat::skb_network_header(skb)[0], 14);
    // An offset that was never set stays at -1 and is not shifted by the 40 bytes added in front.
    EXPECT_EQ(skb->transport_header, -1);
    EXPECT_EQ(skb->skb_iif, 7u);
    // The frame can now be put back in front together with 40 bytes of prefix.
    plat::skb_push(skb, static_cast<uint32_t>(skb->data - plat::skb_mac_header(skb)));
    EXPECT_EQ(skb->data[0], 0);
    // Putting the 34 header bytes back left 40 of head room, which this push uses up: 16 + 34 + 40
    // = 90.
    plat::skb_push(skb, 40);
    EXPECT_EQ(skb->len, 90u);
    plat::consume_skb(skb);
}

TEST_F(skbuff_test, ExpandHeadFailuresLeaveTheBufferUnchanged) {
    sk_buff *skb = plat::alloc_skb(8, plat::GFP_ATOMIC);
    plat::skb_put_zero(skb, 8);
    // Kept to show that a failed expansion neither replaces nor frees the old data area.
    unsigned char *head = skb->head;
    sim::fail_alloc_nth(1);
    EXPECT_EQ(plat::pskb_expand_head(skb, 40, 0, plat::GFP_ATOMIC), -ENOMEM);
    EXPECT_EQ(skb->head, head);
    EXPECT_EQ(skb->len, 8u);
    // A shared buffer's record belongs to every holder: refused.
    sk_buff *other = plat::skb_get(skb);
    EXPECT_EQ(plat::pskb_expand_head(skb, 40, 0, plat::GFP_ATOMIC), -EINVAL);
    EXPECT_TRUE(sim::has_log("pskb_expand_head on a shared buffer"));
    // Both names point to one buffer with two references, so it takes two frees.
    plat::kfree_skb(other);
    plat::kfree_skb(skb);
}

TEST_F(skbuff_test, ReferencesAndCopies) {
    sk_buff *skb = plat::alloc_skb(16, plat::GFP_KERNEL);
    plat::skb_reserve(skb, 4);
    plat::skb_put_zero(skb, 4)[0] = 9;
    skb->member_ifindex = 3;
    skb->mac_header = 2;
    EXPECT_FALSE(plat::skb_shared(skb));
    EXPECT_EQ(plat::skb_get(skb), skb);
    EXPECT_TRUE(plat::skb_shared(skb));
    sk_buff *copy = plat::skb_copy(skb, plat::GFP_ATOMIC);
    ASSERT_NE(copy, nullptr);
    EXPECT_FALSE(plat::skb_shared(copy));
    // The copy keeps the head room, so header offsets such as mac_header = 2 carry over unchanged.
    EXPECT_EQ(plat::skb_headroom(copy), 4u);
    EXPECT_EQ(copy->len, 4u);
    EXPECT_EQ(copy->data[0], 9);
    EXPECT_EQ(copy->member_ifindex, 3u);
    EXPECT_EQ(copy->mac_header, 2);
    // Writing to the copy must not reach the original, which shows that the data area was
    // duplicated and not shared.
    copy->data[0] = 1;
    EXPECT_EQ(skb->data[0], 9);
    plat::consume_skb(copy);
    plat::consume_skb(skb);  // one reference left
    EXPECT_FALSE(plat::skb_shared(skb));
    plat::kfree_skb(skb);
    plat::kfree_skb(nullptr);
}

TEST_F(skbuff_test, AllocationFailures) {
    for (uint64_t n : {1, 2}) {  // the record, then its data area
        // The count starts afresh at each call. With n = 2 the record exists when its data area
        // fails, so it must be given back; the leak check in TearDown would notice otherwise.
        sim::fail_alloc_nth(n);
        EXPECT_EQ(plat::alloc_skb(32, plat::GFP_ATOMIC), nullptr);
    }
    sk_buff *skb = plat::alloc_skb(32, plat::GFP_ATOMIC);
    // The source was allocated before the fault was set, so the count covers only the copy's own
    // allocations. The source is untouched and still needs its one free.
    sim::fail_alloc_nth(2);
    EXPECT_EQ(plat::skb_copy(skb, plat::GFP_ATOMIC), nullptr);
    plat::kfree_skb(skb);
}

}  // namespace
}  // namespace lumo::test
