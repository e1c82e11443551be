// The package container format, shared by the installer that reads it and
// the builder that writes it: record types, header layout, size limits.
//
// One executable file is the installer program, a 172-byte package header that
// begins with the 14-byte marker, and records back to back up to the end of
// the file, each a 5-byte head (big-endian length, type byte) and a body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kv::format {

// Record types of the package (one byte in each record head).
enum record_type : uint8_t {
    RECORD_WELCOME = 1,
    RECORD_ARCHIVE = 2,
    RECORD_EMBEDDED_PROGRAM = 7,
    RECORD_ARCHIVE_ALT = 10,  // handled exactly like RECORD_ARCHIVE
    RECORD_SETUP_SCRIPT = 11,
    RECORD_ENVIRONMENT = 12,
    RECORD_ARCHIVE_ZSTD = 20,       // a tar archive as Zstandard frames
    RECORD_SETUP_SCRIPT_ZSTD = 21,  // a setup script as Zstandard frames
    RECORD_LICENSE = 22,      // a license text the user must accept before anything is installed
    // The vendor's undo script: bzip2-compressed like a setup script, kept
    // beside the receipt and run before an uninstallation removes anything.
    RECORD_UNINSTALL_SCRIPT = 23,
};

// How the body of a compressed record is compressed.
enum body_codec : uint8_t {
    CODEC_NONE = 0,   // not a compressed record
    CODEC_BZIP2 = 1,  // one bzip2 stream
    CODEC_ZSTD = 2,   // one or more Zstandard frames, each with its content checksum
};

// What the installer does with a record, whatever its codec. The walks
// switch over it without a default, so a kind one of them forgets is a
// compile error there.
enum class record_kind : uint8_t {
    welcome,           // a text, then the install-directory dialogue
    license,           // a text the user must accept before any record is carried out
    environment,       // one NAME=VALUE entry
    archive,           // a compressed tar archive, unpacked below the working directory
    setup_script,      // a compressed script, run after extraction
    uninstall_script,  // a compressed script kept beside the receipt
    embedded_program,  // a program stored as it is and run in place
};

// One row per record type the installer knows.
struct record_type_info {
    uint8_t type;
    const char *name;  // short, lower case: kvpack list and the inspection's reports
    record_kind kind;
    body_codec codec;  // CODEC_NONE: the body is stored as it is
    // Carried out in the working directory, so kvpack warns when one comes
    // before the first welcome record.
    bool acts_in_working_directory;
    // kvpack puts these ahead of all other records: an installer that does
    // not know the type stops at the first one it meets, so an older one
    // then stops before it has installed anything.
    bool goes_first;
};

inline constexpr record_type_info RECORD_TYPES[] = {
    {RECORD_WELCOME, "welcome", record_kind::welcome, CODEC_NONE, false, false},
    {RECORD_ARCHIVE, "archive", record_kind::archive, CODEC_BZIP2, true, false},
    {RECORD_EMBEDDED_PROGRAM, "program", record_kind::embedded_program, CODEC_NONE, true, false},
    {RECORD_ARCHIVE_ALT, "archive", record_kind::archive, CODEC_BZIP2, true, false},
    {RECORD_SETUP_SCRIPT, "script", record_kind::setup_script, CODEC_BZIP2, true, false},
    {RECORD_ENVIRONMENT, "env", record_kind::environment, CODEC_NONE, false, false},
    {RECORD_ARCHIVE_ZSTD, "archive", record_kind::archive, CODEC_ZSTD, true, false},
    {RECORD_SETUP_SCRIPT_ZSTD, "script", record_kind::setup_script, CODEC_ZSTD, true, false},
    {RECORD_LICENSE, "license", record_kind::license, CODEC_NONE, false, true},
    {RECORD_UNINSTALL_SCRIPT, "uninstall-script", record_kind::uninstall_script, CODEC_BZIP2, false, false},
};

// One row per codec a compressed record body may have.
struct codec_info {
    body_codec codec;
    const char *name;      // as kvpack build --codec spells it, and as kvpack list names it
    uint8_t archive_type;  // what kvpack writes for --archive and --archive-from in this codec
    uint8_t script_type;   // what kvpack writes for --script
};

inline constexpr codec_info CODECS[] = {
    {CODEC_BZIP2, "bzip2", RECORD_ARCHIVE, RECORD_SETUP_SCRIPT},
    {CODEC_ZSTD, "zstd", RECORD_ARCHIVE_ZSTD, RECORD_SETUP_SCRIPT_ZSTD},
};

// kvpack's codec unless --codec says otherwise; listings name every other one.
constexpr body_codec DEFAULT_CODEC = CODEC_BZIP2;

// The row of a type, or nullptr for a type the installer does not know.
constexpr const record_type_info *record_type_find(uint8_t type) {
    for (const record_type_info &row : RECORD_TYPES)
        if (row.type == type) return &row;
    return nullptr;
}

