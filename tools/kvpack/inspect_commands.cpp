/*
 * Runs the three commands that look at a finished package. Each one parses its words, settles help
 * and command-line errors, opens the package, and hands the descriptor and size to kv::inspect,
 * which does the reading; the count or status that comes back decides the exit status. The checks
 * run in that order so that a wrong command line is reported before any package is opened. verify
 * goes further than the others: after the content check it reads the header itself to report the
 * installer program and the signature, then closes with a one-line verdict.
 */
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
#include "lib/signal/interrupt.hpp"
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

// The decoding threads: --threads N, else the default. False (with the
// reason in args.error) when N is not a thread count.
bool decoding_threads(parsed_arguments &args, int *threads) {
    *threads = default_compress_threads();
    // Null when the option was not given, which leaves the default set above in place.
    const std::string *given = args.value(KEY_THREADS);
    // A successful parse overwrites the default through the same pointer.
    if (!given || parse_thread_count(given->c_str(), threads)) return true;
    // The callers test this result and then pass args.error to usage, so the text must be set
    // before returning false. For "--threads abc" it reads "--threads abc is not a number from 1
    // to 64".
    args.error = "--threads " + *given + " is not a number from 1 to 64";
    return false;
}

}  // namespace

// Returns 0 only when the listing found no problem and was written out; a package that cannot be
// opened, a problem found or a failed flush gives 1.
int list_command(int argc, char **argv) {
    parsed_arguments args = parse(argc, argv, COMMAND_LIST);
    int threads = 1;
    if (args.help) return usage(COMMAND_LIST, nullptr);
    // The parser's own error is tested first, and the short circuit then skips decoding_threads,
    // which could otherwise replace that message with its own.
    if (!args.error.empty() || !decoding_threads(args, &threads)) return usage(COMMAND_LIST, args.error.c_str());
    if (args.operands.size() != 1) return usage(COMMAND_LIST, "list takes one PACKAGE");
    open_package package;
    if (!open_for_reading(args.operands[0].c_str(), &package)) return 1;
    kv::inspect::list_options options;
    options.format = args.has(KEY_JSON) ? kv::inspect::LIST_JSON : kv::inspect::LIST_TEXT;
    options.script_text = args.has(KEY_SCRIPT_TEXT);
    // The pointer stays valid through the listing because args lives until the function returns.
    options.name = args.operands[0].c_str();
    options.threads = threads;
    unsigned problems = kv::inspect::list_package(package.fd, package.size, options, stdout);
    // stdout is buffered, so a full disk may show up only here; without this flush a cut-off
    // listing could still exit with 0.
    if (std::fflush(stdout) != 0) {
        fail("cannot write the listing: %s", std::strerror(errno));
        return 1;
    }
    return problems == 0 ? 0 : 1;
}

int verify_command(int argc, char **argv) {
    parsed_arguments args = parse(argc, argv, COMMAND_VERIFY);
    int threads = 1;
    if (args.help) return usage(COMMAND_VERIFY, nullptr);
    if (!args.error.empty() || !decoding_threads(args, &threads)) return usage(COMMAND_VERIFY, args.error.c_str());
    if (args.operands.size() != 1) return usage(COMMAND_VERIFY, "verify takes one PACKAGE");
    const char *path = args.operands[0].c_str();
    unsigned char trusted_key[SIGNATURE_PUBLIC_KEY_SIZE];
    const std::string *key_path = args.value(KEY_KEY);
    // A key that cannot be loaded ends the command before the package is opened, with a status
    // that scripts can tell from SIGNATURE_FAILED. trusted_key is filled only when key_path is
    // set, and is read below under the same condition.
    if (key_path && !load_public_key(*key_path, trusted_key)) return USAGE_ERROR;
    open_package package;
    if (!open_for_reading(path, &package)) return 1;

    // Progress is shown only on a terminal, so a redirected standard error does not collect it.
    FILE *progress = ::isatty(STDERR_FILENO) ? stderr : nullptr;
    unsigned problems = kv::inspect::check_package(package.fd, package.size, stdout, progress, threads);

    // The signature: checked against the trusted key when one is given,
    // otherwise only reported.
    int status = problems == 0 ? 0 : 1;
    const uint64_t marker_offset = find_marker(package.fd, package.size);
    package_header header;
    const bool have_header = read_header(package.fd, marker_offset, &header) == HEADER_OK;
    signature_block block;
    // Without a readable header the block is not parsed, since header.bytes would hold nothing to
    // rely on; the state then counts as no signature.
    const signature_state state = have_header ? read_signature_block(header.bytes, &block) : SIGNATURE_NONE;
    char key_hex[KEY_HEX_SIZE] = {};
    if (state == SIGNATURE_PRESENT) key_to_hex(block.public_key, key_hex);
    // A marker closer to the start than ELF_ARCH_HEAD_SIZE leaves no room for an ELF header in
    // front of it, so the program is reported as unknown.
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
        // This replaces a 1 set for content problems: a damaged package that also fails the
        // signature check exits with 3.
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
    // With 2 problems and a failed signature the last line ends in "2 problems, signature check
    // FAILED"; with 1 problem and no failure, in "1 problem".
    if (problems == 0 && !signature_failed) std::printf("%s: intact\n", shown.c_str());
    else if (problems == 0) std::printf("%s: %s\n", shown.c_str(), signature_failed);
    else
        std::printf("%s: %u problem%s%s%s\n", shown.c_str(), problems, problems == 1 ? "" : "s",
                    signature_failed ? ", " : "", signature_failed ? signature_failed : "");
    return status;
}

int extract_command(int argc, char **argv) {
    parsed_arguments args = parse(argc, argv, COMMAND_EXTRACT);
    int threads = 1;
    if (args.help) return usage(COMMAND_EXTRACT, nullptr);
    if (!args.error.empty() || !decoding_threads(args, &threads)) return usage(COMMAND_EXTRACT, args.error.c_str());
    if (args.operands.size() != 2) return usage(COMMAND_EXTRACT, "extract takes a PACKAGE and a DIR");
    open_package package;
    if (!open_for_reading(args.operands[0].c_str(), &package)) return 1;
    // Modes come out as the installer makes them.
    ::umask(022);
    // An interrupt leaves no temporary file of the writer in DIR.
    kv::handle_interrupts({});
    // The result becomes the exit status unchanged. The umask and the interrupt handling apply to
    // the whole process, so both are set before this call creates its first file; under 022 a file
    // requested with mode 0666 comes out as 0644.
    return kv::inspect::extract_package(package.fd, package.size, args.operands[1].c_str(), args.has(KEY_WRITE_SCRIPTS),
                                        stdout, stderr, threads);
}

}  // namespace kvpack
