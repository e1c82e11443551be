// Payload extraction: the bridge's callback types, the record source, the
// script and standard-output sinks, the archive writer, and the extraction
// state that they share.
//
// Every operation works on an extraction_state passed to it. The callbacks
// whose names the installer's contract fixes (record_source_read and the
// *_sink_write family, called with a null context) are thin adapters over the
// one process-wide instance, `extraction`.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <sodium/crypto_hash_sha256.h>

#include "extract/tar_header.hpp"
#include "extract/tar_reader.hpp"
#include "format/package_format.hpp"
#include "lib/alloc/alloc.hpp"

namespace kv::extract {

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

// A sink returns BZUNZIP_STOP when what it writes to is gone for good (any
// other result is not looked at): the decoder stops at once, decodes nothing
// more, and ends with DECODE_SINK_STOPPED (decoder.hpp).
constexpr int32_t BZUNZIP_STOP = -2;

enum archive_state_kind : int {
    ARCHIVE_HEADER = 0,
    ARCHIVE_DATA = 1,
    ARCHIVE_PADDING = 2,
    ARCHIVE_END = 3,
};

// What the archive writer has to tell about the archive it unpacks. It
// prints nothing itself: each report goes to the state's report function,
// and archive_report_text gives the line the installer shows for it.
enum archive_report_kind : int {
    ARCHIVE_REPORT_EXTRACTING,        // a header was read: name and size
    ARCHIVE_REPORT_END,               // the end-of-archive block
    ARCHIVE_REPORT_REFUSED,           // name and reason: the member is not made
    ARCHIVE_REPORT_DIRECTORY_FAILED,  // name: a directory could not be made
    ARCHIVE_REPORT_FILE_FAILED,       // name: a file could not be created
    ARCHIVE_REPORT_CHMOD_FAILED,      // name and mode
    ARCHIVE_REPORT_WRITE_FAILED,      // name: its data could not be written whole
    ARCHIVE_REPORT_INCOMPLETE_FILE,   // name: the archive ends inside its data
    ARCHIVE_REPORT_DAMAGED,           // archive number and reason: the rest is skipped
    ARCHIVE_REPORT_CUT_IN_HEADER,     // archive number: the archive ends inside a header
    ARCHIVE_REPORT_NOT_INSTALLED,     // name: a whole file dropped because the data it came in failed its check
    // name and error: the storage cannot take more (no space, read-only,
    // quota), and the writer was told to stop there: the rest of this
    // archive is skipped. Only under stop_when_storage_exhausted.
    ARCHIVE_REPORT_STOPPED,
    // Facts for whoever keeps account of what was installed; no line is shown.
    ARCHIVE_REPORT_FILE_INSTALLED,    // name, mode, size, sha256: a file took its final name
    ARCHIVE_REPORT_DIRECTORY_MADE,    // name, mode, existed: a directory member is in place
};

struct archive_report {
    archive_report_kind kind;
    const char *name;    // the member's name as stored (may hold control characters)
    uint64_t size;
    uint32_t mode;
    int archive_number;  // archive records begun on the state, from 1
    // REFUSED and DAMAGED: the reason their line gives. FILE_FAILED and
    // DIRECTORY_FAILED: why the archive's own earlier members keep the
    // member from being made, told apart from the line; none otherwise.
    const char *reason;
    const unsigned char *sha256 = nullptr;  // FILE_INSTALLED with hash_contents: the content's SHA-256 (32 bytes)
    bool existed = false;                   // DIRECTORY_MADE: it was there before
    // The system's reason (an errno value) for a directory, file or write
    // failure; 0 when there is none.
    int error = 0;
};

using archive_report_fn = void (*)(void *context, const archive_report &report);

// The line that tells a report, ending in a newline; names have their
// control characters escaped. Empty for the facts that are not shown.
std::string archive_report_text(const archive_report &report);

// The reason behind a failure that its line does not give, as a line,
// "NAME: REASON\n" (the name escaped): the system's, or the one a file or
// directory the archive itself put in the way has. Empty when there is none.
std::string archive_reason_text(const archive_report &report);

// The pid of the installer whose archive writer made a temporary file of
// this name, or 0 when it is no such name: what a killed run left can be
// told from what a running one is writing.
pid_t archive_temp_owner(std::string_view name);

// Whether an error says the storage cannot take more files or data at all,
// so that trying the next member is pointless.
bool storage_exhausted(int error);

constexpr int32_t RECORD_SOURCE_BUFFER_SIZE = 2048;
constexpr int32_t SCRIPT_SINK_BUFFER_SIZE = 2048;

// Written to standard error when a decompressed stream cannot be written out.
constexpr const char *OUTPUT_STREAM_ERROR_MESSAGE = "kvinstall: error writing to output stream\n";

// A file whose data is all written and closed, waiting under its temporary
// name until the decoder confirms the bytes it came in.
struct pending_file {
    std::string temp_path;
    std::string name;
    uint64_t size;     // bytes written
    uint32_t mode;
    int cleanup_slot;  // temp_path in the cleanup registry, removed on an interrupt
    std::array<unsigned char, crypto_hash_sha256_BYTES> sha256;  // of the content as written
    int commit_error = 0;  // the system's reason when the rename into place failed
};

// A directory that is made writable while the archive fills it and gets its
// archived (or earlier) mode once the archive's members are written.
struct deferred_directory_mode {
    std::string name;
    uint32_t mode;
    size_t depth;  // components of the name: the deepest directories get their modes first
};

// Puts verified files in place on a thread of its own while the writer goes
// on with the next ones (archive_writer.cpp).
struct commit_thread;
struct commit_thread_stopper {
    void operator()(commit_thread *thread) const;
};

// One extraction: the record being read, the script being written, the
// archive being unpacked. Buffers are allocated on first use and released
// with the state.
struct extraction_state {
    // Record source.
    int package_fd = -1;         // the package file the source reads
    uint64_t read_offset = 0;    // package offset of the next byte delivered (packages may pass 4 GiB)
    uint32_t record_length = 0;  // body length of the current compressed record
    uint32_t record_left = 0;    // bytes of the body not delivered yet
    kv::chk_ptr<char> read_buffer;
    int32_t read_fill = 0;
    int32_t read_pos = 0;
    bool source_failed = false;  // the source had no buffer and delivered nothing of this record
    // Script sink.
    FILE *script_file = nullptr;
    kv::chk_ptr<char> script_buffer;
    int32_t script_fill = 0;
    int script_failed = 0;       // a write into script_file failed during this record
    // Archive writer. archive_state and archive_remaining follow the
    // reader's position, for those who watch the writer's progress.
    archive_report_fn report = nullptr;  // where the writer's reports go; none: they are dropped
    void *report_context = nullptr;
    // Told on the writer's thread, with report_context, of each batch of
    // verified files before any of them is renamed into place (on this
    // thread or a helper), so that whoever keeps account of the tree knows
    // a file before it is there. 0, or an errno value: then the batch is not
    // put in place and each of its files is reported as failed.
    int (*before_renames)(void *context, const pending_file *files, size_t count) = nullptr;
    archive_state_kind archive_state = ARCHIVE_HEADER;
    tar_reader archive_reader;
    tar_reader_events archive_events{};
    int archive_fd = -1;             // the current entry's temporary file
    kv::chk_ptr<char> entry_buffer;  // data for archive_fd not written yet
    size_t entry_fill = 0;           // bytes in entry_buffer
    std::string entry_temp_path;     // where archive_fd is, until it is renamed into place
    int entry_cleanup_slot = -1;     // entry_temp_path in the cleanup registry
    std::string known_parent;        // a directory this archive made or found, for the next file's parent
    bool known_parent_new = false;   // known_parent did not exist before this archive made it
    std::vector<pending_file> pending_files;  // complete files not yet confirmed by the decoder, in archive order
    // Set for each archive record: the record is decoded on more than one
    // thread, so the writer may use one of its own to rename verified files.
    bool commit_on_helper_thread = false;
    std::unique_ptr<commit_thread, commit_thread_stopper> committer;  // from the record's first commit to its end
    // Renames under way on helper threads, and the interrupt's word that no
    // more may start (see archive_stop_helper_renames).
    std::atomic<int> helper_renames_in_flight{0};
    std::atomic<bool> helper_renames_stopped{false};
    std::vector<deferred_directory_mode> directory_modes;  // applied deepest first when the archive ends
    // Directories this archive made as the parents of its members and no
    // member has named yet, by normalised path: the first member that names
    // one gives it its mode.
    std::unordered_set<std::string> unnamed_directories;
    uint32_t archive_umask = 0;      // the process's umask, read when the archive begins
    // Files and directories put in place, over all archive records; read by
    // the installer's interrupt handler.
    std::atomic<uint64_t> members_installed{0};
    // Set by the caller: the first failure of storage_exhausted ends the
    // archive (ARCHIVE_REPORT_STOPPED) instead of going on to the next member.
    bool stop_when_storage_exhausted = false;
    bool archive_stopped = false;    // the rest of this archive record is ignored
    // Set by the caller when something keeps account of the files' contents
    // (a receipt): only then is each file's SHA-256 taken as it is written,
    // the largest cost of writing a file after decoding it.
    bool hash_contents = false;
    crypto_hash_sha256_state entry_hash{};  // of the current entry's data, as written
    uint64_t entry_size = 0;                // bytes of the current entry written
    int64_t archive_remaining = 0;
    int32_t archive_padding = 0;
    int archive_failed = 0;      // an entry of this record could not be installed as archived
    int archive_number = 0;      // archive records begun on this state, for reports
    // Decoding threads for archive records, fixed before the first record so
    // that a package's own environment records cannot change it; 0 asks
    // decoder_threads() at each record.
    int decoder_threads = 0;
    // Where the standard-output sink writes; null: stdout.
    FILE *archive_output = nullptr;
};

// The process-wide instance that the installer's callbacks work on.
extern extraction_state extraction;

// Starts a compressed record whose body begins at the current position of
// package_fd: the source reads from there, at most length bytes.
void start_compressed_record(extraction_state &state, int package_fd, uint32_t length);

// The bridge's source and sinks, on a given state.
int32_t record_source_read(extraction_state &state, char *buffer, int32_t wanted);
int32_t script_sink_write(extraction_state &state, const char *bytes, int32_t count);
int32_t archive_sink_write(extraction_state &state, const char *bytes, int32_t count);

// The script sink's buffer, made when the sink is first readied. The record
// source readies it with its own buffer; a decoder that reads the body by
// position never calls the source, so the script's record readies it too.
// False when it cannot be allocated (the allocator has said why).
bool script_sink_ready(extraction_state &state);

// The same, as the installer's callbacks on `extraction` (the context is not used).
int32_t record_source_read(bzunzip_context *context, char *buffer, int32_t wanted);
int32_t script_sink_write(bzunzip_context *context, const char *bytes, int32_t count);
int32_t stdout_sink_write(bzunzip_context *context, const char *bytes, int32_t count);
int32_t archive_sink_write(bzunzip_context *context, const char *bytes, int32_t count);

// The standard-output sink on a given state, and the stream it writes to.
int32_t stdout_sink_write(extraction_state &state, const char *bytes, int32_t count);
FILE *archive_output(const extraction_state &state);

// The one report of a failed write on standard output, with the system's reason.
void report_stdout_failure(int error);

// Readies the archive writer for the tar stream of a new archive record.
void archive_sink_begin(extraction_state &state);

// The writer's commit hook, for the decoder that feeds it. A file whose data
// is complete is not put in place at once: it waits, closed, under its
// temporary name, because a decoder may deliver bytes before it has checked
// them (libbzip2 checks a block's CRC only at the block's end, and the
// stream's CRC at the stream's end). The decoder's driver says when the bytes
// delivered so far are known good:
// - archive_sink_commit: everything delivered so far passed its checks; the
//   waiting files take their final names, in archive order (so of two
//   members with one name the later wins). A decoder with checked units
//   (whole streams, frames with content checksums) may call it at each
//   unit's end.
// - archive_sink_discard: the data delivered since the last commit failed
//   its check; the waiting files are removed, each reported as not
//   installed, and what was at their final names stays as it was.
void archive_sink_commit(extraction_state &state);
void archive_sink_discard(extraction_state &state);

// For an interrupt handler (async-signal-safe): once this returns, no helper
// thread puts another file in place, and each one a helper did put in place
// is counted in members_installed, so that the count and the tree agree. A
// rename that does not end within about a second is not waited for.
void archive_stop_helper_renames(extraction_state &state);

// Ends the archive record after its bridge run: a file still open there lost
// the rest of its data; it is closed and reported. The waiting files are
// committed when stream_verified (the whole stream passed its checks), else
// discarded; then directories get their deferred modes. Returns 0 when every
// entry of the record was written whole and put in place, -1 otherwise.
int archive_sink_finish(extraction_state &state, bool stream_verified);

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

// The three uses of a compressed record: unpack an archive, copy it to
// standard output, write a setup script into an open file.
record_result unpack_archive_record(extraction_state &state, int package_fd, uint32_t length,
                                    format::body_codec codec = format::CODEC_BZIP2);
record_result copy_archive_record(extraction_state &state, int package_fd, uint32_t length,
                                  format::body_codec codec = format::CODEC_BZIP2);
record_result extract_script_record(extraction_state &state, int package_fd, uint32_t length, FILE *script,
                                    format::body_codec codec = format::CODEC_BZIP2);

}  // namespace kv::extract
