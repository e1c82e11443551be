// Creating the directories a path needs, and opening files below directories
// that may not exist yet.
#include "lib/filename/mkdir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "lib/alloc/alloc.hpp"
#include "lib/filename/filename.hpp"

namespace kv {

namespace {

// Directories must stay searchable whatever mode the caller asks for.
constexpr int search_bits = 0111;
constexpr int host_mode_mask = 0xffff;

// An existing name counts as made only when it is a directory (or a link
// to one): a file in its place would be reported as a directory that is not
// there. errno stays as mkdir left it.
bool is_existing_directory(const char *path) {
    int reason = errno;
    struct stat status;
    bool directory = ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
    errno = reason;
    return directory;
}

// mkdir of path cut at *cut, the cut restored afterwards. True when the
// directory was made or already exists.
bool make_directory_at(char *path, char *cut, int mode) {
    char saved = *cut;
    *cut = '\0';
    bool made = port_mkdir(path, mode) == 0 || (errno == EEXIST && is_existing_directory(path));
    *cut = saved;
    return made;
}

}  // namespace

int port_mkdir(const char *path, int mode) { return ::mkdir(path, static_cast<mode_t>(mode & host_mode_mask)); }

int make_directory_tree2(char *path, int mode) {
    char *parent_end = filename_last_component(path);
    if (!parent_end) return -1;
    const int directory_mode = mode | search_bits;

    // Usually only the parent is missing, or nothing at all.
    if (make_directory_at(path, parent_end, directory_mode)) return 0;

    // Build the tree from the top. A failure on the way is not final: the
    // attempt at the parent, which comes last, decides.
    bool made = false;
    for (char *at = path + 1; at <= parent_end; ++at)
        if (filename_is_delim(static_cast<unsigned char>(*at))) made = make_directory_at(path, at, directory_mode);
    return made ? 0 : -1;
}

int make_directory_tree(const char *directory, int mode) {
    if (!directory || directory[0] == '\0') {
        std::printf("make_directory_tree: Attempting to make NULL directory\n");
        return -1;
    }
    // The directory becomes the parent of a file name that is never made.
    chk_string path(chk_makestr(directory, "/junk", nullptr));
    if (!path) return -1;
    return make_directory_tree2(path.get(), mode);
}

int mkdir_open(char *path, int flags, int mode) {
    int descriptor = ::open(path, flags, mode);
    if (descriptor >= 0) return descriptor;
    if (make_directory_tree2(path, mode) == -1) return -1;
    return ::open(path, flags, mode);
}

FILE *mkdir_fopen(char *path, const char *open_mode, int directory_mode) {
    FILE *stream = std::fopen(path, open_mode);
    if (stream) return stream;
    if (make_directory_tree2(path, directory_mode) == -1) return nullptr;
    return std::fopen(path, open_mode);
}

}  // namespace kv
