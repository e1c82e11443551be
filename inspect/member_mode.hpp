// Which permission bits a package may carry, for every way an archive gets
// into one: a tree or an archive packed by kvpack, a tarball stored as it is,
// and kvpack verify's reading of a package. The installer gives a member the
// bits it carries, so a set-user-ID or set-group-ID bit would hand the rights
// of the member's owner (root, for a system-wide install) to whoever runs it;
// a vendor who means that sets the bit in a setup script, in plain sight.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kv::inspect {

constexpr uint32_t SET_ID_BITS = 06000;

// Empty when a member of this mode may be packed; else why not.
inline std::string member_mode_problem(uint32_t mode) {
    if ((mode & SET_ID_BITS) == 0) return "";
    char text[80];
    std::snprintf(text, sizeof text, "the mode %04o has the set-user-ID or set-group-ID bit",
                  static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace kv::inspect
