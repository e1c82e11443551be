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
#include "command_options.hpp"
#include "lib/string/terminal_text.hpp"
#include "report.hpp"
#include "parallel_bzip2.hpp"
#include "signing.hpp"
#include "stub_lookup.hpp"
#include "thread_count.hpp"

namespace kvpack {
namespace {

using namespace kv::format;

constexpr int USAGE_ERROR = 2;

// The command's help: on standard output when asked for, else after the
// problem on standard error.
int usage(option_command command, const char *problem) {
    if (problem) {
        std::fprintf(stderr, "kvpack: %s\n", problem);
        write_help(stderr, command, false);
        return USAGE_ERROR;
    }
    write_help(stdout, command, false);
    return 0;
}

struct open_package {
    int fd = -1;
    uint64_t size = 0;
    ~open_package() {
        if (fd >= 0) ::close(fd);
    }
};

bool open_for_reading(const char *path, open_package *package, int flags = O_RDONLY) {
    package->fd = ::open(path, flags);
    struct stat status;
    if (package->fd < 0 || ::fstat(package->fd, &status) != 0)
        return fail("cannot open %s: %s", path, std::strerror(errno));
    if (!S_ISREG(status.st_mode)) return fail("%s is not a regular file", path);
    package->size = static_cast<uint64_t>(status.st_size);
    return true;
}

// Splits the command's options, as its rows in the table give them, from
// operands.
struct parsed_arguments {
    std::vector<option_key> flags;                             // options without a value
    std::vector<std::pair<option_key, std::string>> values;  // options with one
    std::vector<std::string> operands;
    std::string error;
    bool help = false;

    bool has(option_key flag) const {
        for (option_key f : flags)
            if (f == flag) return true;
        return false;
    }
    const std::string *value(option_key option) const {
        const std::string *found = nullptr;
        for (const auto &[key, value] : values)
            if (key == option) found = &value;
        return found;
    }
};

parsed_arguments parse(int argc, char **argv, option_command command) {
    parsed_arguments parsed;
    bool options_done = false;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            parsed.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        const option_spec *option = find_option(command, arg);
        if (!option) {
            parsed.error = "unknown option " + arg;
            return parsed;
        }
        if (option->key == KEY_HELP || option->key == KEY_HELP_ALL) {
            parsed.help = true;
        } else if (!option->value_name) {
            parsed.flags.push_back(option->key);
        } else if (i + 1 >= argc) {
            parsed.error = arg + " needs a value";
            return parsed;
        } else {
            parsed.values.emplace_back(option->key, argv[++i]);
        }
    }
    return parsed;
}

// The decoding threads: --threads N, else the default. False (with the
// reason in args.error) when N is not a thread count.
bool decoding_threads(parsed_arguments &args, int *threads) {
    *threads = default_compress_threads();
    const std::string *given = args.value(KEY_THREADS);
    if (!given || parse_thread_count(given->c_str(), threads)) return true;
    args.error = "--threads " + *given + " is not a number from 1 to 64";
    return false;
}

}  // namespace

int list_command(int argc, char **argv) {
    parsed_arguments args = parse(argc, argv, COMMAND_LIST);
    int threads = 1;
    if (args.help) return usage(COMMAND_LIST, nullptr);
    if (!args.error.empty() || !decoding_threads(args, &threads)) return usage(COMMAND_LIST, args.error.c_str());
    if (args.operands.size() != 1) return usage(COMMAND_LIST, "list takes one PACKAGE");
    open_package package;
    if (!open_for_reading(args.operands[0].c_str(), &package)) return 1;
    kv::inspect::list_options options;
    options.format = args.has(KEY_JSON) ? kv::inspect::LIST_JSON : kv::inspect::LIST_TEXT;
    options.script_text = args.has(KEY_SCRIPT_TEXT);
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
    parsed_arguments args = parse(argc, argv, COMMAND_VERIFY);
    int threads = 1;
    if (args.help) return usage(COMMAND_VERIFY, nullptr);
    if (!args.error.empty() || !decoding_threads(args, &threads)) return usage(COMMAND_VERIFY, args.error.c_str());
    if (args.operands.size() != 1) return usage(COMMAND_VERIFY, "verify takes one PACKAGE");
    const char *path = args.operands[0].c_str();
    unsigned char trusted_key[SIGNATURE_PUBLIC_KEY_SIZE];
    const std::string *key_path = args.value(KEY_KEY);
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
    return kv::inspect::extract_package(package.fd, package.size, args.operands[1].c_str(), args.has(KEY_WRITE_SCRIPTS),
                                        stdout, stderr, threads);
}

int keygen_command(int argc, char **argv) {
    parsed_arguments args = parse(argc, argv, COMMAND_KEYGEN);
    if (args.help) return usage(COMMAND_KEYGEN, nullptr);
    if (!args.error.empty()) return usage(COMMAND_KEYGEN, args.error.c_str());
    if (args.operands.size() != 1 || args.operands[0].empty()) return usage(COMMAND_KEYGEN, "keygen takes one NAME");
    if (!generate_key_pair(args.operands[0])) return 1;
    std::printf("wrote %s.key (keep it secret) and %s.pub\n", args.operands[0].c_str(), args.operands[0].c_str());
    return 0;
}

int sign_command(int argc, char **argv) {
    parsed_arguments args = parse(argc, argv, COMMAND_SIGN);
    if (args.help) return usage(COMMAND_SIGN, nullptr);
    if (!args.error.empty()) return usage(COMMAND_SIGN, args.error.c_str());
    const std::string *key_path = args.value(KEY_KEY);
    if (!key_path) return usage(COMMAND_SIGN, "sign needs --key NAME.key");
    if (args.operands.size() != 1) return usage(COMMAND_SIGN, "sign takes one PACKAGE");
    secret_key_buffer secret_key;
    if (!load_secret_key(*key_path, secret_key.bytes)) return USAGE_ERROR;
    open_package package;
    bool ok = open_for_reading(args.operands[0].c_str(), &package, O_RDWR) &&
              sign_package(package.fd, args.operands[0], secret_key.bytes);
    return ok ? 0 : 1;
}

}  // namespace kvpack
