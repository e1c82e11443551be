// Sink for archive records: unpacks a tar stream into the working directory as
// the bridge delivers it. The machine is defined byte by byte (a header, an
// entry's data or its padding may be split anywhere across calls), but moves
// every run of bytes of one state at once.
//
// What it refuses: names that are absolute or climb out with "..", and
// headers that fail their checksum or carry no valid size (the rest of that
// archive is then skipped). Directory links that already exist in the tree
// are followed: they are the user's own layout, and the archive cannot make
// links of its own.
//
// How a file is written: into a new temporary file beside its final name,
// which replaces the final name by rename only once all its data and its mode
// are in place. Whatever was at the final name (an older file, a symbolic or
// hard link) stays untouched until that moment, and is replaced, never
// written through.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "extract/extract.hpp"
#include "lib/filename/mkdir.hpp"
#include "lib/string/terminal_text.hpp"

namespace kv::extract {

namespace {

constexpr uint32_t DEFAULT_FILE_MODE = 0644;
constexpr uint32_t DEFAULT_DIRECTORY_MODE = 0755;
constexpr uint32_t SEARCH_BITS = 0111;
constexpr uint32_t OWNER_WRITE = 0200;
// Temporary files start with a dot, so listings of a half-done tree skip them.
constexpr const char *TEMP_FILE_TEMPLATE = ".kvinstall-XXXXXX";

// Only one entry file is open at a time, so one buffer serves them all. It is
// larger than the bridge's 4096-byte output steps, so that entry data reaches
// the file system in a few large writes rather than one write per step.
constexpr uint32_t ENTRY_FILE_BUFFER_SIZE = 64 * 1024;

// The name as the terminal should see it.
std::string shown(const char *name) { return kv::escape_control_characters(name); }

void mark_entry_failed(extraction_state &state) {
    std::printf("Error writing file %s\n", shown(state.archive_name).c_str());
    state.archive_failed = 1;
}

// An absolute name, or one with a ".." component, would reach outside the
// directory being unpacked into.
bool leads_outside(std::string_view name) {
    if (!name.empty() && name[0] == '/') return true;
    while (!name.empty()) {
        size_t slash = name.find('/');
        if (name.substr(0, slash) == "..") return true;
        if (slash == std::string_view::npos) break;
        name.remove_prefix(slash + 1);
    }
    return false;
}

// Missing parents of a file get the file's mode with the search bits and
// owner write added, so that a read-only file does not make its directory
// read-only for the files that follow it.
//
// Archives list a directory's files one after another, so the parent is
// usually the one the previous file had: that one is known to exist and is
// not made again. The memory lasts for one archive record only, because a
// setup script may change the tree between records.
void create_parent_directories(extraction_state &state, std::string_view name, uint32_t mode) {
    const size_t last_slash = name.rfind('/');
    if (last_slash == std::string_view::npos) return;
    const std::string_view parent = name.substr(0, last_slash);
    if (!state.known_parent.empty() && parent == state.known_parent) return;
    state.known_parent.assign(parent);
    if (kv::make_directory_tree(state.known_parent.c_str(), static_cast<int>(mode | SEARCH_BITS | OWNER_WRITE)) != 0)
        state.known_parent.clear();
}

// The one place where an entry's file is opened: a new file with an
// unpredictable name, created exclusively in the final name's directory. On
// failure the entry is reported and its data will be dropped.
void open_entry(extraction_state &state, const char *name, uint32_t mode) {
    struct stat existing {};
    if (::lstat(name, &existing) == 0 && S_ISDIR(existing.st_mode)) {
        // A directory is never replaced by a file.
        std::printf("Cannot create file %s\n", shown(name).c_str());
        state.archive_failed = 1;
        return;
    }
    const char *last_slash = std::strrchr(name, '/');
    state.entry_temp_path.assign(name, last_slash ? static_cast<size_t>(last_slash - name + 1) : 0);
    state.entry_temp_path += TEMP_FILE_TEMPLATE;
    int fd = ::mkstemp(state.entry_temp_path.data());
    if (fd < 0 && errno == ENOENT && !state.known_parent.empty()) {
        // The parent was removed after an earlier file was made in it: it is
        // made again, as it would have been without the memory.
        state.known_parent.clear();
        create_parent_directories(state, name, mode);
        state.entry_temp_path.replace(state.entry_temp_path.size() - std::strlen(TEMP_FILE_TEMPLATE),
                                      std::string::npos, TEMP_FILE_TEMPLATE);
        fd = ::mkstemp(state.entry_temp_path.data());
    }
    if (fd < 0) {
        std::printf("Cannot create file %s\n", shown(name).c_str());
        state.archive_failed = 1;
        return;
    }
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        std::printf("Failed to chmod(%s, %o)\n", shown(name).c_str(), static_cast<unsigned>(mode));
        state.archive_failed = 1;
        ::close(fd);
        ::unlink(state.entry_temp_path.c_str());
        return;
    }
    state.archive_file = ::fdopen(fd, "wb");
    if (!state.archive_file) {
        std::printf("Cannot create file %s\n", shown(name).c_str());
        state.archive_failed = 1;
        ::close(fd);
        ::unlink(state.entry_temp_path.c_str());
        return;
    }
    if (!state.entry_buffer) state.entry_buffer.reset(static_cast<char *>(kv::chk_alloc(ENTRY_FILE_BUFFER_SIZE)));
    if (state.entry_buffer)
        std::setvbuf(state.archive_file, state.entry_buffer.get(), _IOFBF, ENTRY_FILE_BUFFER_SIZE);
}

// The one place where an entry's file is closed. `whole` says that all of
// its data arrived; a file that did not get it has already been reported. A
// whole file takes its final name; any other is removed, and what was at the
// final name stays as it was.
void end_entry(extraction_state &state, bool whole) {
    if (!state.archive_file) return;
    // A close that fails lost data that was still buffered.
    int closed = std::fclose(state.archive_file);
    state.archive_file = nullptr;
    if (whole && closed != 0) {
        mark_entry_failed(state);
        whole = false;
    }
    if (whole && ::rename(state.entry_temp_path.c_str(), state.archive_name) != 0) {
        std::printf("Cannot create file %s\n", shown(state.archive_name).c_str());
        state.archive_failed = 1;
        whole = false;
    }
    if (!whole) ::unlink(state.entry_temp_path.c_str());
}

void write_entry_data(extraction_state &state, const char *bytes, size_t count) {
    if (!state.archive_file) return;
    if (std::fwrite(bytes, 1, count, state.archive_file) != count) {
        // The rest of this entry is dropped; the next entry starts afresh.
        mark_entry_failed(state);
        end_entry(state, false);
    }
}

// A header that is not one: the rest of the archive cannot be trusted.
void skip_damaged_archive(extraction_state &state, const char *problem) {
    std::printf("Damaged archive in archive record %d: %s; the rest of this archive is skipped\n",
                state.archive_number, problem);
    state.archive_failed = 1;
    state.archive_state = ARCHIVE_END;
}

// The data of an entry that is not installed is read past and dropped.
void skip_entry_data(extraction_state &state) {
    int64_t partial = state.archive_remaining % TAR_BLOCK_SIZE;
    state.archive_padding = partial ? static_cast<int32_t>(TAR_BLOCK_SIZE - partial) : 0;
    if (state.archive_remaining == 0) state.archive_state = ARCHIVE_HEADER;
}

// A complete header block: decides what the following bytes are.
void process_header(extraction_state &state) {
    tar_header header;
    switch (parse_tar_header(state.archive_header, &header)) {
    case TAR_HEADER_OK: break;
    case TAR_HEADER_END:
        // An empty name ends the archive; the line shows the size left from
        // the last entry (0 after a whole one).
        if (!state.quiet)
            std::printf("Extracting  .. %llu bytes\n", static_cast<unsigned long long>(state.archive_remaining));
        state.archive_state = ARCHIVE_END;
        return;
    case TAR_HEADER_BAD_CHECKSUM: skip_damaged_archive(state, "a header's checksum does not match"); return;
    case TAR_HEADER_BAD_SIZE: skip_damaged_archive(state, "a header's size is not a number"); return;
    }

    // A ustar header keeps the start of a long name in its prefix field.
    std::memcpy(state.archive_name, header.full_name, sizeof state.archive_name);
    char *entry_name = state.archive_name;
    state.archive_remaining = static_cast<int64_t>(header.size);
    bool is_directory = header.type_flag == TAR_TYPE_DIRECTORY;
    uint32_t mode = header.has_mode ? header.mode : (is_directory ? DEFAULT_DIRECTORY_MODE : DEFAULT_FILE_MODE);

    if (!state.quiet)
        std::printf("Extracting %s .. %llu bytes\n", shown(entry_name).c_str(),
                    static_cast<unsigned long long>(state.archive_remaining));

    if (entry_name[0] == '\0' && !is_directory) {
        state.archive_state = ARCHIVE_END;
        return;
    }
    if (leads_outside(entry_name)) {
        std::printf("Refusing %s: the name leads outside the install directory\n", shown(entry_name).c_str());
        state.archive_failed = 1;
        skip_entry_data(state);
        return;
    }
    if (is_directory) {
        if (kv::make_directory_tree(entry_name, static_cast<int>(mode)) < 0) {
            std::printf("Error creating dir %s\n", shown(entry_name).c_str());
            state.archive_failed = 1;
        }
        // A directory entry carries no data, whatever its size says.
        state.archive_remaining = 0;
        state.archive_state = ARCHIVE_HEADER;
        return;
    }
    create_parent_directories(state, entry_name, mode);
    open_entry(state, entry_name, mode);
    skip_entry_data(state);
    if (state.archive_remaining == 0) end_entry(state, true);
}

}  // namespace

