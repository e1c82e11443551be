// Packs a scanned directory tree as a ustar stream, compressed into the
// current record with the chosen codec. The same tree always gives the same bytes: names are sorted,
// each directory comes before its contents, and owners and times are zeroed.
// Names longer than 100 bytes go into the header's prefix field, split at a
// slash.
#pragma once

#include <string>

#include "package_writer.hpp"
#include "progress.hpp"
#include "record_compressor.hpp"
#include "tree_scan.hpp"

namespace kvpack {

// Writes the entries of scan (a tree without problems) read below directory.
bool write_tar_bz2_of_tree(package_writer *writer, const std::string &directory, const tree_scan_result &scan,
                           progress_meter *progress, const compression_choice &compression);

}  // namespace kvpack
