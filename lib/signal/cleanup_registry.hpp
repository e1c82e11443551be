// Paths to remove when the process is ended by a signal: the temporary files
// and directories a program is making. A signal handler empties the registry
// with cleanup_remove_registered, which uses only async-signal-safe calls.
//
// Why this is safe: the registry changes only while the interrupt signals
// (SIGINT, SIGTERM, SIGHUP) are blocked, so a handler for them never sees it
// half-changed; a path is registered in the same blocked section in which it
// is created (cleanup_hold around both), so no file can appear unregistered.
#pragma once

#include <cstddef>

namespace kv {

// Blocks the interrupt signals for its lifetime; may be nested.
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
// The path no longer needs removing (renamed into place, or removed). A
// CLEANUP_NO_SLOT slot is ignored.
void cleanup_unregister(int slot);
// Registered paths now.
size_t cleanup_registered_count();

// Removes every registered path: the files, then the directories from the
// latest to the oldest. Async-signal-safe, for signal handlers; the registry
// is left as it is.
void cleanup_remove_registered();

}  // namespace kv
