// An existing .tar.bz2 given with --archive-tar-bz2 is stored as it is, so
// it is read whole first, with the same checks as kvpack verify gives an
// archive record: one bzip2 stream of a tar archive whose members the
// installer reproduces faithfully.
#pragma once

#include <string>

namespace kvpack {

// False, with every problem listed on standard error, when the file at path
// (given with option) could not be installed as it is.
bool check_foreign_archive(const std::string &path, const std::string &option);

}  // namespace kvpack
