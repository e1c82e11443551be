// The one reader of tar streams: fed decoded bytes in pieces of any size, it
// yields the members with the verdict on each (made, refused and why, or the
// end of the archive), their data, and the damage it meets. Every rule of
// what an archive holds lives here: where it ends, how a ustar name is
// joined, which names are refused and which members cannot be made after the
// ones before them. The installer's archive writer makes what the reader
// says is to be made; the inspection walk reports what it says; so a check
// that finds nothing to report means the installer makes every member.
//
// The reader prints nothing and touches no file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "extract/tar_header.hpp"

namespace kv::extract {

enum tar_verdict : int {
    TAR_MEMBER_MAKE,          // the member is to be made
    TAR_MEMBER_REFUSED,       // the member is not made (see tar_refusal); its data is skipped
    TAR_MEMBER_ENDS_ARCHIVE,  // an empty name field: nothing from here on belongs to the archive
};

enum tar_refusal : int {
    TAR_REFUSAL_NONE,
    TAR_REFUSAL_OUTSIDE,           // absolute, or a ".." component
    TAR_REFUSAL_NOT_A_FILE_NAME,   // a file named "." or with a name that ends in "/"
    TAR_REFUSAL_FILE_IN_THE_WAY,   // a file made earlier is where this member or one of its parents goes
    TAR_REFUSAL_DIRECTORY_IN_THE_WAY,  // a file over a directory made earlier
    TAR_REFUSAL_RESERVED,          // at or below the installer's own directory, .kvinstall
    // The same across archives: a file or directory that an earlier archive
    // of the package made (see tar_places). Only a reader given those places
    // finds these; the installer meets such members on disk and fails to
    // make them there.
    TAR_REFUSAL_EARLIER_FILE_IN_THE_WAY,
    TAR_REFUSAL_EARLIER_DIRECTORY_IN_THE_WAY,
};

// What stops the reading of an archive other than its end-of-archive block.
enum tar_damage : int {
    TAR_DAMAGE_NONE,
    TAR_DAMAGE_BAD_CHECKSUM,   // a header fails its checksum: the rest is not read
    TAR_DAMAGE_BAD_SIZE,       // a header's size is not a number: the rest is not read
    TAR_DAMAGE_CUT_IN_DATA,    // the stream ends inside a member's data
    TAR_DAMAGE_CUT_IN_PADDING, // the stream ends after a member's data, inside its padding
    TAR_DAMAGE_CUT_IN_HEADER,  // the stream ends inside a header block
    TAR_DAMAGE_NO_END,         // the stream ends between members, without an end-of-archive block
};

constexpr uint32_t TAR_DEFAULT_FILE_MODE = 0644;
constexpr uint32_t TAR_DEFAULT_DIRECTORY_MODE = 0755;

struct tar_member {
    const tar_header *header;  // the header as stored
    const char *name;          // the name to make: a ustar prefix, "/" and the name field
    bool is_directory;         // type flag 5; every other type is made as a regular file
    uint32_t mode;             // the header's permission bits, or the default for its kind
    uint64_t size;             // the size field
    uint64_t data_size;        // data bytes that follow the header (none after a directory)
    tar_verdict verdict;
    tar_refusal refusal;
};

struct tar_reader_events {
    void *context;
    // A header was read. The data of that member follows through data().
    void (*member)(void *context, const tar_member &member);
    // Data of the last member, in order; all of it has arrived when
    // member_end() is called.
    void (*data)(void *context, const char *bytes, size_t count);
    void (*member_end)(void *context, const tar_member &member);
    // The end-of-archive block (a block of zero bytes) was read.
    void (*end)(void *context);
    // The reading stopped at damage; member is the member it concerns (cut
    // inside its data or padding) or the last whole one before it (null when
    // there was none).
    void (*damage)(void *context, tar_damage damage, const char *member);
};

enum tar_reader_state : int {
    TAR_READ_HEADER,
    TAR_READ_DATA,
    TAR_READ_PADDING,
    TAR_READ_DONE,  // ended, or stopped at damage: later bytes are ignored
};

// The paths archives made, by normalised path.
struct tar_places {
    std::unordered_set<std::string> files;
    std::unordered_set<std::string> directories;
    // Optional, set after tar_reader_begin: what the archives before this one
    // in the same package made. The archives of one package unpack into one
    // tree, so a member that needs one of those to be the other kind will
    // not be made either.
    const tar_places *earlier = nullptr;
};

struct tar_reader {
    const tar_reader_events *events = nullptr;
    tar_reader_state state = TAR_READ_HEADER;
    unsigned char block[TAR_BLOCK_SIZE] = {};
    size_t block_fill = 0;
    uint64_t data_left = 0;
    uint32_t padding_left = 0;
    bool ended = false;               // the end-of-archive block or an empty name was read
    tar_damage damage = TAR_DAMAGE_NONE;
    unsigned members = 0;             // headers read, refused ones included
    unsigned refused = 0;
    tar_header header{};
    tar_member member{};
    // What this archive made so far, by normalised path: a later member
    // that needs one of them to be the other kind cannot be made.
    std::unordered_set<std::string> files;
    std::unordered_set<std::string> directories;
    // Optional, set after tar_reader_begin: what the archives before this one
    // in the same package made. The archives of one package unpack into one
    // tree, so a member that needs one of those to be the other kind will
    // not be made either.
    const tar_places *earlier = nullptr;
};

// Starts a new archive on reader; events outlives the reading.
void tar_reader_begin(tar_reader &reader, const tar_reader_events &events);

// Hands count more bytes of the stream to the reader.
void tar_reader_feed(tar_reader &reader, const char *bytes, size_t count);

// The stream has ended: reports (and returns) how, when it was cut short
// before its end-of-archive block. TAR_DAMAGE_NONE when it ended properly;
// damage met while reading is returned again without a second report.
tar_damage tar_reader_finish(tar_reader &reader);

// Adds what the reader's archive made to places, for the archive that
// follows it in the same package.
void tar_reader_add_places(const tar_reader &reader, tar_places &places);

// Why a member is refused, as a phrase ("the name leads outside the install
// directory").
const char *tar_refusal_text(tar_refusal refusal);

// The path a name makes, for comparing names: components joined by one
// slash, with empty and "." components left out ("./a//b/" is "a/b"). The
// directory the archive is unpacked in is the empty path.
std::string tar_normalised_name(std::string_view name);

// Whether a name would reach outside the directory it is unpacked in:
// absolute, or with a ".." component.
bool tar_name_leads_outside(const char *name);

// The directory below an install directory that only the installer writes:
// receipts, undo scripts and uninstallers live there, and what lives there
// is run and trusted later, so no archive may put anything in it.
constexpr const char *TAR_RESERVED_DIRECTORY = ".kvinstall";

// Whether a name is the reserved directory or lies below it, however it is
// spelt ("./.kvinstall//x").
bool tar_name_reserved(const char *name);

}  // namespace kv::extract
