// Authentication settings on lumoctl's command line: the names of the authentication types,
// and keys read from a file or standard input. A key never comes from the command line, which
// other users can read in /proc, and is never printed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lumo::tools {

// --auth NAME -> authentication type.
extern const std::map<std::string, uint8_t> AUTH_TYPES;

// Reads a key of at most LUMO_AUTH_KEY_LEN bytes from `path` ("-": standard input); one
// trailing newline is not part of it. 0 or a negative errno (-EMSGSIZE: too long, -ENODATA:
// empty).
[[nodiscard]] int read_key(const std::string &path, std::vector<uint8_t> &out);

}  // namespace lumo::tools
