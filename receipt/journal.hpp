// The journal a named package's installation keeps beside its receipt,
// DIR/.kvinstall/NAME.journal, from before its first change to the tree until
// its last: what it put in place, saved and is removing, so that a run that
// failed or was killed is known to the next one. A rerun tells the files the
// unfinished run put in place from the administrator's edits, finishes its
// removals, and an uninstallation removes them.
//
// Format, version 1, with the receipt's fields (receipt/text_fields.hpp),
// each line ending in a space and the first 8 hexadecimal digits of the
// SHA-256 of what comes before it on the line:
//
//   kvinstall-journal 1 CHECK
//   name NAME CHECK
//   version VERSION CHECK
//   package-crc 8-HEX-DIGITS CHECK
//   old-receipt SHA256-HEX | - CHECK      the receipt the run began from
//   file MODE-OCTAL SIZE SHA256-HEX PATH CHECK   about to take its name
//   dir MODE-OCTAL PATH CHECK             a directory the run made
//   save PATH CHECK                       a FILE.kvsave name about to be made
//   drop-file MODE-OCTAL SIZE SHA256-HEX PATH CHECK   the removal phase
//   drop-dir PATH CHECK
//
// The head (the first five lines) is written whole through a rename; every
// later line is appended before the step it announces. A run killed in the
// middle of an append leaves a torn last line: a line that is cut or fails
// its check ends what is believed, and the rest is ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "receipt/receipt.hpp"

namespace kv::receipt {

struct journal {
    std::string name;
    std::string version;
    uint32_t package_crc = 0;
    std::string old_receipt;               // SHA-256 hex of the receipt's text, or empty
    std::vector<receipt_entry> placed;     // files about to take their names; directories made (created)
    std::vector<std::string> saves;        // FILE.kvsave names about to be made
    std::vector<receipt_entry> dropping;   // the old version's files and directories being removed
};

// NAME.journal, in DIR/.kvinstall/.
std::string journal_file_name(std::string_view name);
// Its head is written through ".NAME.journal.tmp-PID": within the longest
// name derived from a package name.
static_assert(format::PACKAGE_NAME_MAX + sizeof "..journal.tmp-" - 1 + 10 <= DERIVED_NAME_MAX);

// How a journal names the receipt its run began from: the SHA-256 of its text.
std::string receipt_id(const contents &r);

// The head and every entry, as a new journal's first write.
std::string journal_text(const journal &j);
// One line each, to append.
std::string journal_placed_line(const receipt_entry &entry);
std::string journal_save_line(const std::string &save_name);
std::string journal_dropping_line(const receipt_entry &entry);

// Reads a journal. False with a one-line reason when its head is not whole
// or names another format; a torn or damaged tail is left out.
bool parse_journal(std::string_view text, journal *j, std::string *problem);

}  // namespace kv::receipt
