// The agent proper: one session_fsm per configured peer, driving lumod through one liblumo
// connection per namespace that peers use (lumod serves each namespace as a VRF of its own,
// on an endpoint of that namespace). lumod transmits and watches; the agent decides what is
// sent, from the packets lumod passes up and the failures it reports.
//
// The connection of the agent's own namespace is always open: lumod broadcasts the failures of
// every VRF there, so the agent runs in lumod's initial namespace.
//
// Single-threaded: every call comes from the daemon's main loop.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/config.h"
#include "agent/link_tx.h"
#include "agent/peer_watch.h"
#include "agent/session_fsm.h"
#include "client/notifications.h"
#include "client/shm_reader.h"
#include "lumo/client.h"
#include "lumo/stats.h"

namespace lumo::agent {

// CLOCK_MONOTONIC in milliseconds, the clock of the agent's timers.
[[nodiscard]] int64_t monotonic_ms();
// CLOCK_MONOTONIC_RAW in nanoseconds, the clock of lumod's receive times.
[[nodiscard]] uint64_t monotonic_raw_ns();

// The connection to one namespace's VRF.
struct ns_link {
    std::string netns;  // "" for the agent's own namespace
    client::connection conn;
    bool vrf_seen = false;  // a request reached the namespace's VRF
    bool vrf_gone = false;  // lumod released the namespace's VRF since
    // The kernel's tables of the namespace, for link-level transmission: a socket that watches
    // them and one that asks them; opened when a peer first needs them.
    rtnl_socket rtnl_watch;
    rtnl_socket rtnl_query;
    bool rtnl_failed = false;  // opening them failed (logged once): IP-level
};

// One configured peer and what lumod holds for it.
struct peer_session {
    peer_config cfg;
    session_fsm fsm;
    ns_link *link = nullptr;           // the connection of the peer's namespace
    uint32_t ifindex = 0;              // of cfg.interface in that namespace, 0 when none
    std::array<uint8_t, 6> src_mac{};  // micro-BFD: the member link's address
    uint16_t src_port = 0;             // UDP source port of the session (RFC 5881 section 4)
    link_tx tx_path;                   // how the installed transmit packet goes out
    time_t last_change = 0;            // wall clock of the last state change (or of the start)
    int64_t state_since_ms = 0;        // CLOCK_MONOTONIC ms of the same
    uint32_t flaps = 0;                // times the session left Up since the agent set it up
    bfd_state last_state = bfd_state::DOWN;  // as of the last state change
    // What the installed rx session arms, to reinstall it only when that changes.
    bool rx_installed = false;
    bool rx_timer = false;
    uint8_t rx_detect_mult = 0;
    uint32_t rx_interval_us = 0;
    // Taken over Up: lumod's detection stays as the earlier agent set it until the Poll
    // Sequence of the takeover ends.
    bool keep_rx_until_final = false;
    // Removed from the configuration: advertises AdminDown until then (CLOCK_MONOTONIC ms).
    int64_t delete_at_ms = 0;
    // The last packet lumod passed up for the session (found by Your Discriminator): lumod
    // absorbs every later packet equal to it, so it is the peer's current packet for as long
    // as nothing else is passed up.
    lumo_packet_change last_prefix{};
    std::vector<uint8_t> last_frame;  // empty when none
    uint64_t packets_seen = 0;        // such packets handled (replays included)
    // Runs while detection is not armed and the peer's current packet may be one the state
    // machine has not acted on in this state (the session left Up, or was taken over): once
    // the peer sends again, the remembered packet is what it sends, and it is fed to the
    // state machine.
    peer_watch watch;

    peer_session(const peer_config &c, uint32_t local_disc)
        : cfg(c),
          fsm(local_disc, {c.desired_min_tx_us, c.required_min_rx_us, c.detect_mult},
              c.auth_type != 0) {}
};

class agent {
  public:
    // `base` carries the endpoint's name, the trusted server uid and the time-out; its netns
    // is ignored (each peer names its own).
    explicit agent(client::connect_options base) : base_(std::move(base)) {}

    // Connects to lumod in the agent's namespace and in every namespace a peer names, joins
    // the notification groups, reads each VRF's sync dump, takes over the sessions an earlier
    // agent left running for peers of `cfg` (same addresses), and installs every peer inside
    // one mark-and-sweep, deleting what no peer owns. A namespace that cannot be reached is
    // logged and its peers wait for the next reload. 0 or a negative errno (*error says which
    // step failed) when the agent's own namespace fails.
    [[nodiscard]] int start(const agent_config &cfg, std::string *error);
    // Applies a new configuration: removed peers, and peers whose session changed (addresses,
    // mode, interface, namespace or authentication), advertise AdminDown for a detection time
    // and are then deleted from lumod (a changed one is then set up anew); changed timers go
    // through set_params (a Poll Sequence while Up).
    void reload(const agent_config &cfg);
    // Handles one notification from the connection `link`. 0, or a negative errno when lumod
    // refused a request (the agent logs it and goes on).
    int handle(ns_link &link, const client::notification &n);
    // Reads what changed in the kernel's tables of `link`'s namespace (its rtnl_watch socket
    // is readable) and re-installs the transmit packets whose way out changed.
    void on_rtnl(ns_link &link);
    // The open connections; the agent's own namespace first.
    [[nodiscard]] std::vector<ns_link *> links();
    // The connection of another namespace was lost (the namespace went away, or lumod): its
    // peers are dropped from the agent and set up again by the next reload or timer round.
    void drop_link(ns_link &link);
    // Drops every connection of another namespace whose VRF lumod has released (the
    // namespace was deleted), so that the namespace can go.
    void drop_released_links();
    // How often the connections of other namespaces ask lumod whether their VRF still exists.
    static constexpr int64_t VRF_PROBE_MS = 5000;