void archive_sink_begin(extraction_state &state) {
    state.archive_state = ARCHIVE_HEADER;
    state.archive_header_pos = 0;
    state.archive_failed = 0;
    state.archive_remaining = 0;
    state.archive_padding = 0;
    state.known_parent.clear();
    ++state.archive_number;
}

int archive_sink_finish(extraction_state &state) {
    if (state.archive_file) {
        std::printf("Incomplete file %s: the archive ends inside its data\n", shown(state.archive_name).c_str());
        state.archive_failed = 1;
        end_entry(state, false);
    } else if (state.archive_state == ARCHIVE_HEADER && state.archive_header_pos > 0) {
        std::printf("Damaged archive in archive record %d: it ends inside a header\n", state.archive_number);
        state.archive_failed = 1;
    }
    state.archive_remaining = 0;
    state.archive_padding = 0;
    return state.archive_failed ? -1 : 0;
}

int32_t archive_sink_write(bzunzip_context *, const char *bytes, int32_t count) {
    return archive_sink_write(extraction, bytes, count);
}

int32_t archive_sink_write(extraction_state &state, const char *bytes, int32_t count) {
    while (count > 0) {
        int32_t run = 0;
        switch (state.archive_state) {
        case ARCHIVE_HEADER:
            run = std::min(count, TAR_BLOCK_SIZE - state.archive_header_pos);
            std::memcpy(state.archive_header + state.archive_header_pos, bytes, static_cast<size_t>(run));
            state.archive_header_pos += run;
            if (state.archive_header_pos == TAR_BLOCK_SIZE) {
                state.archive_header_pos = 0;
                state.archive_state = ARCHIVE_DATA;
                process_header(state);
            }
            break;
        case ARCHIVE_DATA:
            run = static_cast<int32_t>(std::min<int64_t>(count, state.archive_remaining));
            write_entry_data(state, bytes, static_cast<size_t>(run));
            state.archive_remaining -= run;
            if (state.archive_remaining <= 0) {
                end_entry(state, true);
                state.archive_state = state.archive_padding ? ARCHIVE_PADDING : ARCHIVE_HEADER;
            }
            break;
        case ARCHIVE_PADDING:
            run = std::min(count, state.archive_padding);
            state.archive_padding -= run;
            if (state.archive_padding == 0) state.archive_state = ARCHIVE_HEADER;
            break;
        case ARCHIVE_END:
            // Everything after the end-of-archive block is ignored.
            return 0;
        }
        bytes += run;
        count -= run;
    }
    return 0;
}

}  // namespace kv::extract
