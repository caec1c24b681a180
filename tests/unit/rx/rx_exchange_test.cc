// A whole BFD exchange on virtual time: two namespaces over a simulated link, each sending a
// transmit packet to the other and watching the other's packets with an rx session. The
// exchange runs for a minute without a false timeout; once the link is cut both sides fail
// within their detection time and advertise the latched diagnostic.
#include "rx_fixture.h"

namespace lumo::test {
namespace {

constexpr uint32_t A_DISC = 0xA1;
constexpr uint32_t B_DISC = 0xB1;
constexpr uint32_t PERIOD_US = 100000;  // 25 jiffies
constexpr uint8_t DETECT_MULT = 3;
constexpr unsigned long DETECT_JIFFIES = 75;
constexpr uint8_t DIAG_DETECTION_TIME_EXPIRED = 1;

class rx_exchange_test : public rx_test {
  protected:
    void SetUp() override {
        rx_test::SetUp();
        ASSERT_EQ(agent_->join(LUMO_GROUP_FAILURES), 0);
        a_ns_ = sim::create_net();
        b_ns_ = sim::create_net();
        a_ = sim::connect(a_ns_);
        b_ = sim::connect(b_ns_);
        ASSERT_NE(a_, nullptr);
        ASSERT_NE(b_, nullptr);
        sim::link(a_ns_, b_ns_);
        configure(a_, A_DISC, B_DISC);
        configure(b_, B_DISC, A_DISC);
        ASSERT_EQ(path_ready(), 0);
    }
    // One side: a packet that tells the peer `peer`, and a session for the peer's packets
    // that latches that packet.
    void configure(sim::agent *side, uint32_t local, uint32_t peer) {
        tx_params t;
        t.disc = local;
        t.your_disc = peer;
        t.period_us = PERIOD_US;
        t.jitter_mode = LUMO_TX_JITTER_RFC;
        t.latch_state = LUMO_BFD_STATE_DOWN;
        t.latch_period_us = 1000000;
        ASSERT_EQ(install_tx(t, side), 0);
        session_params p;
        p.discriminator = local;
        p.detect_mult = DETECT_MULT;
        p.interval_us = PERIOD_US;
        p.diag = DIAG_DETECTION_TIME_EXPIRED;
        p.latch = {local};
        ASSERT_EQ(set_session(p, side), 0);
    }
    // Discriminators of the session failures the initial namespace's listener got.
    std::vector<uint32_t> failures() {
        std::vector<uint32_t> out;
        while (auto buf = agent_->recv()) {
            lumo_nlmsghdr h{};
            std::memcpy(&h, buf->data(), sizeof(h));
            if (h.nlmsg_type == LUMO_MSG_SESSION_FAILURE) {
                uint32_t d = 0;
                std::memcpy(&d, buf->data() + LUMO_NLMSG_HDRLEN, sizeof(d));
                out.push_back(d);
            }
        }
        return out;
    }

    plat::net *a_ns_ = nullptr;
    plat::net *b_ns_ = nullptr;
    sim::agent *a_ = nullptr;
    sim::agent *b_ = nullptr;
};

TEST_F(rx_exchange_test, MinuteWithoutFalseTimeoutThenBothSidesFailAndLatchOnACut) {
    const unsigned long minute = 60ul * plat::hz();
    sim::advance(minute);
    EXPECT_TRUE(failures().empty());
    for (uint32_t d : {A_DISC, B_DISC}) {
        const session_view v = view_session(d);
        EXPECT_EQ(v.timeouts, 0u) << d;
        EXPECT_TRUE(v.timer_enabled) << d;
        // Every packet the peer sent arrived; only the first went up to the agent.
        EXPECT_GT(v.interval_stats.count, 60u * 10u) << d;
        EXPECT_EQ(v.passed_up, 1u) << d;
        EXPECT_LE(v.interval_stats.max, PERIOD_US) << d;
    }

    sim::unlink(a_ns_, b_ns_);
    sim::clear_sent();
    const unsigned long cut = sim::now();
    std::vector<std::pair<uint32_t, unsigned long>> failed;
    for (unsigned long j = 0; j <= DETECT_JIFFIES + 1 && failed.size() < 2; ++j) {
        sim::advance(1);
        for (uint32_t d : failures()) {
            failed.emplace_back(d, sim::now());
        }
    }
    ASSERT_EQ(failed.size(), 2u);
    for (const auto &[d, at] : failed) {
        EXPECT_TRUE(d == A_DISC || d == B_DISC) << d;
        // Within the detection time of the last packet, which came at most a period before.
        EXPECT_GT(at, cut + DETECT_JIFFIES - 25) << d;
        EXPECT_LE(at, cut + DETECT_JIFFIES) << d;
        EXPECT_EQ(view_session(d).timeouts, 1u);
        EXPECT_FALSE(view_session(d).timer_enabled);
    }

    // Each side's next transmission carries the diagnostic, without waiting for its agent.
    sim::advance(26);
    for (uint32_t d : {A_DISC, B_DISC}) {
        const std::vector<std::vector<uint8_t>> sent = sent_bfd(d);
        ASSERT_FALSE(sent.empty()) << d;
        const std::vector<uint8_t> &b = sent.back();
        EXPECT_EQ(b[0] & LUMO_BFD_DIAG_MASK, DIAG_DETECTION_TIME_EXPIRED) << d;
        EXPECT_EQ(b[1] >> LUMO_BFD_STATE_SHIFT, LUMO_BFD_STATE_DOWN) << d;
    }
    EXPECT_TRUE(failures().empty());  // a failed session stays failed
}

}  // namespace
}  // namespace lumo::test
