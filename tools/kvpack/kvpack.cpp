// kvpack: builds an installer file from the installer program and a list of
// records given on the command line.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive_import.hpp"
#include "build_checks.hpp"
#include "bzip2_stream.hpp"
#include "record_compressor.hpp"
#include "foreign_archive.hpp"
#include "input_file.hpp"
#include "inspect_commands.hpp"
#include "sign_commands.hpp"
#include "package_writer.hpp"
#include "progress.hpp"
#include "thread_count.hpp"
#include "stub_lookup.hpp"
#include "tar_directory.hpp"
#include "tree_scan.hpp"
#include "format/elf_arch.hpp"
#include "format/package_format.hpp"
#include "report.hpp"
#include "signing.hpp"

namespace kvpack {
namespace {

using namespace kv::format;

constexpr int USAGE_ERROR = 2;

// How a record's body is made from its argument.
enum class body_source {
    text,           // the argument itself (environment entries)
    raw_file,       // a file's bytes as they are
    bzip2_file,     // a file compressed into one bzip2 stream
    tar_bz2_tree,   // a directory packed as ustar, then compressed
    tar_bz2_import, // an existing archive read like a tree, then packed as one
};

struct record_spec {
    std::string option;  // as given, for messages
    uint8_t type;
    body_source source;
    std::string argument;
    tree_scan_result tree = {};  // tar_bz2_tree, tar_bz2_import: what the scan found
    std::unique_ptr<archive_spool> spool = {};  // tar_bz2_import: the members' content
    input_file file{};           // raw_file, bzip2_file: opened when checked, read from that descriptor
};

struct build_request {
    std::string output;
    std::string stub;
    std::string arch;         // --arch, or empty: the machine kvpack runs on
    std::string signing_key;  // a NAME.key file, or empty
    bool verbose = false;
    int threads = 0;  // 0: the CPUs kvpack may use, at most 8
    std::vector<record_spec> records;
    bool dereference = false;  // --dereference
    bool quiet = false;        // --quiet
    std::string default_dir;   // --default-dir
    bool scripts_must_succeed = false;  // --scripts-must-succeed
    bool help = false;         // --help anywhere: print it and build nothing
    std::string package_name;     // --name
    std::string package_version;  // --version
    body_codec codec = CODEC_BZIP2;  // --codec
    int level = 0;                   // --level; 0: the codec's default
    import_limits limits;            // --archive-from-max-bytes, --archive-from-max-members
};

const char HELP_TEXT[] =
    "Usage: kvpack build -o OUTPUT [--arch ARCH | --stub PATH] [--threads N] [-v]\n"
    "                   [--sign NAME.key] [--dereference] [--quiet] [--default-dir DIR]\n"
    "                   [--name NAME --version VERSION] [--scripts-must-succeed]\n"
    "                   [--codec bzip2|zstd [--level N]]\n"
    "                   [--archive-from-max-bytes SIZE] [--archive-from-max-members N]\n"
    "                   RECORD...\n"
    "       kvpack list [--json] [--script] [--threads N] PACKAGE\n"
    "       kvpack verify [--key NAME.pub] [--threads N] PACKAGE\n"
    "       kvpack extract [--scripts] [--threads N] PACKAGE DIR\n"
    "       kvpack keygen NAME\n"
    "       kvpack sign --key NAME.key PACKAGE\n"
    "       kvpack --help | --version   (kvpack COMMAND --help for each command)\n"
    "\n"
    "Builds an installer file: the installer program, the package header, the\n"
    "records in the order given, and the CRC-32 of the whole file. OUTPUT is\n"
    "written through a temporary file beside it and gets mode 0755; after a\n"
    "refusal or failure no OUTPUT is left behind.\n"
    "\n"
    "Options:\n"
    "  -o OUTPUT              the installer file to write (required)\n"
    "  --arch ARCH            the machine the package is for: x86_64 or aarch64\n"
    "                         (default: the one kvpack runs on); kvpack takes the\n"
    "                         installer program ARCH/kvinstall installed with it in\n"
    "                         ../libexec/kvinstall/, else the one beside it\n"
    "  --stub PATH            installer program to put in front of the package,\n"
    "                         instead of the one for ARCH\n"
    "  -v, --verbose          say which installer program was used and what was\n"
    "                         written\n"
    "  --threads N            compress on N threads, 1 to 64 (default: the CPUs\n"
    "                         kvpack may use, at most 8); the output is the same\n"
    "                         whatever N\n"
    "  --sign NAME.key        sign the package with that secret key (see keygen)\n"
    "  --dereference          store copies of what symbolic links inside an\n"
    "                         archived tree or --archive-from archive point to\n"
    "                         (files and directories), and in such an archive of\n"
    "                         files hard-linked to earlier members; links that\n"
    "                         leave the tree, dangling links and loops are still\n"
    "                         refused\n"
    "  --default-dir DIR      the directory the installer's dialogue offers when\n"
    "                         the user just presses Enter (an environment record\n"
    "                         KVINSTALL_DEFAULT_DIR=DIR ahead of all others)\n"
    "  --name NAME            the package's name (letters, digits, '.', '_', '-',\n"
    "                         '+'), with --version VERSION (text without control\n"
    "                         characters): environment records\n"
    "                         KVINSTALL_PACKAGE_NAME and KVINSTALL_PACKAGE_VERSION\n"
    "                         first in the package; a named package leaves a\n"
    "                         receipt in DIR/.kvinstall/ and can be upgraded,\n"
    "                         checked (--status) and removed (--uninstall)\n"
    "  --scripts-must-succeed a setup script or embedded program that fails or is\n"
    "                         killed fails the installation in interactive runs\n"
    "                         too, as it always does under --target (an\n"
    "                         environment record KVINSTALL_SCRIPTS_MUST_SUCCEED=1\n"
    "                         ahead of all others)\n"
    "  --quiet                no progress line while trees are packed (it is only\n"
    "                         shown when standard error is a terminal)\n"
    "  --codec CODEC          bzip2 (the default) or zstd: how --archive,\n"
    "                         --archive-from and --script records are compressed;\n"
    "                         zstd writes types 20 and 21 instead of 2 and 11\n"
    "  --level N              zstd level, 1 to 19 (default 19); every level uses\n"
    "                         an 8 MiB window, the most the installer accepts\n"
    "  --archive-from-max-bytes SIZE\n"
    "                         the most member content one --archive-from archive\n"
    "                         may unpack to, --dereference copies included\n"
    "                         (default 64G; SIZE may end in K, M, G or T)\n"
    "  --archive-from-max-members N\n"
    "                         the most members (files and directories) it may\n"
    "                         unpack to (default 1000000)\n"
    "\n"
    "Records (any number, any order, each may repeat):\n"
    "  --env NAME=VALUE       environment record (type 12), at most 1023 bytes;\n"
    "                         NAME is a letter or '_', then letters, digits, '_'\n"
    "  --welcome FILE         welcome text (type 1), the file's bytes as they are\n"
    "  --archive DIR          archive (type 2): the contents of DIR packed as a\n"
    "                         ustar stream and compressed with bzip2\n"
    "  --archive10 DIR        the same as an archive record of type 10\n"
    "  --archive-tar-bz2 FILE archive (type 2) from an existing .tar.bz2, stored as\n"
    "                         it is once it reads as one bzip2 stream of a tar\n"
    "                         archive the installer reproduces faithfully\n"
    "  --archive10-tar-bz2 FILE\n"
    "                         the same with type 10\n"
    "  --archive-tar-zst FILE archive (type 20) from an existing .tar.zst, stored as\n"
    "                         it is once its frames all carry content checksums,\n"
    "                         need at most an 8 MiB window and hold a tar archive\n"
    "                         the installer reproduces faithfully\n"
    "  --archive-from FILE    archive (type 2) re-packed from an existing tar\n"
    "                         (ustar, pax, GNU) or zip archive, compressed with\n"
    "                         gzip, bzip2, xz or zstd or not at all, exactly as\n"
    "                         --archive packs the tree it unpacks to\n"
    "  --script FILE          setup script (type 11), compressed with bzip2\n"
    "  --program FILE         embedded program (type 7), the file's bytes as they are\n"
    "  --uninstall-script FILE\n"
    "                         undo script (type 23), compressed with bzip2; kept\n"
    "                         with the receipt and run before an uninstallation\n"
    "  --license FILE         license text (type 22), the file's bytes as they are:\n"
    "                         the installer shows it and asks for acceptance\n"
    "                         before anything is installed\n"
    "  --raw-record TYPE FILE a record of any TYPE (0-255) whose body is FILE as it\n"
    "                         is; meant for testing the installer\n"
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
    "An interrupted build (SIGINT, SIGTERM, SIGHUP) removes its temporary file.\n"
    "\n"
    "Exit status: 0 on success, 1 when the package was refused or could not be\n"
    "written, 2 on a command-line error.\n";

int usage_error(const char *format, const char *item) {
    std::fputs("kvpack: ", stderr);
    std::fprintf(stderr, format, item);
    std::fputs("\nTry 'kvpack --help'.\n", stderr);
    return USAGE_ERROR;
}

// A positive count, or with size a byte count that may end in K, M, G or T
// (powers of 1024).
bool parse_limit(const char *text, bool size, uint64_t *limit) {
    char *end = nullptr;
    errno = 0;
    if (*text < '0' || *text > '9') return false;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || value == 0) return false;
    static const char SUFFIXES[] = "KMGT";
    if (size && *end && end[1] == 0 && std::strchr(SUFFIXES, *end)) {
        const int shift = 10 * static_cast<int>(std::strchr(SUFFIXES, *end) - SUFFIXES + 1);
        if (value > (~0ULL >> shift)) return false;
        value <<= shift;
        ++end;
    }
    if (*end != 0) return false;
    *limit = value;
    return true;
}

bool parse_type(const char *text, uint8_t *type) {
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != 0 || value < 0 || value > 255) return false;
    *type = static_cast<uint8_t>(value);
    return true;
}

