#include "inspect_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "format/reader.hpp"
#include "format/signature_block.hpp"
#include "inspect/inspect.hpp"
#include "format/elf_arch.hpp"
#include "lib/string/terminal_text.hpp"
#include "report.hpp"
#include "subcommand_arguments.hpp"
#include "parallel_bzip2.hpp"
#include "signing.hpp"
#include "stub_lookup.hpp"
#include "thread_count.hpp"

namespace kvpack {
namespace {

using namespace kv::format;

const char LIST_HELP[] =
    "Usage: kvpack list [--json] [--script] [--threads N] PACKAGE\n"
    "Shows the header (marker offset, payload length, stored and computed CRC,\n"
    "signature state) and every record with its content. Nothing is run.\n"
    "  --json       one JSON document (the shape is in the README)\n"
    "  --script     also print the text of setup scripts, line by line\n"
    "  --threads N  decode archives on N threads, 1 to 64 (default: the CPUs\n"
    "               kvpack may use, at most 8); the listing is the same whatever N\n"
    "Exit status: 0 intact, 1 problems were met (listed at the end), 2 usage.\n";
const char VERIFY_HELP[] =
    "Usage: kvpack verify [--key NAME.pub] [--threads N] PACKAGE\n"
    "Checks what the installer checks as it starts (marker, size, CRC), decodes\n"
    "every compressed record completely (bzip2 stream and block CRCs, tar\n"
    "headers, sizes, end block), and reports whatever the installer would not\n"
    "install faithfully. One line per problem. With --key, the signature must\n"
    "be one made with that key over this very file. Nothing is run.\n"
    "  --threads N  decode archives on N threads, 1 to 64 (default: the CPUs\n"
    "               kvpack may use, at most 8); the report is the same whatever N\n"
    "Exit status: 0 intact, 1 problems, 2 usage, 3 (with --key) signature\n"
    "missing, made with another key, or not matching the file.\n";
const char EXTRACT_HELP[] =
    "Usage: kvpack extract [--scripts] [--threads N] PACKAGE DIR\n"
    "Writes what the installer would unpack below its install directory into\n"
    "DIR (created if missing), with the same names and modes. Nothing is run.\n"
    "Refuses a package that kvpack verify finds problems in, such as absolute\n"
    "member names or names with \"..\" components.\n"
    "  --scripts  also write setup scripts and embedded programs as\n"
    "             DIR/record-N.sh and DIR/record-N.program (mode 0644); a\n"
    "             package with an archive member at such a name is refused\n"
    "  --threads N  decode archives on N threads, 1 to 64 (default: the CPUs\n"
    "               kvpack may use, at most 8)\n"
    "Exit status: 0 extracted, 1 refused or failed, 2 usage.\n";
// The decoding threads: --threads N, else the default. False (with the
// reason in args.error) when N is not a thread count.
bool decoding_threads(parsed_arguments &args, int *threads) {
    *threads = default_compress_threads();
    const std::string *given = args.value("--threads");
    if (!given || parse_thread_count(given->c_str(), threads)) return true;
    args.error = "--threads " + *given + " is not a number from 1 to 64";
    return false;
}

}  // namespace

int list_command(int argc, char **argv) {
    parsed_arguments args = parse(argc, argv, {"--json", "--script"}, {"--threads"});
    int threads = 1;
    if (args.help) return usage(LIST_HELP, nullptr);
    if (!args.error.empty() || !decoding_threads(args, &threads)) return usage(LIST_HELP, args.error.c_str());
    if (args.operands.size() != 1) return usage(LIST_HELP, "list takes one PACKAGE");
    open_package package;
    if (!open_for_reading(args.operands[0].c_str(), &package)) return 1;
    kv::inspect::list_options options;
    options.format = args.has("--json") ? kv::inspect::LIST_JSON : kv::inspect::LIST_TEXT;
    options.script_text = args.has("--script");
    options.name = args.operands[0].c_str();
    options.threads = threads;
    unsigned problems = kv::inspect::list_package(package.fd, package.size, options, stdout);
    if (std::fflush(stdout) != 0) {
        fail("cannot write the listing: %s", std::strerror(errno));
        return 1;
    }
    return problems == 0 ? 0 : 1;
}

int verify_command(int argc, char **argv) {
    parsed_arguments args = parse(argc, argv, {}, {"--key", "--threads"});
    int threads = 1;
    if (args.help) return usage(VERIFY_HELP, nullptr);
    if (!args.error.empty() || !decoding_threads(args, &threads)) return usage(VERIFY_HELP, args.error.c_str());
    if (args.operands.size() != 1) return usage(VERIFY_HELP, "verify takes one PACKAGE");
    const char *path = args.operands[0].c_str();
    unsigned char trusted_key[SIGNATURE_PUBLIC_KEY_SIZE];
    const std::string *key_path = args.value("--key");
    if (key_path && !load_public_key(*key_path, trusted_key)) return USAGE_ERROR;
    open_package package;
    if (!open_for_reading(path, &package)) return 1;

    FILE *progress = ::isatty(STDERR_FILENO) ? stderr : nullptr;
    unsigned problems = kv::inspect::check_package(package.fd, package.size, stdout, progress, threads);

    // The signature: checked against the trusted key when one is given,
    // otherwise only reported.
    int status = problems == 0 ? 0 : 1;
    const uint64_t marker_offset = find_marker(package.fd, package.size);
    package_header header;
    const bool have_header = read_header(package.fd, marker_offset, &header) == HEADER_OK;
    signature_block block;
    const signature_state state = have_header ? read_signature_block(header.bytes, &block) : SIGNATURE_NONE;
    char key_hex[KEY_HEX_SIZE] = {};
    if (state == SIGNATURE_PRESENT) key_to_hex(block.public_key, key_hex);
    const std::string arch = have_header && marker_offset >= kv::format::ELF_ARCH_HEAD_SIZE ? program_arch(path) : "";
    std::printf("installer program: %s\n", arch.empty() ? "unknown (no ELF header before the marker)" : arch.c_str());
    if (key_path) {
        signature_verdict verdict =
            have_header ? check_signature(package.fd, marker_offset, package.size, header.bytes, trusted_key)
                        : SIGNATURE_ABSENT;
        switch (verdict) {
        case SIGNATURE_VALID:
            std::printf("signature: valid, made with %s\n", kv::escape_control_characters(*key_path).c_str());
            break;
        case SIGNATURE_ABSENT: std::printf("signature: MISSING (the package is unsigned)\n"); break;
        case SIGNATURE_OTHER_KEY: std::printf("signature: made with ANOTHER key, %s\n", key_hex); break;
        case SIGNATURE_INVALID: std::printf("signature: INVALID (the file was changed after signing)\n"); break;
        }
        if (verdict != SIGNATURE_VALID) status = SIGNATURE_FAILED;
    } else if (state == SIGNATURE_PRESENT) {
        std::printf("signature: signed by %s (not checked; give --key NAME.pub)\n", key_hex);
    } else if (state == SIGNATURE_NONE) {
        std::printf("signature: unsigned\n");
    }
    // The last line is the verdict: a package whose signature was asked for
    // and failed is never called intact.
    const std::string shown = kv::escape_control_characters(path);
    const char *signature_failed = status == SIGNATURE_FAILED ? "signature check FAILED" : nullptr;
    if (problems == 0 && !signature_failed) std::printf("%s: intact\n", shown.c_str());
    else if (problems == 0) std::printf("%s: %s\n", shown.c_str(), signature_failed);
    else
        std::printf("%s: %u problem%s%s%s\n", shown.c_str(), problems, problems == 1 ? "" : "s",
                    signature_failed ? ", " : "", signature_failed ? signature_failed : "");
    return status;
}

int extract_command(int argc, char **argv) {
    parsed_arguments args = parse(argc, argv, {"--scripts"}, {"--threads"});
    int threads = 1;
    if (args.help) return usage(EXTRACT_HELP, nullptr);
    if (!args.error.empty() || !decoding_threads(args, &threads)) return usage(EXTRACT_HELP, args.error.c_str());
    if (args.operands.size() != 2) return usage(EXTRACT_HELP, "extract takes a PACKAGE and a DIR");
    open_package package;
    if (!open_for_reading(args.operands[0].c_str(), &package)) return 1;
    // Modes come out as the installer makes them.
    ::umask(022);
    return kv::inspect::extract_package(package.fd, package.size, args.operands[1].c_str(), args.has("--scripts"),
                                        stdout, stderr, threads);
}

}  // namespace kvpack
