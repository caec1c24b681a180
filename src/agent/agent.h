// The agent proper: one session_fsm per configured peer, driving lumod through one liblumo
// connection in the agent's namespace. lumod transmits and watches; the agent decides what is
// sent, from the packets lumod passes up and the failures it reports.
//
// Single-threaded: every call comes from the daemon's main loop.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/config.h"
#include "agent/session_fsm.h"
#include "lumo/client.h"

namespace lumo::agent {

// One configured peer and what lumod holds for it.
struct peer_session {
    peer_config cfg;
    session_fsm fsm;
    uint32_t ifindex = 0;    // of cfg.interface, 0 when none
    uint16_t src_port = 0;   // UDP source port of the session (RFC 5881 section 4)
    time_t last_change = 0;  // wall clock of the last state change (or of the start)
    // What the installed rx session arms, to reinstall it only when that changes.
    bool rx_installed = false;
    bool rx_timer = false;
    uint8_t rx_detect_mult = 0;
    uint32_t rx_interval_us = 0;

    peer_session(const peer_config &c, uint32_t local_disc)
        : cfg(c),
          fsm(local_disc, {c.desired_min_tx_us, c.required_min_rx_us, c.detect_mult},
              c.auth_type != 0) {}
};

class agent {
  public:
    explicit agent(client::connection &conn) : conn_(conn) {}

    // Joins groups 1 and 2, reads lumod's sync dump, adopts the sessions a previous agent left
    // running for peers of `cfg` (same addresses), and installs every peer inside a
    // mark-and-sweep, deleting what no peer owns. 0 or a negative errno (*error says which
    // step failed).
    [[nodiscard]] int start(const agent_config &cfg, std::string *error);
    // Applies a new configuration: removed peers are deleted from lumod, changed addressing or
    // authentication makes a new session, changed timers go through set_params (a Poll
    // Sequence while Up).
    [[nodiscard]] int reload(const agent_config &cfg, std::string *error);
    // Handles one notification from lumod. 0, or a negative errno when lumod refused a
    // request (the agent logs it and goes on).
    int handle(const client::notification &n);
    // Deletes every peer's tx packet and rx session from lumod.
    void stop();

    // Status of every peer, with lumod's statistics of its session where lumod answers them.
    [[nodiscard]] nlohmann::json status_json();

  private:
    int add_peer(const peer_config &c, uint32_t disc);
    int delete_peer(peer_session &p);
    // Brings lumod up to date after an event of the state machine.
    int apply(peer_session &p, const fsm_result &r);
    int install_tx(peer_session &p, bool final_flag, bool out_of_band);
    int install_rx(peer_session &p, bool force);
    int on_packet_change(const client::message_view &msg);
    int on_failure(const client::message_view &msg);
    peer_session *find_by_disc(uint32_t disc);
    peer_session *find_by_addresses(std::span<const uint8_t> frame, uint32_t l3_offset,
                                    uint32_t bfd_offset);
    uint32_t new_discriminator() const;
    uint16_t new_src_port() const;

    client::connection &conn_;
    std::vector<std::unique_ptr<peer_session>> peers_;
    std::vector<uint32_t> foreign_discs_;  // in lumod but owned by no peer (kept off new ones)
};

}  // namespace lumo::agent
