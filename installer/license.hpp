// License acceptance: a package may carry license records, which the user
// accepts before any record is carried out, or the installation ends.
#pragma once

#include <cstdint>
#include <string>

namespace kv::install {

// Reads every license record from first_record on. When there is one: with
// --accept-license it is taken as accepted; an unattended run (--target,
// -gz) without it ends with status 1; otherwise the text is shown with its
// control characters escaped (through a pager when standard input and output
// are terminals) and the user must answer "yes" or "y", or the installation
// ends with status 1. Nothing
// happens for a package without a license.
void accept_license(uint64_t first_record);

// The pager to show a long text with: $PAGER when it is set and not empty
// (a shell command), else "less" or "more" where PATH finds one (their full
// path); empty when there is none. pager_variable and path may be null.
std::string choose_pager(const char *pager_variable, const char *path, bool *is_shell_command);

// Whether an answer to the license question accepts it: "yes" or "y", with
// blanks and the line feed around it ignored.
bool accepts_license(const char *answer);

}  // namespace kv::install