// Parses "build ..." arguments; returns 0 or a usage-error status.
int parse_build_arguments(int argc, char **argv, build_request *request) {
    struct simple_option {
        const char *name;
        uint8_t type;
        body_source source;
    };
    static const simple_option record_options[] = {
        {"--env", RECORD_ENVIRONMENT, body_source::text},
        {"--welcome", RECORD_WELCOME, body_source::raw_file},
        {"--archive", RECORD_ARCHIVE, body_source::tar_bz2_tree},
        {"--archive10", RECORD_ARCHIVE_ALT, body_source::tar_bz2_tree},
        {"--archive-tar-bz2", RECORD_ARCHIVE, body_source::raw_file},
        {"--archive10-tar-bz2", RECORD_ARCHIVE_ALT, body_source::raw_file},
        {"--archive-from", RECORD_ARCHIVE, body_source::tar_bz2_import},
        {"--archive-tar-zst", RECORD_ARCHIVE_ZSTD, body_source::raw_file},
        {"--script", RECORD_SETUP_SCRIPT, body_source::bzip2_file},
        {"--program", RECORD_EMBEDDED_PROGRAM, body_source::raw_file},
        {"--uninstall-script", RECORD_UNINSTALL_SCRIPT, body_source::bzip2_file},
        {"--license", RECORD_LICENSE, body_source::raw_file},
    };
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](int offset) -> const char * { return i + offset < argc ? argv[i + offset] : nullptr; };
        if (arg == "--help" || arg == "-h") {
            request->help = true;
            return 0;
        }
        if (arg == "-o" || arg == "--stub" || arg == "--sign") {
            if (!value(1)) return usage_error("%s needs a value", arg.c_str());
            (arg == "-o" ? request->output : arg == "--stub" ? request->stub : request->signing_key) = argv[++i];
            continue;
        }
        if (arg == "--arch") {
            if (!value(1)) return usage_error("%s needs a value", arg.c_str());
            if (!*value(1)) return usage_error("%s needs an architecture, not an empty name", arg.c_str());
            request->arch = argv[++i];
            continue;
        }
        if (arg == "--dereference" || arg == "--quiet") {
            (arg == "--quiet" ? request->quiet : request->dereference) = true;
            continue;
        }
        if (arg == "--scripts-must-succeed") {
            request->scripts_must_succeed = true;
            continue;
        }
        if (arg == "--default-dir") {
            if (!value(1)) return usage_error("%s needs a value", arg.c_str());
            if (!*value(1)) return usage_error("%s needs a directory, not an empty name", arg.c_str());
            request->default_dir = argv[++i];
            continue;
        }
        if (arg == "--name" || arg == "--version") {
            if (!value(1)) return usage_error("%s needs a value", arg.c_str());
            (arg == "--name" ? request->package_name : request->package_version) = argv[++i];
            continue;
        }
        if (arg == "-v" || arg == "--verbose") {
            request->verbose = true;
            continue;
        }
        if (arg == "--threads") {
            if (!value(1)) return usage_error("%s needs a value", arg.c_str());
            if (!parse_thread_count(argv[i + 1], &request->threads))
                return usage_error("--threads %s is not a number from 1 to 64", argv[i + 1]);
            ++i;
            continue;
        }
        if (arg == "--codec") {
            if (!value(1)) return usage_error("%s needs a value", arg.c_str());
            const std::string codec = argv[++i];
            if (codec != "bzip2" && codec != "zstd")
                return usage_error("--codec %s is neither bzip2 nor zstd", codec.c_str());
            request->codec = codec == "zstd" ? CODEC_ZSTD : CODEC_BZIP2;
            continue;
        }
        if (arg == "--level") {
            if (!value(1)) return usage_error("%s needs a value", arg.c_str());
            char *end = nullptr;
            errno = 0;
            long level = std::strtol(argv[i + 1], &end, 10);
            if (errno != 0 || end == argv[i + 1] || *end != 0 || level < 1 || level > ZSTD_MAX_LEVEL)
                return usage_error("--level %s is not a number from 1 to 19", argv[i + 1]);
            request->level = static_cast<int>(level);
            ++i;
            continue;
        }
        if (arg == "--archive-from-max-bytes" || arg == "--archive-from-max-members") {
            if (!value(1)) return usage_error("%s needs a value", arg.c_str());
            const bool bytes = arg == "--archive-from-max-bytes";
            if (!parse_limit(argv[i + 1], bytes, bytes ? &request->limits.bytes : &request->limits.members))
                return usage_error(bytes ? "--archive-from-max-bytes %s is not a size (a number, or one ending in "
                                           "K, M, G or T)"
                                         : "--archive-from-max-members %s is not a positive number",
                                   argv[i + 1]);
            ++i;
            continue;
        }
        if (arg == "--raw-record") {
            uint8_t type = 0;
            if (!value(1) || !value(2)) return usage_error("%s needs a type and a file", arg.c_str());
            if (!parse_type(argv[i + 1], &type))
                return usage_error("--raw-record type %s is not a number from 0 to 255", argv[i + 1]);
            request->records.push_back({arg, type, body_source::raw_file, argv[i + 2]});
            i += 2;
            continue;
        }
        const simple_option *match = nullptr;
        for (const simple_option &option : record_options)
            if (arg == option.name) match = &option;
        if (!match) return usage_error("unknown argument %s", arg.c_str());
        if (!value(1)) return usage_error("%s needs a value", arg.c_str());
        request->records.push_back({arg, match->type, match->source, argv[++i]});
    }
    if (request->output.empty()) return usage_error("%s", "no output file given (-o OUTPUT)");
    // bzip2 bodies are always written at -9, the stream `bzip2 -9` writes.
    if (request->level != 0 && request->codec != CODEC_ZSTD)
        return usage_error("%s", "--level needs --codec zstd");
    // Compressed records written by kvpack take the codec's types; --archive10
    // names type 10, which is a bzip2 archive by definition.
    if (request->codec == CODEC_ZSTD)
        for (record_spec &record : request->records) {
            if (record.option == "--archive" || record.option == "--archive-from") record.type = RECORD_ARCHIVE_ZSTD;
            if (record.option == "--script") record.type = RECORD_SETUP_SCRIPT_ZSTD;
        }
    return 0;
}

