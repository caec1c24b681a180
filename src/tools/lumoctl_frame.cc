// lumoctl's display of received frames.
#include "tools/lumoctl_frame.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "lumo/bfd.h"

namespace lumo::tools {

// Renders a received frame as hex from a copy in which the Simple Password bytes are zeroed: Auth
// Len comes off the wire, so the end of the blanked range is clamped to the frame, and the high
// nibble is written first, 0x3c giving "3c".
std::string shown_frame_hex(const client::packet_change_view &v) {
    std::vector<uint8_t> f(v.frame.begin(), v.frame.end());
    const std::span<const uint8_t> bfd = v.bfd();
    if (bfd.size() > LUMO_BFD_OFF_AUTH_PASSWORD && (bfd[1] & LUMO_BFD_FLAG_AUTH) != 0 &&
        bfd[LUMO_BFD_OFF_AUTH_TYPE] == LUMO_AUTH_SIMPLE_PASSWORD) {
        const size_t from = v.prefix.bfd_offset + LUMO_BFD_OFF_AUTH_PASSWORD;
        const size_t to = std::min<size_t>(
            v.prefix.bfd_offset + LUMO_BFD_HDR_LEN + bfd[LUMO_BFD_OFF_AUTH_LEN], f.size());
        for (size_t i = from; i < to; ++i) {
            f[i] = 0;
        }
    }
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string s;
    s.reserve(f.size() * 2);
    for (uint8_t b : f) {
        s += DIGITS[b >> 4];
        s += DIGITS[b & 0xf];
    }
    return s;
}

}  // namespace lumo::tools
