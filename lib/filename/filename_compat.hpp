// Path-name operations for host families with drive letters, network-share
// prefixes, backslashes or case folding. On this host they do nothing: names
// come back unchanged (or as new copies where a new string is promised).
// Callers written for every host family call them at the right places.
#pragma once

namespace kv {

char *forwardslash_to_back(char *name);
char *backslash_to_fwd(char *name);
char *filename_normalize(char *name);
const char *filename_skip_drive(const char *name);
const char *filename_skip_unc(const char *name);
int filename_get_drive(const char *name);
int is_unc_filename(const char *name);
void monocase_filename(char *name);
// Stores and returns setting; a negative setting only reads the stored one.
int filename_monocase_enable(int setting);
char *filename_long_to_short(const char *name);
char *filename_short_to_long(const char *name);

}  // namespace kv