// Fills in the installer program for the architecture asked for unless
// --stub named one; under -v says which one is used. A --stub for another
// machine than an --arch given with it is refused: one of the two is a
// mistake, and the package would not start where it is meant to.
bool choose_stub(build_request *request) {
    std::string where = "given with --stub";
    if (!request->arch.empty() && !arch_known(request->arch)) return false;
    if (request->stub.empty()) {
        const std::string arch = request->arch.empty() ? kv::format::BUILD_ARCH : request->arch;
        found_stub stub;
        if (!find_default_stub(KVPACK_INSTALLED_STUB_DIR, arch, &stub)) return false;
        request->stub = stub.path;
        where = (request->arch.empty() ? "the default, " : "for " + arch + ", ") + stub.where;
    } else if (!request->arch.empty()) {
        const std::string stub_arch = program_arch(request->stub);
        if (!stub_arch.empty() && stub_arch != request->arch) {
            std::fprintf(stderr, "kvpack: --stub %s is an installer program for %s, not for --arch %s\n",
                         request->stub.c_str(), stub_arch.c_str(), request->arch.c_str());
            return false;
        }
    }
    if (request->verbose)
        std::printf("kvpack: installer program %s (%s)\n", resolved_path(request->stub).c_str(), where.c_str());
    return true;
}

