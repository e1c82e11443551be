// kvpack: builds an installer file from the installer program and a list of
// records given on the command line or in a manifest.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "archive_import.hpp"
#include "build_checks.hpp"
#include "bzip2_stream.hpp"
#include "command_options.hpp"
#include "record_compressor.hpp"
#include "foreign_archive.hpp"
#include "input_file.hpp"
#include "inspect_commands.hpp"
#include "manifest_command.hpp"
#include "manifest_reader.hpp"
#include "sign_commands.hpp"
#include "package_writer.hpp"
#include "progress.hpp"
#include "thread_count.hpp"
#include "stub_lookup.hpp"
#include "tar_directory.hpp"
#include "zstd_stream.hpp"
#include "tree_scan.hpp"
#include "format/elf_arch.hpp"
#include "format/package_format.hpp"
#include "lib/signal/interrupt.hpp"
#include "report.hpp"
#include "signing.hpp"

namespace kvpack {
namespace {

using namespace kv::format;

// Turns a command line into an installer file, or hands the remaining arguments to one of the
// inspect commands. For a build, control runs in one line: parse_build_arguments fills a
// build_request, choose_stub settles the installer program, check_request validates and completes
// the records, and write_record sends them one by one to a package_writer. The build_request is
// the state these steps share, and their order matters: checking opens files and scans trees, and
// writing later uses those descriptors and scan results instead of looking again. Command-line
// mistakes end with status 2, refusals and failed writes with status 1.
constexpr int USAGE_ERROR = 2;

// Filled in two stages. Parsing sets the first four fields; check_request then fills tree, spool
// or file, depending on source, and write_record relies on that having happened. The unique_ptr
// makes a record movable but not copyable, so it goes into the vector as a temporary and is passed
// on by pointer or reference.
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
    bool help = false;         // --help or --help-all anywhere: print it and build nothing
    bool help_all = false;     // --help-all
    std::string package_name;     // --name
    std::string package_version;  // --version
    body_codec codec = CODEC_BZIP2;  // --codec
    int level = 0;                   // --level; 0: the codec's default
    import_limits limits;            // --archive-from-max-bytes, --archive-from-max-members
};

// "neither bzip2 nor zstd", or "none of A, B and C" once there are more.
std::string codec_choices() {
    const size_t count = std::size(CODECS);
    std::string words = count == 2 ? "neither " : "none of ";
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) words += i + 1 < count ? ", " : count == 2 ? " nor " : " and ";
        words += CODECS[i].name;
    }
    return words;
}

// The manifest entry being taken, "FILE:LINE:COLUMN", or null for the
// command line: a mistake in a manifest is reported where it stands there.
const char *usage_origin = nullptr;

int usage_error(const char *format, const char *item) {
    std::fputs("kvpack: ", stderr);
    if (usage_origin) std::fprintf(stderr, "%s: ", usage_origin);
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

// Accepts a whole decimal number from 0 to 255 and leaves *type alone on failure. Each condition
// catches a different input: "" stops with end == text, "12x" leaves 'x' at *end, "256" and "-1"
// are out of range, and a number too large for long sets errno.
bool parse_type(const char *text, uint8_t *type) {
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like an error.
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != 0 || value < 0 || value > 255) return false;
    *type = static_cast<uint8_t>(value);
    return true;
}

// Takes one option of build and its value words; returns 0 or a usage-error
// status. Values are checked where they stand, so the first mistake on the
// line is the one reported.
int take_build_option(const option_spec &option, const char *const *values, build_request *request) {
    const char *value = values[0];
    switch (option.key) {
    case KEY_RECORD: request->records.push_back({option.name, option.record_type, option.source, value}); break;
    case KEY_RAW_RECORD: {
        uint8_t type = 0;
        if (!parse_type(value, &type)) return usage_error("--raw-record type %s is not a number from 0 to 255", value);
        request->records.push_back({option.name, type, body_source::raw_file, values[1]});
        break;
    }
    case KEY_HELP:
    case KEY_HELP_ALL:
        request->help = true;
        request->help_all = option.key == KEY_HELP_ALL;
        break;
    case KEY_OUTPUT: request->output = value; break;
    case KEY_STUB: request->stub = value; break;
    case KEY_SIGN: request->signing_key = value; break;
    case KEY_ARCH:
        if (!*value) return usage_error("%s needs an architecture, not an empty name", option.name);
        request->arch = value;
        break;
    case KEY_DEFAULT_DIR:
        if (!*value) return usage_error("%s needs a directory, not an empty name", option.name);
        request->default_dir = value;
        break;
    case KEY_NAME: request->package_name = value; break;
    case KEY_VERSION: request->package_version = value; break;
    case KEY_VERBOSE: request->verbose = true; break;
    case KEY_QUIET: request->quiet = true; break;
    case KEY_DEREFERENCE: request->dereference = true; break;
    case KEY_SCRIPTS_MUST_SUCCEED: request->scripts_must_succeed = true; break;
    case KEY_THREADS:
        if (!parse_thread_count(value, &request->threads))
            return usage_error("--threads %s is not a number from 1 to 64", value);
        break;
    case KEY_CODEC: {
        const codec_info *codec = codec_named(value);
        if (!codec) return usage_error(("--codec %s is " + codec_choices()).c_str(), value);
        request->codec = codec->codec;
        break;
    }
    case KEY_LEVEL: {
        char *end = nullptr;
        errno = 0;
        long level = std::strtol(value, &end, 10);
        if (errno != 0 || end == value || *end != 0 || level < 1 || level > ZSTD_MAX_LEVEL)
            return usage_error("--level %s is not a number from 1 to 19", value);
        request->level = static_cast<int>(level);
        break;
    }
    case KEY_MAX_BYTES:
        if (!parse_limit(value, true, &request->limits.bytes))
            return usage_error("--archive-from-max-bytes %s is not a size (a number, or one ending in K, M, G or T)",
                               value);
        break;
    case KEY_MAX_MEMBERS:
        if (!parse_limit(value, false, &request->limits.members))
            return usage_error("--archive-from-max-members %s is not a positive number", value);
        break;
    default: return usage_error("unknown argument %s", option.name);  // another command's key
    }
    return 0;
}

