// The VRF record's references: a holder keeps the record of an unlisted VRF, and the last
// reference, wherever it is dropped, hands the VRF to a release in process context.
#include "control/engine_fixture.h"
#include "engine/core/vrf.h"
#include "platform/net.h"
#include "platform/timer.h"

namespace lumo::test {
namespace {

using vrf_ref_test = engine_test;

TEST_F(vrf_ref_test, ExtraReferenceKeepsTheRecordButNotTheListing) {
    boot_and_start();
    plat::net *ns = sim::create_net();
    lumo_vrf *held = find_vrf(ns);
    ASSERT_NE(held, nullptr);
    sim::release_net(ns);
    sim::advance(LUMO_VRF_CLEANUP_PERIOD_JIFFIES);
    EXPECT_EQ(find_vrf(ns), nullptr);
    EXPECT_EQ(lumo_vrf_count(), 1u);
    EXPECT_TRUE(sim::net_alive(ns));
    EXPECT_TRUE(sim::port_bound(ns, 3784));
    EXPECT_EQ(held->refcnt.load(), 1u);

    lumo_netlink_put_vrf(held);
    sim::advance(1);
    EXPECT_FALSE(sim::net_alive(ns));
}

// A holder in softirq context may drop the last reference: the release runs later in the
// cleanup thread (the sim records sleeping calls made in softirq context as errors).
lumo_vrf *softirq_held = nullptr;
void put_from_timer(plat::timer_list * /*t*/) {
    lumo_netlink_put_vrf(softirq_held);
    softirq_held = nullptr;
}

TEST_F(vrf_ref_test, LastReferenceDroppedInSoftirqIsReleasedInProcessContext) {
    boot_and_start();
    plat::net *ns = sim::create_net();
    softirq_held = find_vrf(ns);
    ASSERT_NE(softirq_held, nullptr);
    sim::release_net(ns);
    sim::advance(LUMO_VRF_CLEANUP_PERIOD_JIFFIES);
    ASSERT_TRUE(sim::net_alive(ns));

    plat::timer_list timer;
    plat::timer_setup(&timer, put_from_timer, 0);
    plat::mod_timer(&timer, sim::now() + 1);
    sim::advance(2);
    EXPECT_EQ(softirq_held, nullptr);
    EXPECT_FALSE(sim::net_alive(ns));
}

}  // namespace
}  // namespace lumo::test
