// Clean interrupts: SIGINT, SIGTERM and SIGHUP during an installation remove
// the temporary files being written or waiting to be put in place, the
// temporary program and its private directory (all kept in the cleanup
// registry), print one line on standard error, and end the process with
// status 128 + the signal's number. Files already in place stay whole: the
// writer only ever renames finished, verified files into place.
//
// The handling common to every program is kv::handle_interrupts; the
// installer adds passing the signal on to its child, stopping the writer's
// helper renames, its line and the status.
//
// While a setup script or embedded program runs, SIGINT and SIGQUIT are
// ignored by the installer (the child gets the terminal's own); a SIGTERM or
// SIGHUP sent to the installer is passed on to the child and ends the
// installation as above, without waiting for the child.
#pragma once

#include <sys/types.h>

namespace kv::install {

// Installs the handlers; from then on an interrupt ends the run cleanly.
void install_interrupt_handlers();

// The child being waited for (0: none), to pass SIGTERM and SIGHUP on to.
void note_running_child(pid_t child);

}  // namespace kv::install
