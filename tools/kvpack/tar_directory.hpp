// Packs a directory tree as a ustar stream, bzip2-compressed into the current
// record. The same tree always gives the same bytes: names are sorted, each
// directory comes before its contents, and owners and times are zeroed.
#pragma once

#include <string>

#include "package_writer.hpp"

namespace kvpack {

// Refuses (with a message naming the entry) names of 100 bytes or more, which
// the installer cannot read from a ustar header, symbolic links, hard links,
// special files and anything it cannot read.
bool write_tar_bz2_of_directory(package_writer *writer, const std::string &directory);

}  // namespace kvpack
