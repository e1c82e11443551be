// kvpack's command lines: one table of every command's options, which the
// parsers read and which writes every --help, so that an option, its value
// name and its help cannot drift apart. The manual's option lists are kept in
// step with it by a test.
//
// Adding an option: one row in the table of command_options.cpp, and for a
// new setting its key here and the line of the command that uses it. A new
// record option needs nothing more than its row.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

namespace kvpack {

// The command a row belongs to.
enum option_command : uint8_t {
    COMMAND_ANY,  // every command, and kvpack alone: --help, --help-all
    COMMAND_KVPACK,  // kvpack with no command: --version
    COMMAND_BUILD,
    COMMAND_LIST,
    COMMAND_VERIFY,
    COMMAND_EXTRACT,
    COMMAND_KEYGEN,
    COMMAND_SIGN,
    COMMAND_MANIFEST,
};

// Where build's help lists an option; the other commands have one list.
enum option_section : uint8_t {
    SECTION_OUTPUT,       // the file written and the installer program in front
    SECTION_PACKAGE,      // what the package says about itself and asks of the installer
    SECTION_PACKING,      // how records are compressed and trees read
    SECTION_RECORDS,      // each row writes one record, in command-line order
    SECTION_OPTIONS,      // the options of list, verify, extract and sign
};

// How a record's body is made from its argument.
enum class body_source : uint8_t {
    text,           // the argument itself (environment entries)
    raw_file,       // a file's bytes as they are
    bzip2_file,     // a file compressed into one bzip2 stream
    tar_bz2_tree,   // a directory packed as ustar, then compressed
    tar_bz2_import, // an existing archive read like a tree, then packed as one
};

// What a parser does with an option; rows of the record section need only
// their record type and body source.
enum option_key : uint8_t {
    KEY_RECORD,  // appends a record: the row's record_type and source
    KEY_HELP,
    KEY_HELP_ALL,
    KEY_KVPACK_VERSION,
    KEY_OUTPUT,
    KEY_ARCH,
    KEY_STUB,
    KEY_VERBOSE,
    KEY_THREADS,
    KEY_SIGN,
    KEY_DEREFERENCE,
    KEY_QUIET,
    KEY_DEFAULT_DIR,
    KEY_NAME,
    KEY_VERSION,
    KEY_SCRIPTS_MUST_SUCCEED,
    KEY_CODEC,
    KEY_LEVEL,
    KEY_MAX_BYTES,
    KEY_MAX_MEMBERS,
    KEY_RAW_RECORD,
    KEY_JSON,
    KEY_SCRIPT_TEXT,
    KEY_KEY,
    KEY_WRITE_SCRIPTS,
    KEY_MANIFEST,
    KEY_EXTRACT_DIR,
};

// One option of one command. Rows name only the fields they use (designated
// initialisers); the others keep these defaults.
struct option_spec {
    option_command command = COMMAND_ANY;
    const char *name = nullptr;        // exactly as typed: "--threads"
    const char *alias = nullptr;       // a second spelling: "-v", "-h"; null when none
    const char *value_name = nullptr;  // "N", "NAME=VALUE"; "TYPE FILE" takes two words; null: no value
    option_key key = KEY_RECORD;
    option_section section = SECTION_OPTIONS;
    // One line for the short help; null: only --help-all shows the option.
    const char *brief = nullptr;
    const char *help = nullptr;        // the whole text, wrapped where it is written
    // What a missing value is called in the usage error, when not "a value".
    const char *missing = nullptr;
    bool required = false;             // the usage line shows it without brackets
    uint8_t record_type = 0;           // KEY_RECORD
    body_source source = body_source::text;
};

// Every option of every command, in the order the help lists them.
std::span<const option_spec> kvpack_options();

// The option of command (or of every command) spelt arg; null when there is
// none.
const option_spec *find_option(option_command command, std::string_view arg);

// How many words follow the option on the line: the words of its value name.
int option_value_words(const option_spec &option);

// The help of kvpack alone, of build, and of each other command: the short
// one fits on one screen, all adds the rows and notes the short one leaves
// out. kvpack alone with all writes every command's whole help.
void write_help(FILE *out, option_command command, bool all);

}  // namespace kvpack