// Takes a manifest's options where --manifest stands, as if they were
// written there: its records go between those before and after it, and a
// setting given again later on the line overrides its.
int take_manifest(const char *path, build_request *request) {
    std::vector<manifest_option> options;
    std::string error;
    if (!read_manifest(path, &options, &error)) return usage_error("%s", error.c_str());
    for (const manifest_option &entry : options) {
        std::vector<const char *> values;
        for (const std::string &value : entry.values) values.push_back(value.c_str());
        values.push_back(nullptr);  // ends the words, as argv does
        usage_origin = entry.origin.c_str();
        const int status = take_build_option(*entry.option, values.data(), request);
        usage_origin = nullptr;
        if (status) return status;
    }
    return 0;
}

// Parses "build ..." arguments; returns 0 or a usage-error status. Records
// keep the order of the line: it is the order they are written in.
int parse_build_arguments(int argc, char **argv, build_request *request) {
    for (int i = 2; i < argc; ++i) {
        const option_spec *option = find_option(COMMAND_BUILD, argv[i]);
        if (!option) return usage_error("unknown argument %s", argv[i]);
        const int words = option_value_words(*option);
        if (i + words >= argc)
            return usage_error(("%s needs " + std::string(option->missing ? option->missing : "a value")).c_str(),
                               argv[i]);
        const int status = option->key == KEY_MANIFEST ? take_manifest(argv[i + 1], request)
                                                       : take_build_option(*option, argv + i + 1, request);
        if (status) return status;
        if (request->help) return 0;
        i += words;
    }
    if (request->output.empty()) return usage_error("%s", "no output file given (-o OUTPUT)");
    // bzip2 bodies are always written at -9, the stream `bzip2 -9` writes.
    if (request->level != 0 && request->codec != CODEC_ZSTD)
        return usage_error("%s", "--level needs --codec zstd");
    // Compressed records written by kvpack take the codec's types; --archive10
    // names type 10, which is a bzip2 archive by definition.
    const codec_info &codec = *codec_find(request->codec);
    for (record_spec &record : request->records) {
        if (record.option == "--archive" || record.option == "--archive-from") record.type = codec.archive_type;
        if (record.option == "--script") record.type = codec.script_type;
    }
    return 0;
}