// The row of a codec, or nullptr for CODEC_NONE and numbers no row has.
constexpr const codec_info *codec_find(body_codec codec) {
    for (const codec_info &row : CODECS)
        if (row.codec == codec) return &row;
    return nullptr;
}

// The row of a codec by its --codec name, or nullptr.
const codec_info *codec_named(std::string_view name);

// The two tables agree: the types kvpack writes for a codec are archive and
// script records of that codec, and every compressed type has its codec's row.
constexpr bool codec_has_row(body_codec codec) {
    for (const codec_info &row : CODECS)
        if (row.codec == codec) return true;
    return false;
}
constexpr bool type_has_row(uint8_t type, record_kind kind, body_codec codec) {
    for (const record_type_info &row : RECORD_TYPES)
        if (row.type == type) return row.kind == kind && row.codec == codec;
    return false;
}
constexpr bool codec_tables_agree() {
    for (const codec_info &codec : CODECS)
        if (!type_has_row(codec.archive_type, record_kind::archive, codec.codec) ||
            !type_has_row(codec.script_type, record_kind::setup_script, codec.codec))
            return false;
    for (const record_type_info &row : RECORD_TYPES)
        if (row.codec != CODEC_NONE && !codec_has_row(row.codec)) return false;
    return codec_has_row(DEFAULT_CODEC);
}
static_assert(codec_tables_agree());

// Package container layout. All numbers are big-endian unsigned 32-bit.
constexpr size_t PACKAGE_MARKER_SIZE = 14;
// The marker as a zero-terminated string, as the header begins with it.
constexpr size_t PACKAGE_MARKER_BUFFER_SIZE = PACKAGE_MARKER_SIZE + 1;
constexpr size_t PACKAGE_HEADER_SIZE = 172;
constexpr size_t HEADER_PAYLOAD_LENGTH_OFFSET = 24;
constexpr size_t HEADER_PACKAGE_CRC_OFFSET = 28;
constexpr size_t HEADER_CRC_SIZE = 4;
// 128 bytes at the end of the header that the installer never reads.
constexpr size_t HEADER_RESERVED_OFFSET = 44;
constexpr size_t HEADER_RESERVED_SIZE = 128;
constexpr size_t RECORD_HEAD_SIZE = 5;
constexpr uint32_t ENVIRONMENT_RECORD_MAX = 1023;
// The package, from its header to the end of the file, must stay below 4 GiB:
// lengths and offsets in it are unsigned 32-bit numbers.
constexpr uint64_t PACKAGE_SIZE_LIMIT = uint64_t{1} << 32;
// An environment record of this name sets the directory that the install
// dialogue offers by default (kvpack build --default-dir DIR).
constexpr const char *DEFAULT_DIR_VARIABLE = "KVINSTALL_DEFAULT_DIR";
// Environment records of these names give the package its identity (kvpack
// build --name NAME --version VERSION); a named package leaves a receipt.
constexpr const char *PACKAGE_NAME_VARIABLE = "KVINSTALL_PACKAGE_NAME";
constexpr const char *PACKAGE_VERSION_VARIABLE = "KVINSTALL_PACKAGE_VERSION";
// The longest package name, in bytes. The name becomes part of file names
// beside the receipt (uninstall-NAME, and the temporaries those are written
// through), which must stay within a file name's 255 bytes with room to spare.
constexpr size_t PACKAGE_NAME_MAX = 128;
// An environment record of this name (with a value other than "" and "0")
// makes a setup script or embedded program that fails, or is killed, fail
// the installation in interactive runs too (kvpack build --scripts-must-succeed).
constexpr const char *SCRIPTS_MUST_SUCCEED_VARIABLE = "KVINSTALL_SCRIPTS_MUST_SUCCEED";

static_assert(HEADER_RESERVED_OFFSET + HEADER_RESERVED_SIZE == PACKAGE_HEADER_SIZE);

// Whether a package name may stand in a file name on every target: 1 to
// PACKAGE_NAME_MAX letters, digits, '.', '_', '-' and '+', and not "." or "..".
// kvpack refuses to build, and the installer to install, any other name.
bool package_name_valid(std::string_view name);

// Whether the installer knows what to do with a record of this type.
bool record_type_known(uint8_t type);
// A short lower-case name of the type ("welcome", "archive", "script",
// ...), or "unknown".
const char *record_type_name(uint8_t type);
// Whether the body of this type is compressed (bzip2 or Zstandard).
bool record_type_compressed(uint8_t type);
// The codec of a compressed type's body; CODEC_NONE for the others.
body_codec record_type_codec(uint8_t type);
// Archive records (2, 10, 20) and setup-script records (11, 21), whatever their codec.
bool record_type_is_archive(uint8_t type);
bool record_type_is_script(uint8_t type);

}  // namespace kv::format
