/*
 * Turns the agent's configuration text into an agent_config, one line at a time, and reads the
 * secrets it refers to. load_config reads the file under a size cap and hands the text to
 * parse_config, which splits it into sections and checks each value as it is met. Rules that span
 * several keys wait until a peer's section ends, when finish_peer applies them and loads the key
 * file. Results are built in local objects and handed over only on success, so a failed reload
 * leaves the caller's configuration as it was. Errors travel as a negative errno with a message,
 * to which load_config adds the path.
 */
#include "agent/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include "agent/peer_match.h"
#include "lumo/bfd.h"
#include "tools/errno_text.h"

namespace lumo::agent {

namespace {

// 1048576 bytes. load_config tests it after each chunk, so the text in memory can pass it by less
// than one 4096-byte buffer before the file is refused.
constexpr size_t MAX_CONFIG_BYTES = 1 << 20;
// Keeps the later conversion to microseconds within uint32_t: 60000 * 1000 is 60000000.
constexpr uint32_t MAX_INTERVAL_MS = 60000;

// Strips '\r' as well, so files with CRLF line ends parse the same. The result is a view into the
// caller's text and lives no longer than it does. A blank line gives an empty view.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// The ranges are spelled out, so the result does not depend on the locale. "." and ".." pass the
// character test and need the separate check at the end.
bool valid_name(std::string_view s, size_t max_len) {
    if (s.empty() || s.size() > max_len)
        return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok)
            return false;
    }
    return s != "." && s != "..";
}

// Takes plain decimal digits only, with both bounds inclusive. "10x" fails because parsing stops
// before the end, "+5" and "-5" because a sign is not accepted for an unsigned value, and
// "4294967296" because it overflows. *out is written only on success.
bool parse_uint(std::string_view s, uint32_t min, uint32_t max, uint32_t *out) {
    uint32_t v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size() || v < min || v > max)
        return false;
    *out = v;
    return true;
}

struct auth_name {
    const char *name;
    uint8_t type;
    size_t max_key_len;  // RFC 5880 sections 4.2-4.4
};

// The one table behind parsing, printing and key length limits. The list of names in the error
// message for 'auth' is written by hand and has to follow a change here. No max_key_len may exceed
// the 20 bytes auth_key can store.
constexpr auth_name AUTH_NAMES[] = {
    {"none", LUMO_AUTH_NONE, 0},
    {"simple", LUMO_AUTH_SIMPLE_PASSWORD, LUMO_AUTH_PASSWORD_MAX},
    {"keyed-md5", LUMO_AUTH_KEYED_MD5, 16},
    {"meticulous-keyed-md5", LUMO_AUTH_METICULOUS_KEYED_MD5, 16},
    {"keyed-sha1", LUMO_AUTH_KEYED_SHA1, 20},
    {"meticulous-keyed-sha1", LUMO_AUTH_METICULOUS_KEYED_SHA1, 20},
};

// Returns a pointer into the static table, so it stays valid for the life of the program; nullptr
// for a type the table does not have.
const auth_name *find_auth(uint8_t type) {
    for (const auto &a : AUTH_NAMES)
        if (a.type == type)
            return &a;
    return nullptr;
}

// What a [peer] section needs once all its lines are read.
int finish_peer(peer_config &p, std::string *error) {
    // Names the line of the [peer] header, because by the time these checks run the parser is
    // already at the next header or at the end of the text.
    const std::string where = "line " + std::to_string(p.line) + ": peer '" + p.name + "': ";
    if (!p.has_local || !p.has_remote) {
        *error = where + "'local' and 'remote' are required";
        return -EINVAL;
    }
    if (p.local.v6 != p.remote.v6) {
        *error = where + "'local' and 'remote' are of different address families";
        return -EINVAL;
    }
    // fe80::/10: the first ten bits are fixed, so the second byte is masked with 0xc0. fe80:: and
    // febf:: match (0xbf & 0xc0 is 0x80), fec0:: does not.
    const bool link_local =
        p.remote.v6 && p.remote.bytes[0] == 0xfe && (p.remote.bytes[1] & 0xc0) == 0x80;
    if (p.mode == hop_mode::MICRO_BFD && p.interface.empty()) {
        *error = where + "micro-bfd needs 'interface' (the member link)";
        return -EINVAL;
    }
    if (link_local && p.mode == hop_mode::MULTIHOP) {
        *error = where + "a link-local remote address cannot be multihop";
        return -EINVAL;
    }
    // The same link-local address can exist on several links, so the address alone does not say
    // which one is meant.
    if (link_local && p.interface.empty()) {
        *error = where + "a link-local remote address needs 'interface'";
        return -EINVAL;
    }
    if (p.auth_type != LUMO_AUTH_NONE && p.auth_key_file.empty()) {
        *error = where + "authentication needs 'auth-key-file'";
        return -EINVAL;
    }
    // Refused instead of ignored: otherwise a peer whose 'auth' line was forgotten would run
    // unauthenticated although a key was given.
    if (p.auth_type == LUMO_AUTH_NONE && !p.auth_key_file.empty()) {
        *error = where + "'auth-key-file' without 'auth'";
        return -EINVAL;
    }
    if (p.auth_type != LUMO_AUTH_NONE) {
        std::string why;
        // find_auth cannot return nullptr here: auth_type is either the default, excluded above,
        // or a type copied from the same table.
        const int err =
            load_key_file(p.auth_key_file, find_auth(p.auth_type)->max_key_len, &p.key, &why);
        if (err != 0) {
            *error = where + why;
            return err;
        }
    }
    return 0;
}

}  // namespace