// Fills in the installer program for the architecture asked for unless
// --stub named one; under -v says which one is used. A --stub for another
// machine than an --arch given with it is refused: one of the two is a
// mistake, and the package would not start where it is meant to.
bool choose_stub(build_request *request) {
    std::string where = "given with --stub";
    // Comes before the stub is looked at, so an unknown --arch is refused even when --stub is
    // given.
    if (!request->arch.empty() && !arch_known(request->arch)) return false;
    if (request->stub.empty()) {
        const std::string arch = request->arch.empty() ? kv::format::BUILD_ARCH : request->arch;
        found_stub stub;
        if (!find_default_stub(KVPACK_INSTALLED_STUB_DIR, arch, &stub)) return false;
        request->stub = stub.path;
        where = (request->arch.empty() ? "the default, " : "for " + arch + ", ") + stub.where;
    } else if (!request->arch.empty()) {
        const std::string stub_arch = program_arch(request->stub);
        // An empty answer from program_arch is not treated as a mismatch, so a stub whose machine
        // it does not name is accepted with whatever --arch says.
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

// Runs after the package is finished, so a failing stat only drops the message and the build still
// succeeds. The count includes records kvpack added: one --archive together with --name and
// --version is reported as 3 records.
void report_written(const build_request &request) {
    struct stat status;
    if (::stat(request.output.c_str(), &status) != 0) return;
    size_t records = request.records.size();
    std::printf("kvpack: wrote %s: %ju bytes, %zu record%s\n", request.output.c_str(),
                static_cast<uintmax_t>(status.st_size), records, records == 1 ? "" : "s");
}

// Applies to the entries made from options as well as to --env. The limit covers the name, the '='
// and the value together: KVINSTALL_DEFAULT_DIR= takes 22 bytes, so of the 1023 allowed, 1001
// remain for the directory.
bool check_environment_entry(const record_spec &record) {
    std::string problem = environment_entry_problem(record.argument);
    if (!problem.empty()) return fail("environment entry '%s' %s", record.argument.c_str(), problem.c_str());
    // The entry is cut to 40 characters in the message, as it is known to be long here.
    if (record.argument.size() > ENVIRONMENT_RECORD_MAX)
        return fail("environment entry '%.40s...' is %zu bytes long; at most %zu are allowed",
                    record.argument.c_str(), record.argument.size(), static_cast<size_t>(ENVIRONMENT_RECORD_MAX));
    return true;
}

// Archives, scripts and programs act in the working directory: before the
// first welcome record that is wherever the user started the installer.
void warn_about_records_before_welcome(const build_request &request) {
    for (const record_spec &record : request.records) {
        const record_type_info *row = record_type_find(record.type);
        if (row && row->kind == record_kind::welcome) return;
        if (record.option == "--raw-record" || !row || !row->acts_in_working_directory) continue;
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
                          [](const record_spec &record) {
                              const record_type_info *row = record_type_find(record.type);
                              return record.option != "--raw-record" && row && row->goes_first;
                          });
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

bool write_tree_record(package_writer *writer, const record_spec &record, bool show_progress,
                       const compression_choice &compression) {
    progress_meter progress;
    progress_begin(&progress, show_progress, record.argument, record.tree.files, record.tree.bytes);
    bool ok = write_tar_bz2_of_tree(writer, record.argument, record.tree, &progress, compression);
    progress_end(&progress);
    return ok;
}

// compression: the build's level and threads; the codec is the record type's
// (--archive10 stays a bzip2 record whatever --codec says).
bool write_record(package_writer *writer, const record_spec &record, bool show_progress,
                  compression_choice compression) {
    if (!package_begin_record(writer, record.type)) return false;
    compression.codec = record_type_codec(record.type);
    bool ok = false;
    switch (record.source) {
    case body_source::text:
        ok = package_write(writer, record.argument.data(), record.argument.size());
        break;
    case body_source::raw_file: ok = package_write_file(writer, record.file); break;
    case body_source::bzip2_file: ok = compress_file(writer, record.file, compression); break;
    case body_source::tar_bz2_tree:
    case body_source::tar_bz2_import: ok = write_tree_record(writer, record, show_progress, compression); break;
    }
    return ok && package_end_record(writer);
}

int build(build_request *request) {
    if (!check_request(request)) return 1;
    secret_key_buffer secret_key;
    const compression_choice compression = {request->codec, request->level,
                                            request->threads ? request->threads : default_compress_threads()};
    bool show_progress = !request->quiet && ::isatty(STDERR_FILENO);
    package_writer writer;
    if (!request->signing_key.empty()) {
        if (!load_secret_key(request->signing_key, secret_key.bytes)) return 1;
        writer.signing_key = secret_key.bytes;
    }
    bool ok = package_begin(&writer, request->output, request->stub);
    for (size_t i = 0; ok && i < request->records.size(); ++i)
        ok = write_record(&writer, request->records[i], show_progress, compression);
    ok = ok && package_finish(&writer);
    if (!ok) {
        package_abandon(&writer);
        return 1;
    }
    if (request->verbose) report_written(*request);
    return 0;
}

int run(int argc, char **argv) {
    const option_spec *option = argc >= 2 ? find_option(COMMAND_KVPACK, argv[1]) : nullptr;
    if (option && option->key == KEY_KVPACK_VERSION) {
        std::printf("kvpack v%d.%03d\n", KVPACK_VERSION_MAJOR, KVPACK_VERSION_MINOR);
        return 0;
    }
    if (option) {
        write_help(stdout, COMMAND_KVPACK, option->key == KEY_HELP_ALL);
        return 0;
    }
    if (argc < 2) return usage_error("%s", "no command given");
    static const struct {
        const char *name;
        int (*run)(int argc, char **argv);
    } inspect_commands[] = {{"list", list_command},     {"verify", verify_command}, {"extract", extract_command},
                            {"keygen", keygen_command}, {"sign", sign_command},
                            {"manifest", manifest_command}};
    for (const auto &command : inspect_commands)
        if (std::strcmp(argv[1], command.name) == 0) return command.run(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "build") != 0)
        return usage_error("unknown command %s (the commands are build, list, verify, extract, keygen, sign and manifest)",
                           argv[1]);
    build_request request;
    if (int status = parse_build_arguments(argc, argv, &request)) return status;
    if (request.help) {
        write_help(stdout, COMMAND_BUILD, request.help_all);
        return 0;
    }
    if (!choose_stub(&request)) return 1;
    // An interrupted build leaves no temporary output.
    kv::handle_interrupts({});
    return build(&request);
}

}  // namespace
}  // namespace kvpack

int main(int argc, char **argv) { return kvpack::run(argc, argv); }
