/*
 * Maps the --auth names to authentication type numbers and loads a key from a file or standard
 * input through one fixed buffer, which is stripped of its line ending, checked for length and
 * copied to the caller only on success, so a failure leaves the caller's vector as it was.
 */
#include "tools/key_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "client/rx_session_builder.h"
#include "lumo/bfd.h"

namespace lumo::tools {

const std::map<std::string, uint8_t> AUTH_TYPES = {
    {"none", LUMO_AUTH_NONE},        {"simple", LUMO_AUTH_SIMPLE_PASSWORD},
    {"md5", LUMO_AUTH_KEYED_MD5},    {"meticulous-md5", LUMO_AUTH_METICULOUS_KEYED_MD5},
    {"sha1", LUMO_AUTH_KEYED_SHA1},  {"meticulous-sha1", LUMO_AUTH_METICULOUS_KEYED_SHA1},
    {"seq", LUMO_AUTH_SEQ_NUM_ONLY},
};

int read_key(const std::string &path, std::vector<uint8_t> &out) {
    const bool stdin_key = path == "-";
    const int fd = stdin_key ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    // Three spare bytes: two for a trailing CR LF and one for excess, so a longer input still
    // exceeds LUMO_AUTH_KEY_LEN after stripping.
    std::array<uint8_t, LUMO_AUTH_KEY_LEN + 3> buf{};
    size_t len = 0;
    int err = 0;
    while (len < buf.size()) {
        const ssize_t n = ::read(fd, buf.data() + len, buf.size() - len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            err = -errno;
            break;
        }
        if (n == 0) {
            break;
        }
        len += static_cast<size_t>(n);
    }
    if (!stdin_key) {
        ::close(fd);
    }
    if (err == 0 && len > 0 && buf[len - 1] == '\n') {
        --len;
        if (len > 0 && buf[len - 1] == '\r') {
            --len;
        }
    }
    // A file holding only a newline ends here too: its length 1 became 0.
    if (err == 0 && len == 0) {
        err = -ENODATA;
    } else if (err == 0 && len > LUMO_AUTH_KEY_LEN) {
        err = -EMSGSIZE;
    }
    if (err == 0) {
        out.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
    }
    // Reached on failure as well, when the buffer may hold part of a key.
    client::wipe(buf);
    return err;
}

}  // namespace lumo::tools
