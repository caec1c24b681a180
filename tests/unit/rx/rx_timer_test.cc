// The detection timer: expiry, the retries while the platform reports pending packets, the
// failure broadcast through the default VRF, and expiries that lost a race with a packet or a
// re-configuration.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/rx_backlog.h"
#include "rx_fixture.h"

namespace lumo::test {
namespace {

constexpr uint32_t DISC = 0x100;
constexpr unsigned long DETECT_JIFFIES = 75;  // 3 x 100 ms at 250 Hz

class rx_timer_test : public rx_test {
  protected:
    void SetUp() override {
        rx_test::SetUp();
        ASSERT_EQ(agent_->join(LUMO_GROUP_FAILURES), 0);
    }
    void install(uint8_t detect_mult = 3) {
        session_params p;
        p.discriminator = DISC;
        p.detect_mult = detect_mult;
        ASSERT_EQ(set_session(p), 0);
    }
    static bfd_fields packet() {
        bfd_fields f;
        f.your_disc = DISC;
        return f;
    }
    // The session-failure messages the agent has been sent; drains its queue.
    std::vector<std::vector<uint8_t>> take_failures(sim::agent *a = nullptr) {
        std::vector<std::vector<uint8_t>> out;
        sim::agent *from = a != nullptr ? a : agent_;
        while (auto buf = from->recv()) {
            lumo_nlmsghdr h{};
            if (buf->size() >= sizeof(h)) {
                std::memcpy(&h, buf->data(), sizeof(h));
                if (h.nlmsg_type == LUMO_MSG_SESSION_FAILURE) {
                    out.push_back(*buf);
                }
            }
        }
        return out;
    }
    // The expiries announced by "retry rx_timeout in %lu", in order.
    static std::vector<unsigned long> retry_times() {
        std::vector<unsigned long> out;
        const std::string key = "retry rx_timeout in ";
        for (const sim::log_line &l : sim::logs()) {
            const size_t at = l.text.find(key);
            if (at != std::string::npos) {
                out.push_back(std::strtoul(l.text.c_str() + at + key.size(), nullptr, 10));
            }
        }
        return out;
    }
};

// 255 x 20 s is 5,100 s: a product that does not fit 32 bits of microseconds must not wrap to a
// shorter detection time.
TEST_F(rx_timer_test, DetectionTimeBeyondThirtyTwoBitsOfMicrosecondsIsKeptWhole) {
    session_params p;
    p.discriminator = DISC;
    p.detect_mult = 255;
    p.interval_us = 20'000'000;
    ASSERT_EQ(set_session(p), 0);
    const unsigned long start = sim::now();
    ASSERT_TRUE(receive(packet(), 4));
    EXPECT_EQ(view_session(DISC).expires, start + 5'100u * 250u);  // 250 Hz
    EXPECT_FALSE(sim::has_log("zero detect time"));
}

TEST_F(rx_timer_test, PeerThatStopsFailsTheSessionAfterTheDetectionTime) {
    install();
    sim::advance(10);
    ASSERT_TRUE(receive(packet(), 4));
    const unsigned long last = sim::now();
    sim::advance(DETECT_JIFFIES - 1);
    EXPECT_TRUE(take_failures().empty());
    EXPECT_EQ(view_session(DISC).timeouts, 0u);
    sim::advance(1);

    const std::vector<std::vector<uint8_t>> failures = take_failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], failure_message(DISC));  // the agent's bytes, unchanged
    const session_view v = view_session(DISC);
    EXPECT_EQ(v.timeouts, 1u);
    EXPECT_FALSE(v.timer_enabled);
    EXPECT_FALSE(v.timer_pending);
    EXPECT_EQ(v.expires, last + DETECT_JIFFIES);
    EXPECT_NE(v.fail_skb, nullptr);  // kept for the next failure
    EXPECT_TRUE(sim::has_log("lumo Rx: Session 256 timed out"));
    EXPECT_EQ(sim::rx_pending_calls(), 1u);

    // Later packets are compared and passed up, but detection stays disarmed.
    take_changes();
    bfd_fields down = packet();
    down.state = LUMO_BFD_STATE_DOWN;
    ASSERT_TRUE(receive(down, 4));
    EXPECT_EQ(take_changes().size(), 1u);
    EXPECT_FALSE(view_session(DISC).timer_pending);
    sim::advance(1000);
    EXPECT_EQ(view_session(DISC).timeouts, 1u);

