#include "ustar_name.hpp"

namespace kvpack {

size_t ustar_split_point(const std::string &name) {
    if (name.size() <= USTAR_NAME_FIELD) return 0;
    // The first slash that leaves at most 100 bytes after it gives the
    // shortest prefix; any later slash only makes the prefix longer.
    size_t slash = name.find('/', name.size() - USTAR_NAME_FIELD - 1);
    if (slash == 0) slash = name.find('/', 1);  // an empty prefix is not allowed
    if (slash == std::string::npos || slash + 1 == name.size() || slash > USTAR_PREFIX_FIELD)
        return std::string::npos;
    return slash;
}

}  // namespace kvpack
