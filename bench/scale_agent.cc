// scale_agent: the agent side of the scale harness (bench/scale). It connects to lumod in two
// namespaces joined by a link, installs N transmit packets and N armed receive sessions on each
// side as fast as the control protocol allows (requests batched into 64 KiB buffers, only
// errors answered), counts the session failures lumod broadcasts, and reads the statistics of
// both sides in windows (each read clears), so that per window and packet the intervals can be
// checked against [0.75 p - 1 jiffy, p + 1 jiffy].
//
// Driven by the harness through standard input, one command a line, each answered with one JSON
// object a line on standard output:
//   install-tx        declare the transmit path ready, install every transmit packet on both
//                     sides
//   install-tx-idle   the same without declaring the path ready (nothing is sent)
//   install-rx        install every receive session on both sides, armed
//   start             clear the statistics and failure counts; windows start from here
//   report            read the last window; the totals since start
//   detect CUT_NS     per side: failure times of the sessions that failed after CUT_NS
//                     (CLOCK_REALTIME), from the sessions' records and the notifications
//   quit
// With --link-level the transmit packets are Ethernet frames (socket type 1) from the side's
// link address to the peer's, sent on the side's interface; otherwise IP-level packets.
// Keys are random, generated here per direction, and never printed.
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "client/notifications.h"
#include "client/rx_session_builder.h"
#include "client/stats_decode.h"
#include "client/tx_packet_builder.h"
#include "lumo/client.h"

namespace {

using lumo::client::connection;
using lumo::client::message_view;
using json = nlohmann::json;
using namespace lumo;  // the wire constants

// RFC 5880 section 4.1: Control Detection Time Expired.
constexpr uint8_t DIAG_DETECTION_TIME_EXPIRED = 1;

const std::map<std::string, uint8_t> AUTH_TYPES = {
    {"none", LUMO_AUTH_NONE},        {"simple", LUMO_AUTH_SIMPLE_PASSWORD},
    {"md5", LUMO_AUTH_KEYED_MD5},    {"meticulous-md5", LUMO_AUTH_METICULOUS_KEYED_MD5},
    {"sha1", LUMO_AUTH_KEYED_SHA1},  {"meticulous-sha1", LUMO_AUTH_METICULOUS_KEYED_SHA1},
    {"seq", LUMO_AUTH_SEQ_NUM_ONLY},
};

int64_t now_ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

double seconds_since(int64_t start_ns) {
    return static_cast<double>(now_ns(CLOCK_MONOTONIC) - start_ns) / 1e9;
}

// A key for one direction: as long as the type allows, no zero byte (a Simple Password ends at
// its first zero).
std::vector<uint8_t> random_key(uint8_t type) {
    size_t len = 0;
    switch (type) {
        case LUMO_AUTH_SIMPLE_PASSWORD:
        case LUMO_AUTH_KEYED_MD5:
        case LUMO_AUTH_METICULOUS_KEYED_MD5:
            len = 16;
            break;
        case LUMO_AUTH_KEYED_SHA1:
        case LUMO_AUTH_METICULOUS_KEYED_SHA1:
            len = 20;
            break;
        default:
            return {};
    }
    std::vector<uint8_t> key(len);
    if (getrandom(key.data(), key.size(), 0) != static_cast<ssize_t>(key.size())) {
        std::fprintf(stderr, "scale_agent: getrandom failed\n");
        std::exit(1);
    }
    for (uint8_t &b : key) {
        b = static_cast<uint8_t>('!' + b % 94);
    }
    return key;
}

// Totals of a run over all windows, for one direction of one side.
struct interval_totals {
    uint64_t events = 0;     // packets sent or received
    uint64_t intervals = 0;  // intervals recorded
    uint64_t sum_us = 0;     // sum of the recorded intervals (from the windows' means)
    uint32_t min_us = UINT32_MAX;
    uint32_t max_us = 0;
    // Per (window, packet or session) whose min or max left the window: at least one interval
    // outside it (lower bound), at most the ones that may be (upper bound).
    uint64_t outside_lower = 0;
    uint64_t outside_upper = 0;

