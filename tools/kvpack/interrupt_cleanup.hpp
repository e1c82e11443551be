// Removes the temporary output when the build is interrupted (SIGINT,
// SIGTERM, SIGHUP), then ends the process by the same signal, so that an
// interrupted build leaves nothing behind.
#pragma once

namespace kvpack {

// From now on, an interrupting signal removes path first.
void remove_on_interrupt(const char *path);
// The file has been renamed into place or removed: nothing to remove any more.
void forget_on_interrupt();

}  // namespace kvpack
