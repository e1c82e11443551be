// Whether a name fits a ustar header: up to 100 bytes in the name field, or
// split at a slash into a prefix of up to 155 bytes and a name part of 1 to
// 100 bytes. This is the rule the archive library applies when it writes the
// header, so a name accepted here is never refused while packing.
#pragma once

#include <cstddef>
#include <string>

namespace kvpack {

constexpr size_t USTAR_NAME_FIELD = 100;
constexpr size_t USTAR_PREFIX_FIELD = 155;

// Offset of the slash where name is split, 0 when it fits the name field as
// it is, std::string::npos when it cannot be stored.
size_t ustar_split_point(const std::string &name);

inline bool ustar_name_fits(const std::string &name) { return ustar_split_point(name) != std::string::npos; }

}  // namespace kvpack
