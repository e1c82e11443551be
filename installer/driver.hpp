// Internal interface of the installer driver: the steps that kvinstall runs
// one after the other, exposed so that tests can reach them one by one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>

#include "installer/installer.hpp"
#include "lib/io/fd_io.hpp"

namespace kv::install {

// Options of the command line ("-d", "-gz", "-program PATH", "-quiet") into
// the settings. Parsing stops at the first argument not beginning with "-";
// unknown options are skipped. "-program" keeps a pointer to its argument.
void parse_options(int argc, char **argv, installer_settings *settings);

// TEMP, else TMP, else "." (an empty value counts as set). Points into the
// environment or at a literal; callers copy it.
const char *choose_temp_dir();

// Start-up: temporary directory, quiet flag, umask, SIGPIPE, self-location,
// size, open and banner. Ends the process with status 1 on a fatal error.
void start_up(int32_t flags, const char *invocation_name);

// Self-location (unless "-program" named the file), size and open, as
// start-up does them, with start-up's messages on failure.
void open_own_package(const char *invocation_name);

// The installer's name, version and copyright notice as one line.
void write_version(FILE *out);

// Scan and verification: finds the package, checksums the whole file, checks
// the header, size and CRC with the user's say on a mismatch. Returns the
// offset of the package header; ends the process with status 1 when the
// package cannot be used.
uint64_t verify_package();

// Carries out the records from first_record to the end of the package file and
// writes the verdict.
void walk_records(uint64_t first_record);

// Ends the installation after a fatal error: exit status 1.
[[noreturn]] void installer_abort();

}  // namespace kv::install
