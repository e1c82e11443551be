// Directory creation and thin system shims.
#pragma once

#include <cstdint>
#include <cstdio>

namespace kv {

// Creates directory and its missing ancestors; each directory created gets
// mode | 0111 (before the umask). An existing directory counts as made.
// 0, or -1 on failure. An empty name prints a message and fails.
int make_directory_tree(const char *directory, int mode);
// Creates the directories leading to the last component of path. path is
// modified while working and restored before returning.
int make_directory_tree2(char *path, int mode);
int mkdir_open(char *path, int flags, int mode);
FILE *mkdir_fopen(char *path, const char *open_mode, int directory_mode);
// mkdir with the mode cut to 16 bits.
int port_mkdir(const char *path, int mode);

}  // namespace kv
