// Reads a directory tree before anything is packed: what goes into the
// archive, in archive order, and every name that cannot be packed, so that a
// vendor sees all problems of a tree at once instead of one per attempt.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "input_file.hpp"

namespace kvpack {

struct tree_entry {
    std::string name;  // name in the archive; directories end in "/"
    std::string path;  // where its bytes are read, through any links
    bool directory = false;
    mode_t permissions = 0;
    uint64_t size = 0;
    // Files: the file the scan saw, which is the only one packed under this
    // name, and whether path is a link to it (with --dereference).
    file_identity seen{};
    bool through_link = false;
    // Content kept in a spool file (an archive read with --archive-from)
    // from this offset on, instead of at path; -1 for tree files.
    int spool_fd = -1;
    uint64_t spool_offset = 0;
};

struct tree_problem {
    std::string path;
    std::string reason;
};

struct tree_scan_options {
    // Follow symbolic links that stay inside the tree and store copies of
    // what they point to; without it every link is a problem.
    bool dereference = false;
    // A file that is never packed (the earlier output of this very build when
    // it lies inside the tree); st_ino 0 when there is none.
    struct stat skip {};
};

struct tree_scan_result {
    std::vector<tree_entry> entries;  // names sorted, each directory before its contents
    std::vector<tree_problem> problems;
    // Files with more than one name: each name is packed as a file of its
    // own, which is what the installer makes of it anyway.
    std::vector<tree_problem> hard_linked;
    uint64_t files = 0;
    uint64_t bytes = 0;
};

// Empty when a file or directory of this mode may be packed; else the reason
// listed after its name. One rule for trees, imported archives and tarballs
// stored as they are.
std::string mode_refusal(mode_t mode);

// Scans the tree below root. False (with a message) only when root itself is
// not a readable directory; problems below it are collected in result.
bool scan_tree(const std::string &root, const tree_scan_options &options, tree_scan_result *result);

}  // namespace kvpack
