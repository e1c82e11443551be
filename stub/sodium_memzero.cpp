// sodium_memzero for the static installer program. The SHA-256 functions of
// libsodium.a (the receipts' content hashes) wipe their state with it, and
// the library's own copy sits in an object that also holds its start-up and
// random-number code: linking that object drags in, through the CPU-feature
// dispatch, every implementation the library picks from at start-up (Argon2,
// BLAKE2b, Curve25519, ChaCha20, Salsa20, Poly1305), about 190 KB of a
// program that should stay small and uses none of them. With this definition
// the linker never needs that object; should anything else ever need it, the
// link fails on the duplicate definition instead of silently growing.
//
// The wipe is the one the library does on Linux: explicit_bzero, which the
// compiler may not drop as a dead store.
#include <string.h>

#include <cstddef>

extern "C" void sodium_memzero(void *const pnt, const size_t len) {
    explicit_bzero(pnt, len);
}
