// Paths to remove when the process is ended by a signal: the temporary files
// and directories a program is making. A signal handler empties the registry
// with cleanup_remove_registered, which uses only async-signal-safe calls.
//
// Why this is safe: the registry changes only inside a cleanup_hold, and a
// handler that arrives meanwhile defers its signal (cleanup_defer_signal)
// until the outermost hold ends, so it never sees the registry half-changed;
// a path is registered in the same hold in which it is created, so no file
// can appear unregistered.
//
// A hold is two atomic operations rather than two sigprocmask calls: an
// archive of many small files takes several holds per file.
#pragma once

#include <cstddef>

namespace kv {

// Defers the interrupt signals for its lifetime; may be nested. A signal
// deferred meanwhile is raised again on this thread when the outermost hold
// ends.
//
// Only the thread that installed the interrupt handlers (kv::handle_interrupts)
// takes holds, and so only it changes the registry: the handler does its work
// on that thread, where a hold in progress is one it has interrupted, never
// one that begins while it reads the registry. Threads a program starts for
// work of its own are quiet threads (start_quiet_thread), which take no
// signal and no hold.
class cleanup_hold {
  public:
    cleanup_hold();
    ~cleanup_hold();
    cleanup_hold(const cleanup_hold &) = delete;
    cleanup_hold &operator=(const cleanup_hold &) = delete;
};

enum cleanup_kind : int {
    CLEANUP_FILE,       // removed with unlink
    CLEANUP_DIRECTORY,  // removed with rmdir once empty (after the files registered later)
};

constexpr int CLEANUP_NO_SLOT = -1;

// Registers a path (relative paths are taken from the working directory at
// removal time); returns its slot, or CLEANUP_NO_SLOT when there is no memory
// for it (the path then stays if a signal comes).
int cleanup_register(const char *path, cleanup_kind kind);
// The same for a name relative to an open directory, for files made with
// openat: dir_fd must stay open until the slot is unregistered.
int cleanup_register_at(int dir_fd, const char *path, cleanup_kind kind);
// The path no longer needs removing (renamed into place, or removed). A
// CLEANUP_NO_SLOT slot is ignored.
void cleanup_unregister(int slot);
// Registered paths now.
size_t cleanup_registered_count();

// For the interrupt handlers, first thing: true when a hold is in progress,
// in which case the handler returns at once and the signal is raised again
// when the hold ends; false when the handler should do its work now.
// Async-signal-safe.
bool cleanup_defer_signal(int signal_number);

// Removes every registered path: the files, then the directories from the
// latest to the oldest. Async-signal-safe, for signal handlers; the registry
// is left as it is.
void cleanup_remove_registered();

}  // namespace kv
