// The lines that tell the archive writer's reports, in one place: the
// installer prints them, kvpack's extract writes them to its own stream.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "extract/archive_writer.hpp"
#include "lib/string/terminal_text.hpp"

namespace kv::extract {

namespace {

// Formats twice: the first snprintf has no buffer and only returns the length, the second writes
// the text. The arguments pass through C varargs, so strings must come as char pointers and
// integers must match their conversion exactly, hence the casts at the calls.
template <typename... Args> std::string formatted(const char *format, Args... args) {
    const int length = std::snprintf(nullptr, 0, format, args...);
    // A negative length is an encoding error; it yields an empty string, just as empty output
    // does.
    if (length <= 0) return {};
    // snprintf also writes a terminating null, so "Extracting a .. 5 bytes\n" with its 24
    // characters needs 25 here, and pop_back then drops the null.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, args...);
    text.pop_back();
    return text;
}

}  // namespace

std::string archive_report_text(const archive_report &report) {
    // The name as the terminal should see it.
    const std::string name = report.name ? kv::escape_control_characters(report.name) : std::string();
    // Points into name, which must therefore live until the line is formatted.
    const char *shown = name.c_str();
    switch (report.kind) {
    case ARCHIVE_REPORT_EXTRACTING:
        return formatted("Extracting %s .. %llu bytes\n", shown, static_cast<unsigned long long>(report.size));
    case ARCHIVE_REPORT_END: return "Extracting  .. 0 bytes\n";
    // The reason goes straight to %s, so a report of this kind must carry a non-null one, as must
    // a damaged one.
    case ARCHIVE_REPORT_REFUSED: return formatted("Refusing %s: %s\n", shown, report.reason);
    case ARCHIVE_REPORT_DIRECTORY_FAILED: return formatted("Error creating dir %s\n", shown);
    case ARCHIVE_REPORT_FILE_FAILED: return formatted("Cannot create file %s\n", shown);
    case ARCHIVE_REPORT_CHMOD_FAILED:
        // The mode prints in octal without a leading zero: 0755 appears as 755.
        return formatted("Failed to chmod(%s, %o)\n", shown, static_cast<unsigned>(report.mode));
    case ARCHIVE_REPORT_WRITE_FAILED: return formatted("Error writing file %s\n", shown);
    case ARCHIVE_REPORT_INCOMPLETE_FILE:
        return formatted("Incomplete file %s: the archive ends inside its data\n", shown);
    case ARCHIVE_REPORT_DAMAGED:
        return formatted("Damaged archive in archive record %d: %s; the rest of this archive is skipped\n",
                         report.archive_number, report.reason);
    case ARCHIVE_REPORT_CUT_IN_HEADER:
        return formatted("Damaged archive in archive record %d: it ends inside a header\n", report.archive_number);
    case ARCHIVE_REPORT_NOT_INSTALLED:
        return formatted("Not installed %s: the compressed data it came in is damaged\n", shown);
    case ARCHIVE_REPORT_STOPPED:
        return formatted("%s: %s; the rest of archive record %d is skipped\n", shown, std::strerror(report.error),
                         report.archive_number);
    // These successes have no line; the caller gets an empty string.
    case ARCHIVE_REPORT_FILE_INSTALLED:
    case ARCHIVE_REPORT_DIRECTORY_MADE: return {};
    }
    // Reached only when kind holds a value that has no case above.
    return {};
}

// Gives the cause behind a report as "name: cause". A nonzero errno value wins over the reason
// text, and an empty string means there is nothing to add.
std::string archive_reason_text(const archive_report &report) {
    if (!report.name) return {};
    const std::string name = kv::escape_control_characters(report.name);
    if (report.error != 0) return name + ": " + std::strerror(report.error) + "\n";
    // Other reports that carry a reason give it in their own line.
    const bool not_made =
        report.kind == ARCHIVE_REPORT_FILE_FAILED || report.kind == ARCHIVE_REPORT_DIRECTORY_FAILED;
    if (not_made && report.reason) return name + ": " + report.reason + "\n";
    return {};
}

// True for conditions of the file system or quota rather than of one file: full, mounted
// read-only, or over quota.
bool storage_exhausted(int error) { return error == ENOSPC || error == EROFS || error == EDQUOT; }

}  // namespace kv::extract
