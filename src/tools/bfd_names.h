// Names of BFD states and diagnostics (RFC 5880 section 4.1) for the tools' output.
#pragma once

#include <array>
#include <string>

namespace lumo::tools {

inline constexpr std::array<const char *, 4> STATE_NAMES = {"AdminDown", "Down", "Init", "Up"};

// "control detection time expired" for 1; a value without a name as "diagnostic N".
[[nodiscard]] inline std::string diag_name(unsigned diag) {
    static constexpr std::array<const char *, 9> names = {
        "no diagnostic",
        "control detection time expired",
        "echo function failed",
        "neighbor signaled session down",
        "forwarding plane reset",
        "path down",
        "concatenated path down",
        "administratively down",
        "reverse concatenated path down",
    };
    return diag < names.size() ? names[diag] : "diagnostic " + std::to_string(diag);
}

}  // namespace lumo::tools
