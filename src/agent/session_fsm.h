// The RFC 5880 session state machine of one BFD session, without I/O: the agent feeds it the
// Control packets that lumod passes up, the detection failures that lumod reports, and the
// operator's parameter changes; it answers with what the session must advertise, the interval
// at which to transmit, the detection time to arm, and whether a packet with Final must go out
// at once. Asynchronous mode only: Demand and echo are never advertised.
//
// Times are in microseconds. Not thread-safe: one owner per session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lumo/bfd.h"

namespace lumo::agent {

enum class bfd_state : uint8_t {
    ADMIN_DOWN = LUMO_BFD_STATE_ADMIN_DOWN,
    DOWN = LUMO_BFD_STATE_DOWN,
    INIT = LUMO_BFD_STATE_INIT,
    UP = LUMO_BFD_STATE_UP,
};

// RFC 5880 section 4.1 diagnostic codes.
enum class bfd_diag : uint8_t {
    NONE = 0,
    CONTROL_DETECTION_EXPIRED = 1,
    ECHO_FAILED = 2,
    NEIGHBOR_DOWN = 3,
    FORWARDING_RESET = 4,
    PATH_DOWN = 5,
    CONCATENATED_PATH_DOWN = 6,
    ADMIN_DOWN = 7,
    REVERSE_CONCATENATED_PATH_DOWN = 8,
};

[[nodiscard]] const char *state_name(bfd_state state);

// RFC 5880 section 6.8.3: while the session is not Up, at least one second.
inline constexpr uint32_t SLOW_TX_INTERVAL_US = 1000000;

// The mandatory section of a received BFD Control packet, in host order.
struct bfd_control {
    bfd_diag diag = bfd_diag::NONE;
    bfd_state state = bfd_state::DOWN;
    bool poll = false;
    bool final = false;
    bool cpi = false;
    bool auth = false;
    bool demand = false;
    uint8_t detect_mult = 0;
    uint8_t length = 0;
    uint32_t my_disc = 0;
    uint32_t your_disc = 0;
    uint32_t desired_min_tx_us = 0;
    uint32_t required_min_rx_us = 0;
    uint32_t required_min_echo_rx_us = 0;
};

// Decodes and checks a BFD packet (the first part of RFC 5880 section 6.8.6: version, lengths,
// authentication section layout, detect multiplier, multipoint, discriminators). 0, or -EINVAL
// when the packet must be discarded (*reason, when given, then holds an LUMO_RFC_* code).
[[nodiscard]] int decode_control(std::span<const uint8_t> bfd, bfd_control *out,
                                 uint32_t *reason = nullptr);
// RFC 5880 section 6.7: whether a received BFD packet that decode_control() accepted carries
// the authentication of a session of `auth_type` (0: none) with key `key_id` / `key`: the A bit,
// the Auth Type, the Auth Key ID, then the password or the digest. Without Sequence Number state,
// which lumod keeps for the packets it matches to a session: this also covers the ones it
// passes up without a session (Your Discriminator 0 or unknown to it) and has not checked.
[[nodiscard]] bool packet_authentic(std::span<const uint8_t> bfd, uint8_t auth_type, uint8_t key_id,
                                    std::span<const uint8_t> key);
// Encodes the mandatory section (24 bytes) into `out`; Length is set to `length`.
void encode_control(const bfd_control &in, std::span<uint8_t, LUMO_BFD_HDR_LEN> out);

// The operator's timer parameters of a session (bfd.DesiredMinTxInterval,
// bfd.RequiredMinRxInterval, bfd.DetectMult).
struct session_params {
    uint32_t desired_min_tx_us = 1000000;
    uint32_t required_min_rx_us = 1000000;
    uint8_t detect_mult = 3;
};

// What the caller must do after feeding an event.
struct fsm_result {
    bool discarded = false;          // the packet was dropped by a reception rule
    bool state_changed = false;      // session_state() differs from before the event
    bool send_final = false;         // answer a Poll: send one packet with Final now
    bool tx_changed = false;         // what the session advertises or its interval changed
    bool detection_changed = false;  // detection time changed, or detection must be (dis)armed
};

class session_fsm {
  public:
    // local_disc: bfd.LocalDiscr, non-zero and unique among the agent's sessions; auth: whether
    // the session uses authentication (bfd.AuthType non-zero).
    session_fsm(uint32_t local_disc, const session_params &params, bool auth = false);

