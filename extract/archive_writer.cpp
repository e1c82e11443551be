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

std::string_view header_field(int offset, int width) {
    return {reinterpret_cast<const char *>(extraction.archive_header) + offset, static_cast<size_t>(width)};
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

void mark_entry_failed() {
    std::printf("Error writing file %s\n", extraction.archive_name);
    extraction.archive_failed = 1;
}

// Closes the current file; a close that fails lost data that was still buffered.
void close_entry_file() {
    if (!extraction.archive_file) return;
    int closed = std::fclose(extraction.archive_file);
    extraction.archive_file = nullptr;
    if (closed != 0) mark_entry_failed();
}

void write_entry_data(const char *bytes, size_t count) {
    if (!extraction.archive_file) return;
    if (std::fwrite(bytes, 1, count, extraction.archive_file) != count) {
        // The rest of this entry is dropped; the next entry starts afresh.
        std::fclose(extraction.archive_file);
        extraction.archive_file = nullptr;
        mark_entry_failed();
    }
}

void create_parent_directories(char *name, int mode) {
    char *last_slash = std::strrchr(name, '/');
    if (!last_slash) return;
    *last_slash = '\0';
    kv::make_directory_tree(name, mode | SEARCH_BITS);
    *last_slash = '/';
}

// Only one entry file is open at a time, so one buffer serves them all. It is
// larger than the bridge's 4096-byte output steps, so that entry data reaches
// the file system in a few large writes rather than one write per step.
constexpr size_t ENTRY_FILE_BUFFER_SIZE = 64 * 1024;
char entry_file_buffer[ENTRY_FILE_BUFFER_SIZE];

void create_entry_file(const char *name, int mode) {
    extraction.archive_file = std::fopen(name, "wb");
    if (!extraction.archive_file) {
        std::printf("Cannot create file %s\n", name);
        extraction.archive_failed = 1;
        return;
    }
    std::setvbuf(extraction.archive_file, entry_file_buffer, _IOFBF, sizeof entry_file_buffer);
    if (fchmod(fileno(extraction.archive_file), static_cast<mode_t>(mode)) != 0) {
        std::printf("Failed to chmod(%s, %o)\n", name, static_cast<unsigned>(mode));
        extraction.archive_failed = 1;
    }
}

// A complete header block: decides what the following bytes are.
void process_header() {
    std::string_view name_field = header_field(NAME_OFFSET, TAR_NAME_SIZE);
    std::string_view name = name_field.substr(0, name_field.find('\0'));
    name.copy(extraction.archive_name, name.size());
    extraction.archive_name[name.size()] = '\0';
    char *entry_name = extraction.archive_name;

    // A header without a size keeps the previous count (0 after a whole entry).
    parse_size(header_field(SIZE_OFFSET, SIZE_FIELD_WIDTH), &extraction.archive_remaining);
    bool is_directory = extraction.archive_header[TYPE_OFFSET] == TYPE_DIRECTORY;
    int64_t parsed_mode = 0;
    int mode = parse_octal(header_field(MODE_OFFSET, MODE_FIELD_WIDTH), &parsed_mode)
                   ? static_cast<int>(parsed_mode)
                   : (is_directory ? DEFAULT_DIRECTORY_MODE : DEFAULT_FILE_MODE);

    std::printf("Extracting %s .. %llu bytes\n", entry_name,
                static_cast<unsigned long long>(extraction.archive_remaining));

    if (is_directory) {
        if (kv::make_directory_tree(entry_name, mode) < 0) {
            std::printf("Error creating dir %s\n", entry_name);
            extraction.archive_failed = 1;
        }
        extraction.archive_state = ARCHIVE_HEADER;
        return;
    }
    create_parent_directories(entry_name, mode);
    if (entry_name[0] == '\0') {
        extraction.archive_state = ARCHIVE_END;
        return;
    }
    create_entry_file(entry_name, mode);

    int64_t partial = extraction.archive_remaining % TAR_BLOCK_SIZE;
    extraction.archive_padding = partial ? static_cast<int32_t>(TAR_BLOCK_SIZE - partial) : 0;
    if (extraction.archive_remaining == 0) {
        close_entry_file();
        extraction.archive_state = ARCHIVE_HEADER;
    }
}

}  // namespace

void archive_sink_begin() {
    extraction.archive_state = ARCHIVE_HEADER;
    extraction.archive_header_pos = 0;
    extraction.archive_failed = 0;
}

int archive_sink_finish() {
    if (extraction.archive_file) {
        std::fclose(extraction.archive_file);
        extraction.archive_file = nullptr;
        std::printf("Incomplete file %s: the archive ends inside its data\n", extraction.archive_name);
        extraction.archive_failed = 1;
    }
    extraction.archive_remaining = 0;
    extraction.archive_padding = 0;
    return extraction.archive_failed ? -1 : 0;
}

int32_t archive_sink_write(bzunzip_context *, const char *bytes, int32_t count) {
    while (count > 0) {
        int32_t run = 0;
        switch (extraction.archive_state) {
        case ARCHIVE_HEADER:
            run = std::min(count, TAR_BLOCK_SIZE - extraction.archive_header_pos);
            std::memcpy(extraction.archive_header + extraction.archive_header_pos, bytes, static_cast<size_t>(run));
            extraction.archive_header_pos += run;
            if (extraction.archive_header_pos == TAR_BLOCK_SIZE) {
                extraction.archive_header_pos = 0;
                extraction.archive_state = ARCHIVE_DATA;
                process_header();
            }
            break;
        case ARCHIVE_DATA:
            run = static_cast<int32_t>(std::min<int64_t>(count, extraction.archive_remaining));
            write_entry_data(bytes, static_cast<size_t>(run));
            extraction.archive_remaining -= run;
            if (extraction.archive_remaining <= 0) {
                close_entry_file();
                extraction.archive_state = extraction.archive_padding ? ARCHIVE_PADDING : ARCHIVE_HEADER;
            }
            break;
        case ARCHIVE_PADDING:
            run = std::min(count, extraction.archive_padding);
            extraction.archive_padding -= run;
            if (extraction.archive_padding == 0) extraction.archive_state = ARCHIVE_HEADER;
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