    // A new configuration arms it again, and the same message goes out at the next failure.
    install();
    sim::advance(DETECT_JIFFIES);
    EXPECT_EQ(take_failures().size(), 1u);
    EXPECT_EQ(view_session(DISC).timeouts, 2u);
}

TEST_F(rx_timer_test, ABusyReceivePathRestartsLazilyAndAStopStillFailsOnTime) {
    // Over 100,000 packets a second (400 a jiffy at 250 Hz) a packet moves the deadline but
    // not the timer, which fires at the earlier expiry and moves on to the deadline; none of
    // those firings is a timeout or asks the hook. Below that rate each packet moves the timer.
    install();
    sim::advance(1);
    unsigned long last = 0;
    for (int beat = 0; beat < 6; ++beat) {
        for (int k = 0; k < 401; ++k) {
            ASSERT_TRUE(receive(packet(), 4));
        }
        session_view v = view_session(DISC);
        EXPECT_EQ(v.timer_expires, v.expires) << "the burst's first packet moves the timer";
        sim::advance(1);
        ASSERT_TRUE(receive(packet(), 4));
        last = sim::now();
        v = view_session(DISC);
        EXPECT_EQ(v.expires, last + DETECT_JIFFIES);
        EXPECT_EQ(v.timer_expires, last - 1 + DETECT_JIFFIES) << "busy: the timer stays put";
        sim::advance(DETECT_JIFFIES / 4);
    }
    EXPECT_EQ(view_session(DISC).timeouts, 0u);
    sim::advance_to(last + DETECT_JIFFIES - 1);  // past the timer's early expiry
    EXPECT_EQ(view_session(DISC).timeouts, 0u);
    EXPECT_FALSE(sim::has_log("lumo Rx: Session 256 timed out"));
    EXPECT_EQ(sim::rx_pending_calls(), 0u);
    EXPECT_EQ(view_session(DISC).timer_expires, last + DETECT_JIFFIES);
    sim::advance(1);
    EXPECT_EQ(view_session(DISC).timeouts, 1u);
    EXPECT_EQ(take_failures().size(), 1u);
    EXPECT_EQ(sim::rx_pending_calls(), 1u);
}

TEST_F(rx_timer_test, FailureLatchesTheDiagnosticIntoTheNextTransmissions) {
    set_global_level(2);
    for (uint32_t d : {7u, 9u}) {
        tx_params t;
        t.disc = d;
        t.latch_period_us = 1000000;
        ASSERT_EQ(install_tx(t), 0);
    }
    ASSERT_EQ(path_ready(), 0);
    session_params p;
    p.discriminator = DISC;
    p.diag = 1;  // Control Detection Time Expired
    p.latch = {7, 9};
    ASSERT_EQ(set_session(p), 0);
    sim::advance(DETECT_JIFFIES);
    ASSERT_EQ(view_session(DISC).timeouts, 1u);
    const std::vector<sim::log_line> &logs = sim::logs();
    size_t latch7 = logs.size();
    size_t latch9 = logs.size();
    for (size_t i = 0; i < logs.size(); ++i) {
        if (logs[i].text.find("Latching packet 7 with diag 1") != std::string::npos) {
            latch7 = i;
        }
        if (logs[i].text.find("Latching packet 9 with diag 1") != std::string::npos) {
            latch9 = i;
        }
    }
    ASSERT_LT(latch7, logs.size());
    ASSERT_LT(latch9, logs.size());
    EXPECT_LT(latch7, latch9);

    sim::clear_sent();
    sim::advance(26);  // one period of 100 ms
    for (uint32_t d : {7u, 9u}) {
        const std::vector<std::vector<uint8_t>> sent = sent_bfd(d);
        ASSERT_FALSE(sent.empty()) << d;
        const std::vector<uint8_t> &b = sent.front();
        EXPECT_EQ(b[0] & LUMO_BFD_DIAG_MASK, 1) << d;
        EXPECT_EQ(b[1] >> LUMO_BFD_STATE_SHIFT, LUMO_BFD_STATE_DOWN) << d;
        EXPECT_EQ(b[8] | b[9] | b[10] | b[11], 0) << d;  // Your Discriminator
    }
}

TEST_F(rx_timer_test, SessionWithoutLatchListLatchesNothing) {
    set_global_level(2);
    install();
    sim::advance(DETECT_JIFFIES);
    EXPECT_EQ(view_session(DISC).timeouts, 1u);
    EXPECT_FALSE(sim::has_log("Latching packet"));
}

TEST_F(rx_timer_test, PendingPacketsRetryWithGrowingDelaysUpToTheCap) {
    set_global_level(2);
    install();
    sim::set_rx_pending(1);
    sim::advance(DETECT_JIFFIES + 5 + 10 + 20 + 40 + 80 + 160 + 250 + 250);
    const std::vector<unsigned long> retries = retry_times();
    ASSERT_EQ(retries.size(), 9u);
    const unsigned long expected_delays[] = {5, 10, 20, 40, 80, 160, 250, 250, 250};
    unsigned long previous = DETECT_JIFFIES;
    for (size_t i = 0; i < retries.size(); ++i) {
        EXPECT_EQ(retries[i] - previous, expected_delays[i]) << i;
        previous = retries[i];
    }
    // The cap is announced from the sixth retry (delay 160) on.
    EXPECT_EQ(sim::count_logs("lumo Rx: Reached the retry timeout cap (1000 ms) for session 256"),
              4u);
    EXPECT_TRUE(take_failures().empty());
    EXPECT_EQ(view_session(DISC).timeouts, 0u);
    EXPECT_EQ(view_session(DISC).expires, DETECT_JIFFIES);  // retries leave it alone

    sim::set_rx_pending(0);
    sim::advance(250);
    EXPECT_EQ(take_failures().size(), 1u);
    EXPECT_EQ(view_session(DISC).timeouts, 1u);
}

TEST_F(rx_timer_test, PacketDuringRetriesRestartsTheFullDetectionTime) {
    install();
    sim::set_rx_pending(1);
    sim::advance(DETECT_JIFFIES + 5);  // two retries: at the expiry and 5 jiffies later
    EXPECT_EQ(view_session(DISC).retry_jiffies, 20u);
    ASSERT_TRUE(receive(packet()));
    const session_view v = view_session(DISC);
    EXPECT_EQ(v.retry_jiffies, 5u);
    EXPECT_EQ(v.expires, sim::now() + DETECT_JIFFIES);
    sim::set_rx_pending(0);
    sim::advance(DETECT_JIFFIES - 1);
    EXPECT_EQ(view_session(DISC).timeouts, 0u);
    sim::advance(1);
    EXPECT_EQ(view_session(DISC).timeouts, 1u);
}

TEST_F(rx_timer_test, HookIsAskedAboutTheSessionItsMemberLinkAndExpiry) {
    static const plat::net *seen_ns;
    static uint32_t seen_disc;
    static int seen_member;
    static unsigned long seen_expires;
    plat::dma_rx_packets_pending = [](const plat::net *ns, uint32_t disc, int member,
                                      unsigned long expires) -> uint8_t {
        seen_ns = ns;
        seen_disc = disc;
        seen_member = member;
        seen_expires = expires;
        return 0;
    };
    install();
    ASSERT_TRUE(receive(packet(), 9));
    const unsigned long expires = view_session(DISC).expires;
    sim::advance(DETECT_JIFFIES);
    EXPECT_EQ(seen_ns, vrf_->net);
    EXPECT_EQ(seen_disc, DISC);
    EXPECT_EQ(seen_member, 9);
    EXPECT_EQ(seen_expires, expires);
    EXPECT_EQ(view_session(DISC).timeouts, 1u);
}

TEST_F(rx_timer_test, MissingHookMeansNothingPending) {
    plat::dma_rx_packets_pending = nullptr;
    install();
    sim::advance(DETECT_JIFFIES);
    EXPECT_EQ(view_session(DISC).timeouts, 1u);
}

TEST_F(rx_timer_test, ZeroDetectionTimeFailsAtTheNextTick) {
    install(0);
    sim::advance(1);
    EXPECT_EQ(view_session(DISC).timeouts, 1u);
    EXPECT_EQ(take_failures().size(), 1u);
}

TEST_F(rx_timer_test, FailuresOfEveryNamespaceAreBroadcastInTheInitialOne) {
    plat::net *b_ns = sim::create_net();
    plat::net *c_ns = sim::create_net();
    sim::agent *b = sim::connect(b_ns);
    sim::agent *c = sim::connect(c_ns);
    ASSERT_EQ(b->join(LUMO_GROUP_FAILURES), 0);
    ASSERT_EQ(c->join(LUMO_GROUP_FAILURES), 0);
    session_params p;
    p.discriminator = 0x201;
    ASSERT_EQ(set_session(p, b), 0);
    p.discriminator = 0x301;
    ASSERT_EQ(set_session(p, c), 0);
    sim::advance(DETECT_JIFFIES);
    const std::vector<std::vector<uint8_t>> failures = take_failures();
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0], failure_message(0x201));
    EXPECT_EQ(failures[1], failure_message(0x301));
    EXPECT_TRUE(take_failures(b).empty());
    EXPECT_TRUE(take_failures(c).empty());
}

