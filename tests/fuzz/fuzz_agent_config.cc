// lumo-agent's configuration text: parse_config on the input. A key file the seeds name
// (KEY_PATH, mode 0600) is made at start, so that authenticated peers get past the key check.
//
// Checked beyond memory safety: a refused text leaves the configuration as it was and says
// which line is wrong; an accepted one holds only complete peers (both addresses, of one
// family; micro-BFD with its member link; a key exactly when authentication is on) with
// distinct names; no message ever carries the key.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "agent/config.h"

namespace {

using namespace lumo::agent;

constexpr const char *KEY_PATH = "/tmp/lumo-fuzz-agent-config.key";
constexpr std::string_view SECRET = "fuzz-secret-0123";

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

// Writes the key file under a temporary name and renames it into place.
void make_key_file() {
    const std::string tmp = std::string(KEY_PATH) + "." + std::to_string(getpid());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const bool ok = write(fd, SECRET.data(), SECRET.size()) == static_cast<ssize_t>(SECRET.size());
    close(fd);
    if (!ok || rename(tmp.c_str(), KEY_PATH) != 0) {
        unlink(tmp.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    make_key_file();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    agent_config cfg;
    cfg.status_socket = "/unchanged";
    cfg.peers.emplace_back();
    cfg.peers.back().name = "unchanged";
    std::string error;
    const int err = parse_config(text, &cfg, &error);
    // Messages quote the text; the key only ever comes from the key file.
    check(text.find(SECRET) != std::string::npos || error.find(SECRET) == std::string::npos);
    if (err != 0) {
        check(err < 0 && error.rfind("line ", 0) == 0);
        check(cfg.status_socket == "/unchanged" && cfg.peers.size() == 1 &&
              cfg.peers[0].name == "unchanged");
        return 0;
    }
    check(error.empty() && !cfg.status_socket.empty() && cfg.status_socket[0] == '/');
    std::set<std::string> names;
    for (const peer_config &p : cfg.peers) {
        check(names.insert(p.name).second && !p.name.empty());
        check(p.has_local && p.has_remote && p.local.v6 == p.remote.v6);
        check(p.mode != hop_mode::MICRO_BFD || !p.interface.empty());
        check(p.detect_mult != 0 && p.desired_min_tx_us != 0 && p.required_min_rx_us != 0);
        check((p.auth_type == 0) == (p.key.len == 0));
        check(p.key.len <= p.key.bytes.size());
        check(!address_string(p.local).empty() && !address_string(p.remote).empty());
    }
    return 0;
}
