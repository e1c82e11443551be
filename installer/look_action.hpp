// The actions other than installing, for a user who has only the package
// file: --help, --version, --list, --check and --extract DIR only look and
// run nothing of the package; --status DIR and --uninstall DIR work on the
// receipt an installation of it left in DIR.
#pragma once

#include <string>

#include "installer/command_line.hpp"
#include "installer/receipt_actions.hpp"

namespace kv::install {

// Carries out line.action (not ACTION_INSTALL) on the installer's own file,
// or on the "-program" file, and returns the exit status: 0 done and intact,
// 1 the package has problems or could not be read.
int run_look_action(const command_line &line, const char *invocation_name);

// --status or --uninstall for package `name`; package_version is null for the
// left-behind uninstaller, which has no package. undo says which undo script
// an uninstallation runs.
int run_receipt_action(const command_line &line, const std::string &name, const std::string *package_version,
                       const undo_script_source &undo);

}  // namespace kv::install
