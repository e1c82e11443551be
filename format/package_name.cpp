// The one rule for package names, shared by kvpack and the installer.
#include <cctype>

#include "format/package_format.hpp"

namespace kv::format {

bool package_name_valid(std::string_view name) {
    if (name.empty() || name.size() > PACKAGE_NAME_MAX || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-' && c != '+') return false;
    return true;
}

}  // namespace kv::format
