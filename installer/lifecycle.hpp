// What a receipt lets one do after the installation: check the installed
// files (--status) and remove them (--uninstall), from the package or from
// the uninstaller the installation left in DIR/.kvinstall/, which is this
// program without a package.
#pragma once

#include <cstdint>
#include <string>

#include "installer/command_line.hpp"

namespace kv::install {

// Exit statuses of --status.
constexpr int STATUS_INTACT = 0;         // this version is installed, every file as installed
constexpr int STATUS_NOT_THIS = 3;       // another version, or nothing, is installed
constexpr int STATUS_CHANGED = 4;        // installed, but files are missing or changed
constexpr int STATUS_RECEIPT_ERROR = 1;  // no install directory, or a receipt that cannot be believed
constexpr int STATUS_INCOMPLETE = 5;     // a run of the package into DIR did not finish: its journal is there

// The package's identity, read from its environment records without running
// anything. False when the package has no name.
bool read_package_identity(int fd, uint64_t file_size, std::string *name, std::string *version);

// Status of package `name` in dir. package_version is null for the left-behind
// uninstaller, which has no package to compare: then only intact or changed.
int report_status(const char *dir, const std::string &name, const std::string *package_version, bool json);

// Where the undo script an uninstallation runs comes from. From the package
// given on the command line: its own record (type 23), or none when it has
// none, whatever the receipt in DIR says. For the left-behind uninstaller,
// which has no package: the copy beside the receipt, checked as the receipt
// is.
struct undo_script_source {
    bool from_package = false;
    int package_fd = -1;     // from_package: the package, and its record if it has one
    bool has_record = false;
    uint64_t body_offset = 0;
    uint32_t length = 0;
};

// The undo script record of the package open on fd, if there is one.
undo_script_source package_undo_script(int fd, uint64_t file_size);

// Uninstalls package `name` from dir; 0 when everything the receipt lists is
// gone or kept as changed, 1 on an error (nothing removed when the receipt
// cannot be believed or the undo script failed), 3 when nothing of that name
// is installed there.
int uninstall_package(const char *dir, const std::string &name, const undo_script_source &undo);

// The uninstaller's own file name says which package and directory it serves
// (DIR/.kvinstall/uninstall-NAME): true and both filled when path is one.
bool left_behind_identity(const std::string &path, std::string *name, std::string *dir);

// The same for the program running: true when it is a left-behind
// uninstaller.
bool find_left_behind_identity(std::string *name, std::string *dir);

// --status or --uninstall (line.action) run from the package, on the
// installer's own file or the "-program" file: the package's name says
// which receipt, its own undo script record which undo script.
int run_lifecycle_action(const command_line &line, const char *invocation_name);

// The left-behind uninstaller of package `name` in dir: --uninstall, --status
// or --version; anything else is told what the program is for.
int run_left_behind(const command_line &line, const char *invocation_name, const std::string &name,
                    const std::string &dir);

}  // namespace kv::install
