// kvpack manifest: the manifest a package was built from, as far as the
// package holds it.
#pragma once

namespace kvpack {

int manifest_command(int argc, char **argv);

}  // namespace kvpack
