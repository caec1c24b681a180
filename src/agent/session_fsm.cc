/*
 * Translates BFD Control packets to and from wire bytes, tests their authentication, and runs one
 * session's state, Poll Sequence and timers. A received packet passes decode_control() first;
 * receive() then matches it to the session, stores the remote's values, ends a Poll on Final and
 * only after that picks the next state. Timers exist twice: params_ holds the configured values
 * that advertised() draws on, eff_min_tx_us_ and eff_min_rx_us_ the ones in force, and they can
 * differ during a Poll. State changes go through change_state(), except in adopt().
 */
#include "agent/session_fsm.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/bfd/wire.h"

namespace lumo::agent {

using bfd::get_be32;
using bfd::put_be32;

const char *state_name(bfd_state state) {
    switch (state) {
        case bfd_state::ADMIN_DOWN:
            return "AdminDown";
        case bfd_state::DOWN:
            return "Down";
        case bfd_state::INIT:
            return "Init";
        case bfd_state::UP:
            return "Up";
    }
    return "?";
}

int decode_control(std::span<const uint8_t> bfd, bfd_control *out, uint32_t *reason) {
    uint32_t why = 0;
    // The reads below use fixed offsets and test no length themselves, so this check must pass
    // first. On failure *out keeps its old content; on success *reason is left alone.
    if (!lumo_packet_valid(bfd.data(), bfd.size(), &why)) {
        if (reason)
            *reason = why;
        return -EINVAL;
    }
    bfd_control c;
    c.diag = static_cast<bfd_diag>(bfd[LUMO_BFD_OFF_VERS_DIAG] & LUMO_BFD_DIAG_MASK);
    const uint8_t flags = bfd[LUMO_BFD_OFF_FLAGS];
    // State and flags share one byte: the mask drops the flag bits and the shift brings the state
    // down to the bfd_state numbers. encode_control() does the reverse.
    c.state = static_cast<bfd_state>((flags & LUMO_BFD_STATE_MASK) >> LUMO_BFD_STATE_SHIFT);
    c.poll = flags & LUMO_BFD_FLAG_POLL;
    c.final = flags & LUMO_BFD_FLAG_FINAL;
    c.cpi = flags & LUMO_BFD_FLAG_CPI;
    c.auth = flags & LUMO_BFD_FLAG_AUTH;
    c.demand = flags & LUMO_BFD_FLAG_DEMAND;
    c.detect_mult = bfd[LUMO_BFD_OFF_DETECT_MULT];
    c.length = bfd[LUMO_BFD_OFF_LENGTH];
    c.my_disc = get_be32(bfd.data() + LUMO_BFD_OFF_MY_DISC);
    c.your_disc = get_be32(bfd.data() + LUMO_BFD_OFF_YOUR_DISC);
    c.desired_min_tx_us = get_be32(bfd.data() + LUMO_BFD_OFF_DESIRED_MIN_TX);
    c.required_min_rx_us = get_be32(bfd.data() + LUMO_BFD_OFF_REQUIRED_MIN_RX);
    c.required_min_echo_rx_us = get_be32(bfd.data() + LUMO_BFD_OFF_REQUIRED_MIN_ECHO_RX);
    *out = c;
    return 0;
}

bool packet_authentic(std::span<const uint8_t> bfd, uint8_t auth_type, uint8_t key_id,
                      std::span<const uint8_t> key) {
    if (bfd.size() < LUMO_BFD_HDR_LEN)
        return false;
    const bool a_bit = bfd[LUMO_BFD_OFF_FLAGS] & LUMO_BFD_FLAG_AUTH;
    if (auth_type == LUMO_AUTH_NONE)
        return !a_bit;
    const size_t length = bfd[LUMO_BFD_OFF_LENGTH];
    // The order matters: the last two tests read bytes that are present only if the length tests
    // before them passed. Received bytes beyond Length are left out of the copy below.
    if (!a_bit || length <= LUMO_BFD_OFF_AUTH_KEY_ID || length > bfd.size() ||
        bfd[LUMO_BFD_OFF_AUTH_TYPE] != auth_type || bfd[LUMO_BFD_OFF_AUTH_KEY_ID] != key_id)
        return false;
    // Verified on a copy: the check puts the key in the digest field for a while.
    std::vector<uint8_t> copy(bfd.begin(), bfd.begin() + static_cast<std::ptrdiff_t>(length));
    lumo_auth_key keys[2] = {};
    // A key shorter than LUMO_AUTH_KEY_LEN stays padded with the zeros of the initializer; a
    // longer one is cut to that length.
    if (!key.empty())  // an empty span may have no data at all
        std::memcpy(keys[0].key, key.data(), std::min<size_t>(key.size(), LUMO_AUTH_KEY_LEN));
    keys[0].key_id = key_id;
    keys[0].valid = 1;
    const bool ok = lumo_bfd_secret_valid(copy.data(), keys, nullptr);
    // The compiler must keep writes through a volatile pointer, while it may drop a plain memset
    // of a local that is never read again.
    volatile uint8_t *wipe = keys[0].key;
    for (size_t i = 0; i < LUMO_AUTH_KEY_LEN; ++i)
        wipe[i] = 0;
    return ok;
}

void encode_control(const bfd_control &in, std::span<uint8_t, LUMO_BFD_HDR_LEN> out) {
    // The mask keeps an oversized diagnostic from spilling into the version bits above it.
    out[LUMO_BFD_OFF_VERS_DIAG] = static_cast<uint8_t>(
        (LUMO_BFD_VERSION << 5) | (static_cast<uint8_t>(in.diag) & LUMO_BFD_DIAG_MASK));
    uint8_t flags = static_cast<uint8_t>(static_cast<uint8_t>(in.state) << LUMO_BFD_STATE_SHIFT);
    if (in.poll)
        flags |= LUMO_BFD_FLAG_POLL;
    if (in.final)
        flags |= LUMO_BFD_FLAG_FINAL;
    if (in.cpi)
        flags |= LUMO_BFD_FLAG_CPI;
    if (in.auth)
        flags |= LUMO_BFD_FLAG_AUTH;
    if (in.demand)
        flags |= LUMO_BFD_FLAG_DEMAND;
    out[LUMO_BFD_OFF_FLAGS] = flags;
    out[LUMO_BFD_OFF_DETECT_MULT] = in.detect_mult;
    out[LUMO_BFD_OFF_LENGTH] = in.length;
    put_be32(out.data() + LUMO_BFD_OFF_MY_DISC, in.my_disc);
    put_be32(out.data() + LUMO_BFD_OFF_YOUR_DISC, in.your_disc);
    put_be32(out.data() + LUMO_BFD_OFF_DESIRED_MIN_TX, in.desired_min_tx_us);
    put_be32(out.data() + LUMO_BFD_OFF_REQUIRED_MIN_RX, in.required_min_rx_us);
    put_be32(out.data() + LUMO_BFD_OFF_REQUIRED_MIN_ECHO_RX, in.required_min_echo_rx_us);
}

// desired_tx_for() reads state_, so state_ must stay declared before eff_min_tx_us_: members are
// initialized in declaration order. A new session is Down, so 50000 configured starts with 1000000
// in force.
session_fsm::session_fsm(uint32_t local_disc, const session_params &params, bool auth)
    : local_disc_(local_disc),
      params_(params),
      auth_(auth),
      eff_min_tx_us_(desired_tx_for(params.desired_min_tx_us)),
      eff_min_rx_us_(params.required_min_rx_us) {}

// The result follows the current state_: 50000 configured gives 1000000 in Down and 50000 in Up,
// while 2000000 gives 2000000 in both.
uint32_t session_fsm::desired_tx_for(uint32_t configured_us) const {
    return state_ == bfd_state::UP ? configured_us : std::max(configured_us, SLOW_TX_INTERVAL_US);
}

void session_fsm::start_poll() {
    poll_active_ = true;
    poll_again_ = false;
}

// Leaving or entering Up changes the transmit interval in force (RFC 5880 section 6.8.3): outside
// Up every configured value applies at once, with the slow floor; entering Up advertises the
// configured interval, which a Poll Sequence confirms.
void session_fsm::change_state(bfd_state next, bfd_diag diag) {
    // Taken before state_ is replaced, because desired_tx_for() depends on it. With 50000
    // configured, going from Init to Up gives 1000000 here and 50000 afterwards, so a Poll starts;
    // with 2000000 both are equal and no Poll is needed.
    const uint32_t advertised_before = desired_tx_for(params_.desired_min_tx_us);
    state_ = next;
    diag_ = diag;
    if (next == bfd_state::UP) {
        const uint32_t advertised_now = desired_tx_for(params_.desired_min_tx_us);
        if (advertised_now != advertised_before) {
            start_poll();
            eff_min_tx_us_ = std::min(eff_min_tx_us_, advertised_now);
        }
    } else {
        // Polls run only in Up. Clearing both flags keeps a Final that arrives later from ending a
        // Poll of the previous Up period.
        poll_active_ = false;
        poll_again_ = false;
        eff_min_tx_us_ = desired_tx_for(params_.desired_min_tx_us);
        eff_min_rx_us_ = params_.required_min_rx_us;
    }
}

fsm_result session_fsm::receive(const bfd_control &pkt) {
    fsm_result r;
    // RFC 5880 section 6.8.6: a non-zero Your Discriminator selects the session; zero is only valid
    // in Down and AdminDown (decode_control has checked that).
    if (pkt.your_disc != 0 && pkt.your_disc != local_disc_) {
        r.discarded = true;
        return r;
    }
    // Like the discriminator check above, this returns before anything is stored, so a packet that
    // does not fit the session cannot alter the remote's values.
    if (pkt.auth != auth_) {
        r.discarded = true;
        return r;
    }
    // These snapshots must come before the remote's values are stored, since those feed your_disc,
    // the transmit interval and the detection time compared at the end.
    const bfd_state state_before = state_;
    const bfd_control adv_before = advertised();
    const uint32_t tx_before = tx_interval_us();
    const uint64_t detect_before = detection_time_us();

    remote_disc_ = pkt.my_disc;
    remote_state_ = pkt.state;
    remote_demand_ = pkt.demand;
    remote_min_rx_us_ = pkt.required_min_rx_us;
    remote_min_tx_us_ = pkt.desired_min_tx_us;
    remote_detect_mult_ = pkt.detect_mult;

    // RFC 5880 section 6.5: Final ends the Poll Sequence; the new intervals now apply in full.
    if (pkt.final && poll_active_) {
        poll_active_ = false;
        eff_min_tx_us_ = desired_tx_for(params_.desired_min_tx_us);
        eff_min_rx_us_ = params_.required_min_rx_us;
        // start_poll() clears poll_again_, so several parameter changes during one Poll lead to a
        // single further sequence.
        if (poll_again_)
            start_poll();
    }

    if (state_ != bfd_state::ADMIN_DOWN) {
        if (pkt.state == bfd_state::ADMIN_DOWN) {
            // A session already in Down is left alone, which preserves the diagnostic of its last
            // failure.
            if (state_ != bfd_state::DOWN)
                change_state(bfd_state::DOWN, bfd_diag::NEIGHBOR_DOWN);
        } else if (state_ == bfd_state::DOWN) {
            // Init keeps the diagnostic of the failure until the session is Up again.
            if (pkt.state == bfd_state::DOWN)
                change_state(bfd_state::INIT, diag_);
            else if (pkt.state == bfd_state::INIT)
                change_state(bfd_state::UP, bfd_diag::NONE);
        } else if (state_ == bfd_state::INIT) {
            if (pkt.state == bfd_state::INIT || pkt.state == bfd_state::UP)
                change_state(bfd_state::UP, bfd_diag::NONE);
        } else if (pkt.state == bfd_state::DOWN) {
            change_state(bfd_state::DOWN, bfd_diag::NEIGHBOR_DOWN);
        }
        r.send_final = pkt.poll;
    } else {
        // In local AdminDown the remote's values above are still stored, but the state stays and a
        // Poll gets no Final.
        r.discarded = true;
    }

    const bfd_control adv_after = advertised();
    r.state_changed = state_ != state_before;
    r.tx_changed = tx_interval_us() != tx_before || adv_after.state != adv_before.state ||
                   adv_after.diag != adv_before.diag || adv_after.poll != adv_before.poll ||
                   adv_after.your_disc != adv_before.your_disc ||
                   adv_after.desired_min_tx_us != adv_before.desired_min_tx_us;
    // A state change counts even if the time is the same, because detection_armed() depends on the
    // state.
    r.detection_changed = r.state_changed || detection_time_us() != detect_before;
    return r;
}

fsm_result session_fsm::detection_expired() {
    fsm_result r;
    // A report that comes in Down or AdminDown changes nothing, so the recorded diagnostic
    // survives.
    if (state_ != bfd_state::INIT && state_ != bfd_state::UP)
        return r;
    change_state(bfd_state::DOWN, bfd_diag::CONTROL_DETECTION_EXPIRED);
    // RFC 5880 section 6.8.1: bfd.RemoteDiscr is zeroed when a Detection Time passes without a
    // packet.
    remote_disc_ = 0;
    remote_state_ = bfd_state::DOWN;
    remote_demand_ = false;
    // Back to the initial 1 and not 0: with 0, tx_interval_us() would return 0 and the periodic
    // packets would stop.
    remote_min_rx_us_ = 1;
    r.state_changed = r.tx_changed = r.detection_changed = true;
    return r;
}

fsm_result session_fsm::set_admin_down(bool admin_down) {
    fsm_result r;
    // Already as asked. This also covers set_admin_down(false) in Init or Up, which must not push
    // a running session to Down.
    if (admin_down == (state_ == bfd_state::ADMIN_DOWN))
        return r;
    if (admin_down)
        change_state(bfd_state::ADMIN_DOWN, bfd_diag::ADMIN_DOWN);
    else
        change_state(bfd_state::DOWN, bfd_diag::NONE);
    r.state_changed = r.tx_changed = r.detection_changed = true;
    return r;
}

fsm_result session_fsm::set_params(const session_params &params) {
    fsm_result r;
    const bfd_control adv_before = advertised();
    const uint32_t tx_before = tx_interval_us();
    const uint64_t detect_before = detection_time_us();
    // Compared before params_ is overwritten; setting equal values while Up therefore starts no
    // Poll.
    const bool timing_changed = params.desired_min_tx_us != params_.desired_min_tx_us ||
                                params.required_min_rx_us != params_.required_min_rx_us ||
                                params.detect_mult != params_.detect_mult;
    params_ = params;
    if (state_ != bfd_state::UP) {
        eff_min_tx_us_ = desired_tx_for(params_.desired_min_tx_us);
        eff_min_rx_us_ = params_.required_min_rx_us;
    } else if (timing_changed) {
        // RFC 5880 section 6.8.3: a faster transmit interval and a longer receive interval are safe
        // at once; a slower transmit interval and a shorter receive interval wait for the Final.
        eff_min_tx_us_ = std::min(eff_min_tx_us_, params_.desired_min_tx_us);
        // Shortening the receive interval from 300000 to 100000 keeps 300000 in force for now, as
        // the remote may still send at the old pace; raising it to 500000 applies at once.
        eff_min_rx_us_ = std::max(eff_min_rx_us_, params_.required_min_rx_us);
        if (poll_active_)
            poll_again_ = true;
        else
            start_poll();
    }
    const bfd_control adv_after = advertised();
    r.tx_changed = tx_interval_us() != tx_before || adv_after.poll != adv_before.poll ||
                   adv_after.detect_mult != adv_before.detect_mult ||
                   adv_after.desired_min_tx_us != adv_before.desired_min_tx_us ||
                   adv_after.required_min_rx_us != adv_before.required_min_rx_us;
    // The local detect_mult plays no part here: detection_time_us() uses the remote's multiplier,
    // so a change of the local one shows in tx_changed.
    r.detection_changed = detection_time_us() != detect_before;
    return r;
}

bool session_fsm::adopt(const bfd_control &last) {
    // A packet addressed to another session gives nothing. Your Discriminator 0 does pass: the
    // remote's values are then stored, but the packet cannot bring the session Up.
    if (last.your_disc != 0 && last.your_disc != local_disc_)
        return state_ == bfd_state::UP;
    remote_disc_ = last.my_disc;
    remote_state_ = last.state;
    remote_demand_ = last.demand;
    remote_min_rx_us_ = last.required_min_rx_us;
    remote_min_tx_us_ = last.desired_min_tx_us;
    remote_detect_mult_ = last.detect_mult;
    if (last.state == bfd_state::UP && last.your_disc == local_disc_ &&
        state_ != bfd_state::ADMIN_DOWN) {
        // Set directly, because change_state() would start a Poll only if the advertised interval
        // moved, and here one is needed in any case.
        state_ = bfd_state::UP;
        diag_ = bfd_diag::NONE;
        start_poll();
        // tx_interval_us() is then the remote's Required Min RX Interval: the earlier interval
        // was at least that.
        eff_min_tx_us_ = std::min(params_.desired_min_tx_us, remote_min_rx_us_);
        eff_min_rx_us_ = params_.required_min_rx_us;
    }
    return state_ == bfd_state::UP;
}

uint64_t session_fsm::admin_down_hold_us() const {
    if (remote_detect_mult_ == 0)
        return 0;
    constexpr uint64_t MIN_HOLD_US = 2 * uint64_t{SLOW_TX_INTERVAL_US};
    // tx_interval_us() can be 0 when the remote wants no periodic packets; eff_min_tx_us_ then
    // supplies the interval.
    const uint64_t interval = std::max(tx_interval_us(), eff_min_tx_us_);
    return std::max(MIN_HOLD_US, uint64_t{remote_detect_mult_} * interval);
}

bfd_control session_fsm::advertised() const {
    bfd_control c;
    c.diag = diag_;
    c.state = state_;
    c.poll = poll_active_;
    c.auth = auth_;
    c.detect_mult = params_.detect_mult;
    c.length = LUMO_BFD_HDR_LEN;
    c.my_disc = local_disc_;
    c.your_disc = remote_disc_;
    // The configured value goes out even while eff_min_tx_us_ differs: the remote has to see it
    // before its Final can confirm it.
    c.desired_min_tx_us = desired_tx_for(params_.desired_min_tx_us);
    c.required_min_rx_us = params_.required_min_rx_us;
    c.required_min_echo_rx_us = 0;
    return c;
}

uint32_t session_fsm::tx_interval_us() const {
    // RFC 5880 section 6.8.7: never periodically when the remote asks for nothing, nor while the
    // remote runs Demand mode with both sides Up.
    if (remote_min_rx_us_ == 0)
        return 0;
    if (remote_demand_ && state_ == bfd_state::UP && remote_state_ == bfd_state::UP)
        return 0;
    // The slower side wins: 50000 in force here and 200000 required by the remote give 200000.
    return std::max(eff_min_tx_us_, remote_min_rx_us_);
}

uint64_t session_fsm::detection_time_us() const {
    if (remote_detect_mult_ == 0)
        return 0;
    // Widened to 64 bits before multiplying, since 255 times a large 32-bit interval would
    // overflow. With multiplier 3, 300000 in force here and 50000 from the remote, the result is
    // 900000.
    return uint64_t{remote_detect_mult_} * std::max(eff_min_rx_us_, remote_min_tx_us_);
}

}  // namespace lumo::agent