const char *mode_name(hop_mode mode) {
    switch (mode) {
        case hop_mode::SINGLE_HOP:
            return "single-hop";
        case hop_mode::MULTIHOP:
            return "multihop";
        case hop_mode::MICRO_BFD:
            return "micro-bfd";
    }
    // Reached only by a value that is none of the enumerators. With no default label in the
    // switch, compilers can warn when a new mode is not handled.
    return "?";
}

const char *auth_type_name(uint8_t type) {
    const auth_name *a = find_auth(type);
    return a != nullptr ? a->name : "?";
}

std::string address_string(const client::ip_address &a) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (!inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), buf, sizeof(buf)))
        return "";
    return buf;
}

// Compares the whole byte array, so for two IPv4 addresses the bytes past the fourth must be equal
// too. The family is compared as well, since equal bytes can stand for different addresses.
bool same_address(const client::ip_address &a, const client::ip_address &b) {
    return a.v6 == b.v6 && a.bytes == b.bytes;
}

// Runs for every copy, including temporaries and the local key in load_key_file, so copying a
// peer_config leaves no key behind once the copy is destroyed.
auth_key::~auth_key() {
    // Not optimised away: the store goes through a volatile pointer.
    volatile uint8_t *p = bytes.data();
    for (size_t i = 0; i < bytes.size(); ++i)
        p[i] = 0;
}

// max_len must not exceed the size of auth_key::bytes, as the copy below relies on it. *out is
// written only when every check has passed.
int load_key_file(const std::string &path, size_t max_len, auth_key *out, std::string *error) {
    if (path.empty() || path[0] != '/') {
        *error = "key file '" + path + "' must be an absolute path";
        return -EINVAL;
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the file type is then
    // refused below. O_NOFOLLOW makes a symbolic link as the last path component fail with ELOOP.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // Saved at once, since building the message can change errno.
        const int err = errno;
        *error = "key file '" + path + "': " + lumo::tools::errno_text(err);
        return -err;
    }
    struct stat st {};
    int result = 0;
    uint8_t buf[64];
    ssize_t n = 0;
    // Checks the open descriptor, not the path, so the file examined is the one that is read even
    // if the path is replaced meanwhile. The read comes last in the chain, after type, owner and
    // mode have passed.
    if (::fstat(fd, &st) != 0) {
        result = -errno;
        *error = "key file '" + path + "': stat: " + lumo::tools::errno_text(result);
    } else if (!S_ISREG(st.st_mode)) {
        result = -EINVAL;
        *error = "key file '" + path + "' is not a regular file";
    } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        result = -EPERM;
        *error = "key file '" + path + "' must be owned by root or the agent's user";
    } else if ((st.st_mode & 077) != 0) {
        result = -EPERM;
        *error = "key file '" + path + "' must not be accessible to group or others (chmod 600)";
    } else if ((n = ::read(fd, buf, sizeof(buf))) < 0) {
        result = -errno;
        *error = "key file '" + path + "': read: " + lumo::tools::errno_text(result);
    } else {
        size_t len = static_cast<size_t>(n);
        // Drops one newline only: "secret\n" is read as 7 bytes and gives a 6-byte key, while "\n"
        // gives length 0 and is refused. A '\r' or a space stays part of the key.
        if (len > 0 && buf[len - 1] == '\n')
            --len;
        // A full buffer means the file may go on beyond what was read, so it is refused rather
        // than cut short.
        if (len == 0 || len > max_len || static_cast<size_t>(n) == sizeof(buf)) {
            result = -EINVAL;
            *error = "key file '" + path + "' must hold 1 to " + std::to_string(max_len) +
                     " bytes for this authentication type";
        } else {
            auth_key k;
            std::memcpy(k.bytes.data(), buf, len);
            k.len = static_cast<uint8_t>(len);
            *out = k;
        }
    }
    // Every path after the open comes through here, failures included, so the secret does not stay
    // on the stack.
    volatile uint8_t *p = buf;
    for (size_t i = 0; i < sizeof(buf); ++i)
        p[i] = 0;
    ::close(fd);
    return result;
}

