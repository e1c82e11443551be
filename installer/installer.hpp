// The installer driver: the settings and outcome fields of the process-wide
// Installer state, and the entry that runs a whole installation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/package_format.hpp"

namespace kv::install {

// Settings (fixed after start-up, but for install_dir) and the walk's outcome.
struct installer_settings {
    char *package_path;     // the installer's own file, which is the package
    int package_fd;         // open read-only for the whole run
    uint64_t package_size;  // as the file system reports it
    char *temp_dir;         // TEMP, else TMP, else "."
    char *install_dir;      // null until a welcome record's dialogue sets it
    int debug_pause;        // "-d"
    int archive_to_stdout;  // "-gz"
    int quiet_install;      // "-quiet"
    int install_failed;     // a record could not be carried out; verdict is the failed one
    char *target_dir;       // "--target DIR": install there without questions; never empty
    uint64_t package_offset;  // where the package header begins: the installer program ends there
    int quiet_output;       // "--quiet": no member lines, no progress, no chatter
    int license_accepted;   // "--accept-license"
    unsigned record_index;  // the record being carried out, 1 for the first
};

extern installer_settings installer;

// Bits of kvinstall's flags argument; no other bit has a meaning.
constexpr int32_t KVINSTALL_QUIET = 0x1;  // as "-quiet": embedded programs get "/quiet"

// Exit statuses: 0 after the verdict "Installation successfully completed.",
// INSTALL_FAILED_STATUS after "ERROR: Installation failed." (the walk went
// through every record, but something was not installed or not run), 1 after
// a fatal error that stopped the installation where it was.
constexpr int INSTALL_FAILED_STATUS = 2;

// Runs the whole installation; returns 0 when the record walk finished with
// the success verdict, INSTALL_FAILED_STATUS when it finished with the failed
// one. Fatal errors end the process with status 1 after their message.
int kvinstall(int32_t flags, const char *invocation_name);

}  // namespace kv::install
