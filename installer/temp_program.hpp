// The temporary program file that setup scripts and embedded programs are
// written to and run from, one at a time: "%s/kvinstall-temp.exe" in temp_dir.
#pragma once

#include <string>

namespace kv::install {

// The path of the temporary program file for the current temp_dir. An old
// entry at the fixed path is removed; when that is not allowed, the file goes
// into a new private directory inside temp_dir (made with mkdtemp), under
// the same file name, and that directory is removed with the program.
std::string temp_program_path();

// Creates the file afresh for writing: an old entry at the path is removed
// first and the new file is made exclusively, never through a symbolic link,
// so nothing but our own new file can receive the program. A descriptor, or
// -1 with errno set.
int create_temp_program(const std::string &path, int mode);

// Whether the file can be started from where it lies. When it cannot (a
// file system mounted without execution, no execute permission) the reason
// is reported on standard output and false returned.
bool temp_program_can_run(const std::string &path);

// Runs the file with an optional argument, as the shell would run it (a
// script without a "#!" line goes to /bin/sh), waits for it and removes the
// file. Returns false, after saying why, when it could not be started;
// otherwise *wait_status (when not null) receives how the program ended.
bool run_temp_program(const std::string &path, const char *argument, int *wait_status);

}  // namespace kv::install
