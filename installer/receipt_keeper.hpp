// What a named package's installation keeps account of, from the first
// archive it unpacks into the install directory to the receipt it leaves
// there: the files and directories installed (as the archive writer reports
// them), the old receipt of an upgrade and the administrator's changes it
// protects, the undo script.
#pragma once

#include <cstdint>

#include "extract/extract.hpp"

namespace kv::install {

// An environment record's text: the package's name and version are noted.
void note_identity_entry(const char *text);

// Before an archive record unpacks: on the first one into an install
// directory of a named package, reads an old receipt there (and the journal
// of a run that did not finish), starts this run's journal and keeps a
// second name FILE.kvsave (FILE.kvsave.N when that is taken) for every file
// of the package the administrator changed, so that the archive's
// replacement cannot lose the change. A receipt or journal that cannot be
// believed ends the installation before anything is unpacked.
void prepare_receipt();
// A receipt is being kept for this installation: it needs the SHA-256 of
// every file installed.
bool receipt_wanted();

// The archive writer's word that verified files are about to take their
// names: each is written to the journal first. 0 or errno (the writer then
// leaves them out).
int note_files_to_rename(void *context, const extract::archive_report *files, size_t count);

// A fact of the archive writer: a file or directory put in place.
void note_installed(const extract::archive_report &report);

// The undo script record (type 23): kept until the receipt is written.
void handle_uninstall_script_record(uint32_t length);

// After the last record: reports the saved files, and when the installation
// succeeded, writes the undo script and the uninstaller, journals the
// removals, writes the receipt, then removes what the package dropped and
// the journal, and says what changed. A failed installation keeps its
// journal and writes no receipt. A failure here makes the installation a
// failed one.
void finish_receipt();

}  // namespace kv::install
