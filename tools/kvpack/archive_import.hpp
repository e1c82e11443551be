// Reads an archive as vendors ship it (tar in its ustar, pax and GNU
// dialects, or zip; compressed with gzip, bzip2, xz or zstd, or not at all)
// into the same entry list a tree scan gives, with the same checks, so that
// the one tar writer packs it: the same content gives the same package bytes
// whether it came as a directory or as any of these archives.
//
// What the archive holds is taken as the tree it would unpack to: "./" and
// repeated slashes in names are dropped, the archive's own root entry is
// skipped, and a directory that only appears in the names of its members is
// packed with mode 0755, as an unpacking tool with the usual umask would make
// it. Member content is spooled to an unlinked temporary file, so that large
// archives are never held in memory and are read only once.
#pragma once

#include <cstdint>
#include <string>

#include "tree_scan.hpp"

namespace kvpack {

// Where member content waits between reading the archive and packing it; the
// file has no name, so nothing is left behind however kvpack ends.
struct archive_spool {
    int fd = -1;
    archive_spool() = default;
    archive_spool(const archive_spool &) = delete;
    archive_spool &operator=(const archive_spool &) = delete;
    ~archive_spool();
};

// Mode of the directories an archive implies without an entry of their own.
constexpr mode_t IMPLIED_DIRECTORY_MODE = 0755;

// How much one archive may unpack to. A few KiB of archive can declare a
// sparse member of any size, or links that double at every level, so what
// it unpacks to is bounded by these and not by its own size; both are far
// above a real vendor tree and can be raised on the command line.
struct import_limits {
    // Member content, the copies --dereference makes included; a member is
    // measured by its header before a byte of it is spooled.
    uint64_t bytes = uint64_t{64} << 30;
    // Members read, and entries packed (copies included).
    uint64_t members = 1000000;
};

// Reads the archive at path (named with option in messages) into result: the
// entries to pack, their content in spool, made in spool_directory, and every
// member that cannot be packed among result->problems. False (with a message)
// when the file cannot be read as an archive at all, is damaged, or unpacks
// to more than limits allow.
bool import_archive(const std::string &path, const std::string &option, const std::string &spool_directory,
                    const tree_scan_options &options, const import_limits &limits, archive_spool *spool,
                    tree_scan_result *result);

}  // namespace kvpack