    // RFC 5880 section 6.8.6, from "If the A bit is set and no authentication is in use" on:
    // a packet that decode_control() accepted and that lumod authenticated for this session.
    [[nodiscard]] fsm_result receive(const bfd_control &pkt);
    // The detection time passed without a valid packet (lumod's session failure; section
    // 6.8.4): Init or Up goes Down with diagnostic 1, and the remote discriminator is forgotten.
    [[nodiscard]] fsm_result detection_expired();
    // Administrative control (RFC 5880 section 6.8.16): AdminDown with diagnostic 7, or back to
    // Down.
    [[nodiscard]] fsm_result set_admin_down(bool admin_down);
    // New timer parameters (RFC 5880 section 6.8.3): while Up, a change of the transmit or receive
    // interval or of the detect multiplier starts a Poll Sequence (one at a time: a change
    // during a Poll starts another once it terminates); an increased transmit interval and a
    // reduced receive interval take effect when it terminates.
    [[nodiscard]] fsm_result set_params(const session_params &params);

    // Takes over a session that an earlier agent left running in lumod, from the last packet
    // lumod passed up for it: the remote's variables are taken from it, and the session is Up
    // when that packet shows the remote Up and addressed to this session. Else it stays as it
    // is. Whether the session is Up afterwards.
    //
    // What the earlier agent advertised is not known (lumod does not return a packet's
    // contents), so a session taken over Up starts a Poll Sequence with the configured values
    // (RFC 5880 section 6.8.3): until the Final it transmits at the remote's Required Min RX
    // Interval, which is never slower than before, and the caller leaves lumod's detection as it
    // is.
    [[nodiscard]] bool adopt(const bfd_control &last);
    // RFC 5880 section 6.8.16: how long a session that is to be deleted advertises AdminDown first,
    // so that the remote goes Down without declaring a failure: the remote's detection time of this
    // session (its Detect Mult times the current transmit interval), at least 2 s so that packets
    // at the slow rate go out. 0 when the remote was never heard from.
    [[nodiscard]] uint64_t admin_down_hold_us() const;

    // The mandatory section to advertise in the periodic packets (Length 24; the caller adds
    // the authentication section and sets A and Length).
    [[nodiscard]] bfd_control advertised() const;
    // RFC 5880 section 6.8.7: the interval between periodic transmissions before jitter; 0 when the
    // session must not transmit periodically (the remote's Required Min RX Interval is 0).
    [[nodiscard]] uint32_t tx_interval_us() const;
    // RFC 5880 section 6.8.4: the detection time of the remote system, 0 when none is known.
    [[nodiscard]] uint64_t detection_time_us() const;
    // Whether detection should be armed (the session is Up).
    [[nodiscard]] bool detection_armed() const { return state_ == bfd_state::UP; }

    [[nodiscard]] uint32_t local_disc() const { return local_disc_; }
    [[nodiscard]] uint32_t remote_disc() const { return remote_disc_; }
    [[nodiscard]] bfd_state session_state() const { return state_; }
    [[nodiscard]] bfd_state remote_state() const { return remote_state_; }
    [[nodiscard]] bfd_diag local_diag() const { return diag_; }
    [[nodiscard]] bool poll_active() const { return poll_active_; }
    [[nodiscard]] uint32_t remote_min_rx_us() const { return remote_min_rx_us_; }
    [[nodiscard]] uint32_t remote_desired_min_tx_us() const { return remote_min_tx_us_; }
    [[nodiscard]] uint8_t remote_detect_mult() const { return remote_detect_mult_; }
    [[nodiscard]] const session_params &params() const { return params_; }

  private:
    // The bfd.DesiredMinTxInterval in force: at least 1 s while not Up (RFC 5880 section 6.8.3).
    [[nodiscard]] uint32_t desired_tx_for(uint32_t configured_us) const;
    void change_state(bfd_state next, bfd_diag diag);
    void start_poll();

    uint32_t local_disc_;
    session_params params_;                     // configured values, latest
    bool auth_;                                 // bfd.AuthType != 0
    bfd_state state_ = bfd_state::DOWN;         // bfd.SessionState
    uint32_t eff_min_tx_us_;                    // bfd.DesiredMinTxInterval used to transmit
    uint32_t eff_min_rx_us_;                    // bfd.RequiredMinRxInterval used for detection
    uint32_t remote_disc_ = 0;                  // bfd.RemoteDiscr
    bfd_state remote_state_ = bfd_state::DOWN;  // bfd.RemoteSessionState
    bool remote_demand_ = false;                // bfd.RemoteDemandMode
    bfd_diag diag_ = bfd_diag::NONE;            // bfd.LocalDiag
    uint32_t remote_min_rx_us_ = 1;             // bfd.RemoteMinRxInterval, initially 1
    uint32_t remote_min_tx_us_ = 0;             // last received Desired Min TX Interval
    uint8_t remote_detect_mult_ = 0;            // last received Detect Mult
    bool poll_active_ = false;                  // a Poll Sequence is being sent
    bool poll_again_ = false;                   // timing changed during the active Poll
};

}  // namespace lumo::agent
