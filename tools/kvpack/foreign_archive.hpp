// An existing .tar.bz2 given with --archive-tar-bz2 is stored as it is, so
// it is read whole first, with the same checks as kvpack verify gives an
// archive record: one bzip2 stream of a tar archive whose members the
// installer reproduces faithfully.
#pragma once

#include <string>

#include "input_file.hpp"

namespace kvpack {

// False, with every problem listed on standard error, when the open file
// (given with option) could not be installed as it is. The caller stores the
// file through this same descriptor, so what is stored is what was checked.
bool check_foreign_archive(const input_file &file, const std::string &option);

}  // namespace kvpack
