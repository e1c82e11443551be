// The actions that only look, for a user who has only the package file:
// --help, --version, --list, --check and --extract DIR run nothing of the
// package. (--status and --uninstall are the lifecycle's.)
#pragma once

#include <string>

#include "installer/command_line.hpp"

namespace kv::install {

// Carries out line.action (a look) on the installer's own file, or on the
// "-program" file, and returns the exit status: 0 done and intact, 1 the
// package has problems or could not be read.
int run_look_action(const command_line &line, const char *invocation_name);

}  // namespace kv::install
