#include "manifest_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "format/package_format.hpp"
#include "inspect/walk.hpp"
#include "lib/io/fd_io.hpp"
#include "report.hpp"
#include "stub_lookup.hpp"
#include "subcommand_arguments.hpp"

namespace kvpack {
namespace {

using namespace kv::format;

struct found_record {
    unsigned index;
    record_head head;
    std::string content;  // as the walk gives it: texts and programs as stored, scripts decoded
};

struct package_reading {
    int fd = -1;
    bool header_read = false;
    signature_state signature = SIGNATURE_NONE;
    std::vector<found_record> records;
};

void on_package(void *context, const kv::inspect::package_facts &facts) {
    auto *reading = static_cast<package_reading *>(context);
    reading->header_read = facts.scan.header == HEADER_OK;
    reading->signature = facts.signature;
}

void on_record(void *context, const kv::inspect::record_facts &record) {
    static_cast<package_reading *>(context)->records.push_back({record.index, record.head, {}});
}

void on_content(void *context, const kv::inspect::record_facts &, const unsigned char *bytes, size_t count) {
    static_cast<package_reading *>(context)->records.back().content.append(reinterpret_cast<const char *>(bytes),
                                                                           count);
}

// A TOML basic string.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The settings kvpack turns into environment records of its own.
struct identity_variable {
    const char *variable;
    const char *key;
    bool flag;  // a setting without a value: the entry says "=1"
};
const identity_variable IDENTITY_VARIABLES[] = {
    {PACKAGE_NAME_VARIABLE, "name", false},
    {PACKAGE_VERSION_VARIABLE, "version", false},
    {DEFAULT_DIR_VARIABLE, "default-dir", false},
    {SCRIPTS_MUST_SUCCEED_VARIABLE, "scripts-must-succeed", true},
};

const identity_variable *identity_of(std::string_view entry) {
    const size_t equals = entry.find('=');
    for (const identity_variable &identity : IDENTITY_VARIABLES)
        if (entry.substr(0, equals) == identity.variable) return &identity;
    return nullptr;
}

// The codec the package's own compressed records were written in: that of
// the first script or archive of a type --codec chooses.
const codec_info &package_codec(const std::vector<found_record> &records) {
    for (const found_record &record : records)
        for (const codec_info &codec : CODECS)
            if (record.head.type == codec.archive_type || record.head.type == codec.script_type) return codec;
    return *codec_find(DEFAULT_CODEC);
}

// One record as a manifest table, and the file it names: the option that
// stores that file as it was, so that a build from the manifest gives the
// record again. Archives are named by their stored bodies; their trees are
// what kvpack extract writes.
struct record_entry {
    std::string table;       // "[[script]]\npath = ..." without the path line
    std::string file;        // beside the manifest; empty for environment entries
    std::string body;        // what goes into it
};

std::string file_name(const found_record &record, const char *suffix) {
    return "record-" + std::to_string(record.index) + suffix;
}

record_entry entry_of(const found_record &record, const codec_info &codec, const std::string &stored) {
    const uint8_t type = record.head.type;
    const record_type_info *row = record_type_find(type);
    if (row && row->kind == record_kind::environment) {
        const size_t equals = record.content.find('=');
        return {"[[env]]\nname = " + quoted(std::string_view(record.content).substr(0, equals)) +
                    "\nvalue = " + quoted(equals == std::string::npos ? "" : record.content.substr(equals + 1)) +
                    "\n",
                "", ""};
    }
    if (row && row->kind == record_kind::welcome) return {"[[welcome]]\n", file_name(record, ".txt"), record.content};
    if (row && row->kind == record_kind::license) return {"[[license]]\n", file_name(record, ".txt"), record.content};
    if (row && row->kind == record_kind::embedded_program)
        return {"[[program]]\n", file_name(record, ".program"), record.content};
    if (row && row->kind == record_kind::uninstall_script)
        return {"[[uninstall-script]]\n", file_name(record, ".sh"), record.content};
    if (type == codec.script_type) return {"[[script]]\n", file_name(record, ".sh"), record.content};
    if (type == RECORD_ARCHIVE_ALT) return {"[[archive10-tar-bz2]]\n", file_name(record, ".tar.bz2"), stored};
    if (type == RECORD_ARCHIVE) return {"[[archive-tar-bz2]]\n", file_name(record, ".tar.bz2"), stored};
    if (type == RECORD_ARCHIVE_ZSTD) return {"[[archive-tar-zst]]\n", file_name(record, ".tar.zst"), stored};
    // A script of the other codec, and types the installer does not know.
    return {"[[raw-record]]\ntype = " + std::to_string(type) + "\n", file_name(record, ".bin"), stored};
}

bool needs_stored_body(const found_record &record, const codec_info &codec) {
    const record_type_info *row = record_type_find(record.head.type);
    if (!row) return true;
    if (row->kind == record_kind::archive) return true;
    return row->kind == record_kind::setup_script && record.head.type != codec.script_type;
}

std::string base_name(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool write_file(const std::string &path, const std::string &bytes) {
    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) return fail("cannot create %s: %s", path.c_str(), std::strerror(errno));
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (std::fclose(file) != 0 || !written) return fail("cannot write %s: %s", path.c_str(), std::strerror(errno));
    return true;
}

}  // namespace

int manifest_command(int argc, char **argv) {
    parsed_arguments args = parse(argc, argv, COMMAND_MANIFEST);
    if (args.help) return usage(COMMAND_MANIFEST, nullptr);
    if (!args.error.empty()) return usage(COMMAND_MANIFEST, args.error.c_str());
    if (args.operands.size() != 1) return usage(COMMAND_MANIFEST, "manifest takes one PACKAGE");
    const std::string &path = args.operands[0];
    const std::string *directory = args.value(KEY_EXTRACT_DIR);
    open_package package;
    if (!open_for_reading(path.c_str(), &package)) return 1;

    package_reading reading;
    kv::inspect::walk_events events{};
    events.context = &reading;
    events.package = on_package;
    events.record_begin = on_record;
    events.content = on_content;
    events.want_program_bytes = true;
    events.skip_archives = true;
    kv::inspect::walk_package(package.fd, package.size, events);
    if (!reading.header_read) {
        fail("%s: no package header could be read", path.c_str());
        return 1;
    }

    const codec_info &codec = package_codec(reading.records);
    std::string settings = "[package]\noutput = " + quoted(base_name(path)) + "\n";
    const std::string arch = program_arch(path);
    if (!arch.empty()) settings += "arch = " + quoted(arch) + "\n";
    if (codec.codec != DEFAULT_CODEC) settings += "codec = " + quoted(codec.name) + "\n";
    if (reading.signature == SIGNATURE_PRESENT)
        settings += "# signed: the secret key is not in the package\n# sign = \"NAME.key\"\n";

    std::string records;
    std::vector<record_entry> files;
    bool leading = true;  // kvpack's own entries come before every other record
    for (const found_record &record : reading.records) {
        const identity_variable *identity =
            record.head.type == RECORD_ENVIRONMENT ? identity_of(record.content) : nullptr;
        if (leading && identity) {
            const std::string value = record.content.substr(record.content.find('=') + 1);
            settings += std::string(identity->key) + " = " + (identity->flag ? "true" : quoted(value)) + "\n";
            continue;
        }
        leading = false;
        std::string stored;
        if (needs_stored_body(record, codec) && record.head.length > 0) {
            stored.resize(record.head.length);
            if (kv::pread_fully(package.fd, stored.data(), stored.size(), record_body_offset(record.head)) !=
                stored.size()) {
                fail("%s: cannot read the body of record %u", path.c_str(), record.index);
                return 1;
            }
        }
        record_entry entry = entry_of(record, codec, stored);
        records += "\n" + entry.table;
        if (!entry.file.empty()) {
            records += "path = " + quoted(entry.file) + "\n";
            files.push_back(std::move(entry));
        }
    }
    const std::string manifest = "# The manifest of " + base_name(path) + ", as far as the package holds it.\n" +
                                 settings + records;
    std::fputs(manifest.c_str(), stdout);
    if (std::fflush(stdout) != 0) {
        fail("cannot write the manifest: %s", std::strerror(errno));
        return 1;
    }
    if (!directory) return 0;
    if (::mkdir(directory->c_str(), 0755) != 0 && errno != EEXIST) {
        fail("cannot create %s: %s", directory->c_str(), std::strerror(errno));
        return 1;
    }
    for (const record_entry &entry : files)
        if (!write_file(*directory + "/" + entry.file, entry.body)) return 1;
    return write_file(*directory + "/manifest.toml", manifest) ? 0 : 1;
}

}  // namespace kvpack
