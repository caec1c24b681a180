// The text of an errno for the tools' messages (strerror() without its shared buffer).
#pragma once

#include <cstring>
#include <string>

namespace lumo::tools {

// `err` is positive (EPERM) or negative (-EPERM).
[[nodiscard]] inline std::string errno_text(int err) {
    const int e = err < 0 ? -err : err;
    const char *text = strerrordesc_np(e);
    return text != nullptr ? text : "error " + std::to_string(e);
}

}  // namespace lumo::tools
