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

// With "--target DIR": makes DIR absolute, creates it with its missing
// parents (mode 0755) and enters it as the install directory. Ends the
// process with status 1 when that cannot be done. Nothing without the option
// or under "-gz". DIR is never empty: the command line refuses that.
void enter_target_dir();

// Opens /dev/null (read-only) on each of descriptors 0 to 2 that is closed,
// so that the package file, a script file or an entry file never takes one
// of their numbers.
void occupy_closed_standard_descriptors();

// Under "-gz" standard output carries the archive data and nothing else: the
// standard-output sink keeps a private copy of the descriptor the user gave
// as standard output, and descriptor 1, where messages and child programs
// write, becomes a copy of standard error.
void separate_archive_output();

// TEMP, else TMP, else "." (an empty value counts as unset). Points into the
// environment or at a literal; callers copy it.
const char *choose_temp_dir();

// Start-up: temporary directory, quiet flag, umask, SIGPIPE, self-location,
// size, open and banner. Ends the process with status 1 on a fatal error.
void start_up(int32_t flags, const char *invocation_name);

// Self-location (unless "-program" named the file), size and open, as
// start-up does them, with start-up's messages on failure.
void open_own_package(const char *invocation_name);

// The installer's name, version and copyright notice as one line, then the
// architecture it was compiled for.
void write_version(FILE *out);

// Scan and verification: finds the package, checksums the whole file, checks
// the header, size and CRC with the user's say on a mismatch. Returns the
// offset of the package header; ends the process with status 1 when the
// package cannot be used.
uint64_t verify_package();

// Carries out the records from first_record to the end of the package file and
// writes the verdict.
void walk_records(uint64_t first_record);

// Reports an install directory that cannot be made or entered (the message,
// the directory, the system's reason on standard error) and ends with status 1.
[[noreturn]] void fail_install_dir(const char *message, const char *dir, int error);

// Ends the installation after a fatal error: exit status 1.
[[noreturn]] void installer_abort();

}  // namespace kv::install
