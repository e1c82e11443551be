// kvpack's commands that look at a finished package: list, verify and
// extract. Each takes the arguments after its name and returns the exit
// status.
#pragma once

namespace kvpack {

int list_command(int argc, char **argv);
int verify_command(int argc, char **argv);
int extract_command(int argc, char **argv);

// Exit status of verify when --key was given and the signature is missing,
// malformed, made with another key or does not match the file.
constexpr int SIGNATURE_FAILED = 3;

}  // namespace kvpack
