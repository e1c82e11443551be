// Base, directory and extension parts of path names.
#pragma once

namespace kv {

char *dirname(const char *name);            // new string
char *filename_dirname(const char *name);   // same as dirname
// Position inside name just after its last delimiter; "/x" gives "x", while
// the root "/" stays "/".
const char *basename(const char *name);
const char *filename_basename(const char *name);
const char *file_extension(const char *name);  // position of the last "." of the last component, or null
// New string: name without its count trailing components, "." when fewer
// are left. A leading "/" is the root, not a level. A count of 0 or less
// gives a copy of the name.
char *filename_dirname2(const char *name, int count);

}  // namespace kv
