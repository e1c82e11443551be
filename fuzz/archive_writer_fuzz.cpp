// Fuzz target: the archive writer, archive_sink_write, fed an arbitrary tar
// stream, in a scratch directory of its own.
//
// Input: one byte that gives the size of the pieces in which the stream is
// handed to the writer (0 means all at once), then the stream itself.
//
// The writer runs with its working directory at <scratch>/outer/work, on a
// state of its own, and is then finished as the installer finishes an archive
// record.
//
// Checked: the writer takes every piece (it returns 0) and ends with no file
// open; nothing appears beside the work directory (the names of an archive
// stay inside the directory it is unpacked into); the writer never makes a
// symbolic link. The scratch directory is emptied after every input.
//
// The writer prints nothing; every report it makes is turned into its line
// (and checked to be one line). Entries may declare sizes of gigabytes and then simply
// end: the writer only ever writes what the input holds.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "extract/archive_writer.hpp"
#include "fuzz/fuzz_check.hpp"
#include "lib/filename/filename.hpp"

namespace {

using namespace kv::extract;

void remove_scratch_directory();

// Every report reads as one line, whatever the names in the archive hold;
// the facts of what was put in place are not shown at all.
void check_report_line(void *, const archive_report &report) {
    const std::string line = archive_report_text(report);
    if (report.kind == ARCHIVE_REPORT_FILE_INSTALLED || report.kind == ARCHIVE_REPORT_DIRECTORY_MADE) {
        FUZZ_CHECK(line.empty());
        return;
    }
    FUZZ_CHECK(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1);
}

// Made once per process and removed at its exit; never destroyed, so that
// it is still there when the exit handler runs.
const std::string &scratch_directory() {
    static const std::string &path = *new std::string([] {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kvfuzz-archive-XXXXXX";
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        std::atexit(remove_scratch_directory);
        return pattern;
    }());
    return path;
}

// The names in a directory other than "." and "..".
int count_entries(const std::string &directory, std::string *only = nullptr) {
    DIR *stream = ::opendir(directory.c_str());
    FUZZ_CHECK(stream != nullptr);
    int count = 0;
    while (dirent *entry = ::readdir(stream)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        ++count;
        if (only) *only = entry->d_name;
    }
    ::closedir(stream);
    return count;
}

// Walks the tree below root, opening up every directory first (the archive
// may have made some unreadable or unsearchable); true when a symbolic link
// is found. With remove set, everything below root goes, and root too.
bool walk_tree(const std::string &root, bool remove) {
    bool symlink_found = false;
    struct stat status {};
    if (::lstat(root.c_str(), &status) != 0) return false;
    if (S_ISLNK(status.st_mode)) symlink_found = true;
    if (S_ISDIR(status.st_mode)) {
        ::chmod(root.c_str(), 0700);
        if (DIR *stream = ::opendir(root.c_str())) {
            while (dirent *entry = ::readdir(stream)) {
                if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
                symlink_found |= walk_tree(root + "/" + entry->d_name, remove);
            }
            ::closedir(stream);
        }
    }
    if (remove) ::remove(root.c_str());
    return symlink_found;
}

void remove_scratch_directory() { ::rmdir(scratch_directory().c_str()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = data[0] ? data[0] : size;
    const char *stream = reinterpret_cast<const char *>(data + 1);
    const size_t stream_size = size - 1;

    const std::string outer = scratch_directory() + "/outer";
    const std::string work = outer + "/work";
    FUZZ_CHECK(::mkdir(outer.c_str(), 0700) == 0);
    FUZZ_CHECK(::mkdir(work.c_str(), 0700) == 0);
    const int saved_cwd = ::open(".", O_RDONLY | O_DIRECTORY);
    FUZZ_CHECK(saved_cwd >= 0);
    const mode_t saved_mask = ::umask(022);
    FUZZ_CHECK(::chdir(work.c_str()) == 0);
    kv::get_cwd_changed_directory();

    {
        archive_writer_ptr writer(archive_writer_create());
        FUZZ_CHECK(writer != nullptr);
        archive_writer_set_report(*writer, check_report_line, nullptr);
        archive_sink_begin(*writer);
        for (size_t at = 0; at < stream_size; at += piece) {
            const size_t count = stream_size - at < piece ? stream_size - at : piece;
            FUZZ_CHECK(archive_sink_write(*writer, stream + at, static_cast<int32_t>(count)) == 0);
        }
        archive_sink_finish(*writer, true);
        FUZZ_CHECK(!archive_writer_busy(*writer));
    }

    FUZZ_CHECK(::fchdir(saved_cwd) == 0);
    ::close(saved_cwd);
    kv::get_cwd_changed_directory();
    ::umask(saved_mask);

    std::string name;
    FUZZ_CHECK(count_entries(scratch_directory(), &name) == 1 && name == "outer");
    FUZZ_CHECK(count_entries(outer, &name) == 1 && name == "work");
    FUZZ_CHECK(!walk_tree(outer, false));
    walk_tree(outer, true);
    return 0;
}
