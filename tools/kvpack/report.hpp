// kvpack's one way of reporting a refusal or failure.
#pragma once

namespace kvpack {

// Writes "kvpack: " and the formatted message on standard error and returns
// false, so that callers can write `return fail(...)`.
bool fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kvpack
