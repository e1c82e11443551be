#include "installer/installer.hpp"

int kvinstall(int32_t, const char *) { return 0; }
