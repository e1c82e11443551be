// Base, directory and extension parts of path names.
#pragma once

namespace kv {

char *dirname(const char *name);            // new string
char *filename_dirname(const char *name);   // same as dirname
const char *basename(const char *name);     // position inside name
const char *filename_basename(const char *name);
const char *file_extension(const char *name);  // position of the last "." of the last component, or null
char *filename_dirname2(const char *name, int count);  // new string

}  // namespace kv
