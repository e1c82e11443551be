#include "sign_commands.hpp"

#include <fcntl.h>

#include <cstdio>
#include <string>

#include "signing.hpp"
#include "subcommand_arguments.hpp"

namespace kvpack {
namespace {

const char KEYGEN_HELP[] =
    "Usage: kvpack keygen NAME\n"
    "Writes an Ed25519 key pair: NAME.key (secret, mode 0600) and NAME.pub.\n"
    "Existing files are never replaced.\n";
const char SIGN_HELP[] =
    "Usage: kvpack sign --key NAME.key PACKAGE\n"
    "Signs an intact package in place: the signature goes into the header's\n"
    "reserved bytes and the CRC is written anew, so the installer still\n"
    "accepts the file. An earlier signature is replaced.\n";

}  // namespace

int keygen_command(int argc, char **argv) {
    parsed_arguments args = parse(argc, argv, {}, {});
    if (args.help) return usage(KEYGEN_HELP, nullptr);
    if (!args.error.empty()) return usage(KEYGEN_HELP, args.error.c_str());
    if (args.operands.size() != 1 || args.operands[0].empty()) return usage(KEYGEN_HELP, "keygen takes one NAME");
    if (!generate_key_pair(args.operands[0])) return 1;
    std::printf("wrote %s.key (keep it secret) and %s.pub\n", args.operands[0].c_str(), args.operands[0].c_str());
    return 0;
}

int sign_command(int argc, char **argv) {
    parsed_arguments args = parse(argc, argv, {}, {"--key"});
    if (args.help) return usage(SIGN_HELP, nullptr);
    if (!args.error.empty()) return usage(SIGN_HELP, args.error.c_str());
    const std::string *key_path = args.value("--key");
    if (!key_path) return usage(SIGN_HELP, "sign needs --key NAME.key");
    if (args.operands.size() != 1) return usage(SIGN_HELP, "sign takes one PACKAGE");
    secret_key_buffer secret_key;
    if (!load_secret_key(*key_path, secret_key.bytes)) return USAGE_ERROR;
    open_package package;
    bool ok = open_for_reading(args.operands[0].c_str(), &package, O_RDWR) &&
              sign_package(package.fd, args.operands[0], secret_key.bytes);
    return ok ? 0 : 1;
}

}  // namespace kvpack
