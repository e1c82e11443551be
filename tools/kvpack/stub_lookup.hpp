// Which installer program kvpack puts in front of a package when no --stub
// is given.
#pragma once

#include <string>

namespace kvpack {

// A default installer program that was found, and how.
struct found_stub {
    std::string path;   // as found, for reading
    std::string where;  // "installed beside kvpack", ...
};

// Looks for the default installer program relative to kvpack's own
// executable (through /proc/self/exe): first where the install step puts it
// (installed_relative, e.g. "../libexec/kvinstall/kvinstall" from bin/), then
// the "kvinstall" beside kvpack that a build tree holds. On failure says on
// standard error where it looked and what to do, and returns false.
bool find_default_stub(const std::string &installed_relative, found_stub *stub);

// The program a path finally names, links resolved; the path itself when it
// cannot be resolved.
std::string resolved_path(const std::string &path);

}  // namespace kvpack
