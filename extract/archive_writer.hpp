// The archive writer: unpacks the tar stream of an archive record below the
// working directory as the bridge delivers it. Its state is its own: others
// hold an archive_writer by pointer, set its options and report function
// once, feed it, and ask it the two things an interrupt needs to know.
//
// The installer's contract names the writer's fields; where each lives now:
//
//   archive_state       the tar reader's `state` (TAR_READ_HEADER, _DATA,
//                       _PADDING, _DONE), inside the writer
//   archive_header      the tar reader's `block`
//   archive_header_pos  the tar reader's `block_fill`
//   archive_remaining   the tar reader's `data_left`
//   archive_padding     the tar reader's `padding_left`
//   archive_file        the writer's open temporary file and its buffer; the
//                       final name is taken only by a commit (commit_files.hpp)
//   record_length       given to start_compressed_record; the record runner
//                       keeps what is left of it, `record_left` (record_runner.hpp)
//
// archive_writer_reader shows the reader's position without giving a way to
// change it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "extract/tar_reader.hpp"

namespace kv::extract {

// What the archive writer has to tell about the archive it unpacks. It
// prints nothing itself: each report goes to its report function, and
// archive_report_text gives the line the installer shows for it.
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
    // archive is skipped. Only under ARCHIVE_WRITER_STOP_WHEN_STORAGE_EXHAUSTED.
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
    int archive_number;  // archive records begun on the writer, from 1
    // REFUSED and DAMAGED: the reason their line gives. FILE_FAILED and
    // DIRECTORY_FAILED: why the archive's own earlier members keep the
    // member from being made, told apart from the line; none otherwise.
    const char *reason;
    // FILE_INSTALLED under ARCHIVE_WRITER_HASH_CONTENTS: the content's
    // SHA-256 (32 bytes).
    const unsigned char *sha256 = nullptr;
    bool existed = false;                   // DIRECTORY_MADE: it was there before
    // The system's reason (an errno value) for a directory, file or write
    // failure; 0 when there is none.
    int error = 0;
    // EXTRACTING: the member is a directory. Told before anything is made,
    // so that whoever keeps account can make way for it (a file of an
    // earlier version where it now has a directory, or back).
    bool is_directory = false;
};

// Where the writer's reports go, on the thread that feeds it.
using archive_report_fn = void (*)(void *context, const archive_report &report);

// The line that tells a report, ending in a newline; names have their
// control characters escaped. Empty for the facts that are not shown.
std::string archive_report_text(const archive_report &report);

// The reason behind a failure that its line does not give, as a line,
// "NAME: REASON\n" (the name escaped): the system's, or the one a file or
// directory the archive itself put in the way has. Empty when there is none.
std::string archive_reason_text(const archive_report &report);

// Whether an error says the storage cannot take more files or data at all,
// so that trying the next member is pointless.
bool storage_exhausted(int error);

struct archive_writer;

// What the writer does beyond unpacking; none is set on a new writer.
enum archive_writer_option : unsigned {
    // Each file's SHA-256 is taken as it is written, for whoever keeps
    // account of the contents (a receipt): the largest cost of writing a
    // file after decoding it, so only on request.
    ARCHIVE_WRITER_HASH_CONTENTS = 1u << 0,
    // The first failure of storage_exhausted ends the archive
    // (ARCHIVE_REPORT_STOPPED) instead of going on to the next member.
    ARCHIVE_WRITER_STOP_WHEN_STORAGE_EXHAUSTED = 1u << 1,
    // Verified files may be renamed into place on a helper thread while the
    // writer goes on: for records decoded on more than one thread.
    ARCHIVE_WRITER_COMMIT_ON_HELPER_THREAD = 1u << 2,
};

// A new writer, or null when there is no memory for one.
archive_writer *archive_writer_create();
void archive_writer_destroy(archive_writer *writer);

struct archive_writer_deleter {
    void operator()(archive_writer *writer) const { archive_writer_destroy(writer); }
};
using archive_writer_ptr = std::unique_ptr<archive_writer, archive_writer_deleter>;

// Turns one option on or off, from the next byte the writer takes on.
void archive_writer_set_option(archive_writer &writer, archive_writer_option option, bool on);
bool archive_writer_has_option(const archive_writer &writer, archive_writer_option option);

// Where the reports go; none (the default): they are dropped.
void archive_writer_set_report(archive_writer &writer, archive_report_fn report, void *context);

// Told on the writer's thread, with the report context, of each batch of
// verified files before any of them takes its name (on this thread or a
// helper), so that whoever keeps account of the tree knows a file before it
// is there; each file as its FILE_INSTALLED report will tell it. 0, or an
// errno value: then the batch is not put in place and each of its files is
// reported as failed.
using archive_before_renames_fn = int (*)(void *context, const archive_report *files, size_t count);
void archive_writer_set_before_renames(archive_writer &writer, archive_before_renames_fn before_renames);

// The pid of the installer whose writer made a temporary file of this name,
// or 0 when it is no such name: what a killed run left can be told from what
// a running one is writing.
pid_t archive_temp_owner(std::string_view name);

// Readies the writer for the tar stream of a new archive record.
void archive_sink_begin(archive_writer &writer);

// Consumes count bytes of the stream; returns 0.
int32_t archive_sink_write(archive_writer &writer, const char *bytes, int32_t count);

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
void archive_sink_commit(archive_writer &writer);
void archive_sink_discard(archive_writer &writer);

// Ends the archive record after its bridge run: a file still open there lost
// the rest of its data; it is closed and reported. The waiting files are
// committed when stream_verified (the whole stream passed its checks), else
// discarded; then directories get their deferred modes. Returns 0 when every
// entry of the record was written whole and put in place, -1 otherwise.
int archive_sink_finish(archive_writer &writer, bool stream_verified);

// Files and directories put in place, over all archive records of the writer.
// Async-signal-safe.
uint64_t archive_writer_members_installed(const archive_writer &writer);

// For an interrupt handler (async-signal-safe): once this returns, no helper
// thread puts another file in place, and each one a helper did put in place
// is counted in the members installed, so that the count and the tree agree.
// A rename that does not end within about a second is not waited for: false
// then.
bool archive_writer_stop_helper_renames(archive_writer &writer);

// The same two on the process's writer, the one the process-wide extraction
// (record_runner.hpp) unpacks with: what the installer's interrupt handler
// calls.
uint64_t archive_writer_members_installed();
void archive_writer_stop_helper_renames();

// Where the writer stands in the stream, to look at, not to change.
const tar_reader &archive_writer_reader(const archive_writer &writer);

// Whether anything of the current record is still under way: a file open,
// files waiting for the decoder's word or for their renames, a helper thread
// running. False once archive_sink_finish has returned.
bool archive_writer_busy(const archive_writer &writer);

}  // namespace kv::extract