    // Milliseconds from now_ms (CLOCK_MONOTONIC) to the next timed action, -1 when none.
    [[nodiscard]] int next_timer_ms(int64_t now_ms) const;
    // Deletes the removed peers whose AdminDown time is over, and sets up the configured peers
    // that were waiting for them or for their namespace; every VRF_PROBE_MS, marks the
    // connections whose VRF lumod no longer has.
    void run_timers(int64_t now_ms);
    // Deletes the removed peers still advertising AdminDown; the configured ones stay in lumod.
    void shutdown();

    // Status of every peer, with lumod's statistics of its session where lumod answers them.
    [[nodiscard]] nlohmann::json status_json();

  private:
    // The connection of `netns`, opened (groups joined) on first use when `connect` is set;
    // nullptr when there is none.
    ns_link *link_for(const std::string &netns, bool connect = true);
    // Sets up peers of config_ that are not running, unless a removed session with the same
    // endpoints is still advertising AdminDown or their namespace is unreachable.
    void add_missing_peers();
    int add_peer(const peer_config &c, uint32_t disc, ns_link *link);
    void retire(std::unique_ptr<peer_session> p, int64_t now_ms);
    int delete_peer(peer_session &p);
    // Brings lumod up to date after an event of the state machine.
    int apply(peer_session &p, const fsm_result &r);
    int install_tx(peer_session &p, bool final_flag, bool out_of_band);
    // How p's packet should go out now: link-level when the option is on, p is single-hop and
    // Up, and the kernel's tables of its namespace allow it; else IP-level.
    link_tx choose_path(peer_session &p);
    // Re-installs the packets of the peers on `link` (all of them when `link` is null) that
    // `changes` may concern and whose way out changed.
    void refresh_paths(const ns_link *link, const rtnl_changes &changes);
    int install_rx(peer_session &p, bool force);
    // Notes a request's result: -ENODEV from another namespace's VRF marks its link.
    int note(peer_session &p, int err);
    int on_packet_change(ns_link &link, const client::message_view &msg);
    // A packet lumod passed up on `link`, or the remembered one of a replay.
    int receive_packet(ns_link &link, const client::packet_change_view &v);
    // Keeps the packet lumod passed up for p as the one it compares later packets with.
    static void remember_packet(peer_session &p, const client::packet_change_view &v);
    // Starts watching for the peer's packets when p's detection is not armed and a packet
    // lumod holds for it could be one that the state machine has not acted on.
    static void watch_for_peer(peer_session &p, int64_t now_ms);
    // The peers whose replay is due: reads lumod's statistics of each and replays the
    // remembered packet of those whose peer sent again.
    void run_replays(int64_t now_ms);
    // lumod's statistics of p's session (*rx, *tx: whether each record came). 0 or an errno.
    // With lumod's statistics in shared memory (it refuses the request with -EINVAL), they are
    // read from the tables.
    int session_stats(peer_session &p, lumo_rx_stats *rx, bool *has_rx, lumo_tx_stats *tx,
                      bool *has_tx);
    int shm_session_stats(const peer_session &p, lumo_rx_stats *rx, bool *has_rx, lumo_tx_stats *tx,
                          bool *has_tx);
    int on_failure(const client::message_view &msg);
    peer_session *find_by_disc(uint32_t disc);
    uint32_t new_discriminator() const;
    uint16_t new_src_port() const;

    client::connect_options base_;
    agent_config config_;                                  // the configuration in force
    std::vector<std::unique_ptr<ns_link>> links_;          // [0]: the agent's own namespace
    std::vector<std::unique_ptr<peer_session>> peers_;     // configured peers
    std::vector<std::unique_ptr<peer_session>> retiring_;  // removed, advertising AdminDown
    std::vector<uint32_t> foreign_discs_;  // in lumod but owned by no peer (kept off new ones)
    int64_t next_probe_ms_ = 0;            // when the VRFs of other namespaces are next asked
    client::shm_table shm_rx_;             // lumod's tables, opened on first use
    client::shm_table shm_tx_;
};

}  // namespace lumo::agent