TEST_F(rx_timer_test, FailureWithoutListenerOrDefaultVrfIsCountedAndStillFailsTheSession) {
    set_global_level(2);
    ASSERT_EQ(agent_->leave(LUMO_GROUP_FAILURES), 0);
    install();
    sim::advance(DETECT_JIFFIES);
    EXPECT_EQ(vrf_->failure_errors.load(), 1u);
    EXPECT_TRUE(sim::has_log("lumo Netlink: Error sending session failure -3"));
    EXPECT_EQ(view_session(DISC).timeouts, 1u);

    // With no VRF listed there is no default VRF to send through.
    {
        plat::spin_guard_bh guard(lumo_vrf_lock);
        list_del_init(&vrf_->list);
    }
    install();
    sim::advance(DETECT_JIFFIES);
    {
        plat::spin_guard_bh guard(lumo_vrf_lock);
        list_add_tail(&vrf_->list, &lumo_vrf_list);
    }
    EXPECT_TRUE(sim::has_log("lumo Rx: NULL default vrf"));
    EXPECT_EQ(view_session(DISC).timeouts, 2u);
    EXPECT_EQ(vrf_->failure_errors.load(), 1u);
}

// The hook runs without the session's lock, so a packet (or a re-configuration) can restart
// detection while the timeout waits for the lock; its answer is then about an expiry that no
// longer holds.
TEST_F(rx_timer_test, ExpiryOvertakenByAPacketLeavesTheSessionAlone) {
    set_global_level(2);
    static bool injected;
    injected = false;
    plat::dma_rx_packets_pending = [](const plat::net *, uint32_t, int, unsigned long) -> uint8_t {
        if (!injected) {
            injected = true;
            bfd_fields f;
            f.your_disc = DISC;
            EXPECT_TRUE(receive(f));
        }
        return 0;  // would fail the session, but the packet came in between
    };
    install();
    sim::advance(DETECT_JIFFIES);
    ASSERT_TRUE(injected);
    session_view v = view_session(DISC);
    EXPECT_EQ(v.timeouts, 0u);
    EXPECT_TRUE(v.timer_enabled);
    EXPECT_TRUE(v.timer_pending);
    EXPECT_EQ(v.expires, DETECT_JIFFIES + DETECT_JIFFIES);
    EXPECT_TRUE(retry_times().empty());
    EXPECT_TRUE(take_failures().empty());
    sim::advance(DETECT_JIFFIES);
    EXPECT_EQ(view_session(DISC).timeouts, 1u);
}

TEST_F(rx_timer_test, ExpiryOvertakenByADisarmingConfigurationLeavesTheSessionAlone) {
    static bool disarmed;
    disarmed = false;
    plat::dma_rx_packets_pending = [](const plat::net *, uint32_t, int, unsigned long) -> uint8_t {
        // What a configuration without RX_SESSION_TIMER does on another CPU.
        plat::spin_guard_bh rx_guard(rx_lock);
        lumo_session *s = lumo_find_session_locked(DISC);
        plat::spin_guard guard(s->lock);
        s->timer_enabled = 0;
        (void)plat::del_timer(&s->timer);
        disarmed = true;
        return 1;  // would retry
    };
    install();
    sim::advance(DETECT_JIFFIES);
    ASSERT_TRUE(disarmed);
    const session_view v = view_session(DISC);
    EXPECT_EQ(v.timeouts, 0u);
    EXPECT_FALSE(v.timer_pending);
    EXPECT_TRUE(take_failures().empty());
}

}  // namespace
}  // namespace lumo::test
