// The temporary program file that setup scripts and embedded programs are
// written to and run from, one at a time: "%s/kvinstall-temp.exe" in temp_dir.
//
// Several installers may share one temporary directory (one TEMP, or TEMP
// unset and one install directory). Each holds an exclusive lock on the file
// it made, from its creation until the program has ended and the file is
// gone, so no other installer removes, replaces or runs it. An installer that
// finds the fixed path held by a live installer, or by something it may not
// remove, uses a private directory made with mkdtemp inside temp_dir for that
// program, under the same file name, and removes the directory with it.
#pragma once

#include <string>

#include "installer/child_process.hpp"

namespace kv::install {

// A temporary program file being prepared: where it is, and a descriptor open
// for writing, or -1 with errno set when it could not be made.
struct temp_program {
    std::string path;
    int fd;
};

// Makes the file afresh, exclusively and never through a symbolic link, so
// nothing but our own new file can receive the program. A stale file at the
// fixed path that no installer holds, or a planted link, is removed first.
// The file stays locked until run_temp_program has removed it, or until the
// next call (a file left behind after a failure becomes stale).
temp_program open_temp_program(int mode);

// Runs the file with an optional argument, as the shell would run it (a
// script without a "#!" line goes to /bin/sh), waits for it, removes the
// file and gives up its lock. Where the file cannot be started from where it
// lies (a file system mounted without execution, no execute permission), it
// is started without executing it, as `kind` says (child_process.hpp).
// Returns false, after saying why, when it could not be started either way;
// otherwise *wait_status (when not null) receives how the program ended.
bool run_temp_program(const std::string &path, const char *argument, start_kind kind, int *wait_status);

}  // namespace kv::install
