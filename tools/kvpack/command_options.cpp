/*
 * Keeps kvpack's command-line options and help texts as constant tables, and answers from them
 * both the lookups of option parsing and the requests for help. find_option and option_value_words
 * tell which row an argument names and how many value words it has; write_help prints from the
 * same rows, so one row serves both. Help runs from write_help through the usage lines and the
 * text of a command down to write_option, which lays out and wraps a single row. Nothing here
 * keeps state between calls, and the rows handed out stay valid for the life of the program.
 */
#include "command_options.hpp"

#include <cstring>
#include <string>

#include "format/package_format.hpp"

namespace kvpack {
namespace {

using namespace kv::format;

// Each row names only what it uses, so a new column does not touch the rows
// that do not need it. Within a command the help lists rows in this order.
constexpr option_spec OPTIONS[] = {
    {.command = COMMAND_ANY, .name = "--help", .alias = "-h", .key = KEY_HELP,
     .help = "this text, or with a command that command's (and nothing else is done)"},
    {.command = COMMAND_ANY, .name = "--help-all", .key = KEY_HELP_ALL,
     .help = "every option and note, of every command when none is named"},
    {.command = COMMAND_KVPACK, .name = "--version", .key = KEY_KVPACK_VERSION, .help = "kvpack's version"},

    {.command = COMMAND_BUILD, .name = "-o", .value_name = "OUTPUT", .key = KEY_OUTPUT, .section = SECTION_OUTPUT,
     .brief = "the installer file to write (required)", .help = "the installer file to write (required)",
     .required = true},
    {.command = COMMAND_BUILD, .name = "--arch", .value_name = "ARCH", .key = KEY_ARCH, .section = SECTION_OUTPUT,
     .brief = "the machine it is for: x86_64 or aarch64",
     .help = "the machine the package is for: x86_64 or aarch64 (default: the one kvpack runs on); kvpack takes the "
             "installer program ARCH/kvinstall installed with it in ../libexec/kvinstall/, else the one beside it"},
    {.command = COMMAND_BUILD, .name = "--stub", .value_name = "PATH", .key = KEY_STUB, .section = SECTION_OUTPUT,
     .help = "installer program to put in front of the package, instead of the one for ARCH"},
    {.command = COMMAND_BUILD, .name = "--sign", .value_name = "NAME.key", .key = KEY_SIGN, .section = SECTION_OUTPUT,
     .brief = "sign it with that secret key (see keygen)",
     .help = "sign the package with that secret key (see keygen)"},
    {.command = COMMAND_BUILD, .name = "--verbose", .alias = "-v", .key = KEY_VERBOSE, .section = SECTION_OUTPUT,
     .brief = "say which installer program is used, what is written",
     .help = "say which installer program was used and what was written"},
    {.command = COMMAND_BUILD, .name = "--quiet", .key = KEY_QUIET, .section = SECTION_OUTPUT,
     .help = "no progress line while trees are packed (it is only shown when standard error is a terminal)"},

    {.command = COMMAND_BUILD, .name = "--manifest", .value_name = "FILE", .key = KEY_MANIFEST,
     .section = SECTION_PACKAGE, .brief = "settings and records from a TOML manifest",
     .help = "the settings and records of a TOML manifest, taken as if its options stood here on the line: "
             "[package] keys named like the options (output for -o), one [[archive]], [[script]], [[env]]... table "
             "per record in file order, paths relative to FILE (see kvpack(1), MANIFEST)"},
    {.command = COMMAND_BUILD, .name = "--name", .value_name = "NAME", .key = KEY_NAME, .section = SECTION_PACKAGE,
     .brief = "the package's name, with --version; leaves a receipt",
     .help = "the package's name (letters, digits, '.', '_', '-', '+'), with --version VERSION: environment records "
             "KVINSTALL_PACKAGE_NAME and KVINSTALL_PACKAGE_VERSION first in the package; a named package leaves a "
             "receipt in DIR/.kvinstall/ and can be upgraded, checked (--status) and removed (--uninstall)"},
    {.command = COMMAND_BUILD, .name = "--version", .value_name = "VERSION", .key = KEY_VERSION,
     .section = SECTION_PACKAGE, .brief = "the package's version, always with --name",
     .help = "the package's version, text without control characters; always with --name"},
    {.command = COMMAND_BUILD, .name = "--default-dir", .value_name = "DIR", .key = KEY_DEFAULT_DIR,
     .section = SECTION_PACKAGE, .brief = "the directory the installer offers by default",
     .help = "the directory the installer's dialogue offers when the user just presses Enter (an environment record "
             "KVINSTALL_DEFAULT_DIR=DIR ahead of all others)"},
    {.command = COMMAND_BUILD, .name = "--scripts-must-succeed", .key = KEY_SCRIPTS_MUST_SUCCEED,
     .section = SECTION_PACKAGE,
     .help = "a setup script or embedded program that fails or is killed fails the installation in interactive runs "
             "too, as it always does under --target (an environment record KVINSTALL_SCRIPTS_MUST_SUCCEED=1 ahead of "
             "all others)"},

    {.command = COMMAND_BUILD, .name = "--codec", .value_name = "CODEC", .key = KEY_CODEC, .section = SECTION_PACKING,
     .brief = "bzip2 (the default) or zstd, for archives and scripts",
     .help = "bzip2 (the default) or zstd: how --archive, --archive-from and --script records are compressed; zstd "
             "writes types 20 and 21 instead of 2 and 11"},
    {.command = COMMAND_BUILD, .name = "--level", .value_name = "N", .key = KEY_LEVEL, .section = SECTION_PACKING,
     .help = "zstd level, 1 to 19 (default 19); every level uses an 8 MiB window, the most the installer accepts"},
    {.command = COMMAND_BUILD, .name = "--threads", .value_name = "N", .key = KEY_THREADS, .section = SECTION_PACKING,
     .help = "compress on N threads, 1 to 64 (default: the CPUs kvpack may use, at most 8); the output is the same "
             "whatever N"},
    {.command = COMMAND_BUILD, .name = "--dereference", .key = KEY_DEREFERENCE, .section = SECTION_PACKING,
     .help = "store copies of what symbolic links inside an archived tree or --archive-from archive point to (files "
             "and directories), and in such an archive of files hard-linked to earlier members; links that leave the "
             "tree, dangling links and loops are still refused"},
    {.command = COMMAND_BUILD, .name = "--archive-from-max-bytes", .value_name = "SIZE", .key = KEY_MAX_BYTES,
     .section = SECTION_PACKING,
     .help = "the most member content one --archive-from archive may unpack to, --dereference copies included "
             "(default 64G; SIZE may end in K, M, G or T)"},
    {.command = COMMAND_BUILD, .name = "--archive-from-max-members", .value_name = "N", .key = KEY_MAX_MEMBERS,
     .section = SECTION_PACKING, .help = "the most members (files and directories) it may unpack to (default "
                                         "1000000)"},

    {.command = COMMAND_BUILD, .name = "--env", .value_name = "NAME=VALUE", .section = SECTION_RECORDS,
     .brief = "an environment entry (type 12), at most 1023 bytes",
     .help = "environment record (type 12), at most 1023 bytes; NAME is a letter or '_', then letters, digits, '_'",
     .record_type = RECORD_ENVIRONMENT, .source = body_source::text},
    {.command = COMMAND_BUILD, .name = "--welcome", .value_name = "FILE", .section = SECTION_RECORDS,
     .brief = "a welcome text (type 1), shown before the dialogue",
     .help = "welcome text (type 1), the file's bytes as they are", .record_type = RECORD_WELCOME,
     .source = body_source::raw_file},
    {.command = COMMAND_BUILD, .name = "--license", .value_name = "FILE", .section = SECTION_RECORDS,
     .brief = "a license text (type 22) the user must accept first",
     .help = "license text (type 22), the file's bytes as they are: the installer shows it and asks for acceptance "
             "before anything is installed",
     .record_type = RECORD_LICENSE, .source = body_source::raw_file},
    {.command = COMMAND_BUILD, .name = "--archive", .value_name = "DIR", .section = SECTION_RECORDS,
     .brief = "the contents of DIR (type 2), packed as ustar",
     .help = "archive (type 2): the contents of DIR packed as a ustar stream and compressed with bzip2",
     .record_type = RECORD_ARCHIVE, .source = body_source::tar_bz2_tree},
    {.command = COMMAND_BUILD, .name = "--archive10", .value_name = "DIR", .section = SECTION_RECORDS,
     .help = "the same as an archive record of type 10", .record_type = RECORD_ARCHIVE_ALT,
     .source = body_source::tar_bz2_tree},
    {.command = COMMAND_BUILD, .name = "--archive-from", .value_name = "FILE", .section = SECTION_RECORDS,
     .brief = "an archive re-packed from a tar or zip file",
     .help = "archive (type 2) re-packed from an existing tar (ustar, pax, GNU) or zip archive, compressed with "
             "gzip, bzip2, xz or zstd or not at all, exactly as --archive packs the tree it unpacks to",
     .record_type = RECORD_ARCHIVE, .source = body_source::tar_bz2_import},
    {.command = COMMAND_BUILD, .name = "--archive-tar-bz2", .value_name = "FILE", .section = SECTION_RECORDS,
     .help = "archive (type 2) from an existing .tar.bz2, stored as it is once it reads as one bzip2 stream of a tar "
             "archive the installer reproduces faithfully",
     .record_type = RECORD_ARCHIVE, .source = body_source::raw_file},
    {.command = COMMAND_BUILD, .name = "--archive10-tar-bz2", .value_name = "FILE", .section = SECTION_RECORDS,
     .help = "the same with type 10", .record_type = RECORD_ARCHIVE_ALT, .source = body_source::raw_file},
    {.command = COMMAND_BUILD, .name = "--archive-tar-zst", .value_name = "FILE", .section = SECTION_RECORDS,
     .help = "archive (type 20) from an existing .tar.zst, stored as it is once its frames all carry content "
             "checksums, need at most an 8 MiB window and hold a tar archive the installer reproduces faithfully",
     .record_type = RECORD_ARCHIVE_ZSTD, .source = body_source::raw_file},
    {.command = COMMAND_BUILD, .name = "--script", .value_name = "FILE", .section = SECTION_RECORDS,
     .brief = "a setup script (type 11), run after the archives",
     .help = "setup script (type 11), compressed with bzip2", .record_type = RECORD_SETUP_SCRIPT,
     .source = body_source::bzip2_file},
    {.command = COMMAND_BUILD, .name = "--uninstall-script", .value_name = "FILE", .section = SECTION_RECORDS,
     .brief = "an undo script (type 23), run before uninstalling",
     .help = "undo script (type 23), compressed with bzip2; kept with the receipt and run before an uninstallation",
     .record_type = RECORD_UNINSTALL_SCRIPT, .source = body_source::bzip2_file},
    {.command = COMMAND_BUILD, .name = "--program", .value_name = "FILE", .section = SECTION_RECORDS,
     .brief = "an embedded program (type 7), run in place",
     .help = "embedded program (type 7), the file's bytes as they are", .record_type = RECORD_EMBEDDED_PROGRAM,
     .source = body_source::raw_file},
    {.command = COMMAND_BUILD, .name = "--raw-record", .value_name = "TYPE FILE", .key = KEY_RAW_RECORD,
     .section = SECTION_RECORDS,
     .help = "a record of any TYPE (0-255) whose body is FILE as it is; meant for testing the installer",
     .missing = "a type and a file"},

    {.command = COMMAND_LIST, .name = "--json", .key = KEY_JSON, .help = "one JSON document (the shape is in the "
                                                                         "README)"},
    {.command = COMMAND_LIST, .name = "--script", .key = KEY_SCRIPT_TEXT,
     .help = "also print the text of setup scripts, line by line"},
    {.command = COMMAND_LIST, .name = "--threads", .value_name = "N", .key = KEY_THREADS,
     .help = "decode archives on N threads, 1 to 64 (default: the CPUs kvpack may use, at most 8); the listing is "
             "the "
             "same whatever N"},
    {.command = COMMAND_VERIFY, .name = "--key", .value_name = "NAME.pub", .key = KEY_KEY,
     .help = "the signature must be one made with that key over this very file"},
    {.command = COMMAND_VERIFY, .name = "--threads", .value_name = "N", .key = KEY_THREADS,
     .help = "decode archives on N threads, 1 to 64 (default: the CPUs kvpack may use, at most 8); the report is the "
             "same whatever N"},
    {.command = COMMAND_EXTRACT, .name = "--scripts", .key = KEY_WRITE_SCRIPTS,
     .help = "also write setup scripts and embedded programs as DIR/record-N.sh and DIR/record-N.program (mode "
             "0644); "
             "a package with an archive member at such a name is refused"},
    {.command = COMMAND_EXTRACT, .name = "--threads", .value_name = "N", .key = KEY_THREADS,
     .help = "decode archives on N threads, 1 to 64 (default: the CPUs kvpack may use, at most 8)"},
    {.command = COMMAND_MANIFEST, .name = "--extract", .value_name = "DIR", .key = KEY_EXTRACT_DIR,
     .help = "also write DIR/manifest.toml and the files it names into DIR (created if missing): texts and "
             "programs as stored, scripts decompressed, archives as their stored compressed bodies, so that kvpack "
             "build --manifest DIR/manifest.toml builds the same records again"},
    {.command = COMMAND_SIGN, .name = "--key", .value_name = "NAME.key", .key = KEY_KEY,
     .help = "the secret key to sign with (see keygen)", .required = true},
};

// The prose of each command's help around its options.
struct command_text {
    option_command command;
    const char *name;
    const char *operands;   // after the options on the usage line
    const char *summary;    // what the command does, under the usage line
    const char *notes;      // after the options; build's long notes only in --help-all
    // Null for a command with nothing to add, as for keygen and sign; write_command_help then
    // leaves it out. build must have one, because write_build_help passes it straight to fputs.
    const char *exit_status;
};

// The order here is the order of the usage lines and of the commands in kvpack --help-all. build
// stays first, since text_of falls back to the first row. The long texts are broken into lines by
// hand and end in a newline of their own, because they are printed as they are and do not pass
// through write_option's wrapping.
const command_text COMMANDS[] = {
    {COMMAND_BUILD, "build", "RECORD...",
     "Builds an installer file: the installer program, the package header, the\n"
     "records in the order given, and the CRC-32 of the whole file.\n",
     "OUTPUT is written through a temporary file beside it and gets mode 0755;\n"
     "after a refusal or failure no OUTPUT is left behind.\n"
     "\n"
     "Archives hold regular files with their permission bits and directories,\n"
     "each directory before its contents, names sorted, owners and times zeroed,\n"
     "so the same tree always gives the same bytes. Names longer than 100 bytes\n"
     "are split at a slash into the ustar prefix (up to 155 bytes) and name (up\n"
     "to 100). Each tree is read whole before anything is written, and every\n"
     "name that cannot be packed is listed: names that do not fit, symbolic links\n"
     "(unless --dereference), special files, unreadable files and set-user-ID\n"
     "or set-group-ID bits. Each name of a hard-linked file is stored as a\n"
     "separate file (-v lists them).\n"
     "kvpack also refuses environment entries without a valid NAME or over 1023\n"
     "bytes, a package without records, a stub that contains the package marker\n"
     "and packages of 4 GiB or more. It warns when an archive, script or program\n"
     "comes before the first welcome record: the installer would carry it out in\n"
     "the directory it was started from.\n"
     "\n"
     "An interrupted build (SIGINT, SIGTERM, SIGHUP) removes its temporary file.\n",
     "Exit status: 0 on success, 1 when the package was refused or could not be\n"
     "written, 2 on a command-line error.\n"},
    {COMMAND_LIST, "list", "PACKAGE",
     "Shows the header (marker offset, payload length, stored and computed CRC,\n"
     "signature state) and every record with its content. Nothing is run.\n",
     nullptr, "Exit status: 0 intact, 1 problems were met (listed at the end), 2 usage.\n"},
    {COMMAND_VERIFY, "verify", "PACKAGE",
     "Checks what the installer checks as it starts (marker, size, CRC), decodes\n"
     "every compressed record completely (bzip2 stream and block CRCs, tar\n"
     "headers, sizes, end block), and reports whatever the installer would not\n"
     "install faithfully. One line per problem. Nothing is run.\n",
     nullptr,
     "Exit status: 0 intact, 1 problems, 2 usage, 3 (with --key) signature\n"
     "missing, made with another key, or not matching the file.\n"},
    {COMMAND_EXTRACT, "extract", "PACKAGE DIR",
     "Writes what the installer would unpack below its install directory into\n"
     "DIR (created if missing), with the same names and modes. Nothing is run.\n"
     "Refuses a package that kvpack verify finds problems in, such as absolute\n"
     "member names or names with \"..\" components. An interrupted extraction\n"
     "(SIGINT, SIGTERM, SIGHUP) removes its temporary files.\n",
     nullptr, "Exit status: 0 extracted, 1 refused or failed, 2 usage.\n"},
    {COMMAND_KEYGEN, "keygen", "NAME",
     "Writes an Ed25519 key pair: NAME.key (secret, mode 0600) and NAME.pub.\n"
     "Existing files are never replaced.\n",
     nullptr, nullptr},
    {COMMAND_SIGN, "sign", "PACKAGE",
     "Signs an intact package in place: the signature goes into the header's\n"
     "reserved bytes and the CRC is written anew, so the installer still\n"
     "accepts the file. An earlier signature is replaced.\n",
     nullptr, nullptr},
    {COMMAND_MANIFEST, "manifest", "PACKAGE",
     "Writes the manifest of a package to standard output, as far as the package\n"
     "holds it: its name, version, default directory and codec, and its records in\n"
     "order. Nothing is run.\n",
     nullptr, "Exit status: 0 written, 1 the package could not be read, 2 usage.\n"},
};

// Indexed directly by option_section in write_build_help, so the titles follow the order of the
// enumerators from SECTION_OUTPUT to SECTION_RECORDS, and a section added between them needs its
// title at the same place here.
const char *const BUILD_SECTION_TITLES[] = {
    "Output:", "The package:", "Packing:", "Records (any number, any order, each may repeat):"};

// Options whose name and value are longer than this go on a line of their
// own, their text below.
constexpr int OPTION_COLUMN = 23;

// COMMAND_ANY rows match for each command, kvpack alone included, which is how find_option accepts
// --help and --help-all after a command name as well as without one.
bool belongs_to(const option_spec &option, option_command command) {
    return option.command == command || option.command == COMMAND_ANY;
}

// "-v, --verbose", "--threads N".
std::string option_head(const option_spec &option) {
    std::string head = option.alias ? std::string(option.alias) + ", " + option.name : option.name;
    if (option.value_name) head = head + " " + option.value_name;
    return head;
}

// Help texts are wrapped here, to the width of a terminal, so that a row
// holds its text as one line of source.
constexpr size_t HELP_WIDTH = 79;

// Prints one row as a head column and a text column. With OPTION_COLUMN at 23 the text starts
// after 2 + 23 + 1 = 26 columns, which leaves 79 - 26 = 53 for it on each line. Lengths are
// counted in bytes, so the layout holds for ASCII heads and texts.
void write_option(FILE *out, const option_spec &option, const char *text) {
    const std::string head = option_head(option);
    const std::string indent(2 + OPTION_COLUMN + 1, ' ');
    // A head of exactly 23 characters, such as "--uninstall-script FILE", still shares its line
    // with the text; "--archive-from-max-bytes SIZE" has 29 and gets its own line, followed by the
    // indent, so that the text starts in the same column in both cases. The cast keeps the
    // comparison between signed numbers.
    if (static_cast<int>(head.size()) > OPTION_COLUMN) std::fprintf(out, "  %s\n%s", head.c_str(), indent.c_str());
    else std::fprintf(out, "  %-*s ", OPTION_COLUMN, head.c_str());
    size_t column = indent.size();
    std::string_view rest = text;
    bool first = true;
    while (!rest.empty()) {
        // Takes one word off the front per turn. The last word has no blank after it: substr with
        // npos then yields the whole rest, and rest becomes empty to end the loop.
        const size_t blank = rest.find(' ');
        const std::string_view word = rest.substr(0, blank);
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
        // The 1 is the blank that would go before the word. At column 70 a word of 8 characters
        // ends at 79 and stays, while one of 9 would reach 80 and moves down. The first word is
        // never moved, since that would leave the line before it without text, and a word longer
        // than 53 characters is not split but runs past the width.
        if (!first && column + 1 + word.size() > HELP_WIDTH) {
            std::fprintf(out, "\n%s", indent.c_str());
            column = indent.size();
        } else if (!first) {
            std::fputc(' ', out);
            ++column;
        }
        // word is a view into the text and has no terminating zero of its own, so it is written by
        // its length.
        std::fwrite(word.data(), 1, word.size(), out);
        column += word.size();
        first = false;
    }
    std::fputc('\n', out);
}

// The command's own options; with all, every one with its whole text, else
// those with a brief line. The options every command takes are listed once,
// by kvpack alone.
void write_options(FILE *out, option_command command, option_section section, bool all) {
    for (const option_spec &option : OPTIONS) {
        // An exact match on the command, not belongs_to: the options of COMMAND_ANY stay out of
        // each command's list and are named by the last line of write_usage.
        if (option.command != command || option.section != section) continue;
        // Without all, a row lacking a brief text is left out entirely, so leaving .brief off is
        // how an option such as --stub is kept for --help-all.
        if (all) write_option(out, option, option.help);
        else if (option.brief) write_option(out, option, option.brief);
    }
}

const command_text &text_of(option_command command) {
    for (const command_text &text : COMMANDS)
        if (text.command == command) return text;
    // COMMAND_KVPACK and COMMAND_ANY have no row of their own; build's stands in for them, so
    // callers always get a valid reference.
    return COMMANDS[0];
}

// "kvpack list [--json] [--threads N] PACKAGE"; build, with too many options
// for one line, shows only the required ones.
std::string usage_line(const command_text &text) {
    std::string line = std::string("kvpack ") + text.name;
    for (const option_spec &option : OPTIONS) {
        // Record options are covered by the operand RECORD... at the end of the build line. The
        // comparison is again exact, so --help does not appear in each usage line.
        if (option.command != text.command || option.section == SECTION_RECORDS) continue;
        // Only -o is marked required among build's rows, so the line comes out as "kvpack build -o
        // OUTPUT [OPTION]... RECORD...", the [OPTION]... added below standing for the skipped
        // rows.
        if (text.command == COMMAND_BUILD && !option.required) continue;
        const std::string head = option.value_name ? std::string(option.name) + " " + option.value_name : option.name;
        // Brackets mark what may be left out: sign, whose --key is required, gives "kvpack sign
        // --key NAME.key PACKAGE", while verify gives "kvpack verify [--key NAME.pub] [--threads
        // N] PACKAGE".
        line += option.required ? " " + head : " [" + head + "]";
    }
    if (text.command == COMMAND_BUILD) line += " [OPTION]...";
    return line + " " + text.operands;
}

// Expects write_usage to have been called before it, as write_help does, since it starts with the
// summary and prints no usage line of its own.
void write_build_help(FILE *out, bool all) {
    const command_text &text = text_of(COMMAND_BUILD);
    std::fputs(text.summary, out);
    // Counts in uint8_t because an enum cannot be incremented, and casts back for write_options.
    // The bound is inclusive, and the enumerators from SECTION_OUTPUT to SECTION_RECORDS must be
    // consecutive, starting at 0, for the titles to match.
    for (uint8_t section = SECTION_OUTPUT; section <= SECTION_RECORDS; ++section) {
        std::fprintf(out, "\n%s\n", BUILD_SECTION_TITLES[section]);
        write_options(out, COMMAND_BUILD, static_cast<option_section>(section), all);
    }
    std::fputc('\n', out);
    // The notes already end in a newline, so the one added here leaves an empty line before the
    // exit status. Without all, a pointer to the fuller help takes their place.
    if (all) std::fprintf(out, "%s\n", text.notes);
    else std::fputs("kvpack COMMAND --help: each command; kvpack --help-all: every option, refusal.\n", out);
    std::fputs(text.exit_status, out);
}

// Used for the commands other than build. It passes all as true to write_options, so each option
// is shown with its whole text even for a plain --help; a .brief in such a row would not be
// printed.
void write_command_help(FILE *out, const command_text &text) {
    std::fprintf(out, "Usage: %s\n", usage_line(text).c_str());
    std::fputs(text.summary, out);
    // The rows of these commands name no section and so keep the default one of option_spec; only
    // rows whose section is SECTION_OPTIONS are printed here.
    write_options(out, text.command, SECTION_OPTIONS, true);
    if (text.exit_status) std::fputs(text.exit_status, out);
}

// The usage of every command: kvpack alone, build and every --help-all
// begin with it, so that the main command's help also names the others.
void write_usage(FILE *out) {
    // Seven characters, the same as the blanks that replace it after the first line, so that all
    // commands line up under each other.
    const char *lead = "Usage: ";
    for (const command_text &text : COMMANDS) {
        std::fprintf(out, "%s%s\n", lead, usage_line(text).c_str());
        lead = "       ";
    }
    // lead holds the blanks by now, so this line is aligned with the ones above. Its options are
    // written out by hand and not taken from OPTIONS, so a new option of COMMAND_ANY or
    // COMMAND_KVPACK must be added here too if the help is to show it.
    std::fprintf(out, "%skvpack --help | --help-all | --version\n\n", lead);
}

}  // namespace

// A view of the whole table, which has static storage, so the span may be kept. Rows come in table
// order, and the same name can appear once for each of several commands.
std::span<const option_spec> kvpack_options() { return OPTIONS; }

// Finds the row for an argument given to a command, or null when that command has no such option.
// The command matters because names repeat: --version is a plain switch for kvpack alone but takes
// a VERSION under build, and --script names a record's file for build and is a switch for list.
// The argument must match whole, so "--threads=4" and shortened names are not found.
const option_spec *find_option(option_command command, std::string_view arg) {
    // The first match wins, so one command must not have the same name or alias in two rows,
    // COMMAND_ANY rows counted in. The alias is tested for null before the comparison, because a
    // string_view cannot be built from a null pointer.
    for (const option_spec &option : OPTIONS)
        if (belongs_to(option, command) && (arg == option.name || (option.alias && arg == option.alias)))
            return &option;
    return nullptr;
}

// Derives the number of words from the help's value_name: null gives 0, as for --quiet; "FILE"
// gives 1; "TYPE FILE" has one blank and gives 2. A blank in a value_name is therefore not mere
// wording: it changes the count.
int option_value_words(const option_spec &option) {
    if (!option.value_name) return 0;
    int words = 1;
    for (const char *c = option.value_name; *c; ++c) words += *c == ' ';
    return words;
}

// kvpack alone and build share one help, the usage of every command followed by build's own text.
// Only kvpack with all goes on to the other commands, in the order of COMMANDS, each set off by an
// empty line.
void write_help(FILE *out, option_command command, bool all) {
    if (command == COMMAND_KVPACK || command == COMMAND_BUILD) {
        write_usage(out);
        write_build_help(out, all);
        if (command == COMMAND_KVPACK && all)
            for (const command_text &text : COMMANDS)
                if (text.command != COMMAND_BUILD) {
                    std::fputc('\n', out);
                    write_command_help(out, text);
                }
        return;
    }
    write_command_help(out, text_of(command));
}

}  // namespace kvpack
