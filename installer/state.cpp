#include "installer/installer.hpp"

namespace kv::install {

// Everything zero or null but the package descriptor, which no file is yet.
installer_settings installer = [] {
    installer_settings settings{};
    settings.package_fd = -1;
    return settings;
}();

}  // namespace kv::install
