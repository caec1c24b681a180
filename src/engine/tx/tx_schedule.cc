// Packet scheduling: due time, jitter and the slot rules of the wheel.
#include "engine/tx/tx_schedule.h"

#include "engine/core/trace.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "platform/work.h"

namespace lumo {

std::atomic<uint8_t> lumo_randomize_delay{0};

uint32_t tx_jitter_us(uint32_t period_us, uint32_t jitter_mode, uint32_t r) {
    switch (jitter_mode) {
        case TX_JITTER_RFC: {
            const uint32_t span = period_us / 4;
            return span == 0 ? 0 : r % span;
        }
        case TX_JITTER_DETECT_MULT_1: {
            const uint32_t span = period_us / 7;
            return span == 0 ? 0 : r % span + period_us / 10;
        }
        default:
            return 0;
    }
}

// The caller holds the wheel's lock, which the annotations cannot name for a wheel chosen by
// the packet's index.
void schedule_packet(tx_packet *packet, uint8_t from_wheel) {
    schedule_packet_at(packet, from_wheel, plat::jiffies());
}

void schedule_packet_at(tx_packet *packet, uint8_t from_wheel,
                        unsigned long now) LUMO_NO_THREAD_SAFETY_ANALYSIS {
    tx_wheel *w = wheels[packet->wheel];
    const uint32_t d = packet->discriminator;
    if (packet->last_tx_jiffies == 0) {
        packet->last_tx_jiffies = now;
    }

    const uint64_t jiffy_us = plat::jiffies_to_usecs(1);
    const uint64_t period = packet->period;
    uint64_t delay_us = 0;
    unsigned long jitter_jiffies = 0;
    if (lumo_randomize_delay.load(std::memory_order_relaxed) == 0) {
        uint64_t cut = 0;
        if (period != 0) {
            // Half a jiffy off before the conversion rounds up: the nearest whole jiffy.
            cut = tx_jitter_us(packet->period, packet->jitter_mode, plat::get_random_u32()) +
                  jiffy_us / 2;
            jitter_jiffies = plat::usecs_to_jiffies(cut);
        }
        delay_us = cut < period ? period - cut : 0;
    } else {
        delay_us = period == 0 ? 0 : plat::get_random_u32() % period;
        packet->expires = now;
        LUMO_TRACE(3, d, "lumo Tx (%u): Scheduling packet randomize_delay period %u delay %lu", d,
                   packet->period, static_cast<unsigned long>(delay_us));
    }
    unsigned long t = packet->last_tx_jiffies + plat::usecs_to_jiffies(delay_us);

    if (packet->oob != 0) {
        if (from_wheel == 0) {
            // The out-of-band transmission is still to come: remember the regular time.
            packet->inband_expires = packet->expires;
            t = 0;
        } else {
            // It has just gone out: the regular cadence resumes no later than planned.
            packet->oob = 0;
            if (plat::time_after(t, packet->inband_expires)) {
                t = packet->inband_expires;
            }
        }
        LUMO_TRACE(3, d, "lumo Tx (%u): inband_expires=%lu (oob=%d)", d, packet->inband_expires,
                   packet->oob);
    }

    // Keep t on a slot the wheel will reach: not in the past, not on the slot just passed or
    // being walked, not at or before the point the wheel has reached.
    if (plat::time_before(t, now)) {
        t = now + 1;
    }
    if (t % TX_WHEEL_SLOTS == w->cur_slot || t % TX_WHEEL_SLOTS == w->fire_slot) {
        t++;
    }
    if (!plat::time_after(t, w->base)) {
        t = w->base + 1;
    }
    LUMO_TRACE(3, d,
               "lumo Tx (%u): Scheduling packet %u to %lu now %lu jitter %lu packet->period %u", d,
               d, t, now, jitter_jiffies, packet->period);

    list_del_init(&packet->wheel_node);
    packet->expires = t;
    list_add(&packet->wheel_node, &w->slots[t % TX_WHEEL_SLOTS]);

    // The main timer is pinned: it is re-armed from the wheel's own CPU.
    if (from_wheel == 0 && plat::time_after(w->timer.expires, t)) {
        plat::queue_work_on(w->cpu, &w->wheel_work);
    }
}

}  // namespace lumo
