// Archive records (types 2 and 10: bzip2, 20: Zstandard): a compressed tar stream, unpacked
// below the working directory, or under "-gz" copied to standard output.
#include <cstdio>
#include <set>
#include <string>

#include "extract/archive_writer.hpp"
#include "extract/record_runner.hpp"
#include "installer/driver.hpp"
#include "installer/installer.hpp"
#include "installer/receipt_keeper.hpp"
#include "installer/records.hpp"

namespace kv::install {

namespace {

namespace ex = kv::extract;

// Reasons already told on standard error in this run: each kind is told
// once, with the first member it stopped, so that a full disk does not
// bury the output under a thousand copies of one sentence.
std::set<int> reasons_told;

// Unattended runs stop an archive at the first sign that the storage is
// full or read-only; interactive ones go on with the next member.
bool stop_when_storage_exhausted() { return installer.target_dir != nullptr; }

// The archive writer's reports are the installer's lines on standard output;
// --quiet drops the line per member and the one at the end of the archive,
// never a report of something that went wrong. The reasons behind failures
// (the system's, or a member of the same archive in the way), and the stop
// of an archive, go to standard error.
void print_archive_report(void *, const ex::archive_report &report) {
    note_installed(report);
    if (report.kind == ex::ARCHIVE_REPORT_STOPPED) {
        std::fflush(stdout);
        std::fprintf(stderr, "kvinstall: %s", ex::archive_report_text(report).c_str());
        reasons_told.insert(report.error);
        return;
    }
    const bool progress_only = report.kind == ex::ARCHIVE_REPORT_EXTRACTING || report.kind == ex::ARCHIVE_REPORT_END;
    if (installer.quiet_output && progress_only) return;
    std::fputs(ex::archive_report_text(report).c_str(), stdout);
    if (report.error == 0) {
        // A reason that is not the system's concerns this member alone: it
        // is told every time.
        const std::string reason = ex::archive_reason_text(report);
        if (reason.empty()) return;
        std::fflush(stdout);
        std::fprintf(stderr, "kvinstall: %s", reason.c_str());
        return;
    }
    if (reasons_told.count(report.error)) return;
    // The stop that follows names this reason itself.
    if (stop_when_storage_exhausted() && ex::storage_exhausted(report.error)) return;
    reasons_told.insert(report.error);
    std::fflush(stdout);
    std::fprintf(stderr, "kvinstall: %s", ex::archive_reason_text(report).c_str());
}

}  // namespace

void handle_archive_record(uint32_t length, format::body_codec codec) {
    if (!installer.archive_to_stdout && !installer.quiet_output) std::putchar('\n');
    if (!installer.archive_to_stdout) prepare_receipt();
    if (ex::archive_writer *writer = ex::extraction.writer.get()) {
        ex::archive_writer_set_report(*writer, print_archive_report, nullptr);
        ex::archive_writer_set_before_renames(*writer, note_files_to_rename);
        ex::archive_writer_set_option(*writer, ex::ARCHIVE_WRITER_STOP_WHEN_STORAGE_EXHAUSTED,
                                      stop_when_storage_exhausted());
        ex::archive_writer_set_option(*writer, ex::ARCHIVE_WRITER_HASH_CONTENTS, receipt_wanted());
    }

    // A damaged stream, or an entry that did not reach its file whole, leaves
    // the installation incomplete.
    ex::record_result result =
        installer.archive_to_stdout ? ex::copy_archive_record(ex::extraction, installer.package_fd, length, codec)
                                    : ex::unpack_archive_record(ex::extraction, installer.package_fd, length, codec);
    // Under "-gz" the archive is the output: a reader that did not get all of
    // it must not be handed the rest, nor a success.
    if (result == ex::RECORD_DECODER_UNAVAILABLE || result == ex::RECORD_OUTPUT_FAILED) installer_abort();
    if (result != ex::RECORD_WHOLE) installer.install_failed = 1;
}

}  // namespace kv::install
