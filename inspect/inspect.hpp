// Looking inside a package without running it: listing, checking and
// extracting, shared by kvpack and the installer's own double-dash options.
// Output goes to stdio streams; nothing here starts a program.
#pragma once

#include <cstdint>
#include <cstdio>

namespace kv::inspect {

enum list_format { LIST_TEXT, LIST_JSON };

struct list_options {
    list_format format = LIST_TEXT;
    bool script_text = false;    // print the text of setup scripts too
    const char *name = nullptr;  // the package's file name, for the heading
    int threads = 1;             // threads that may decode an archive; the listing is the same
};

// Writes what the package holds to out: the header (marker offset, payload
// length, stored and computed CRC, signature state) and every record in
// order with its content. The number of problems met on the way (the listing
// is written as far as the package can be read).
unsigned list_package(int fd, uint64_t file_size, const list_options &options, FILE *out);

// Everything the installer checks as it starts, a complete decode of every
// compressed record and its tar structure, and whatever the installer would
// not install faithfully: one line per problem on out, each naming the record
// and member ("record 3 (archive at offset 12517): member "bin/x": ...").
// With a progress stream (a terminal), a progress display goes there.
// Archives are decoded on up to `threads` threads; the lines are the same
// whatever the number. The number of problems.
unsigned check_package(int fd, uint64_t file_size, FILE *out, FILE *progress, int threads = 1);

// Writes what the installer would put below its install directory into
// directory (created if missing, mode 0755), with the same names and modes.
// Refuses, before writing anything, a package that fails check_package's
// reading of its archives, or with a member name that is absolute or has a
// ".." component; problems go to err. With programs, setup scripts and
// embedded programs are written too, as "record-N.sh" and "record-N.program"
// (mode 0644: nothing is made runnable), and a package with an archive member
// at one of those names (or below one) is refused before anything is written.
// Archives are decoded on up to `threads` threads. 0 on success, 1 otherwise.
int extract_package(int fd, uint64_t file_size, const char *directory, bool programs, FILE *out, FILE *err,
                    int threads = 1);

}  // namespace kv::inspect