    void add_window(uint64_t n_events, uint64_t n_intervals, uint64_t mean_us, uint32_t min_us_w,
                    uint32_t max_us_w) {
        events += n_events;
        if (n_intervals == 0) {
            return;
        }
        intervals += n_intervals;
        sum_us += mean_us * n_intervals;
        min_us = std::min(min_us, min_us_w);
        max_us = std::max(max_us, max_us_w);
    }
    [[nodiscard]] json to_json() const {
        return {{"events", events},
                {"intervals", intervals},
                {"min_us", intervals ? min_us : 0},
                {"avg_us", intervals ? static_cast<double>(sum_us) / intervals : 0.0},
                {"max_us", max_us},
                {"outside_lower", outside_lower},
                {"outside_upper", outside_upper}};
    }
};

struct side_totals {
    interval_totals tx;
    interval_totals rx;
    uint64_t buckets[LUMO_TX_STATS_BUCKETS] = {};
    uint64_t tx_errors = 0;
    uint64_t timeouts = 0;  // from the sessions' records
    uint64_t auth_failures = 0;
    uint64_t passed_up = 0;
    uint64_t windows = 0;
};

// One side of the link: its namespace's endpoint and what it installs there.
struct side {
    std::string name;
    std::string netns_path;  // the namespace's bound file
    lumo::client::ip_address local;
    lumo::client::ip_address peer;
    uint32_t my_base = 0;         // discriminators my_base .. my_base + n - 1
    uint32_t peer_base = 0;       // the peer's
    std::vector<uint8_t> tx_key;  // key of the packets this side sends
    // The link the frames go out on (--link-level): interface, its address, the peer's.
    uint32_t ifindex = 0;
    std::array<uint8_t, 6> local_mac{};
    std::array<uint8_t, 6> peer_mac{};
    connection conn;
    side_totals totals;
};

struct run_config {
    uint32_t n = 16;
    uint32_t interval_us = 50000;
    uint32_t mult = 3;
    uint8_t auth = LUMO_AUTH_NONE;
    uint32_t hz = 1000;
    double window_s = 2.0;
    bool link_level = false;
};

lumo::client::connect_options options_for(const std::string &netns_path) {
    lumo::client::connect_options o;
    const size_t slash = netns_path.rfind('/');
    o.netns_dir = netns_path.substr(0, slash);
    o.netns = netns_path.substr(slash + 1);
    o.timeout_ms = 60000;
    return o;
}

[[noreturn]] void die(const std::string &what, const connection &conn, int err) {
    std::fprintf(stderr, "scale_agent: %s: %s%s%s\n", what.c_str(), conn.error_context().c_str(),
                 conn.error_context().empty() ? "" : ": ", std::strerror(-err));
    std::exit(1);
}

// Sends the payloads as requests without NLM_F_ACK, packed into buffers of at most
// LUMO_MAX_MESSAGE bytes, then a status request, and reads every answer up to the status
// reply: lumod answers a request without NLM_F_ACK only when it fails. Returns the number of
// failed requests; the buffers (which may hold keys) are wiped once sent.
uint64_t send_batched(connection &conn, uint16_t type,
                      const std::vector<std::vector<uint8_t>> &payloads) {
    uint64_t errors = 0;
    std::vector<uint8_t> buf;
    std::vector<uint8_t> in;
    std::vector<message_view> msgs;
    uint32_t seq = 1;
    // Answers that are already waiting: failures of earlier buffers.
    auto drain = [&](bool wait_for_status, uint32_t status_seq) {
        for (;;) {
            if (!wait_for_status) {
                pollfd p{conn.fd(), POLLIN, 0};
                if (::poll(&p, 1, 0) <= 0) {
                    return;
                }
            } else {
                pollfd p{conn.fd(), POLLIN, 0};
                if (::poll(&p, 1, 60000) <= 0) {
                    die("wait for the end of a batch", conn, -ETIMEDOUT);
                }
            }
            const ssize_t size = ::recv(conn.fd(), nullptr, 0, MSG_PEEK | MSG_TRUNC);
            if (size <= 0) {
                die("receive answers", conn, size == 0 ? -ECONNRESET : -errno);
            }
            in.resize(static_cast<size_t>(size));
            if (::recv(conn.fd(), in.data(), in.size(), 0) != size ||
                lumo::client::split_messages(in, msgs) != 0) {
                die("receive answers", conn, -EBADMSG);
            }
            for (const message_view &m : msgs) {
                if (m.hdr.nlmsg_type == LUMO_NLMSG_ERROR) {
                    int err = 0;
                    if (lumo::client::decode_ack(m, &err) == 0 && err != 0) {
                        if (errors == 0) {
                            std::fprintf(stderr, "scale_agent: type %u refused: %s\n", type,
                                         std::strerror(-err));
                        }
                        ++errors;
                    }
                } else if (wait_for_status && m.hdr.nlmsg_type == LUMO_NLMSG_NOOP &&
                           m.hdr.nlmsg_seq == status_seq) {
                    return;
                }
            }
        }
    };
    auto flush = [&] {
        if (buf.empty()) {
            return;
        }
        if (int err = conn.send_buffer(buf); err != 0) {
            die("send requests", conn, err);
        }
        lumo::client::wipe(buf);
        buf.clear();
        drain(false, 0);
    };
    for (const auto &payload : payloads) {
        if (buf.size() + lumo::lumo_nlmsg_length(static_cast<uint32_t>(payload.size())) + 4 >
            lumo::LUMO_MAX_MESSAGE) {
            flush();
        }
        lumo::client::append_message(buf, type, lumo::LUMO_NLM_F_REQUEST, seq++, conn.port_id(),
                                     payload);
    }
    flush();
    const lumo::lumo_group_request status{lumo::LUMO_TRANSPORT_STATUS, 0};
    lumo::client::append_message(buf, lumo::LUMO_NLMSG_NOOP, lumo::LUMO_NLM_F_REQUEST, seq,
                                 conn.port_id(), lumo::client::bytes_of(status));
    if (int err = conn.send_buffer(buf); err != 0) {
        die("send status request", conn, err);
    }
    buf.clear();
    drain(true, seq);
    return errors;
}

std::vector<std::vector<uint8_t>> tx_payloads(const side &s, const run_config &cfg) {
    std::vector<std::vector<uint8_t>> out(cfg.n);
    lumo::client::tx_packet_params p;
    p.src = s.local;
    p.dst = s.peer;
    p.dst_port = LUMO_RX_PORT_SINGLE_HOP;
    p.ttl = 255;
    p.bfd.state = LUMO_BFD_STATE_UP;
    p.bfd.detect_mult = static_cast<uint8_t>(cfg.mult);
    p.bfd.desired_min_tx_us = cfg.interval_us;
    p.bfd.required_min_rx_us = cfg.interval_us;
    p.auth.type = cfg.auth;
    p.auth.key_id = 1;
    p.auth.key = s.tx_key;
    p.period_us = cfg.interval_us;
    p.jitter_mode = LUMO_TX_JITTER_RFC;
    if (cfg.link_level) {
        p.sock_type = LUMO_TX_SOCK_LINK;
        p.ifindex = s.ifindex;
        p.src_mac = s.local_mac;
        p.dst_mac = s.peer_mac;
    }
    for (uint32_t i = 0; i < cfg.n; ++i) {
        p.src_port = static_cast<uint16_t>(49152 + i % 16384);
        p.bfd.my_discriminator = s.my_base + i;
        p.bfd.your_discriminator = s.peer_base + i;
        if (int err = lumo::client::build_tx_set_packet(p, &out[i]); err != 0) {
            std::fprintf(stderr, "scale_agent: build packet: %s\n", std::strerror(-err));
            std::exit(1);
        }
    }
    lumo::client::wipe(p.auth.key);
    return out;
}

std::vector<std::vector<uint8_t>> rx_payloads(const side &s, const std::vector<uint8_t> &key,
                                              const run_config &cfg) {
    std::vector<std::vector<uint8_t>> out(cfg.n);
    lumo::client::rx_session_params p;
    p.type = 0;
    p.timer = true;
    p.detect_mult = static_cast<uint8_t>(cfg.mult);
    p.interval_us = cfg.interval_us;
    p.diag = DIAG_DETECTION_TIME_EXPIRED;
    p.auth_type = cfg.auth;
    if (!key.empty()) {
        p.keys.push_back({1, key});
    }
    for (uint32_t i = 0; i < cfg.n; ++i) {
        p.discriminator = s.my_base + i;
        p.latch = {s.my_base + i};
        p.cookie = i;
        if (int err = lumo::client::build_rx_set_session(p, out[i]); err != 0) {
            std::fprintf(stderr, "scale_agent: build session: %s\n", std::strerror(-err));
            std::exit(1);
        }
    }
    for (auto &k : p.keys) {
        lumo::client::wipe(k.secret);
    }
    return out;
}

void wipe_all(std::vector<std::vector<uint8_t>> &payloads) {
    for (auto &p : payloads) {
        lumo::client::wipe(p);
    }
}

// Installs on both sides at once, one thread per side. Returns the JSON answer.
json install(std::vector<side> &sides, const run_config &cfg, bool tx, bool path_ready) {
    std::vector<std::vector<std::vector<uint8_t>>> payloads(sides.size());
    for (size_t i = 0; i < sides.size(); ++i) {
        const side &peer = sides[(i + 1) % sides.size()];
        payloads[i] = tx ? tx_payloads(sides[i], cfg) : rx_payloads(sides[i], peer.tx_key, cfg);
    }
    // The path is declared ready first: each packet then goes out as it is installed and
    // no path-ready walk has to send them all at once.
    if (tx && path_ready) {
        for (side &s : sides) {
            if (int err = lumo::client::tx_path_ready(s.conn); err != 0) {
                die("tx path ready", s.conn, err);
            }
        }
    }
    std::vector<uint64_t> errors(sides.size());
    std::vector<double> took(sides.size());
    const int64_t start = now_ns(CLOCK_MONOTONIC);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < sides.size(); ++i) {
        threads.emplace_back([&, i] {
            const int64_t t0 = now_ns(CLOCK_MONOTONIC);
            errors[i] = send_batched(
                sides[i].conn, tx ? lumo::LUMO_MSG_TX_SET_PACKET : lumo::LUMO_MSG_RX_SET_SESSION,
                payloads[i]);
            took[i] = seconds_since(t0);
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    const double total = seconds_since(start);
    for (auto &p : payloads) {
        wipe_all(p);
    }
    json out = {
        {"what", tx ? "install-tx" : "install-rx"}, {"seconds", total}, {"sides", json::array()}};
    for (size_t i = 0; i < sides.size(); ++i) {
        out["sides"].push_back(
            {{"name", sides[i].name}, {"seconds", took[i]}, {"errors", errors[i]}});
    }
    return out;
}

// The statistics of one side, read and cleared (or only read).
lumo::client::vrf_statistics read_stats(side &s, bool clear) {
    lumo::client::stats_collector collector;
    const lumo::lumo_get_stats_msg req =
        lumo::client::make_get_stats(0, clear ? lumo::GET_STATS_CLEAR : 0);
    const int err = s.conn.request_dump(lumo::LUMO_MSG_GET_STATS, lumo::client::bytes_of(req),
                                        [&](const message_view &m) { return collector.add(m); });
    if (err != 0) {
        die("read statistics of " + s.name, s.conn, err);
    }
    auto vrfs = collector.vrfs();
    return vrfs.empty() ? lumo::client::vrf_statistics{} : vrfs.front();
}

// Adds one window's records to the side's totals.
void account_window(side &s, const lumo::client::vrf_statistics &st, const run_config &cfg) {
    const uint64_t jiffy_us = 1000000 / cfg.hz;
    const uint64_t p = cfg.interval_us;
    const uint64_t lo = p * 3 / 4 > jiffy_us ? p * 3 / 4 - jiffy_us : 0;
    const uint64_t hi = p + jiffy_us;
    side_totals &t = s.totals;
    t.windows++;
    for (const lumo::lumo_tx_stats &r : st.packets) {
        uint64_t n = 0;
        for (uint32_t b = 0; b < LUMO_TX_STATS_BUCKETS; ++b) {
            n += r.buckets[b];
            t.buckets[b] += r.buckets[b];
        }
        t.tx.add_window(r.count, n, r.interval_mean, r.interval_min, r.interval_max);
        t.tx_errors += r.tx_errors;
        if (n == 0) {
            continue;
        }
        const bool early = r.interval_min < lo;
        const bool late = r.interval_max > hi;
        if (early || late) {
            t.tx.outside_lower++;
            // Late ones are among those above one period (buckets 1..3); early ones unknown.
            // (A latched packet's buckets count in its latch period: at least the one.)
            t.tx.outside_upper +=
                early ? n : std::max<uint64_t>(1, r.buckets[1] + r.buckets[2] + r.buckets[3]);
        }
    }
    for (const lumo::lumo_rx_stats &r : st.sessions) {
        const uint64_t n = r.packets > 1 ? r.packets - 1 : 0;
        t.rx.add_window(r.packets, n, r.interval_avg, r.interval_min, r.interval_max);
        t.timeouts += r.timeouts;
        t.auth_failures += r.auth_failures;
        t.passed_up += r.passed_up;
        if (n != 0 && (r.interval_min < lo || r.interval_max > hi)) {
            t.rx.outside_lower++;
            t.rx.outside_upper += n;
        }
    }
}

json side_report(const side &s) {
    const side_totals &t = s.totals;
    return {{"name", s.name},
            {"tx", t.tx.to_json()},
            {"rx", t.rx.to_json()},
            {"buckets", {t.buckets[0], t.buckets[1], t.buckets[2], t.buckets[3]}},
            {"tx_errors", t.tx_errors},
            {"timeouts", t.timeouts},
            {"auth_failures", t.auth_failures},
            {"passed_up", t.passed_up},
            {"windows", t.windows}};
}

// Session failures broadcast on group 2 of the endpoints lumod started in.
struct failure_listener {
    connection conn;
    std::vector<std::pair<uint32_t, int64_t>> failures;  // discriminator, CLOCK_REALTIME ns

    void take() {
        lumo::client::notification n;
        while (conn.recv_notification(&n, 0) == 0) {
            const std::span<const uint8_t> bytes(n.bytes);
            message_view m{n.hdr(), bytes.subspan(LUMO_NLMSG_HDRLEN)};
            lumo::lumo_session_failure f{};
            if (lumo::client::decode_session_failure(m, &f) == 0) {
                failures.emplace_back(f.discriminator, now_ns(CLOCK_REALTIME));
            }
        }
    }
    // Waits for readability of the socket without consuming; recv_notification() reads.
    [[nodiscard]] int fd() const { return conn.fd(); }
};

// The side a discriminator belongs to, or -1.
int side_of(const std::vector<side> &sides, uint32_t disc, uint32_t n) {
    for (size_t i = 0; i < sides.size(); ++i) {
        if (disc >= sides[i].my_base && disc - sides[i].my_base < n) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

json count_failures(const std::vector<side> &sides, const std::vector<failure_listener> &ls,
                    uint32_t n, int64_t since_ns) {
    std::vector<uint64_t> per_side(sides.size());
    std::vector<uint64_t> first_of_pair(sides.size());
    uint64_t other = 0;
    // A failed session latches its packet, which then advertises Down at the latch period:
    // the peer's session of the same pair fails in turn. The earlier failure of a pair is the
    // one that happened on its own.
    std::map<uint32_t, std::pair<int64_t, size_t>> first;  // pair index -> (time, side)
    for (const auto &l : ls) {
        for (const auto &[disc, at] : l.failures) {
            if (at < since_ns) {
                continue;
            }
            const int i = side_of(sides, disc, n);
            if (i < 0) {
                ++other;
                continue;
            }
            const auto side_index = static_cast<size_t>(i);
            ++per_side[side_index];
            const uint32_t pair = disc - sides[side_index].my_base;
            auto it = first.find(pair);
            if (it == first.end() || at < it->second.first) {
                first[pair] = {at, side_index};
            }
        }
    }
    for (const auto &[pair, f] : first) {
        ++first_of_pair[f.second];
    }
    json out = json::object();
    for (size_t i = 0; i < sides.size(); ++i) {
        out[sides[i].name] = per_side[i];
    }
    out["unknown"] = other;
    json firsts = json::object();
    for (size_t i = 0; i < sides.size(); ++i) {
        firsts[sides[i].name] = first_of_pair[i];
    }
    out["first_of_pair"] = firsts;
    return out;
}

// Seconds of CLOCK_REALTIME whose low 32 bits are `low`, nearest to `near_s`.
int64_t widen_seconds(uint32_t low, int64_t near_s) {
    const int64_t base = near_s & ~int64_t{0xFFFFFFFF};
    int64_t s = base | low;
    if (s - near_s > (int64_t{1} << 31)) {
        s -= int64_t{1} << 32;
    } else if (near_s - s > (int64_t{1} << 31)) {
        s += int64_t{1} << 32;
    }
    return s;
}

struct ms_stats {
    uint64_t count = 0;
    double min = 0, sum = 0, max = 0;
    void add(double v) {
        min = count == 0 ? v : std::min(min, v);
        max = count == 0 ? v : std::max(max, v);
        sum += v;
        ++count;
    }
    [[nodiscard]] json to_json() const {
        return {{"count", count},
                {"min_ms", min},
                {"avg_ms", count ? sum / static_cast<double>(count) : 0.0},
                {"max_ms", max}};
    }
};

// Per side: of the sessions whose last change (a failure) came after the cut, the time from
// the cut and from their last authentic packet to the failure; and the notifications.
json detect(std::vector<side> &sides, const std::vector<failure_listener> &ls, uint32_t n,
            int64_t cut_ns) {
    const int64_t real_minus_raw = now_ns(CLOCK_REALTIME) - now_ns(CLOCK_MONOTONIC_RAW);
    json out = {{"what", "detect"}, {"sides", json::array()}};
    for (size_t i = 0; i < sides.size(); ++i) {
        side &s = sides[i];
        const auto st = read_stats(s, false);
        ms_stats from_cut;
        ms_stats from_last_rx;
        for (const lumo::lumo_rx_stats &r : st.sessions) {
            const int64_t change_ns =
                widen_seconds(r.last_change_sec, cut_ns / 1'000'000'000) * 1'000'000'000 +
                r.last_change_nsec;
            if (change_ns < cut_ns) {
                continue;
            }
            from_cut.add(static_cast<double>(change_ns - cut_ns) / 1e6);
            if (r.last_rx_sec == 0 && r.last_rx_nsec == 0) {
                continue;  // no packet since the statistics were last cleared
            }
            const int64_t last_rx_ns =
                int64_t{r.last_rx_sec} * 1'000'000'000 + r.last_rx_nsec + real_minus_raw;
            from_last_rx.add(static_cast<double>(change_ns - last_rx_ns) / 1e6);
        }
        ms_stats notified;
        for (const auto &l : ls) {
            for (const auto &[disc, at] : l.failures) {
                if (at >= cut_ns && side_of(sides, disc, n) == static_cast<int>(i)) {
                    notified.add(static_cast<double>(at - cut_ns) / 1e6);
                }
            }
        }
        out["sides"].push_back({{"name", s.name},
                                {"sessions", st.sessions.size()},
                                {"failed_from_cut", from_cut.to_json()},
                                {"failed_from_last_rx", from_last_rx.to_json()},
                                {"notified_from_cut", notified.to_json()}});
    }
    return out;
}

void emit(const json &j) {
    std::cout << j.dump() << std::endl;
}

int run(int argc, char **argv) {
    CLI::App app{"scale_agent: the agent side of bench/scale"};
    run_config cfg;
    std::vector<std::string> side_args;
    std::vector<std::string> failure_netns;
    std::string auth = "none";
    app.add_option("--side", side_args,
                   "NAME,NETNS_PATH,LOCAL_IP,PEER_IP,MY_BASE,PEER_BASE[,IFINDEX,LOCAL_MAC,"
                   "PEER_MAC] (twice; the link fields for --link-level)")
        ->required();
    app.add_flag("--link-level", cfg.link_level,
                 "Install the transmit packets as Ethernet frames on the side's interface");
    app.add_option("--failures", failure_netns,
                   "Namespace path of an endpoint that broadcasts session failures")
        ->required();
    app.add_option("--n", cfg.n, "Sessions per side")->check(CLI::Range(1u, 1u << 20));
    app.add_option("--interval-us", cfg.interval_us, "Transmit and receive interval")
        ->check(CLI::Range(1000u, 10000000u));
    app.add_option("--mult", cfg.mult, "Detection multiplier")->check(CLI::Range(1u, 255u));
    app.add_option("--auth", auth, "Authentication type")->check(CLI::IsMember(AUTH_TYPES));
    app.add_option("--hz", cfg.hz, "lumod's HZ")->check(CLI::IsMember({250u, 1000u}));
    app.add_option("--window-s", cfg.window_s, "Statistics window")->check(CLI::Range(0.2, 600.0));
    CLI11_PARSE(app, argc, argv);
    cfg.auth = AUTH_TYPES.at(auth);

    std::vector<side> sides;
    for (const std::string &arg : side_args) {
        std::vector<std::string> f;
        size_t pos = 0;
        for (;;) {
            const size_t comma = arg.find(',', pos);
            f.push_back(arg.substr(pos, comma - pos));
            if (comma == std::string::npos) {
                break;
            }
            pos = comma + 1;
        }
        side s;
        const size_t fields = cfg.link_level ? 9 : 6;
        if (f.size() != fields || lumo::client::parse_ip_address(f[2], &s.local) != 0 ||
            lumo::client::parse_ip_address(f[3], &s.peer) != 0 ||
            (cfg.link_level && (lumo::client::parse_mac_address(f[7], &s.local_mac) != 0 ||
                                lumo::client::parse_mac_address(f[8], &s.peer_mac) != 0))) {
            std::fprintf(stderr, "scale_agent: bad --side %s\n", arg.c_str());
            return 2;
        }
        s.name = f[0];
        s.netns_path = f[1];
        s.my_base = static_cast<uint32_t>(std::stoul(f[4], nullptr, 0));
        s.peer_base = static_cast<uint32_t>(std::stoul(f[5], nullptr, 0));
        if (cfg.link_level) {
            s.ifindex = static_cast<uint32_t>(std::stoul(f[6], nullptr, 0));
        }
        s.tx_key = random_key(cfg.auth);
        if (int err = s.conn.connect(options_for(s.netns_path)); err != 0) {
            die("connect to " + s.name, s.conn, err);
        }
        sides.push_back(std::move(s));
    }
    std::vector<failure_listener> listeners(failure_netns.size());
    for (size_t i = 0; i < failure_netns.size(); ++i) {
        connection &c = listeners[i].conn;
        if (int err = c.connect(options_for(failure_netns[i])); err != 0) {
            die("connect to " + failure_netns[i], c, err);
        }
        if (int err = c.join(LUMO_GROUP_FAILURES); err != 0) {
            die("join the failure group", c, err);
        }
    }

    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    auto arm = [&](bool on) {
        itimerspec its{};
        if (on) {
            const auto ns = static_cast<int64_t>(cfg.window_s * 1e9);
            its.it_interval = {ns / 1'000'000'000, ns % 1'000'000'000};
            its.it_value = its.it_interval;
        }
        timerfd_settime(timer, 0, &its, nullptr);
    };
    int64_t started_ns = INT64_MAX;
    int64_t started_mono = 0;
    std::string line;
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({STDIN_FILENO, POLLIN, 0});
        fds.push_back({timer, POLLIN, 0});
        for (const auto &l : listeners) {
            fds.push_back({l.fd(), POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        for (auto &l : listeners) {
            l.take();
        }
        if ((fds[1].revents & POLLIN) != 0) {
            uint64_t ticks = 0;
            (void)::read(timer, &ticks, sizeof(ticks));
            for (side &s : sides) {
                account_window(s, read_stats(s, true), cfg);
            }
        }
        if ((fds[0].revents & (POLLIN | POLLHUP)) == 0) {
            continue;
        }
        if (!std::getline(std::cin, line)) {
            return 0;
        }
        if (line == "install-tx" || line == "install-tx-idle" || line == "install-rx") {
            emit(install(sides, cfg, line != "install-rx", line == "install-tx"));
        } else if (line == "start") {
            // The window runs from the middle of the clearing reads to the middle of the
            // last ones: the records are cleared one by one while a dump runs.
            started_ns = now_ns(CLOCK_REALTIME);
            const int64_t t0 = now_ns(CLOCK_MONOTONIC);
            for (side &s : sides) {
                (void)read_stats(s, true);
                s.totals = side_totals{};
            }
            started_mono = (t0 + now_ns(CLOCK_MONOTONIC)) / 2;
            arm(true);
            emit({{"what", "start"}});
        } else if (line == "report") {
            arm(false);
            // The last window is read without clearing: a later detect needs the sessions'
            // last packet and last change.
            const int64_t t0 = now_ns(CLOCK_MONOTONIC);
            for (side &s : sides) {
                account_window(s, read_stats(s, false), cfg);
            }
            const int64_t ended_mono = (t0 + now_ns(CLOCK_MONOTONIC)) / 2;
            for (auto &l : listeners) {
                l.take();
            }
            json out = {{"what", "report"},
                        {"seconds", static_cast<double>(ended_mono - started_mono) / 1e9},
                        {"failures", count_failures(sides, listeners, cfg.n, started_ns)},
                        // Since the agent began: a session that failed during the install or
                        // the settling sends latched at 1 s through the window, unseen there.
                        {"failures_all", count_failures(sides, listeners, cfg.n, 0)},
                        {"sides", json::array()}};
            for (const side &s : sides) {
                out["sides"].push_back(side_report(s));
            }
            emit(out);
        } else if (line.rfind("detect ", 0) == 0) {
            for (auto &l : listeners) {
                l.take();
            }
            emit(detect(sides, listeners, cfg.n, std::stoll(line.substr(7))));
        } else if (line == "quit") {
            return 0;
        } else {
            emit({{"what", "error"}, {"line", line}});
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "scale_agent: %s\n", e.what());
        return 1;
    }
}
