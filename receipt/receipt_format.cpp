// Writing and reading the receipt's text; nothing here touches a file.
#include <sodium/crypto_hash_sha256.h>

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "receipt/receipt.hpp"
#include "receipt/text_fields.hpp"

namespace kv::receipt {
namespace {

constexpr const char *MAGIC = "kvinstall-receipt";

}  // namespace

// Each byte gives two digits, high half first: 0x0a becomes 0a. Lower case is part of the format,
// since parse_receipt compares the checksum as text and hex_bytes refuses upper-case digits.
std::string hex_of(const unsigned char *bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Splits at each slash and tests every component by itself. The loop runs while start <= size so
// that a trailing slash is caught: for a/ the second round starts at 2, the end, and finds an
// empty part. A NUL is refused because a C string made from the path would end there.
bool receipt_path_valid(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view part = path.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = slash + 1;
    }
    return true;
}

std::string receipt_file_name(std::string_view name) { return std::string(name) + ".receipt"; }
std::string undo_script_file_name(std::string_view name) { return std::string(name) + ".undo"; }
std::string uninstaller_file_name(std::string_view name) { return "uninstall-" + std::string(name); }

// Fields of unbounded length are appended to the string directly; only bounded ones pass through
// the line buffer. Its longest use, a file line with an 11-digit mode and a 20-digit size, takes
// 103 characters.
std::string receipt_text(const contents &r) {
    std::string text;
    char line[128];
    std::snprintf(line, sizeof line, "%s %d\n", MAGIC,
                  r.links.empty() ? RECEIPT_FORMAT_VERSION : RECEIPT_FORMAT_VERSION_LINKS);
    text += line;
    text += "name " + escaped(r.name) + "\n";
    text += "version " + escaped(r.version) + "\n";
    std::snprintf(line, sizeof line, "installed %" PRId64 "\npackage-crc %08" PRIx32 "\n", r.installed,
                  r.package_crc);
    text += line;
    text += "signer " + (r.signer.empty() ? std::string("-") : escaped(r.signer)) + "\n";
    text += std::string("undo-script ") + (r.undo_script ? "yes" : "no") + "\n";
    for (const receipt_entry &e : r.entries) {
        if (e.is_dir) {
            std::snprintf(line, sizeof line, "dir %o %s ", static_cast<unsigned>(e.mode),
                          e.created ? "created" : "existing");
        } else {
            std::snprintf(line, sizeof line, "file %o %" PRIu64 " %s ", static_cast<unsigned>(e.mode), e.size,
                          hex_of(e.sha256, SHA256_SIZE).c_str());
        }
        text += line;
        text += escaped(e.path) + "\n";
    }
    for (const followed_link &link : r.links) text += "link " + escaped(link.path) + " " + escaped(link.target) + "\n";
    // The hash covers the text up to and including the line feed before the end line, the same
    // range parse_receipt takes as its body.
    text += "end " + sha256_hex(text) + "\n";
    return text;
}

// Clears r first and fills it line by line, so after a false return it may hold part of a receipt
// and must not be used.
bool parse_receipt(std::string_view text, contents *r, std::string *problem) {
    *r = contents{};
    auto refuse = [&](const std::string &why) {
        *problem = why;
        return false;
    };
    // The checksum first: nothing of an altered receipt is believed.
    const size_t end_line = text.rfind("\nend ");
    if (end_line == std::string_view::npos || text.empty() || text.back() != '\n')
        return refuse("it has no end line (cut short?)");
    const std::string_view body = text.substr(0, end_line + 1);
    // The 6 is the five characters of the separator plus the final line feed. With end_line at 100
    // and a 64-digit checksum the text has 170 characters, and 170 - 100 - 6 = 64.
    const std::string_view stored = text.substr(end_line + 5, text.size() - end_line - 6);
    if (stored != sha256_hex(body)) return refuse("its checksum does not match its content (edited or damaged)");

    size_t start = 0;
    int line_number = 0;
    std::string value;
    int version = 0;
    while (start < body.size()) {
        const size_t newline = body.find('\n', start);
        const std::string_view line = body.substr(start, newline - start);
        start = newline + 1;
        ++line_number;
        const std::vector<std::string_view> f = fields_of(line);
        const std::string where = "line " + std::to_string(line_number) + " is malformed";
        if (line_number == 1) {
            if (f.size() != 2 || f[0] != MAGIC) return refuse("it is not a receipt");
            if (!number(f[1], &version) ||
                (version != RECEIPT_FORMAT_VERSION && version != RECEIPT_FORMAT_VERSION_LINKS))
                return refuse("its format version " + std::string(f[1]) + " is not known");
            continue;
        }
        const std::string_view key = f[0];
        // The version, installed and package-crc branches below are empty because their conditions
        // do the work: a value that does not convert makes the condition false, and the line falls
        // through to the refusal at the end.
        if (key == "name" && f.size() == 2 && unescaped(f[1], &value) && package_name_valid(value)) {
            r->name = value;
        } else if (key == "version" && f.size() == 2 && unescaped(f[1], &r->version)) {
        } else if (key == "installed" && f.size() == 2 && number(f[1], &r->installed)) {
        } else if (key == "package-crc" && f.size() == 2 && f[1].size() == 8 && number(f[1], &r->package_crc, 16)) {
        } else if (key == "signer" && f.size() == 2) {
            if (f[1] != "-" && !unescaped(f[1], &r->signer)) return refuse(where);
        } else if (key == "undo-script" && f.size() == 2 && (f[1] == "yes" || f[1] == "no")) {
            r->undo_script = f[1] == "yes";
        } else if (key == "dir" && f.size() == 4 && (f[2] == "created" || f[2] == "existing")) {
            receipt_entry e;
            e.is_dir = true;
            e.created = f[2] == "created";
            if (!number(f[1], &e.mode, 8) || !unescaped(f[3], &e.path)) return refuse(where);
            // Checked after unescaping, since \x2e\x2e only then shows itself as a .. component.
            if (!receipt_path_valid(e.path)) return refuse("it lists a path that leaves the directory");
            r->entries.push_back(std::move(e));
        } else if (key == "file" && f.size() == 5) {
            receipt_entry e;
            if (!number(f[1], &e.mode, 8) || !number(f[2], &e.size) || !hex_bytes(f[3], e.sha256, SHA256_SIZE) ||
                !unescaped(f[4], &e.path))
                return refuse(where);
            if (!receipt_path_valid(e.path)) return refuse("it lists a path that leaves the directory");
            r->entries.push_back(std::move(e));
        } else if (key == "link" && f.size() == 3 && version == RECEIPT_FORMAT_VERSION_LINKS) {
            // Reached only when the first line said version 2; in a version 1 receipt a link line
            // is malformed. The target may be absolute or lead out of DIR, unlike the path, so
            // only an empty one or one with a NUL is refused.
            followed_link link;
            if (!unescaped(f[1], &link.path) || !unescaped(f[2], &link.target) || link.target.empty() ||
                link.target.find('\0') != std::string::npos)
                return refuse(where);
            if (!receipt_path_valid(link.path)) return refuse("it lists a path that leaves the directory");
            r->links.push_back(std::move(link));
        } else {
            return refuse(where);
        }
    }
    // Of the lines after the first, only the name is required; another one that is missing leaves
    // the default from contents{}.
    if (r->name.empty()) return refuse("it names no package");
    return true;
}

}  // namespace kv::receipt
