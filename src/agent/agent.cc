#include "agent/agent.h"

#include <net/if.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "client/notifications.h"
#include "client/rx_session_builder.h"
#include "client/stats_decode.h"
#include "client/tx_packet_builder.h"
#include "lumo/protocol.h"
#include "lumo/rx.h"
#include "lumo/stats.h"
#include "tools/errno_text.h"

namespace lumo::agent {

namespace {

using nlohmann::json;

constexpr uint8_t RX_TYPE_SINGLE_HOP = 0;  // receive socket of port 3784
constexpr uint8_t RX_TYPE_MULTI_HOP = 3;   // receive socket of port 4784
constexpr uint16_t SRC_PORT_MIN = 49152;   // RFC 5881 section 4

void log_line(const char *fmt, const std::string &a, const std::string &b = "",
              const std::string &c = "") {
    std::fprintf(stderr, "lumo-agent: ");
    std::fprintf(stderr, fmt, a.c_str(), b.c_str(), c.c_str());
    std::fprintf(stderr, "\n");
}

std::string err_text(int err) {
    return lumo::tools::errno_text(err < 0 ? -err : err);
}

// Source and destination of the IP header at l3_offset; false when the frame is too short.
bool frame_addresses(std::span<const uint8_t> frame, uint32_t l3_offset, uint32_t bfd_offset,
                     client::ip_address *src, client::ip_address *dst) {
    if (l3_offset >= frame.size() || bfd_offset > frame.size())
        return false;
    const uint8_t version = frame[l3_offset] >> 4;
    const size_t hdr = version == 4 ? 20 : version == 6 ? 40 : 0;
    if (hdr == 0 || l3_offset + hdr > bfd_offset)
        return false;
    const uint8_t *ip = frame.data() + l3_offset;
    *src = {};
    *dst = {};
    src->v6 = dst->v6 = version == 6;
    if (version == 4) {
        std::memcpy(src->bytes.data(), ip + 12, 4);
        std::memcpy(dst->bytes.data(), ip + 16, 4);
    } else {
        std::memcpy(src->bytes.data(), ip + 8, 16);
        std::memcpy(dst->bytes.data(), ip + 24, 16);
    }
    return true;
}

// What a sync dump reports of one rx session.
struct synced_session {
    bool timer_enabled = false;
    bool has_packet = false;
    std::vector<uint8_t> frame;
    lumo_packet_change prefix{};
};

std::string time_text(time_t t) {
    if (t == 0)
        return "";
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace

uint32_t agent::new_discriminator() const {
    for (;;) {
        uint32_t d = 0;
        if (getrandom(&d, sizeof(d), 0) != sizeof(d))
            d = static_cast<uint32_t>(time(nullptr)) ^ static_cast<uint32_t>(peers_.size() << 20);
        const bool taken = std::any_of(peers_.begin(), peers_.end(),
                                       [d](const auto &p) { return p->fsm.local_disc() == d; });
        if (d == 0 || taken ||
            std::find(foreign_discs_.begin(), foreign_discs_.end(), d) != foreign_discs_.end())
            continue;
        return d;
    }
}

uint16_t agent::new_src_port() const {
    std::set<uint16_t> used;
    for (const auto &p : peers_)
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

peer_session *agent::find_by_addresses(std::span<const uint8_t> frame, uint32_t l3_offset,
                                       uint32_t bfd_offset) {
    client::ip_address src, dst;
    if (!frame_addresses(frame, l3_offset, bfd_offset, &src, &dst))
        return nullptr;
    for (auto &p : peers_)
        if (same_address(p->cfg.remote, src) && same_address(p->cfg.local, dst))
            return p.get();
    return nullptr;
}

int agent::install_tx(peer_session &p, bool final_flag, bool out_of_band) {
    const bfd_control adv = p.fsm.advertised();
    client::tx_packet_params t;
    t.src = p.cfg.local;
    t.dst = p.cfg.remote;
    t.src_port = p.src_port;
    t.dst_port =
        p.cfg.mode == hop_mode::SINGLE_HOP ? LUMO_RX_PORT_SINGLE_HOP : LUMO_RX_PORT_MULTI_HOP;
    t.ttl = 255;
    t.ifindex = p.ifindex;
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
    // A session that must not transmit periodically (section 6.8.7) is still installed, at the
    // slow interval, so that a Final can go out; this agent never asks for Demand mode, so
    // that case only arises when the remote asks for it.
    const uint32_t interval = p.fsm.tx_interval_us();
    t.period_us = interval != 0 ? interval : SLOW_TX_INTERVAL_US;
    t.jitter_mode = adv.detect_mult == 1 ? LUMO_TX_JITTER_DETECT_MULT_1 : LUMO_TX_JITTER_RFC;
    t.latch_period_us = SLOW_TX_INTERVAL_US;
    t.latch_state = LUMO_BFD_STATE_DOWN;
    t.out_of_band = out_of_band;
    const int err = client::tx_set_packet(conn_, t);
    client::wipe(t.auth.key);
    if (err != 0)
        log_line("peer %s: installing the transmit packet failed: %s", p.cfg.name, err_text(err));
    return err;
}

int agent::install_rx(peer_session &p, bool force) {
    const bool timer = p.fsm.detection_armed() && p.fsm.detection_time_us() != 0;
    const uint8_t mult = timer ? p.fsm.remote_detect_mult() : p.cfg.detect_mult;
    const uint32_t interval =
        timer ? static_cast<uint32_t>(p.fsm.detection_time_us() / mult) : p.cfg.required_min_rx_us;
    if (!force && p.rx_installed && p.rx_timer == timer && p.rx_detect_mult == mult &&
        p.rx_interval_us == interval)
        return 0;
    client::rx_session_params r;
    r.discriminator = p.fsm.local_disc();
    r.type = p.cfg.mode == hop_mode::SINGLE_HOP ? RX_TYPE_SINGLE_HOP : RX_TYPE_MULTI_HOP;
    r.timer = timer;
    r.detect_mult = mult;
    r.interval_us = interval;
    r.diag = static_cast<uint8_t>(bfd_diag::CONTROL_DETECTION_EXPIRED);
    r.latch = {p.fsm.local_disc()};
    r.auth_type = p.cfg.auth_type;
    if (p.cfg.mode == hop_mode::SINGLE_HOP) {
        r.bind_ifindex = p.ifindex;
        r.ttl_check = LUMO_TTL_CHECK_255;  // RFC 5881 section 5
    }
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
        err = conn_.request(LUMO_MSG_RX_SET_SESSION, payload);
    client::wipe(payload);
    if (err != 0) {
        log_line("peer %s: installing the receive session failed: %s", p.cfg.name, err_text(err));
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
        p.last_change = time(nullptr);
        log_line("peer %s: %s (diagnostic %s)", p.cfg.name, state_name(p.fsm.session_state()),
                 std::to_string(static_cast<int>(p.fsm.local_diag())));
    }
    // Going Down disarms detection before the packet changes, coming Up arms it after.
    if (r.detection_changed && !p.fsm.detection_armed())
        err = install_rx(p, false);
    if (r.tx_changed || r.send_final || r.state_changed) {
        const int e = install_tx(p, r.send_final, r.send_final || r.state_changed);
        err = err ? err : e;
    }
    if (r.detection_changed && p.fsm.detection_armed()) {
        const int e = install_rx(p, false);
        err = err ? err : e;
    }
    return err;
}

int agent::add_peer(const peer_config &c, uint32_t disc) {
    auto p = std::make_unique<peer_session>(c, disc != 0 ? disc : new_discriminator());
    if (!c.interface.empty()) {
        p->ifindex = if_nametoindex(c.interface.c_str());
        if (p->ifindex == 0)
            log_line("peer %s: interface %s not found; sending without it", c.name, c.interface);
    }
    p->src_port = new_src_port();
    p->last_change = time(nullptr);
    peers_.push_back(std::move(p));
    return 0;
}

int agent::delete_peer(peer_session &p) {
    const lumo_rx_delete_session_msg rx = client::make_rx_delete_session(p.fsm.local_disc());
    int err = conn_.request(LUMO_MSG_RX_DELETE_SESSION, client::bytes_of(rx));
    const int e = client::tx_delete_packet(conn_, p.fsm.local_disc());
    if (err == -ENOENT)
        err = 0;
    return err ? err : (e == -ENOENT ? 0 : e);
}

int agent::start(const agent_config &cfg, std::string *error) {
    int err = conn_.join(1);
    if (err == 0)
        err = conn_.join(2);
    if (err != 0) {
        *error = "join lumod's notification groups: " + err_text(err);
        return err;
    }

    // Sync dump: what an earlier agent left in lumod.
    std::map<uint32_t, synced_session> rx;
    std::set<uint32_t> tx;
    const lumo_sync_msg dump = client::make_sync(0);
    err = conn_.request_dump(LUMO_MSG_SYNC, client::bytes_of(dump),
                             [&](const client::message_view &m) {
                                 if (m.hdr.nlmsg_type == LUMO_MSG_RX_SYNC) {
                                     lumo_rx_sync_record s;
                                     if (client::decode_rx_sync(m, &s) == 0)
                                         rx[s.discriminator].timer_enabled = s.timer_enabled;
                                 } else if (m.hdr.nlmsg_type == LUMO_MSG_TX_SYNC) {
                                     lumo_tx_sync_record s;
                                     if (client::decode_tx_sync(m, &s) == 0)
                                         tx.insert(s.discriminator);
                                 } else if (m.hdr.nlmsg_type == LUMO_MSG_PACKET_CHANGE) {
                                     client::packet_change_view v;
                                     if (client::decode_packet_change(m, &v) == 0) {
                                         synced_session &s = rx[v.prefix.discriminator];
                                         s.has_packet = true;
                                         s.prefix = v.prefix;
                                         s.frame.assign(v.frame.begin(), v.frame.end());
                                     }
                                 }
                                 return 0;
                             });
    if (err != 0) {
        *error = "sync dump: " + err_text(err);
        return err;
    }

    for (const auto &[d, s] : rx)
        foreign_discs_.push_back(d);
    foreign_discs_.insert(foreign_discs_.end(), tx.begin(), tx.end());

    // Adopt a session whose last packet came from a configured peer's addresses, so that a
    // restarted agent takes over without a flap.
    std::set<uint32_t> adopted;
    for (const peer_config &c : cfg.peers) {
        uint32_t disc = 0;
        const synced_session *found = nullptr;
        for (const auto &[d, s] : rx) {
            if (!s.has_packet || adopted.count(d) || !tx.count(d))
                continue;
            client::ip_address src, dst;
            if (frame_addresses(s.frame, s.prefix.l3_offset, s.prefix.bfd_offset, &src, &dst) &&
                same_address(src, c.remote) && same_address(dst, c.local)) {
                disc = d;
                found = &s;
                break;
            }
        }
        if (disc != 0)
            adopted.insert(disc);
        (void)add_peer(c, disc);
        peer_session &p = *peers_.back();
        if (found && found->timer_enabled) {
            bfd_control last;
            const auto bfd =
                std::span<const uint8_t>(found->frame).subspan(found->prefix.bfd_offset);
            if (decode_control(bfd, &last) == 0 && p.fsm.adopt(last))
                log_line("peer %s: taken over Up (discriminator %s)", c.name, std::to_string(disc));
        }
    }

    // Mark, install, delete what nobody owns, sweep the VRFs nobody touched.
    const lumo_sync_msg mark = client::make_sync(SYNC_MARK);
    err = conn_.request(LUMO_MSG_SYNC, client::bytes_of(mark));
    if (err != 0) {
        *error = "sync mark: " + err_text(err);
        return err;
    }
    // The transmit packet first: the receive session latches it.
    for (auto &p : peers_) {
        (void)install_tx(*p, false, false);
        (void)install_rx(*p, true);
    }
    std::set<uint32_t> stale;
    for (const auto &[d, s] : rx)
        if (!adopted.count(d))
            stale.insert(d);
    for (uint32_t d : tx)
        if (!adopted.count(d))
            stale.insert(d);
    for (uint32_t d : stale) {
        const lumo_rx_delete_session_msg m = client::make_rx_delete_session(d);
        (void)conn_.request(LUMO_MSG_RX_DELETE_SESSION, client::bytes_of(m));
        (void)client::tx_delete_packet(conn_, d);
    }
    foreign_discs_.clear();
    const lumo_sync_msg sweep = client::make_sync(SYNC_SWEEP);
    err = conn_.request(LUMO_MSG_SYNC, client::bytes_of(sweep));
    if (err == 0)
        err = client::tx_path_ready(conn_);
    if (err != 0) {
        *error = "sync sweep / path ready: " + err_text(err);
        return err;
    }
    return 0;
}

int agent::reload(const agent_config &cfg, std::string *error) {
    // Removed peers, and peers whose addressing or authentication changed, go.
    for (auto it = peers_.begin(); it != peers_.end();) {
        const peer_config *next = nullptr;
        for (const peer_config &c : cfg.peers)
            if (c.name == (*it)->cfg.name)
                next = &c;
        const peer_config &cur = (*it)->cfg;
        const bool same_session =
            next && same_address(next->local, cur.local) &&
            same_address(next->remote, cur.remote) && next->mode == cur.mode &&
            next->interface == cur.interface && next->auth_type == cur.auth_type &&
            next->auth_key_id == cur.auth_key_id && next->key.len == cur.key.len &&
            std::equal(next->key.bytes.begin(), next->key.bytes.end(), cur.key.bytes.begin());
        if (same_session) {
            ++it;
            continue;
        }
        (void)delete_peer(**it);
        log_line("peer %s: removed%s", cur.name, next ? " (to be set up anew)" : "");
        it = peers_.erase(it);
    }
    for (const peer_config &c : cfg.peers) {
        peer_session *p = nullptr;
        for (auto &q : peers_)
            if (q->cfg.name == c.name)
                p = q.get();
        if (!p) {
            (void)add_peer(c, 0);
            p = peers_.back().get();
            (void)install_tx(*p, false, true);
            (void)install_rx(*p, true);
            log_line("peer %s: added", c.name);
            continue;
        }
        p->cfg = c;
        const fsm_result r =
            p->fsm.set_params({c.desired_min_tx_us, c.required_min_rx_us, c.detect_mult});
        (void)apply(*p, r);
    }
    (void)error;
    return 0;
}

int agent::on_packet_change(const client::message_view &msg) {
    client::packet_change_view v;
    if (client::decode_packet_change(msg, &v) != 0)
        return -EBADMSG;
    bfd_control pkt;
    if (decode_control(v.bfd(), &pkt) != 0)
        return 0;
    peer_session *p = pkt.your_disc != 0
                          ? find_by_disc(pkt.your_disc)
                          : find_by_addresses(v.frame, v.prefix.l3_offset, v.prefix.bfd_offset);
    if (!p)
        return 0;
    // lumod authenticates the packets of a session, which it finds by Your Discriminator; a
    // packet without one is checked here, without Sequence Number state, so it may only start a
    // session that is Down, never take one down.
    if (p->cfg.auth_type != 0 && pkt.your_disc == 0 &&
        (p->fsm.session_state() != bfd_state::DOWN ||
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
    log_line("peer %s: detection time expired", p->cfg.name);
    return apply(*p, p->fsm.detection_expired());
}

int agent::handle(const client::notification &n) {
    client::message_view m{n.hdr(), n.payload()};
    switch (m.hdr.nlmsg_type) {
        case LUMO_MSG_PACKET_CHANGE:
            return on_packet_change(m);
        case LUMO_MSG_SESSION_FAILURE:
            return on_failure(m);
        default:
            return 0;  // periodic statistics and the like
    }
}

void agent::stop() {
    for (auto &p : peers_)
        (void)delete_peer(*p);
    peers_.clear();
}

json agent::status_json() {
    json peers = json::array();
    for (auto &p : peers_) {
        const session_fsm &f = p->fsm;
        json j = {
            {"name", p->cfg.name},
            {"local", address_string(p->cfg.local)},
            {"remote", address_string(p->cfg.remote)},
            {"mode", p->cfg.mode == hop_mode::SINGLE_HOP ? "single-hop" : "multihop"},
            {"state", state_name(f.session_state())},
            {"remote_state", state_name(f.remote_state())},
            {"diag", static_cast<int>(f.local_diag())},
            {"local_discriminator", f.local_disc()},
            {"remote_discriminator", f.remote_disc()},
            {"tx_interval_us", f.tx_interval_us()},
            {"detection_time_us", f.detection_time_us()},
            {"desired_min_tx_us", f.advertised().desired_min_tx_us},
            {"required_min_rx_us", f.advertised().required_min_rx_us},
            {"remote_desired_min_tx_us", f.remote_desired_min_tx_us()},
            {"remote_required_min_rx_us", f.remote_min_rx_us()},
            {"remote_detect_mult", f.remote_detect_mult()},
            {"poll", f.poll_active()},
            {"last_change", time_text(p->last_change)},
        };
        client::stats_collector collector;
        const lumo_get_stats_msg req = client::make_get_stats(f.local_disc(), 0);
        const int err = conn_.request_dump(
            LUMO_MSG_GET_STATS, client::bytes_of(req),
            [&collector](const client::message_view &m) { return collector.add(m); });
        if (err == 0) {
            for (const client::vrf_statistics &v : collector.vrfs()) {
                for (const lumo_rx_stats &r : v.sessions)
                    j["lumod_rx"] = {{"packets", r.packets},
                                     {"auth_failures", r.auth_failures},
                                     {"passed_up", r.passed_up},
                                     {"timeouts", r.timeouts},
                                     {"interval_min_us", r.interval_min},
                                     {"interval_avg_us", r.interval_avg},
                                     {"interval_max_us", r.interval_max}};
                for (const lumo_tx_stats &t : v.packets)
                    j["lumod_tx"] = {{"count", t.count},
                                     {"tx_errors", t.tx_errors},
                                     {"latched", t.latched},
                                     {"interval_min_us", t.interval_min},
                                     {"interval_mean_us", t.interval_mean},
                                     {"interval_max_us", t.interval_max}};
            }
        } else {
            j["lumod_stats_error"] = err_text(err);
        }
        peers.push_back(j);
    }
    return json{{"peers", peers}};
}

}  // namespace lumo::agent
