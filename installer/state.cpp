#include "installer/installer.hpp"

installer_settings installer = {nullptr, -1, 0, nullptr, nullptr, 0, 0, 0, 0, nullptr};