void report_written(const build_request &request) {
    struct stat status;
    if (::stat(request.output.c_str(), &status) != 0) return;
    size_t records = request.records.size();
    std::printf("kvpack: wrote %s: %ju bytes, %zu record%s\n", request.output.c_str(),
                static_cast<uintmax_t>(status.st_size), records, records == 1 ? "" : "s");
}

bool check_environment_entry(const record_spec &record) {
    std::string problem = environment_entry_problem(record.argument);
    if (!problem.empty()) return fail("environment entry '%s' %s", record.argument.c_str(), problem.c_str());
    if (record.argument.size() > ENVIRONMENT_RECORD_MAX)
        return fail("environment entry '%.40s...' is %zu bytes long; at most %zu are allowed",
                    record.argument.c_str(), record.argument.size(), static_cast<size_t>(ENVIRONMENT_RECORD_MAX));
    return true;
}

// Archives, scripts and programs act in the working directory: before the
// first welcome record that is wherever the user started the installer.
void warn_about_records_before_welcome(const build_request &request) {
    for (const record_spec &record : request.records) {
        if (record.type == RECORD_WELCOME) return;
        if (record.option == "--raw-record" || record.type == RECORD_ENVIRONMENT || record.type == RECORD_LICENSE ||
            record.type == RECORD_UNINSTALL_SCRIPT)
            continue;
        std::fprintf(stderr,
                     "kvpack: warning: %s %s comes before the first --welcome record; the installer "
                     "carries it out in the directory it is started from\n",
                     record.option.c_str(), record.argument.c_str());
    }
}

