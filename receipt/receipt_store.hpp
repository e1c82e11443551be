// Receipts on disk: DIR/.kvinstall/NAME.receipt, read whole and checked, or
// written whole through a temporary file and a rename.
#pragma once

#include <string>
#include <vector>

#include "receipt/journal.hpp"
#include "receipt/receipt.hpp"
#include "receipt/trusted_path.hpp"

namespace kv::receipt {

enum receipt_load {
    RECEIPT_LOADED,
    RECEIPT_ABSENT,     // no receipt of that name
    RECEIPT_BAD,        // there, but unreadable, edited or malformed: problem says why
    RECEIPT_UNTRUSTED,  // someone else could have written it: problem names the path and why
};

// Opens DIR itself (a link naming DIR is the user's choice and is followed;
// nothing below it is). -1 with errno on failure.
int open_install_dir(const char *dir);

// Reads the receipt of package `name` in the install directory dir_fd (named
// dir in messages), which the caller has opened with open_trusted_dir: the
// receipt directory and the receipt are checked as that directory was, and
// read through the descriptors checked. The checksum only tells a damaged
// receipt; this is what keeps one that another user wrote from being used.
receipt_load load_receipt(int dir_fd, const std::string &dir, const std::string &name, contents *r,
                          std::string *problem);

// The receipts of the other packages installed in dir_fd that can be
// believed (trusted and whole); the others are passed over, since they
// only ever keep files from being removed.
std::vector<contents> other_receipts(int dir_fd, const std::string &dir, const std::string &name);

// Whether anything is at the receipt's name, trusted or not: an installation
// that finds one is an upgrade, and opens DIR as a trusted directory.
bool receipt_present(int dir_fd, const std::string &name);

// The bytes of the undo script an installation left beside its receipt,
// checked and read as the receipt is.
trust_verdict read_undo_script(int dir_fd, const std::string &dir, const std::string &name, std::string *script,
                               std::string *problem);

// Writes the receipt (and makes DIR/.kvinstall when missing); 0 or errno.
int store_receipt(int dir_fd, const contents &r);

// Reads the journal an unfinished run of package `name` left, checked and
// read as the receipt is (RECEIPT_ABSENT: none, the last run finished).
receipt_load load_journal(int dir_fd, const std::string &dir, const std::string &name, journal *j,
                          std::string *problem);

// Whether anything is at the journal's name, trusted or not.
bool journal_present(int dir_fd, const std::string &name);

// Writes a new journal whole, in place of any other (and makes
// DIR/.kvinstall when missing); 0 or errno.
int start_journal(int dir_fd, const journal &j);

// Adds whole lines to the journal in one write, so that a kill leaves at
// most the last of them torn; 0 or errno. No fsync: the page cache outlives
// a killed process, and what a crash of the whole system leaves is for a
// later change to settle.
int append_journal(int dir_fd, const std::string &name, const std::string &lines);

// The run is complete: its journal goes. 0 or errno (none there is 0).
int remove_journal(int dir_fd, const std::string &name);

// Removes what a killed run left of the temporaries the receipt directory's
// files of package `name` are written through (".FILE.tmp-PID" with no such
// process running).
void remove_stale_receipt_temporaries(int dir_fd, const std::string &name);

// The path of a package's file in the receipt directory, relative to DIR.
std::string receipt_dir_path(const std::string &file_name);

// The text shown for a path or name taken from a receipt or package.
std::string shown(const std::string &text);

}  // namespace kv::receipt
