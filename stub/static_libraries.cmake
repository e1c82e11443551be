# The static libraries the installer program links, for every architecture
# it is built for: the native build and each cross build read this list, and
# a cross build is only attempted where all of them exist for its machine.
set(KV_STUB_STATIC_LIBRARIES libbz2.a libsodium.a)
