// The receipt a named package leaves in DIR/.kvinstall/NAME.receipt: what was
// installed there, so that an upgrade, an uninstallation or a status check
// can tell the package's files from everything else and from later edits.
//
// Format, version 1: UTF-8-agnostic text, one item per line, fields separated
// by one space; every field that can hold arbitrary bytes (version, signer,
// paths) is written with each byte outside '!'..'~' and each backslash as
// \xHH, so that no line holds a blank, a control character or a line feed of
// its own:
//
//   kvinstall-receipt 1
//   name NAME
//   version VERSION
//   installed SECONDS-SINCE-1970
//   package-crc 8-HEX-DIGITS
//   signer 64-HEX-DIGITS | -
//   undo-script yes | no
//   dir MODE-OCTAL created | existing PATH
//   file MODE-OCTAL SIZE SHA256-HEX PATH
//   link PATH TARGET
//   ...
//   end SHA256-HEX
//
// A link line is a symbolic link to a directory that was in DIR before the
// installation and that it wrote through (the administrator's layout, such
// as data -> /srv/data), with its target as the installation found it. Only
// such a link, with that very target, is followed by --status, an upgrade's
// checks and uninstall; any other link below DIR is a link. A receipt with
// link lines is format version 2, so that an installer that knows only
// version 1 refuses it by its version instead of misreading the tree; one
// without is version 1, byte for byte as before.
//
// The last line holds the SHA-256 of every byte before it: an edited or cut
// receipt is refused as a whole before anything is acted on. PATHs are
// relative to DIR, never absolute, never with an empty, "." or ".." part.
//
// The checksum guards against damage, not against someone who may write the
// receipt: anyone can compute it afresh. What keeps a receipt (or an undo
// script) written by another user from being acted on is the check of its
// owner and mode, and of the directories above it (receipt/trusted_path.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/package_format.hpp"

namespace kv::receipt {

constexpr const char *RECEIPT_DIR = ".kvinstall";
constexpr int RECEIPT_FORMAT_VERSION = 1;
constexpr int RECEIPT_FORMAT_VERSION_LINKS = 2;  // the first version with link lines
constexpr size_t SHA256_SIZE = 32;

struct receipt_entry {
    bool is_dir = false;
    bool created = false;  // dirs: this package made it (so it may remove it)
    uint32_t mode = 0;
    uint64_t size = 0;
    unsigned char sha256[SHA256_SIZE] = {};
    std::string path;
};

// A directory link below DIR that the installation wrote through.
struct followed_link {
    std::string path;    // relative to DIR
    std::string target;  // as readlink gave it
    bool operator==(const followed_link &) const = default;
};

// A receipt as it is read and written (the namespace is named after it, so
// the type is not).
struct contents {
    std::string name;
    std::string version;
    int64_t installed = 0;
    uint32_t package_crc = 0;
    std::string signer;  // hex public key, or empty
    bool undo_script = false;
    std::vector<receipt_entry> entries;
    std::vector<followed_link> links;
};

// The receipt's text, the end line included.
std::string receipt_text(const contents &r);

// Reads a receipt. False with a one-line reason when anything is amiss: a
// checksum that does not match, an unknown version, a malformed line, a path
// that could leave DIR.
bool parse_receipt(std::string_view text, contents *r, std::string *problem);

// Whether a path may stand in a receipt: relative, without empty, "." or
// ".." components.
bool receipt_path_valid(std::string_view path);

// The files of a named package in DIR/.kvinstall/.
std::string receipt_file_name(std::string_view name);    // NAME.receipt
std::string undo_script_file_name(std::string_view name);  // NAME.undo
std::string uninstaller_file_name(std::string_view name);  // uninstall-NAME

// Whether a package name may stand in a file name (the package format's
// rule, which kvpack applies too).
using format::package_name_valid;

// The longest name derived from a package name: the temporary the
// uninstaller is written through, ".uninstall-NAME.tmp-PID" with a pid of up
// to ten digits. It has to fit a file name, or every installation of a named
// package would fail at its very end.
constexpr size_t DERIVED_NAME_MAX = format::PACKAGE_NAME_MAX + sizeof ".uninstall-.tmp-" - 1 + 10;
static_assert(DERIVED_NAME_MAX <= 255);

// Lower-case hexadecimal of bytes.
std::string hex_of(const unsigned char *bytes, size_t count);

}  // namespace kv::receipt