// Imported archives wait beside the output, on the disk the package goes to,
// rather than in a temporary directory that may live in memory.
std::string spool_directory(const std::string &output) {
    size_t slash = output.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : output.substr(0, slash);
}

// A file named on the command line is opened once, here, and stored later
// through the same descriptor: only regular files (a device or a FIFO would
// never end, or block), and a name given as a link means what it points to.
bool open_record_file(record_spec *record) {
    struct stat status;
    if (::stat(record->argument.c_str(), &status) != 0)
        return fail("cannot read %s (%s): %s", record->argument.c_str(), record->option.c_str(), std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        return fail("%s (%s) is not a regular file", record->argument.c_str(), record->option.c_str());
    const file_identity seen = identity_of(status);
    return input_open(record->argument, &seen, true, &record->file);
}

// The name becomes a file name on every target (NAME.receipt), so it keeps
// to a small portable alphabet; the version is only ever shown.
bool check_identity(const build_request &request) {
    const std::string &name = request.package_name;
    const std::string &version = request.package_version;
    if (name.empty() != version.empty())
        return fail("--name and --version go together: a package has both or neither");
    if (name.empty()) return true;
    if (!package_name_valid(name))
        return fail("--name %s: a name is 1 to %zu letters, digits, '.', '_', '-' and '+', and not \".\" or \"..\"",
                    name.c_str(), PACKAGE_NAME_MAX);
    for (unsigned char c : version)
        if (c < 0x20 || c == 0x7f) return fail("--version: a version holds no control characters");
    return true;
}

// Checks that need no output: entries, whole trees, and sizes known before
// writing. Every tree is scanned, and all their problems listed, before
// anything is compressed.
bool check_request(build_request *request) {
    if (request->records.empty())
        return fail("a package needs at least one record (--env, --welcome, --archive, --script, --program)");
    if (!check_identity(*request)) return false;
    // License records go ahead of everything else they were listed with: an
    // installer that does not know the type stops at the first one it meets,
    // so an older installer then stops before it has installed anything.
    std::stable_partition(request->records.begin(), request->records.end(),
                          [](const record_spec &record) { return record.option == "--license"; });
    // First of all records, so that every welcome record and every program
    // sees them.
    if (request->scripts_must_succeed)
        request->records.insert(request->records.begin(),
                                {"--scripts-must-succeed", RECORD_ENVIRONMENT, body_source::text,
                                 std::string(SCRIPTS_MUST_SUCCEED_VARIABLE) + "=1"});
    if (!request->default_dir.empty())
        request->records.insert(request->records.begin(),
                                {"--default-dir", RECORD_ENVIRONMENT, body_source::text,
                                 std::string(DEFAULT_DIR_VARIABLE) + "=" + request->default_dir});
    if (!request->package_version.empty())
        request->records.insert(request->records.begin(),
                                {"--version", RECORD_ENVIRONMENT, body_source::text,
                                 std::string(PACKAGE_VERSION_VARIABLE) + "=" + request->package_version});
    if (!request->package_name.empty())
        request->records.insert(request->records.begin(),
                                {"--name", RECORD_ENVIRONMENT, body_source::text,
                                 std::string(PACKAGE_NAME_VARIABLE) + "=" + request->package_name});
    uint64_t known_size = PACKAGE_HEADER_SIZE;
    tree_scan_options scan_options;
    scan_options.dereference = request->dereference;
    if (::stat(request->output.c_str(), &scan_options.skip) != 0) scan_options.skip = {};
    std::vector<const tree_scan_result *> scans;
    bool foreign_ok = true;  // every given .tar.bz2 is checked, and all problems listed
    for (record_spec &record : request->records) {
        known_size += RECORD_HEAD_SIZE;
        if (record.source == body_source::text) {
            if (!check_environment_entry(record)) return false;
            known_size += record.argument.size();
        } else if (record.source == body_source::raw_file || record.source == body_source::bzip2_file) {
            if (!open_record_file(&record)) return false;
            if (record.source == body_source::raw_file) known_size += record.file.size;
            if (record.option == "--archive-tar-bz2" || record.option == "--archive10-tar-bz2" ||
                record.option == "--archive-tar-zst")
                foreign_ok = check_foreign_archive(record.file, record.option, record_type_codec(record.type)) &&
                             foreign_ok;
        } else if (record.source == body_source::tar_bz2_tree) {
            if (!scan_tree(record.argument, scan_options, &record.tree)) return false;
            scans.push_back(&record.tree);
        } else if (record.source == body_source::tar_bz2_import) {
            record.spool = std::make_unique<archive_spool>();
            if (!import_archive(record.argument, record.option, spool_directory(request->output), scan_options,
                                request->limits, record.spool.get(), &record.tree))
                return false;
            scans.push_back(&record.tree);
        }
    }
    if (report_tree_problems(scans) > 0 || !foreign_ok) return false;
    if (request->verbose)
        for (const tree_scan_result *scan : scans)
            for (const tree_problem &linked : scan->hard_linked)
                std::printf("kvpack: %s %s\n", linked.path.c_str(), linked.reason.c_str());
    // Compressed bodies are checked while they are written.
    if (known_size >= PACKAGE_SIZE_LIMIT)
        return fail("the package would be %ju bytes long; it must stay below 4 GiB",
                    static_cast<uintmax_t>(known_size));
    warn_about_records_before_welcome(*request);
    return true;
}

bool write_tree_record(package_writer *writer, const record_spec &record, bool show_progress) {
    progress_meter progress;
    progress_begin(&progress, show_progress, record.argument, record.tree.files, record.tree.bytes);
    bool ok = write_tar_bz2_of_tree(writer, record.argument, record.tree, &progress);
    progress_end(&progress);
    return ok;
}

bool write_record(package_writer *writer, const record_spec &record, bool show_progress) {
    if (!package_begin_record(writer, record.type)) return false;
    use_codec(record_type_codec(record.type));
    bool ok = false;
    switch (record.source) {
    case body_source::text:
        ok = package_write(writer, record.argument.data(), record.argument.size());
        break;
    case body_source::raw_file: ok = package_write_file(writer, record.file); break;
    case body_source::bzip2_file: ok = compress_file(writer, record.file); break;
    case body_source::tar_bz2_tree:
    case body_source::tar_bz2_import: ok = write_tree_record(writer, record, show_progress); break;
    }
    return ok && package_end_record(writer);
}

int build(build_request *request) {
    if (!check_request(request)) return 1;
    secret_key_buffer secret_key;
    set_compression({request->codec, request->level, request->threads ? request->threads : default_compress_threads()});
    bool show_progress = !request->quiet && ::isatty(STDERR_FILENO);
    package_writer writer;
    if (!request->signing_key.empty()) {
        if (!load_secret_key(request->signing_key, secret_key.bytes)) return 1;
        writer.signing_key = secret_key.bytes;
    }
    bool ok = package_begin(&writer, request->output, request->stub);
    for (size_t i = 0; ok && i < request->records.size(); ++i)
        ok = write_record(&writer, request->records[i], show_progress);
    ok = ok && package_finish(&writer);
    if (!ok) {
        package_abandon(&writer);
        return 1;
    }
    if (request->verbose) report_written(*request);
    return 0;
}

int run(int argc, char **argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(HELP_TEXT, stdout);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("kvpack v%d.%03d\n", KVPACK_VERSION_MAJOR, KVPACK_VERSION_MINOR);
        return 0;
    }
    if (argc < 2) return usage_error("%s", "no command given");
    static const struct {
        const char *name;
        int (*run)(int argc, char **argv);
    } inspect_commands[] = {{"list", list_command},     {"verify", verify_command}, {"extract", extract_command},
                            {"keygen", keygen_command}, {"sign", sign_command}};
    for (const auto &command : inspect_commands)
        if (std::strcmp(argv[1], command.name) == 0) return command.run(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "build") != 0)
        return usage_error("unknown command %s (the commands are build, list, verify, extract, keygen and sign)",
                           argv[1]);
    build_request request;
    if (int status = parse_build_arguments(argc, argv, &request)) return status;
    if (request.help) {
        std::fputs(HELP_TEXT, stdout);
        return 0;
    }
    if (!choose_stub(&request)) return 1;
    return build(&request);
}

}  // namespace
}  // namespace kvpack

int main(int argc, char **argv) { return kvpack::run(argc, argv); }
