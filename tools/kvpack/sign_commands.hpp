// kvpack's commands that make keys and sign a finished package: keygen and
// sign. Each takes the arguments after its name and returns the exit status.
#pragma once

namespace kvpack {

int keygen_command(int argc, char **argv);
int sign_command(int argc, char **argv);

}  // namespace kvpack
