// Test seams of the path-name module. Not for production callers.
#pragma once

namespace kv {

// Forgets the home directory that tilde_expand cached, so that a test can
// point HOME somewhere else and have it read again.
void filename_test_forget_home_dir();

}  // namespace kv
