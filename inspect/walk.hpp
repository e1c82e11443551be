// One reading of a whole package for listing, checking and extracting: the
// header checks, then every record in file order with its content decoded
// (environment text, welcome text, the bzip2 stream of archives and scripts
// down to the tar members). Nothing is run and nothing written; what is found
// goes to callbacks, problems included.
#pragma once

#include <cstddef>
#include <cstdint>

#include "extract/tar_header.hpp"
#include "extract/tar_reader.hpp"
#include "format/reader.hpp"
#include "format/signature_block.hpp"

namespace kv::inspect {

// What the header checks found.
struct package_facts {
    format::package_scan scan;
    format::signature_state signature;
    format::signature_block signature_block;  // valid for SIGNATURE_PRESENT
};

struct record_facts {
    unsigned index;              // 1 for the first record
    format::record_head head;
    bool body_fits;              // the body ends inside the file
    uint64_t unpacked_size;      // compressed records: bytes decoded
    bool decoded_whole;          // compressed records: the stream ended at its end mark
    unsigned member_count;       // archive records
};

// One archive member as the installer would see it.
struct member_facts {
    const extract::tar_header *header;
    const char *installed_name;  // the name the installer would use (with a ustar prefix)
    const extract::tar_member *member;  // the reader's view, verdict included
};

struct walk_events {
    void *context;
    // After the header checks; the walk goes on to the records only when the
    // header could be read.
    void (*package)(void *context, const package_facts &facts);
    void (*record_begin)(void *context, const record_facts &record);
    // Body bytes as the installer would read them: environment, welcome and
    // license text as stored, scripts decompressed, programs as stored.
    void (*content)(void *context, const record_facts &record, const unsigned char *bytes, size_t count);
    void (*member)(void *context, const record_facts &record, const member_facts &member);
    void (*record_end)(void *context, const record_facts &record);
    // One problem; record is null for the package as a whole, member null
    // unless the problem is one member's.
    void (*problem)(void *context, const record_facts *record, const char *member, const char *text);
    // Progress over the whole file (bytes read of total).
    format::progress_fn progress;
    // Whether content() wants the bytes of programs (they may be large).
    bool want_program_bytes;
    // Whether archives are left undecoded (their members are not wanted).
    bool skip_archives;
    // Threads that may decode one archive body (0 or 1: the calling thread
    // alone). What is found and reported is the same whatever the number.
    int threads;
};

// Walks the package file open on fd. Returns the number of problems found.
unsigned walk_package(int fd, uint64_t file_size, const walk_events &events);

// Checks a compressed tar archive on its own, the whole file open on fd, as
// the body of an archive record of that codec would be checked (one bzip2
// stream or Zstandard frames the installer accepts, tar members it
// reproduces faithfully). Problems go to events.problem with record facts of
// index 0. Returns their number.
unsigned walk_archive_file(int fd, uint64_t file_size, const walk_events &events,
                           format::body_codec codec = format::CODEC_BZIP2);

}  // namespace kv::inspect