int parse_config(std::string_view text, agent_config *out, std::string *error) {
    agent_config cfg;
    enum class section { NONE, AGENT, PEER } current = section::NONE;
    std::set<std::string> seen_keys;
    std::set<std::string> peer_names;
    // Points at the last element of cfg.peers while a [peer] section is open, null otherwise.
    // Adding a peer can move the vector's elements, so it is set again after each emplace_back.
    peer_config *peer = nullptr;
    int line_no = 0;

    // Captures line_no by reference, so the message names the line being parsed at the moment of
    // the call.
    auto fail = [&](const std::string &msg) {
        *error = "line " + std::to_string(line_no) + ": " + msg;
        return -EINVAL;
    };

    size_t pos = 0;
    // The bound is inclusive and the last line sets pos to size + 1 to end the loop. For "a\nb"
    // pos goes 0, 2, 4. A text that ends in a newline yields one more empty line, which is
    // skipped.
    while (pos <= text.size()) {
        const size_t eol = text.find('\n', pos);
        const std::string_view raw =
            text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        pos = eol == std::string_view::npos ? text.size() + 1 : eol + 1;
        ++line_no;
        if (raw.find('\0') != std::string_view::npos)
            return fail("NUL byte in the line");
        std::string_view line = trim(raw);
        // Comments are recognised only at the start of a line. A '#' after a value belongs to the
        // value, so "detect-mult = 3 # x" is refused.
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;

        if (line[0] == '[') {
            // Also refuses a lone "[", whose last character is the bracket itself; the line
            // therefore has at least two characters when size() - 2 is taken below.
            if (line.back() != ']')
                return fail("section header without ']'");
            // A new header closes the open peer. The pointer is cleared so that an [agent] section
            // that follows does not lead to the peer being finished a second time.
            if (peer) {
                const int err = finish_peer(*peer, error);
                if (err != 0)
                    return err;
                peer = nullptr;
            }
            const std::string_view inner = trim(line.substr(1, line.size() - 2));
            // Duplicates are tracked per section, so each peer can set the same keys. A second
            // [agent] section is accepted, and its values replace those of the first.
            seen_keys.clear();
            if (inner == "agent") {
                current = section::AGENT;
                continue;
            }
            // inner is already trimmed, so "[peer]" and "[peer ]" both end up as "peer" and are
            // reported as an unknown section.
            if (inner.substr(0, 5) != "peer " && inner.substr(0, 5) != "peer\t")
                return fail("unknown section '" + std::string(inner) +
                            "' (expected [agent] or [peer NAME])");
            const std::string name(trim(inner.substr(5)));
            if (!valid_name(name, 64))
                return fail("peer name '" + name +
                            "' must be 1 to 64 letters, digits, '-', '_' or '.'");
            if (!peer_names.insert(name).second)
                return fail("peer '" + name + "' is defined twice");
            current = section::PEER;
            cfg.peers.emplace_back();
            peer = &cfg.peers.back();
            peer->name = name;
            peer->line = line_no;
            continue;
        }

        // Splits at the first '=', so a value may itself contain one.
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return fail("expected 'key = value'");
        const std::string key(trim(line.substr(0, eq)));
        const std::string_view value = trim(line.substr(eq + 1));
        if (key.empty())
            return fail("missing key before '='");
        // The checks on value[0] further down rely on this one.
        if (value.empty())
            return fail("'" + key + "' has no value");
        if (current == section::NONE)
            return fail("'" + key + "' outside a section");
        if (!seen_keys.insert(key).second)
            return fail("'" + key + "' is set twice in this section");

        if (current == section::AGENT) {
            if (key == "status-socket") {
                // The path must leave room for the terminating NUL in sun_path: with its 108 bytes
                // on Linux, 107 characters fit.
                if (value[0] != '/' || value.size() >= sizeof(sockaddr_un::sun_path))
                    return fail("'status-socket' must be an absolute path shorter than 108 bytes");
                cfg.status_socket = std::string(value);
            } else if (key == "netns-dir") {
                if (value[0] != '/')
                    return fail("'netns-dir' must be an absolute path");
                cfg.netns_dir = std::string(value);
            } else if (key == "link-level-tx") {
                if (value != "auto" && value != "off")
                    return fail("'link-level-tx' must be 'auto' or 'off'");
                cfg.link_level_tx = value == "auto";
            } else {
                return fail("unknown key '" + key + "' in [agent]");
            }
            continue;
        }

        // From here on the section is a [peer], so peer is not null: both are set together when
        // its header is read.
        uint32_t v = 0;
        if (key == "local" || key == "remote") {
            client::ip_address a;
            if (client::parse_ip_address(std::string(value), &a) != 0)
                return fail("'" + key + "' is not an IPv4 or IPv6 address: '" + std::string(value) +
                            "'");
            (key == "local" ? peer->local : peer->remote) = a;
            (key == "local" ? peer->has_local : peer->has_remote) = true;
        } else if (key == "mode") {
            if (value == "single-hop")
                peer->mode = hop_mode::SINGLE_HOP;
            else if (value == "multihop")
                peer->mode = hop_mode::MULTIHOP;
            else if (value == "micro-bfd")
                peer->mode = hop_mode::MICRO_BFD;
            else
                return fail("'mode' must be 'single-hop', 'multihop' or 'micro-bfd'");
        } else if (key == "interface") {
            // Linux limits interface names to 15 characters plus the terminating NUL (IFNAMSIZ is
            // 16).
            if (!valid_name(value, 15))
                return fail("'interface' is not a valid interface name");
            peer->interface = std::string(value);
        } else if (key == "netns") {
            if (!client::valid_netns_name(std::string(value)))
                return fail("'netns' is not a valid namespace name");
            peer->netns = std::string(value);
        } else if (key == "desired-min-tx-ms" || key == "required-min-rx-ms") {
            if (!parse_uint(value, 1, MAX_INTERVAL_MS, &v))
                return fail("'" + key + "' must be an integer from 1 to " +
                            std::to_string(MAX_INTERVAL_MS));
            (key == "desired-min-tx-ms" ? peer->desired_min_tx_us : peer->required_min_rx_us) =
                v * 1000;
        } else if (key == "detect-mult") {
            if (!parse_uint(value, 1, 255, &v))
                return fail("'detect-mult' must be an integer from 1 to 255");
            peer->detect_mult = static_cast<uint8_t>(v);
        } else if (key == "auth") {
            const auth_name *found = nullptr;
            for (const auto &a : AUTH_NAMES)
                if (value == a.name)
                    found = &a;
            if (!found)
                return fail(
                    "'auth' must be none, simple, keyed-md5, meticulous-keyed-md5, "
                    "keyed-sha1 or meticulous-keyed-sha1");
            peer->auth_type = found->type;
        } else if (key == "auth-key-id") {
            if (!parse_uint(value, 0, 255, &v))
                return fail("'auth-key-id' must be an integer from 0 to 255");
            peer->auth_key_id = static_cast<uint8_t>(v);
        } else if (key == "auth-key-file") {
            if (value[0] != '/')
                return fail("'auth-key-file' must be an absolute path");
            peer->auth_key_file = std::string(value);
        } else {
            return fail("unknown key '" + key + "' in [peer " + peer->name + "]");
        }
    }
    // No header follows the last peer, so it is finished here.
    if (peer) {
        const int err = finish_peer(*peer, error);
        if (err != 0)
            return err;
    }
    // Compares each pair once and reports the later peer: with three peers the pairs are (1,0),
    // (2,0), (2,1). It runs after the loop because mode, netns and interface may follow the
    // addresses in a section.
    for (size_t i = 0; i < cfg.peers.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (same_endpoints(cfg.peers[i], cfg.peers[j])) {
                *error = "line " + std::to_string(cfg.peers[i].line) + ": peer '" +
                         cfg.peers[i].name + "': same addresses, mode, namespace and interface " +
                         "as peer '" + cfg.peers[j].name + "'";
                return -EINVAL;
            }
        }
    }
    *out = std::move(cfg);
    return 0;
}

int load_config(const std::string &path, agent_config *out, std::string *error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        *error = path + ": " + lumo::tools::errno_text(err);
        return -err;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) {
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > MAX_CONFIG_BYTES) {
            ::close(fd);
            *error = path + ": larger than 1 MiB";
            return -EFBIG;
        }
    }
    // n is 0 at the end of the file and negative after a failed read. errno is taken before close,
    // which could overwrite it.
    const int read_err = n < 0 ? errno : 0;
    ::close(fd);
    if (read_err != 0) {
        *error = path + ": " + lumo::tools::errno_text(read_err);
        return -read_err;
    }
    std::string why;
    const int err = parse_config(text, out, &why);
    if (err != 0)
        *error = path + ": " + why;
    return err;
}

}  // namespace lumo::agent
