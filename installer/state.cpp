#include "installer/installer.hpp"

namespace kv::install {

installer_settings installer = {nullptr, -1, 0, nullptr, nullptr, 0, 0, 0, 0, nullptr, 0};

}  // namespace kv::install
