// Transmit wheels: the timers' cadence, the walk over the slots, the backup timer and the
// release at stop. Packets are placed on slots directly, as scheduling would; a packet without
// data is counted by the transmission (no_data) and left on its slot, so it is fired again
// at every pass.
#include <utility>
#include <vector>

#include "control/engine_fixture.h"
#include "engine/tx/tx_packet.h"
#include "engine/tx/tx_wheel.h"
#include "platform/alloc.h"

namespace lumo::test {
namespace {

class wheel_test : public engine_test {
  protected:
    void SetUp() override {
        boot_and_start();  // wheels on CPUs 3, 4, 5
        sim::advance(2);   // each wheel's first run
    }
    void TearDown() override {
        for (auto [p, w] : packets_) {
            {
                plat::spin_guard_bh guard(w->lock);
                list_del_init(&p->wheel_node);
            }
            plat::kdelete(p);
        }
        engine_test::TearDown();
    }

    // A packet without data, due at `expires`, on the wheel of `cpu`, naming the wheel of
    // `owner`; the wheel's timer is re-armed the way scheduling does it.
    tx_packet *place(int cpu, unsigned long expires, int owner = -1) {
        auto *p = plat::knew<tx_packet>(plat::GFP_KERNEL);
        p->discriminator = static_cast<uint32_t>(packets_.size() + 1);
        p->wheel = static_cast<uint8_t>(owner < 0 ? cpu : owner);
        p->expires = expires;
        tx_wheel *w = wheels[cpu];
        int wheel_cpu = 0;
        {
            plat::spin_guard_bh guard(w->lock);
            list_add(&p->wheel_node, &w->slots[expires % TX_WHEEL_SLOTS]);
            wheel_cpu = w->cpu;
        }
        plat::queue_work_on(wheel_cpu, &w->wheel_work);
        packets_.emplace_back(p, w);
        return p;
    }
    static unsigned long base_of(tx_wheel *w) {
        plat::spin_guard_bh guard(w->lock);
        return w->base;
    }
    std::vector<std::pair<tx_packet *, tx_wheel *>> packets_;
};

TEST_F(wheel_test, EmptyWheelWakesEvery256JiffiesWithTheBackupBehind) {
    for (int cpu : {3, 4, 5}) {
        tx_wheel *w = wheels[cpu];
        const unsigned long base = base_of(w);
        EXPECT_TRUE(plat::timer_pending(&w->timer));
        EXPECT_EQ(w->timer.expires, base + 256);
        EXPECT_TRUE(plat::timer_pending(&w->backup_timer));
        EXPECT_EQ(w->backup_timer.expires, base + 263);
    }
    tx_wheel *w = wheels[3];
    const unsigned long base = base_of(w);
    sim::advance(256);
    EXPECT_EQ(base_of(w), base + 256);
    EXPECT_EQ(w->timer.expires, base + 512);
    EXPECT_EQ(w->backup_timer.expires, base + 519);
}

TEST_F(wheel_test, PacketOfALaterRevolutionWaitsForItsPass) {
    const unsigned long due = sim::now() + 1000;
    tx_packet *p = place(3, due);
    sim::advance_to(due - 1);
    EXPECT_EQ(p->no_data, 0u);
    sim::advance(2);
    EXPECT_EQ(p->no_data, 1u);
    sim::advance(256);
    EXPECT_EQ(p->no_data, 2u);
}

TEST_F(wheel_test, MainTimerWakesAtTheNextOccupiedSlot) {
    const unsigned long due = sim::now() + 40;
    tx_packet *p = place(3, due);
    sim::advance(2);
    EXPECT_EQ(wheels[3]->timer.expires, due);
    sim::advance_to(due - 1);
    EXPECT_EQ(p->no_data, 0u);
    sim::advance(1);
    EXPECT_EQ(p->no_data, 1u);
}

TEST_F(wheel_test, MainTimerSleepsUntilThePassThatFindsAPacketDue) {
    // A slot's packets of later revolutions do not wake the wheel at every pass; a slot with
    // more packets than the walk looks at counts as due at its next pass.
    struct {
        const char *name;
        unsigned packets;             // on the slot 40 jiffies ahead, due two revolutions later
        unsigned long expect_offset;  // of the main timer, from now
    } cases[] = {
        {"one packet", 1, 40 + 512},
        {"as many as the walk looks at", 8, 40 + 512},
        {"one more than that", 9, 40},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned long now = sim::now();
        std::vector<tx_packet *> placed;
        for (unsigned i = 0; i < c.packets; ++i) {
            placed.push_back(place(3, now + 40 + 512));
        }
        sim::advance(2);
        EXPECT_EQ(wheels[3]->timer.expires, now + c.expect_offset);
        EXPECT_EQ(wheels[3]->backup_timer.expires, now + c.expect_offset + 7);
        sim::advance_to(now + 40 + 511);
        EXPECT_EQ(placed.front()->no_data, 0u);
        sim::advance(2);
        for (tx_packet *p : placed) {
            EXPECT_EQ(p->no_data, 1u);
        }
        // Fired and left on its slot (no data), each is due again at every pass.
        for (tx_packet *p : placed) {
            plat::spin_guard_bh guard(wheels[3]->lock);
            list_del_init(&p->wheel_node);
        }
    }
}

TEST_F(wheel_test, NearestDuePacketWinsOverAnEarlierSlotOfALaterRevolution) {
    const unsigned long now = sim::now();
    tx_packet *far = place(3, now + 10 + 256);  // the first occupied slot, next revolution
    tx_packet *near = place(3, now + 100);
    sim::advance(2);
    EXPECT_EQ(wheels[3]->timer.expires, now + 100);
    sim::advance_to(now + 101);
    EXPECT_EQ(near->no_data, 1u);
    EXPECT_EQ(far->no_data, 0u);
    sim::advance_to(now + 10 + 257);
    EXPECT_EQ(far->no_data, 1u);
}

TEST_F(wheel_test, BackupTimerWalksTheWheelWhenTheMainTimerIsLate) {
    const unsigned long due = sim::now() + 50;
    tx_packet *p = place(3, due);
    sim::advance(5);
    sim::stall_cpu(3, due + 20);
    sim::advance_to(due + 6);
    EXPECT_EQ(p->no_data, 0u);
    sim::advance(2);  // due + 7, from CPU 4
    EXPECT_EQ(p->no_data, 1u);
    sim::advance_to(due + 30);
    EXPECT_EQ(p->no_data, 1u);
}

TEST_F(wheel_test, LongPauseVisitsEverySlotOnce) {
    const unsigned long t0 = sim::now();
    tx_packet *a = place(3, t0 + 10);
    tx_packet *b = place(3, t0 + 20);
    tx_packet *c = place(3, t0 + 30);
    sim::advance(1);
    sim::stall_cpu(3, t0 + 600);
    sim::stall_cpu(4, t0 + 600);
    sim::advance_to(t0 + 601);
    EXPECT_EQ(a->no_data, 1u);
    EXPECT_EQ(b->no_data, 1u);
    EXPECT_EQ(c->no_data, 1u);
}

TEST_F(wheel_test, PacketOnAForeignWheelIsWarnedAboutOnceAndStillFired) {
    const unsigned long due = sim::now() + 20;
    tx_packet *p = place(3, due, 4);
    sim::advance_to(due + 1);
    EXPECT_EQ(p->no_data, 1u);
    sim::advance(256);
    EXPECT_EQ(p->no_data, 2u);
    EXPECT_EQ(sim::count_logs("is not its wheel's"), 1u);
}

TEST_F(wheel_test, MainTimerMovedToAnotherCpuIsFollowed) {
    tx_wheel *w = wheels[3];
    sim::set_current_cpu(5);
    plat::mod_timer(&w->timer, sim::now() + 1);  // as if CPU 3 had gone offline
    sim::set_current_cpu(0);
    sim::advance(2);
    EXPECT_EQ(sim::count_logs("lumo Tx: lumo timer changed CPU: previous=3, current=5"), 1u);
    {
        plat::spin_guard_bh guard(w->lock);
        EXPECT_EQ(w->cpu, 5);
    }
    // Re-arming work goes to the new CPU: a packet placed now is still fired on time.
    const unsigned long due = sim::now() + 30;
    tx_packet *p = place(3, due);
    sim::advance_to(due + 1);
    EXPECT_EQ(p->no_data, 1u);
    EXPECT_EQ(sim::count_logs("timer changed CPU"), 1u);
}

}  // namespace
}  // namespace lumo::test
