#include "agent/agent.h"

#include <sys/random.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "agent/link_query.h"
#include "agent/log.h"
#include "agent/peer_match.h"
#include "client/notifications.h"
#include "client/rx_session_builder.h"
#include "client/stats_decode.h"
#include "client/tx_packet_builder.h"
#include "lumo/protocol.h"
#include "lumo/rx.h"
#include "lumo/stats.h"
#include "tools/bfd_names.h"
#include "tools/errno_text.h"
#include "tools/stats_json.h"
#include "tools/time_text.h"

namespace lumo::agent {

namespace {

using nlohmann::json;

constexpr uint16_t SRC_PORT_MIN = 49152;  // RFC 5881 section 4
// RFC 7130 section 2.3: the destination of micro-BFD frames on an Ethernet member link.
constexpr std::array<uint8_t, 6> MICRO_BFD_MAC = {0x01, 0x00, 0x5e, 0x90, 0x00, 0x01};

std::string err_text(int err) {
    return lumo::tools::errno_text(err < 0 ? -err : err);
}

std::string netns_text(const std::string &netns) {
    return netns.empty() ? "the agent's namespace" : "namespace " + netns;
}

// The receive socket type of a mode: the index of its port among lumod's receive ports.
uint8_t rx_type(hop_mode mode) {
    const uint16_t port = session_port(mode);
    for (uint8_t i = 0; i < LUMO_RX_SOCK_TYPES; ++i)
        if (LUMO_RX_PORTS[i] == port)
            return i;
    return 0;
}

// What a sync dump reports of one rx session.
struct synced_session {
    bool timer_enabled = false;
    bool has_packet = false;
    std::vector<uint8_t> frame;
    lumo_packet_change prefix{};
};

// What a sync dump reports of one VRF.
struct synced_vrf {
    std::map<uint32_t, synced_session> rx;
    std::set<uint32_t> tx;
};

int read_sync_dump(client::connection &conn, synced_vrf *out) {
    const lumo_sync_msg dump = client::make_sync(0);
    return conn.request_dump(LUMO_MSG_SYNC, client::bytes_of(dump),
                             [out](const client::message_view &m) {
                                 if (m.hdr.nlmsg_type == LUMO_MSG_RX_SYNC) {
                                     lumo_rx_sync_record s;
                                     if (client::decode_rx_sync(m, &s) == 0)
                                         out->rx[s.discriminator].timer_enabled = s.timer_enabled;
                                 } else if (m.hdr.nlmsg_type == LUMO_MSG_TX_SYNC) {
                                     lumo_tx_sync_record s;
                                     if (client::decode_tx_sync(m, &s) == 0)
                                         out->tx.insert(s.discriminator);
                                 } else if (m.hdr.nlmsg_type == LUMO_MSG_PACKET_CHANGE) {
                                     client::packet_change_view v;
                                     if (client::decode_packet_change(m, &v) == 0) {
                                         synced_session &s = out->rx[v.prefix.discriminator];
                                         s.has_packet = true;
                                         s.prefix = v.prefix;
                                         s.frame.assign(v.frame.begin(), v.frame.end());
                                     }
                                 }
                                 return 0;
                             });
}

// The interface of a peer in its namespace. A micro-BFD peer cannot run without its member
// link (its packets are sent on it); another peer sends without an interface when it is
// missing. 0 or a negative errno.
int resolve_interface(const peer_config &c, const std::string &netns_dir, link_info *info) {
    *info = {};
    if (c.interface.empty())
        return 0;
    const std::string path = netns_path(netns_dir, c.netns);
    const int err = query_link(path, c.interface, info);
    if (err != 0) {
        log(LOG_WARNING, "peer %s: interface %s: %s", c.name.c_str(), c.interface.c_str(),
            err_text(err).c_str());
        *info = {};
        return c.mode == hop_mode::MICRO_BFD ? err : 0;
    }
    if (c.mode == hop_mode::MICRO_BFD) {
        if (!info->enslaved)
            log(LOG_NOTICE,
                "peer %s: %s is not a bond member: the session is tied to the link itself",
                c.name.c_str(), c.interface.c_str());
        const int e = add_link_multicast(path, c.interface, MICRO_BFD_MAC);
        if (e != 0)
            log(LOG_WARNING, "peer %s: %s does not accept the micro-BFD address: %s",
                c.name.c_str(), c.interface.c_str(), err_text(e).c_str());
    }
    return 0;
}

json time_text(time_t t) {
    if (t == 0)
        return nullptr;
    return tools::rfc3339(timespec{t, 0});
}

}  // namespace

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

uint64_t monotonic_raw_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

uint32_t agent::new_discriminator() const {
    auto taken = [this](uint32_t d) {
        auto in = [d](const auto &list) {
            return std::any_of(list.begin(), list.end(),
                               [d](const auto &p) { return p->fsm.local_disc() == d; });
        };
        return in(peers_) || in(retiring_) ||
               std::find(foreign_discs_.begin(), foreign_discs_.end(), d) != foreign_discs_.end();
    };
    for (;;) {
        uint32_t d = 0;
        if (getrandom(&d, sizeof(d), 0) != sizeof(d))
            d = static_cast<uint32_t>(time(nullptr)) ^ static_cast<uint32_t>(peers_.size() << 20);
        if (d != 0 && !taken(d))
            return d;
    }
}

uint16_t agent::new_src_port() const {
    std::set<uint16_t> used;
    for (const auto &p : peers_)
        used.insert(p->src_port);
    for (const auto &p : retiring_)
        used.insert(p->src_port);
    for (uint32_t port = SRC_PORT_MIN; port <= 65535; ++port)
        if (!used.count(static_cast<uint16_t>(port)))
            return static_cast<uint16_t>(port);
    return SRC_PORT_MIN;
}

peer_session *agent::find_by_disc(uint32_t disc) {
    for (auto &p : peers_)
        if (p->fsm.local_disc() == disc)
            return p.get();
    return nullptr;
}

ns_link *agent::link_for(const std::string &netns, bool connect) {
    const std::string path = netns_path(config_.netns_dir, netns);
    const bool own = netns.empty() || is_own_netns(path);
    for (auto &l : links_)
        if (own ? l->netns.empty() : l->netns == netns)
            return l.get();
    if (!connect || (own && !netns.empty()))
        return nullptr;
    auto l = std::make_unique<ns_link>();
    l->netns = netns;
    client::connect_options o = base_;
    o.netns = netns;
    o.netns_dir = config_.netns_dir;
    int err = l->conn.connect(o);
    std::string step = l->conn.error_context();
    // Failures of every VRF are broadcast in lumod's initial namespace, which is the agent's.
    if (err == 0 && (err = l->conn.join(1)) != 0)
        step = "join group 1";
    if (err == 0 && netns.empty() && (err = l->conn.join(2)) != 0)
        step = "join group 2";
    if (err != 0) {
        log(LOG_ERR, "lumod in %s: %s: %s", netns_text(netns).c_str(), step.c_str(),
            err_text(err).c_str());
        return nullptr;
    }
    links_.push_back(std::move(l));
    return links_.back().get();
}

int agent::note(peer_session &p, int err) {
    if (err == 0)
        p.link->vrf_seen = true;
    else if (err == -ENODEV && !p.link->netns.empty())
        p.link->vrf_gone = true;
    return err;
}

int agent::install_tx(peer_session &p, bool final_flag, bool out_of_band) {
    const bfd_control adv = p.fsm.advertised();
    client::tx_packet_params t;
    t.src = p.cfg.local;
    t.dst = p.cfg.remote;
    t.src_port = p.src_port;
    t.dst_port = session_port(p.cfg.mode);
    t.ttl = 255;  // RFC 5881 section 5, RFC 5883 section 5, RFC 7130 section 2.1
    t.ifindex = p.ifindex;
    link_tx path = choose_path(p);
    if (p.cfg.mode == hop_mode::MICRO_BFD) {
        // Sent as a frame on the member link itself, past the bond's own choice of link.
        path = {p.ifindex, p.src_mac, MICRO_BFD_MAC};
    }
    if (path.link_level()) {
        // The same IP packet as the kernel would send, in a frame to the peer's own address.
        t.sock_type = LUMO_TX_SOCK_LINK;
        t.ifindex = path.ifindex;
        t.dst_mac = path.dst;
        t.src_mac = path.src;
    }
    t.bfd.diag = static_cast<uint8_t>(adv.diag);
    t.bfd.state = static_cast<uint8_t>(adv.state);
    t.bfd.poll = adv.poll;
    t.bfd.final_flag = final_flag;
    t.bfd.detect_mult = adv.detect_mult;
    t.bfd.my_discriminator = adv.my_disc;
    t.bfd.your_discriminator = adv.your_disc;
    t.bfd.desired_min_tx_us = adv.desired_min_tx_us;
    t.bfd.required_min_rx_us = adv.required_min_rx_us;
    t.bfd.required_min_echo_rx_us = 0;
    if (p.cfg.auth_type != 0) {
        t.auth.type = p.cfg.auth_type;
        t.auth.key_id = p.cfg.auth_key_id;
        t.auth.key.assign(p.cfg.key.bytes.begin(), p.cfg.key.bytes.begin() + p.cfg.key.len);
    }
    // A session that must not transmit periodically (RFC 5880 section 6.8.7) is still installed, at
    // the slow interval, so that a Final can go out; this agent never asks for Demand mode, so that
    // case only arises when the remote asks for it.
    const uint32_t interval = p.fsm.tx_interval_us();
    t.period_us = interval != 0 ? interval : SLOW_TX_INTERVAL_US;
    t.jitter_mode = adv.detect_mult == 1 ? LUMO_TX_JITTER_DETECT_MULT_1 : LUMO_TX_JITTER_RFC;
    t.latch_period_us = SLOW_TX_INTERVAL_US;
    t.latch_state = LUMO_BFD_STATE_DOWN;
    t.out_of_band = out_of_band;
    const int err = note(p, client::tx_set_packet(p.link->conn, t));
    client::wipe(t.auth.key);
    if (err != 0) {
        log(LOG_ERR, "peer %s: installing the transmit packet failed: %s", p.cfg.name.c_str(),
            err_text(err).c_str());
        return err;
    }
    if (path != p.tx_path && p.cfg.mode == hop_mode::SINGLE_HOP) {
        if (path.link_level())
            log(LOG_INFO, "peer %s: transmitting link-level, %s -> %s on ifindex %u",
                p.cfg.name.c_str(), mac_string(path.src).c_str(), mac_string(path.dst).c_str(),
                path.ifindex);
        else
            log(LOG_INFO, "peer %s: transmitting IP-level", p.cfg.name.c_str());
    }
    p.tx_path = path;
    return 0;
}

link_tx agent::choose_path(peer_session &p) {
    if (!config_.link_level_tx || p.cfg.mode != hop_mode::SINGLE_HOP ||
        p.fsm.session_state() != bfd_state::UP || p.link->rtnl_failed)
        return {};
    ns_link &l = *p.link;
    if (!l.rtnl_watch.is_open()) {
        // The watch first, so that no change after the query below goes unseen.
        const std::string path = netns_path(config_.netns_dir, l.netns);
        int err = l.rtnl_watch.open(path, true);
        if (err == 0)
            err = l.rtnl_query.open(path, false);
        if (err != 0) {
            log(LOG_WARNING,
                "%s: cannot read the kernel's neighbours and routes (%s): transmitting "
                "IP-level",
                netns_text(l.netns).c_str(), err_text(err).c_str());
            l.rtnl_failed = true;
            return {};
        }
    }
    path_facts f;
    if (l.rtnl_query.path(p.cfg.local, p.cfg.remote, p.ifindex, &f) != 0)
        return {};
    return decide_link_tx(true, p.ifindex, f);
}

void agent::refresh_paths(const ns_link *link, const rtnl_changes &c) {
    // A busy neighbour table changes often: the peers are looked up among the changed entries.
    std::set<std::pair<bool, std::array<uint8_t, 16>>> neighbours;
    for (const neigh_fact &n : c.neighbours)
        neighbours.insert({n.dst.v6, n.dst.bytes});
    auto concerns = [&c, &neighbours](const peer_session &p) {
        if (c.everything || !c.devices.empty() ||
            neighbours.count({p.cfg.remote.v6, p.cfg.remote.bytes}) != 0)
            return true;
        for (const route_prefix &r : c.routes)
            if (prefix_covers(r, p.cfg.remote))
                return true;
        return false;
    };
    for (auto &p : peers_) {
        if ((link != nullptr && p->link != link) || p->cfg.mode != hop_mode::SINGLE_HOP)
            continue;
        // A peer that is not Up sends IP-level already, and stays so until it comes Up.
        if (!p->tx_path.link_level() && p->fsm.session_state() != bfd_state::UP)
            continue;
        // Without Final: lumod clears it once the answer to a Poll has gone out (and a Poll
        // lost in between is sent again). In band: the schedule, the Sequence Number and a
        // latched diagnostic carry over to the new packet.
        if (concerns(*p) && choose_path(*p) != p->tx_path)
            (void)install_tx(*p, false, false);
    }
}

void agent::on_rtnl(ns_link &link) {
    rtnl_changes changes;
    if (link.rtnl_watch.read_changes(&changes) == -ENOBUFS)
        log(LOG_INFO, "%s: the kernel dropped neighbour and route messages; reading them again",
            netns_text(link.netns).c_str());
    refresh_paths(&link, changes);
}

int agent::install_rx(peer_session &p, bool force) {
    if (p.keep_rx_until_final)
        return 0;
    const bool timer = p.fsm.detection_armed() && p.fsm.detection_time_us() != 0;
    const uint8_t mult = timer ? p.fsm.remote_detect_mult() : p.cfg.detect_mult;
    const uint32_t interval =
        timer ? static_cast<uint32_t>(p.fsm.detection_time_us() / mult) : p.cfg.required_min_rx_us;
    if (!force && p.rx_installed && p.rx_timer == timer && p.rx_detect_mult == mult &&
        p.rx_interval_us == interval)
        return 0;
    client::rx_session_params r;
    r.discriminator = p.fsm.local_disc();
    r.type = rx_type(p.cfg.mode);
    r.timer = timer;
    r.detect_mult = mult;
    r.interval_us = interval;
    r.diag = static_cast<uint8_t>(bfd_diag::CONTROL_DETECTION_EXPIRED);
    r.latch = {p.fsm.local_disc()};
    r.auth_type = p.cfg.auth_type;
    if (p.cfg.mode == hop_mode::SINGLE_HOP)
        r.bind_ifindex = p.ifindex;  // a micro-BFD frame arrives on the bond, not the member
    if (p.cfg.mode != hop_mode::MULTIHOP)
        r.ttl_check = LUMO_TTL_CHECK_255;  // RFC 5881 section 5, RFC 7130 section 2.1
    if (p.cfg.auth_type != 0)
        r.keys.push_back(
            {p.cfg.auth_key_id, std::vector<uint8_t>(p.cfg.key.bytes.begin(),
                                                     p.cfg.key.bytes.begin() + p.cfg.key.len)});
    r.cookie = p.fsm.local_disc();
    std::vector<uint8_t> payload;
    int err = client::build_rx_set_session(r, payload);
    for (auto &k : r.keys)
        client::wipe(k.secret);
    if (err == 0)
        err = note(p, p.link->conn.request(LUMO_MSG_RX_SET_SESSION, payload));
    client::wipe(payload);
    if (err != 0) {
        log(LOG_ERR, "peer %s: installing the receive session failed: %s", p.cfg.name.c_str(),
            err_text(err).c_str());
        return err;
    }
    p.rx_installed = true;
    p.rx_timer = timer;
    p.rx_detect_mult = mult;
    p.rx_interval_us = interval;
    return 0;
}

int agent::apply(peer_session &p, const fsm_result &r) {
    int err = 0;
    if (r.state_changed) {
        if (p.last_state == bfd_state::UP)
            ++p.flaps;
        p.last_state = p.fsm.session_state();
        p.last_change = time(nullptr);
        p.state_since_ms = monotonic_ms();
        log(LOG_NOTICE, "peer %s: %s (%s)", p.cfg.name.c_str(), state_name(p.fsm.session_state()),
            tools::diag_name(static_cast<unsigned>(p.fsm.local_diag())).c_str());
        // Out of Up the peer's next packet matters even when it equals the last one passed
        // up (its Up as before a failure, an Init it sent while this side was still Up),
        // and lumod absorbs that one as unchanged.
        watch_for_peer(p, monotonic_ms());
    }
    bool rx_due = r.detection_changed;
    if (p.keep_rx_until_final && (!p.fsm.poll_active() || !p.fsm.detection_armed())) {
        p.keep_rx_until_final = false;  // the takeover's Poll Sequence is over
        rx_due = true;
    }
    // Going Down disarms detection before the packet changes, coming Up arms it after.
    if (rx_due && !p.fsm.detection_armed())
        err = install_rx(p, false);
    if (r.tx_changed || r.send_final || r.state_changed) {
        const int e = install_tx(p, r.send_final, r.send_final || r.state_changed);
        err = err ? err : e;
    }
    if (rx_due && p.fsm.detection_armed()) {
        const int e = install_rx(p, false);
        err = err ? err : e;
    }
    return err;
}

int agent::add_peer(const peer_config &c, uint32_t disc, ns_link *link) {
    link_info info;
    if (const int err = resolve_interface(c, config_.netns_dir, &info); err != 0)
        return err;
    auto p = std::make_unique<peer_session>(c, disc != 0 ? disc : new_discriminator());
    p->link = link;
    p->ifindex = info.ifindex;
    p->src_mac = info.mac;
    p->src_port = new_src_port();
    p->last_change = time(nullptr);
    p->state_since_ms = monotonic_ms();
    peers_.push_back(std::move(p));
    return 0;
}

int agent::delete_peer(peer_session &p) {
    const lumo_rx_delete_session_msg rx = client::make_rx_delete_session(p.fsm.local_disc());
    int err = p.link->conn.request(LUMO_MSG_RX_DELETE_SESSION, client::bytes_of(rx));
    const int e = client::tx_delete_packet(p.link->conn, p.fsm.local_disc());
    if (err == -ENOENT)
        err = 0;
    return err ? err : (e == -ENOENT ? 0 : e);
}

void agent::retire(std::unique_ptr<peer_session> p, int64_t now_ms) {
    const uint64_t hold_us = p->fsm.admin_down_hold_us();
    p->keep_rx_until_final = false;
    (void)apply(*p, p->fsm.set_admin_down(true));
    if (hold_us == 0) {
        (void)delete_peer(*p);
        log(LOG_INFO, "peer %s: deleted", p->cfg.name.c_str());
        return;
    }
    p->delete_at_ms = now_ms + static_cast<int64_t>((hold_us + 999) / 1000);
    log(LOG_INFO, "peer %s: AdminDown for %llu ms, then deleted", p->cfg.name.c_str(),
        static_cast<unsigned long long>((hold_us + 999) / 1000));
    retiring_.push_back(std::move(p));
}

void agent::add_missing_peers() {
    for (const peer_config &c : config_.peers) {
        const bool running = std::any_of(peers_.begin(), peers_.end(),
                                         [&c](const auto &p) { return p->cfg.name == c.name; });
        // The remote must see the AdminDown of the earlier session before a new one starts
        // on the same addresses.
        const bool waiting = std::any_of(retiring_.begin(), retiring_.end(),
                                         [&c](const auto &p) { return same_endpoints(p->cfg, c); });
        if (running || waiting)
            continue;
        ns_link *link = link_for(c.netns);
        if (link == nullptr || add_peer(c, 0, link) != 0)
            continue;
        peer_session &p = *peers_.back();
        // The transmit packet first: the receive session latches it.
        (void)install_tx(p, false, true);
        (void)install_rx(p, true);
        log(LOG_INFO, "peer %s: added (%s)", c.name.c_str(), netns_text(c.netns).c_str());
    }
}

int agent::start(const agent_config &cfg, std::string *error) {
    config_ = cfg;
    ns_link *own = link_for("");
    if (own == nullptr) {
        *error = "cannot use lumod's endpoint in the agent's namespace";
        return -ENOTCONN;
    }
    for (const peer_config &c : cfg.peers)
        (void)link_for(c.netns);

    // Sync dumps: what an earlier agent left in each VRF.
    std::map<ns_link *, synced_vrf> vrfs;
    for (size_t i = 0; i < links_.size();) {
        ns_link *l = links_[i].get();
        const int err = read_sync_dump(l->conn, &vrfs[l]);
        if (err == 0) {
            ++i;
        } else if (l == own) {
            *error = "sync dump: " + err_text(err);
            return err;
        } else {
            log(LOG_ERR, "lumod in %s: sync dump: %s", netns_text(l->netns).c_str(),
                err_text(err).c_str());
            vrfs.erase(l);
            links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    for (const auto &[l, v] : vrfs) {
        for (const auto &[d, s] : v.rx)
            foreign_discs_.push_back(d);
        foreign_discs_.insert(foreign_discs_.end(), v.tx.begin(), v.tx.end());
    }

    // Adopt a session whose last packet came from a configured peer (its addresses, port and
    // interface, in its namespace), so that a restarted agent takes over without a flap.
    std::map<ns_link *, std::set<uint32_t>> adopted;
    for (const peer_config &c : cfg.peers) {
        ns_link *link = link_for(c.netns, false);
        if (link == nullptr || !vrfs.count(link))
            continue;
        link_info info;
        if (resolve_interface(c, config_.netns_dir, &info) != 0)
            continue;
        const synced_vrf &v = vrfs[link];
        uint32_t disc = 0;
        const synced_session *found = nullptr;
        for (const auto &[d, s] : v.rx) {
            frame_info f;
            if (!s.has_packet || adopted[link].count(d) || !v.tx.count(d) ||
                !parse_frame(s.frame, s.prefix.l3_offset, s.prefix.bfd_offset, &f) ||
                !peer_owns_frame(c, info.ifindex, f, s.prefix))
                continue;
            disc = d;
            found = &s;
            break;
        }
        if (disc != 0)
            adopted[link].insert(disc);
        if (add_peer(c, disc, link) != 0)
            continue;
        peer_session &p = *peers_.back();
        if (found == nullptr)
            continue;
        remember_packet(p, {found->prefix, found->frame});
        if (found->timer_enabled) {
            bfd_control last;
            const auto bfd =
                std::span<const uint8_t>(found->frame).subspan(found->prefix.bfd_offset);
            if (decode_control(bfd, &last) == 0 && p.fsm.adopt(last)) {
                p.keep_rx_until_final = true;
                p.last_state = p.fsm.session_state();
                log(LOG_INFO, "peer %s: taken over Up (discriminator %u)", c.name.c_str(), disc);
            }
        }
    }

    // Mark, install, delete what nobody owns, sweep the VRFs nobody touched.
    const lumo_sync_msg mark = client::make_sync(SYNC_MARK);
    int err = own->conn.request(LUMO_MSG_SYNC, client::bytes_of(mark));
    if (err != 0) {
        *error = "sync mark: " + err_text(err);
        return err;
    }
    // The transmit packet first: the receive session latches it.
    for (auto &p : peers_) {
        (void)install_tx(*p, false, false);
        (void)install_rx(*p, true);
    }
    // A session whose detection is not armed (it failed, while an agent ran or not) may hold a
    // packet no agent acted on: the peer's Init after the failure, passed up while no agent
    // listened and absorbed since. The peer's next packet says whether it still sends it.
    const int64_t now_ms = monotonic_ms();
    for (auto &p : peers_)
        watch_for_peer(*p, now_ms);
    for (const auto &[l, v] : vrfs) {
        std::set<uint32_t> stale;
        for (const auto &[d, s] : v.rx)
            if (!adopted[l].count(d))
                stale.insert(d);
        for (uint32_t d : v.tx)
            if (!adopted[l].count(d))
                stale.insert(d);
        for (uint32_t d : stale) {
            const lumo_rx_delete_session_msg m = client::make_rx_delete_session(d);
            (void)l->conn.request(LUMO_MSG_RX_DELETE_SESSION, client::bytes_of(m));
            (void)client::tx_delete_packet(l->conn, d);
        }
    }
    foreign_discs_.clear();
    const lumo_sync_msg sweep = client::make_sync(SYNC_SWEEP);
    err = own->conn.request(LUMO_MSG_SYNC, client::bytes_of(sweep));
    if (err == 0)
        err = client::tx_path_ready(own->conn);
    if (err != 0) {
        *error = "sync sweep / path ready: " + err_text(err);
        return err;
    }
    return 0;
}

void agent::reload(const agent_config &cfg) {
    const int64_t now = monotonic_ms();
    config_ = cfg;
    // Removed peers, and peers whose session changed, go AdminDown first.
    for (auto it = peers_.begin(); it != peers_.end();) {
        const peer_config *next = nullptr;
        for (const peer_config &c : cfg.peers)
            if (c.name == (*it)->cfg.name)
                next = &c;
        if (next && same_session((*it)->cfg, *next)) {
            (*it)->cfg = *next;
            ++it;
            continue;
        }
        log(LOG_INFO, "peer %s: removed%s", (*it)->cfg.name.c_str(),
            next ? " (to be set up anew)" : "");
        std::unique_ptr<peer_session> p = std::move(*it);
        it = peers_.erase(it);
        retire(std::move(p), now);
    }
    for (auto &p : peers_) {
        const peer_config &c = p->cfg;
        (void)apply(*p,
                    p->fsm.set_params({c.desired_min_tx_us, c.required_min_rx_us, c.detect_mult}));
    }
    add_missing_peers();
    // `link-level-tx` may have changed.
    rtnl_changes all;
    all.everything = true;
    refresh_paths(nullptr, all);
}

int agent::next_timer_ms(int64_t now_ms) const {
    int64_t next = links_.size() > 1 ? next_probe_ms_ : -1;
    for (const auto &p : retiring_)
        if (next < 0 || p->delete_at_ms < next)
            next = p->delete_at_ms;
    for (const auto &p : peers_)
        if (p->watch.running() && (next < 0 || p->watch.due_ms() < next))
            next = p->watch.due_ms();
    if (next < 0)
        return -1;
    return static_cast<int>(std::clamp<int64_t>(next - now_ms, 0, 60000));
}

void agent::run_timers(int64_t now_ms) {
    if (now_ms >= next_probe_ms_) {
        next_probe_ms_ = now_ms + VRF_PROBE_MS;
        // lumod releases a deleted namespace's VRF but keeps the connection while the agent's
        // socket holds the namespace: the VRF's absence is what tells.
        for (auto &l : links_) {
            if (l->netns.empty())
                continue;
            lumo_status_record st{};
            const int err = l->conn.status(&st);
            if (err == 0 && st.vrf_present != 0)
                l->vrf_seen = true;
            else if (l->vrf_seen && (err == -ENODEV || (err == 0 && st.vrf_present == 0)))
                l->vrf_gone = true;
        }
    }
    run_replays(now_ms);
    bool deleted = false;
    for (auto it = retiring_.begin(); it != retiring_.end();) {
        if ((*it)->delete_at_ms > now_ms) {
            ++it;
            continue;
        }
        (void)delete_peer(**it);
        log(LOG_INFO, "peer %s: deleted", (*it)->cfg.name.c_str());
        it = retiring_.erase(it);
        deleted = true;
    }
    if (deleted)
        add_missing_peers();
}

void agent::shutdown() {
    for (auto &p : retiring_)
        (void)delete_peer(*p);
    retiring_.clear();
}

std::vector<ns_link *> agent::links() {
    std::vector<ns_link *> out;
    for (auto &l : links_)
        out.push_back(l.get());
    return out;
}

void agent::drop_link(ns_link &link) {
    log(LOG_WARNING, "lumod in %s: %s; its peers wait for the next reload",
        netns_text(link.netns).c_str(), link.vrf_gone ? "the VRF is gone" : "connection lost");
    auto on_link = [&link](const auto &p) { return p->link == &link; };
    std::erase_if(peers_, on_link);
    std::erase_if(retiring_, on_link);
    std::erase_if(links_, [&link](const auto &l) { return l.get() == &link; });
}

void agent::drop_released_links() {
    std::vector<ns_link *> gone;
    for (auto &l : links_)
        if (l->vrf_gone)
            gone.push_back(l.get());
    for (ns_link *l : gone)
        drop_link(*l);
}

int agent::on_packet_change(ns_link &link, const client::message_view &msg) {
    client::packet_change_view v;
    if (client::decode_packet_change(msg, &v) != 0)
        return -EBADMSG;
    return receive_packet(link, v);
}

int agent::receive_packet(ns_link &link, const client::packet_change_view &v) {
    bfd_control pkt;
    if (decode_control(v.bfd(), &pkt) != 0)
        return 0;
    peer_session *p = nullptr;
    if (pkt.your_disc != 0) {
        p = find_by_disc(pkt.your_disc);
        if (p && p->link != &link)
            p = nullptr;
        // RFC 7130 section 2: a micro-BFD session lives on its member link only.
        if (p && p->cfg.mode == hop_mode::MICRO_BFD && !arrived_through(v.prefix, p->ifindex))
            p = nullptr;
    } else {
        frame_info f;
        if (!parse_frame(v.frame, v.prefix.l3_offset, v.prefix.bfd_offset, &f))
            return 0;
        for (auto &q : peers_)
            if (q->link == &link && peer_owns_frame(q->cfg, q->ifindex, f, v.prefix))
                p = q.get();
    }
    if (!p)
        return 0;
    // lumod now compares the peer's packets with this one: the state machine sees it here.
    if (v.prefix.discriminator == p->fsm.local_disc()) {
        remember_packet(*p, v);
        ++p->packets_seen;
        p->watch.stop();
    }
    // lumod authenticates the packets it matches to a session by Your Discriminator, not those
    // it passes up without one (Your Discriminator 0, or one it has no session for yet), so the
    // agent checks every packet of an authenticated peer too. Without Sequence Number state, a
    // packet without Your Discriminator may only start a session that is Down, never take one
    // down.
    if (p->cfg.auth_type != 0 &&
        ((pkt.your_disc == 0 && p->fsm.session_state() != bfd_state::DOWN) ||
         !packet_authentic(v.bfd(), p->cfg.auth_type, p->cfg.auth_key_id,
                           std::span<const uint8_t>(p->cfg.key.bytes.data(), p->cfg.key.len))))
        return 0;
    return apply(*p, p->fsm.receive(pkt));
}

int agent::on_failure(const client::message_view &msg) {
    lumo_session_failure f;
    if (client::decode_session_failure(msg, &f) != 0)
        return -EBADMSG;
    peer_session *p = find_by_disc(f.discriminator);
    if (!p)
        return 0;
    log(LOG_WARNING, "peer %s: %s", p->cfg.name.c_str(),
        tools::diag_name(static_cast<unsigned>(bfd_diag::CONTROL_DETECTION_EXPIRED)).c_str());
    return apply(*p, p->fsm.detection_expired());
}

void agent::remember_packet(peer_session &p, const client::packet_change_view &v) {
    p.last_prefix = v.prefix;
    p.last_frame.assign(v.frame.begin(), v.frame.end());
}

void agent::watch_for_peer(peer_session &p, int64_t now_ms) {
    if (p.fsm.detection_armed() || p.last_frame.empty() ||
        p.fsm.session_state() == bfd_state::ADMIN_DOWN)
        return;
    p.watch.start(now_ms, monotonic_raw_ns());
}

void agent::run_replays(int64_t now_ms) {
    std::vector<peer_session *> due;
    for (auto &p : peers_) {
        if (!p->watch.running() || p->watch.due_ms() > now_ms)
            continue;
        lumo_rx_stats rx{};
        lumo_tx_stats tx{};
        bool has_rx = false;
        bool has_tx = false;
        const bool found = session_stats(*p, &rx, &has_rx, &tx, &has_tx) == 0 && has_rx;
        if (p->watch.reading(now_ms, found, rx.last_rx_sec, rx.last_rx_nsec))
            due.push_back(p.get());
    }
    if (due.empty())
        return;
    // What lumod passed up before it answered comes first (the connection keeps lumod's order,
    // and lumod reads a session's statistics under the lock under which it passes a packet
    // up): it is newer than the remembered packet, and handling it makes the replay moot.
    std::vector<uint64_t> seen;
    for (peer_session *p : due)
        seen.push_back(p->packets_seen);
    std::set<ns_link *> links;
    for (peer_session *p : due)
        links.insert(p->link);
    for (ns_link *l : links) {
        client::notification n;
        while (l->conn.recv_notification(&n, 0) == 0)
            (void)handle(*l, n);
    }
    for (size_t i = 0; i < due.size(); ++i) {
        peer_session *p = due[i];
        if (p->packets_seen != seen[i])
            continue;
        log(LOG_INFO, "peer %s: the peer sends again; acting on its last packet",
            p->cfg.name.c_str());
        const std::vector<uint8_t> frame = p->last_frame;
        (void)receive_packet(*p->link, {p->last_prefix, frame});
    }
}

int agent::session_stats(peer_session &p, lumo_rx_stats *rx, bool *has_rx, lumo_tx_stats *tx,
                         bool *has_tx) {
    *has_rx = *has_tx = false;
    client::stats_collector collector;
    const lumo_get_stats_msg req = client::make_get_stats(p.fsm.local_disc(), 0);
    const int err = p.link->conn.request_dump(
        LUMO_MSG_GET_STATS, client::bytes_of(req),
        [&collector](const client::message_view &m) { return collector.add(m); });
    if (err == -EINVAL)
        return shm_session_stats(p, rx, has_rx, tx, has_tx);
    if (err != 0)
        return err;
    for (const client::vrf_statistics &v : collector.vrfs()) {
        for (const lumo_rx_stats &r : v.sessions)
            if (r.discriminator == p.fsm.local_disc()) {
                *rx = r;
                *has_rx = true;
            }
        for (const lumo_tx_stats &t : v.packets)
            if (t.discriminator == p.fsm.local_disc()) {
                *tx = t;
                *has_tx = true;
            }
    }
    return 0;
}

int agent::shm_session_stats(const peer_session &p, lumo_rx_stats *rx, bool *has_rx,
                             lumo_tx_stats *tx, bool *has_tx) {
    // A table whose writer has gone is final: the next lumod writes a new one.
    const uid_t uid = base_.server_uid;
    auto ready = [uid](client::shm_table &t, const char *name, uint32_t size) {
        if (t.is_open() && t.closed())
            t.close();
        return t.is_open() ? 0 : t.open(name, size, uid);
    };
    int err = ready(shm_rx_, LUMO_SHM_RX_TABLE, LUMO_SHM_RX_ENTRY_SIZE);
    if (err == 0)
        err = ready(shm_tx_, LUMO_SHM_TX_TABLE, LUMO_SHM_TX_ENTRY_SIZE);
    if (err != 0)
        return err;
    if (const auto bytes = shm_rx_.find(p.fsm.local_disc());
        bytes && bytes->size() == sizeof(*rx)) {
        std::memcpy(rx, bytes->data(), sizeof(*rx));
        *has_rx = true;
    }
    if (const auto bytes = shm_tx_.find(p.fsm.local_disc());
        bytes && bytes->size() == sizeof(*tx)) {
        std::memcpy(tx, bytes->data(), sizeof(*tx));
        *has_tx = true;
    }
    return 0;
}

int agent::handle(ns_link &link, const client::notification &n) {
    client::message_view m{n.hdr(), n.payload()};
    switch (m.hdr.nlmsg_type) {
        case LUMO_MSG_PACKET_CHANGE:
            return on_packet_change(link, m);
        case LUMO_MSG_SESSION_FAILURE:
            return on_failure(m);
        default:
            return 0;  // periodic statistics and the like
    }
}

json agent::status_json() {
    json peers = json::array();
    const int64_t now_ms = monotonic_ms();
    auto add = [this, &peers, now_ms](peer_session &p, bool removed) {
        const session_fsm &f = p.fsm;
        json j = {
            {"name", p.cfg.name},
            {"local", address_string(p.cfg.local)},
            {"remote", address_string(p.cfg.remote)},
            {"mode", mode_name(p.cfg.mode)},
            {"netns", p.cfg.netns},
            {"interface", p.cfg.interface},
            {"removed", removed},
            {"state", state_name(f.session_state())},
            {"remote_state", state_name(f.remote_state())},
            {"diag", static_cast<int>(f.local_diag())},
            {"diag_name", tools::diag_name(static_cast<unsigned>(f.local_diag()))},
            {"local_discriminator", f.local_disc()},
            {"remote_discriminator", f.remote_disc()},
            {"tx_interval_us", f.tx_interval_us()},
            {"detection_time_us", f.detection_time_us()},
            {"detect_mult", f.advertised().detect_mult},
            {"desired_min_tx_us", f.advertised().desired_min_tx_us},
            {"required_min_rx_us", f.advertised().required_min_rx_us},
            {"remote_desired_min_tx_us", f.remote_desired_min_tx_us()},
            {"remote_required_min_rx_us", f.remote_min_rx_us()},
            {"remote_detect_mult", f.remote_detect_mult()},
            {"poll", f.poll_active()},
            {"auth_type", auth_type_name(p.cfg.auth_type)},
            {"auth_key_id", p.cfg.auth_type != 0 ? json(p.cfg.auth_key_id) : json()},
            {"last_change_utc", time_text(p.last_change)},
            {"state_for_s", static_cast<double>(now_ms - p.state_since_ms) / 1000.0},
            {"flaps", p.flaps},
            {"tx_link_level", p.tx_path.link_level()},
            {"tx_ifindex", p.tx_path.link_level() ? json(p.tx_path.ifindex) : json()},
            {"tx_src_mac", p.tx_path.link_level() ? json(mac_string(p.tx_path.src)) : json()},
            {"tx_dst_mac", p.tx_path.link_level() ? json(mac_string(p.tx_path.dst)) : json()},
        };
        lumo_rx_stats r{};
        lumo_tx_stats t{};
        bool has_rx = false;
        bool has_tx = false;
        const int err = session_stats(p, &r, &has_rx, &t, &has_tx);
        if (err != 0)
            j["lumod_stats_error"] = err_text(err);
        // lumod's records as `lumoctl stats` shows them.
        if (has_rx)
            j["lumod_rx"] = tools::rx_json(r);
        if (has_tx)
            j["lumod_tx"] = tools::tx_json(t);
        peers.push_back(j);
    };
    for (auto &p : peers_)
        add(*p, false);
    for (auto &p : retiring_)
        add(*p, true);
    return json{{"peers", peers}};
}

}  // namespace lumo::agent
