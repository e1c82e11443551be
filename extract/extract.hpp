// Payload extraction: the streaming bzip2 bridge, the record source, the
// script and standard-output sinks, the archive writer, and the extraction
// fields of the Installer state that they share with the record handlers.
#pragma once

#include <cstdint>
#include <cstdio>

struct bzunzip_context;

// Source: places 1..capacity bytes at the start of buffer; 0 means no more input.
using bzunzip_read_fn = int32_t (*)(bzunzip_context *context, char *buffer, int32_t capacity);
// Sink: consumes count bytes (count may be 0).
using bzunzip_write_fn = int32_t (*)(bzunzip_context *context, const char *bytes, int32_t count);

struct bzunzip_context {
    void *user_data;
    bzunzip_read_fn read_fn;
    bzunzip_write_fn write_fn;
};

// Decompresses one bzip2 stream from read_fn into write_fn. Returns 0 when the
// stream ended at its end-of-stream mark, or when the source delivered no byte
// at all (an empty record); non-zero when the stream is corrupt or the input
// ended before the end-of-stream mark (reported on standard error): the
// library's error code for damaged data, or BZ_UNEXPECTED_EOF (-7) for a
// stream cut short. Whatever the decoder produced before it stopped has been
// passed to write_fn. A decoder that cannot be initialised ends the process.
int32_t bzunzip(void *user_data, bzunzip_read_fn read_fn, bzunzip_write_fn write_fn);

enum archive_state_kind : int {
    ARCHIVE_HEADER = 0,
    ARCHIVE_DATA = 1,
    ARCHIVE_PADDING = 2,
    ARCHIVE_END = 3,
};

constexpr int32_t RECORD_SOURCE_BUFFER_SIZE = 2048;
constexpr int32_t SCRIPT_SINK_BUFFER_SIZE = 2048;
constexpr int TAR_BLOCK_SIZE = 512;
constexpr int TAR_NAME_SIZE = 100;

struct extraction_fields {
    // Record source.
    int package_fd;          // the package file the source reads (set at start-up)
    uint32_t read_offset;    // package offset of the next byte delivered
    uint32_t record_length;  // body length of the current compressed record
    char *read_buffer;
    int32_t read_fill;
    int32_t read_pos;
    // Script sink.
    FILE *script_file;
    char *script_buffer;
    int32_t script_fill;
    int script_failed;       // a write into script_file failed during this record
    // Archive writer.
    archive_state_kind archive_state;
    unsigned char archive_header[TAR_BLOCK_SIZE];
    int archive_header_pos;
    FILE *archive_file;
    int64_t archive_remaining;
    int32_t archive_padding;
    char archive_name[TAR_NAME_SIZE + 1];  // name of the current entry, always terminated
    int archive_failed;      // an entry of this record could not be installed as archived
};

extern extraction_fields extraction;

// Starts a compressed record whose body begins at the current position of
// extraction.package_fd: sets read_offset and record_length, empties the buffer.
void start_compressed_record(uint32_t length);

int32_t record_source_read(bzunzip_context *context, char *buffer, int32_t wanted);
int32_t script_sink_write(bzunzip_context *context, const char *bytes, int32_t count);
int32_t stdout_sink_write(bzunzip_context *context, const char *bytes, int32_t count);
int32_t archive_sink_write(bzunzip_context *context, const char *bytes, int32_t count);

// Readies the archive writer for the tar stream of a new archive record.
void archive_sink_begin();
// Ends the archive record after its bridge run: a file still open there lost
// the rest of its data; it is closed and reported. Returns 0 when every entry
// of the record was written whole, -1 otherwise.
int archive_sink_finish();
