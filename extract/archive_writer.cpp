// Sink for archive records: unpacks a tar stream into the working directory as
// the bridge delivers it. The machine is defined byte by byte (a header, an
// entry's data or its padding may be split anywhere across calls), but moves
// every run of bytes of one state at once.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "extract/extract.hpp"
#include "lib/filename/mkdir.hpp"

namespace kv::extract {

namespace {

// Header block fields the writer uses: offset and width.
constexpr int NAME_OFFSET = 0;
constexpr int MODE_OFFSET = 100;
constexpr int MODE_FIELD_WIDTH = 8;
constexpr int SIZE_OFFSET = 124;
constexpr int SIZE_FIELD_WIDTH = 12;
constexpr int TYPE_OFFSET = 156;
constexpr char TYPE_DIRECTORY = '5';

constexpr int DEFAULT_FILE_MODE = 0644;
constexpr int DEFAULT_DIRECTORY_MODE = 0755;
constexpr int SEARCH_BITS = 0111;

std::string_view header_field(const extraction_state &state, int offset, int width) {
    return {reinterpret_cast<const char *>(state.archive_header) + offset, static_cast<size_t>(width)};
}

// An octal number in text: leading blanks, then digits up to the first
// non-octal character or the end of the field. False when there is no digit.
bool parse_octal(std::string_view field, int64_t *value) {
    size_t at = field.find_first_not_of(' ');
    if (at == std::string_view::npos) return false;
    int64_t number = 0;
    size_t digits = 0;
    for (; at < field.size() && field[at] >= '0' && field[at] <= '7'; ++at, ++digits) {
        if (number > (INT64_MAX >> 3)) return false;
        number = number * 8 + (field[at] - '0');
    }
    if (digits == 0) return false;
    *value = number;
    return true;
}

// Sizes too large for octal digits are stored in base 256, big-endian, with
// the high bit of the first byte set. Negative values are not sizes.
bool parse_size(std::string_view field, int64_t *value) {
    auto first = static_cast<unsigned char>(field[0]);
    if (!(first & 0x80)) return parse_octal(field, value);
    if (first & 0x40) return false;
    uint64_t number = first & 0x3f;
    for (size_t i = 1; i < field.size(); ++i) {
        if (number > (static_cast<uint64_t>(INT64_MAX) >> 8)) return false;
        number = (number << 8) | static_cast<unsigned char>(field[i]);
    }
    *value = static_cast<int64_t>(number);
    return true;
}

// Only one entry file is open at a time, so one buffer serves them all. It is
// larger than the bridge's 4096-byte output steps, so that entry data reaches
// the file system in a few large writes rather than one write per step.
constexpr uint32_t ENTRY_FILE_BUFFER_SIZE = 64 * 1024;

void mark_entry_failed(extraction_state &state) {
    std::printf("Error writing file %s\n", state.archive_name);
    state.archive_failed = 1;
}

// The one place where an entry's file is opened. On failure the entry is
// reported and its data will be dropped.
void open_entry(extraction_state &state, const char *name, int mode) {
    state.archive_file = std::fopen(name, "wb");
    if (!state.archive_file) {
        std::printf("Cannot create file %s\n", name);
        state.archive_failed = 1;
        return;
    }
    if (!state.entry_buffer) state.entry_buffer.reset(static_cast<char *>(kv::chk_alloc(ENTRY_FILE_BUFFER_SIZE)));
    if (state.entry_buffer)
        std::setvbuf(state.archive_file, state.entry_buffer.get(), _IOFBF, ENTRY_FILE_BUFFER_SIZE);
    if (fchmod(fileno(state.archive_file), static_cast<mode_t>(mode)) != 0) {
        std::printf("Failed to chmod(%s, %o)\n", name, static_cast<unsigned>(mode));
        state.archive_failed = 1;
    }
}

// The one place where an entry's file is closed. `whole` says that all of
// its data arrived; a file that did not get it has already been reported. A
// close that fails lost data that was still buffered.
void end_entry(extraction_state &state, bool whole) {
    if (!state.archive_file) return;
    int closed = std::fclose(state.archive_file);
    state.archive_file = nullptr;
    if (whole && closed != 0) mark_entry_failed(state);
}

void write_entry_data(extraction_state &state, const char *bytes, size_t count) {
    if (!state.archive_file) return;
    if (std::fwrite(bytes, 1, count, state.archive_file) != count) {
        // The rest of this entry is dropped; the next entry starts afresh.
        mark_entry_failed(state);
        end_entry(state, false);
    }
}

void create_parent_directories(char *name, int mode) {
    char *last_slash = std::strrchr(name, '/');
    if (!last_slash) return;
    *last_slash = '\0';
    kv::make_directory_tree(name, mode | SEARCH_BITS);
    *last_slash = '/';
}

// A complete header block: decides what the following bytes are.
void process_header(extraction_state &state) {
    std::string_view name_field = header_field(state, NAME_OFFSET, TAR_NAME_SIZE);
    std::string_view name = name_field.substr(0, name_field.find('\0'));
    name.copy(state.archive_name, name.size());
    state.archive_name[name.size()] = '\0';
    char *entry_name = state.archive_name;

    // A header without a size keeps the previous count (0 after a whole entry).
    parse_size(header_field(state, SIZE_OFFSET, SIZE_FIELD_WIDTH), &state.archive_remaining);
    bool is_directory = state.archive_header[TYPE_OFFSET] == TYPE_DIRECTORY;
    int64_t parsed_mode = 0;
    int mode = parse_octal(header_field(state, MODE_OFFSET, MODE_FIELD_WIDTH), &parsed_mode)
                   ? static_cast<int>(parsed_mode)
                   : (is_directory ? DEFAULT_DIRECTORY_MODE : DEFAULT_FILE_MODE);

    std::printf("Extracting %s .. %llu bytes\n", entry_name,
                static_cast<unsigned long long>(state.archive_remaining));

    if (is_directory) {
        if (kv::make_directory_tree(entry_name, mode) < 0) {
            std::printf("Error creating dir %s\n", entry_name);
            state.archive_failed = 1;
        }
        state.archive_state = ARCHIVE_HEADER;
        return;
    }
    create_parent_directories(entry_name, mode);
    if (entry_name[0] == '\0') {
        state.archive_state = ARCHIVE_END;
        return;
    }
    open_entry(state, entry_name, mode);

    int64_t partial = state.archive_remaining % TAR_BLOCK_SIZE;
    state.archive_padding = partial ? static_cast<int32_t>(TAR_BLOCK_SIZE - partial) : 0;
    if (state.archive_remaining == 0) {
        end_entry(state, true);
        state.archive_state = ARCHIVE_HEADER;
    }
}

}  // namespace

void archive_sink_begin(extraction_state &state) {
    state.archive_state = ARCHIVE_HEADER;
    state.archive_header_pos = 0;
    state.archive_failed = 0;
}

int archive_sink_finish(extraction_state &state) {
    if (state.archive_file) {
        std::printf("Incomplete file %s: the archive ends inside its data\n", state.archive_name);
        state.archive_failed = 1;
        end_entry(state, false);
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
