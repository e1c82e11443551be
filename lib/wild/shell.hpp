// Shell-style word expansion: a line of words becomes the list of names a
// command shell would pass on. Words are split at white space and ";" (only
// at ";" and at a blank before a double quote under WILD_KEEP_BLANKS),
// double-quoted words stay literal, braces are expanded, every other word is
// globbed, and the names are sorted together and cleared of adjacent
// duplicates.
//
// Bounds: the brace expansion of the line is bounded as described in
// lib/wild/brace.hpp; the names collected from globbing are bounded by
// SHELL_EXPAND_MAX_NAMES names and SHELL_EXPAND_MAX_BYTES bytes (length + 1
// per name). A line that passes a bound expands to nothing.
#pragma once

#include <cstdint>

#include "lib/wild/brace.hpp"

namespace kv {

inline constexpr int SHELL_EXPAND_MAX_NAMES = BRACE_MAX_WORDS;
inline constexpr uint64_t SHELL_EXPAND_MAX_BYTES = BRACE_MAX_BYTES;

// The string expand_filename returned from its last expansion, owned here;
// null until the first expansion. Replaced (and the old one released) by
// every expand_filename call that expands.
extern char *expand_filename_result;

// Expands line with the WILD_ flags (WILD_KEEP_BLANKS chooses the split, the
// rest goes to glob_filenames and glob_compare). A line that begins with "!"
// or "|" is passed through as the only name. Words without a match vanish.
// Returns a new null-terminated array of new names (release every name, then
// the array; see shell_names_free). The array holds only the terminator when
// nothing remains, when a bound is passed, and when memory ran out on the
// way; null only when not even that array could be made.
char **shell_expand(const char *line, int flags);

// Releases every name of a shell_expand result and the array; null is
// accepted.
void shell_names_free(char **names);

// One name as the user typed it: a name that neither begins with "~" nor
// holds a wildcard character ("$", "*", "[", "?") is returned itself (the
// caller's own string). Otherwise it is expanded with shell_expand
// (WILD_FILES | WILD_DIRS) and the first non-empty name, owned by
// expand_filename_result, is returned, or a constant empty string when there
// is none. Never release the result; it stays valid until the next call that
// expands.
const char *expand_filename(const char *name);

}  // namespace kv
