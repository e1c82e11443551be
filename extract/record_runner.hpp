// The record runner: one compressed record of the package through a decoder
// into one sink (the archive writer, standard output, a setup script), with
// the record source and the two simple sinks it feeds and drains.
#pragma once

#include <cstdint>
#include <cstdio>

#include "extract/archive_writer.hpp"
#include "extract/bridge.hpp"
#include "format/package_format.hpp"
#include "lib/alloc/alloc.hpp"

namespace kv::extract {

constexpr int32_t RECORD_SOURCE_BUFFER_SIZE = 2048;
constexpr int32_t SCRIPT_SINK_BUFFER_SIZE = 2048;

// Written to standard error when a decompressed stream cannot be written out.
constexpr const char *OUTPUT_STREAM_ERROR_MESSAGE = "kvinstall: error writing to output stream\n";

// One extraction: the record being read, the script being written, and the
// writer archive records unpack with. Buffers are allocated on first use and
// released with the state.
struct extraction_state {
    extraction_state();

    // Record source.
    int package_fd = -1;         // the package file the source reads
    uint64_t read_offset = 0;    // package offset of the next byte delivered (packages may pass 4 GiB)
    uint32_t record_left = 0;    // bytes of the current record's body not delivered yet
    kv::chk_ptr<char> read_buffer;
    int32_t read_fill = 0;
    int32_t read_pos = 0;
    bool source_failed = false;  // the source had no buffer and delivered nothing of this record
    // Script sink.
    FILE *script_file = nullptr;
    kv::chk_ptr<char> script_buffer;
    int32_t script_fill = 0;
    int script_failed = 0;       // a write into script_file failed during this record
    // The archive writer, made with the state; null only when there was no
    // memory for it, and then archive records cannot be unpacked.
    archive_writer_ptr writer;
    // Decoding threads for archive records, fixed before the first record so
    // that a package's own environment records cannot change it; 0 asks
    // decoder_threads() at each record.
    int decoder_threads = 0;
    // Where the standard-output sink writes; null: stdout.
    FILE *archive_output = nullptr;
};

// The process-wide instance the installer's records run on.
extern extraction_state extraction;

// Starts a compressed record whose body begins at the current position of
// package_fd: the source reads from there, at most length bytes.
void start_compressed_record(extraction_state &state, int package_fd, uint32_t length);

// The bridge's source and sinks, on a given state.
int32_t record_source_read(extraction_state &state, char *buffer, int32_t wanted);
int32_t script_sink_write(extraction_state &state, const char *bytes, int32_t count);
int32_t stdout_sink_write(extraction_state &state, const char *bytes, int32_t count);

// The script sink's buffer, made when the sink is first readied. The record
// source readies it with its own buffer; a decoder that reads the body by
// position never calls the source, so the script's record readies it too.
// False when it cannot be allocated (the allocator has said why).
bool script_sink_ready(extraction_state &state);

// The stream the standard-output sink writes to.
FILE *archive_output(const extraction_state &state);

// The one report of a failed write on standard output, with the system's reason.
void report_stdout_failure(int error);

// The outcome of one compressed record.
enum record_result : int {
    RECORD_WHOLE = 0,                // decoded to its end and taken whole by its sink
    RECORD_FAILED = -1,              // damaged, cut short, or not taken whole (reported)
    RECORD_DECODER_UNAVAILABLE = -2, // the decoder could not start (reported)
    RECORD_OUTPUT_FAILED = -3,       // standard output could not take the data (reported)
};

enum record_sink_kind : int {
    ARCHIVE_SINK,  // unpack the tar stream into the working directory
    STDOUT_SINK,   // copy the decompressed bytes to standard output
    SCRIPT_SINK,   // write them into state.script_file
};

// Runs one compressed record whose body starts at the current position of
// package_fd through the decoder of its codec into one sink, and folds
// everything that can go wrong on the way into one result.
record_result run_compressed_record(extraction_state &state, int package_fd, uint32_t length,
                                    record_sink_kind sink, format::body_codec codec = format::CODEC_BZIP2);

// The three uses of a compressed record: unpack an archive with the state's
// writer, copy it to standard output, write a setup script into an open file.
record_result unpack_archive_record(extraction_state &state, int package_fd, uint32_t length,
                                    format::body_codec codec = format::CODEC_BZIP2);
record_result copy_archive_record(extraction_state &state, int package_fd, uint32_t length,
                                  format::body_codec codec = format::CODEC_BZIP2);
record_result extract_script_record(extraction_state &state, int package_fd, uint32_t length, FILE *script,
                                    format::body_codec codec = format::CODEC_BZIP2);

}  // namespace kv::extract
