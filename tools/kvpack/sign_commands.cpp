/*
 * Turns the arguments of keygen and sign into calls of the signing functions. Both check options
 * and operands before they touch a file. The exit status is 0 on success, 1 when the work itself
 * fails, and USAGE_ERROR for bad arguments or a secret key that cannot be loaded.
 */
#include "sign_commands.hpp"

#include <fcntl.h>

#include <cstdio>
#include <string>

#include "signing.hpp"
#include "subcommand_arguments.hpp"

namespace kvpack {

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
    // Opened read-write because the signature goes into this same file; a failed open skips the
    // signing.
    bool ok = open_for_reading(args.operands[0].c_str(), &package, O_RDWR) &&
              sign_package(package.fd, args.operands[0], secret_key.bytes);
    return ok ? 0 : 1;
}

}  // namespace kvpack
