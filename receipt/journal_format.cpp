// Writing and reading the journal's text; nothing here touches a file.
#include <cinttypes>
#include <cstdio>

#include "receipt/journal.hpp"
#include "receipt/text_fields.hpp"

namespace kv::receipt {
namespace {

constexpr const char *MAGIC = "kvinstall-journal";
constexpr int JOURNAL_FORMAT_VERSION = 1;
constexpr size_t CHECK_DIGITS = 8;
constexpr int HEAD_LINES = 5;

// A line with its check and its newline.
std::string checked(const std::string &line) { return line + " " + sha256_hex(line).substr(0, CHECK_DIGITS) + "\n"; }

std::string file_fields(const char *key, const receipt_entry &entry) {
    char head[64];
    std::snprintf(head, sizeof head, "%s %o %" PRIu64 " ", key, static_cast<unsigned>(entry.mode), entry.size);
    return head + hex_of(entry.sha256, SHA256_SIZE) + " " + escaped(entry.path);
}

bool parse_file_fields(const std::vector<std::string_view> &f, receipt_entry *entry) {
    return f.size() == 5 && number(f[1], &entry->mode, 8) && number(f[2], &entry->size) &&
           hex_bytes(f[3], entry->sha256, SHA256_SIZE) && unescaped(f[4], &entry->path) &&
           receipt_path_valid(entry->path);
}

bool parse_path_field(std::string_view field, std::string *path) {
    return unescaped(field, path) && receipt_path_valid(*path);
}

// One line of the tail into j; false when it is not a line a journal holds.
bool parse_tail_line(const std::vector<std::string_view> &f, journal *j) {
    const std::string_view key = f[0];
    receipt_entry entry;
    std::string path;
    if (key == "file" && parse_file_fields(f, &entry)) {
        j->placed.push_back(std::move(entry));
    } else if (key == "drop-file" && parse_file_fields(f, &entry)) {
        j->dropping.push_back(std::move(entry));
    } else if (key == "dir" && f.size() == 3 && number(f[1], &entry.mode, 8) && parse_path_field(f[2], &entry.path)) {
        entry.is_dir = entry.created = true;
        j->placed.push_back(std::move(entry));
    } else if (key == "drop-dir" && f.size() == 2 && parse_path_field(f[1], &entry.path)) {
        entry.is_dir = entry.created = true;
        j->dropping.push_back(std::move(entry));
    } else if (key == "save" && f.size() == 2 && parse_path_field(f[1], &path)) {
        j->saves.push_back(std::move(path));
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::string receipt_id(const contents &r) { return sha256_hex(receipt_text(r)); }

std::string journal_file_name(std::string_view name) { return std::string(name) + ".journal"; }

std::string journal_placed_line(const receipt_entry &entry) {
    if (!entry.is_dir) return checked(file_fields("file", entry));
    char head[32];
    std::snprintf(head, sizeof head, "dir %o ", static_cast<unsigned>(entry.mode));
    return checked(head + escaped(entry.path));
}

std::string journal_save_line(const std::string &save_name) { return checked("save " + escaped(save_name)); }

std::string journal_dropping_line(const receipt_entry &entry) {
    return checked(entry.is_dir ? "drop-dir " + escaped(entry.path) : file_fields("drop-file", entry));
}

std::string journal_text(const journal &j) {
    char line[64];
    std::snprintf(line, sizeof line, "%s %d", MAGIC, JOURNAL_FORMAT_VERSION);
    std::string text = checked(line);
    text += checked("name " + escaped(j.name));
    text += checked("version " + escaped(j.version));
    std::snprintf(line, sizeof line, "package-crc %08" PRIx32, j.package_crc);
    text += checked(line);
    text += checked("old-receipt " + (j.old_receipt.empty() ? std::string("-") : j.old_receipt));
    for (const receipt_entry &entry : j.placed) text += journal_placed_line(entry);
    for (const std::string &save : j.saves) text += journal_save_line(save);
    for (const receipt_entry &entry : j.dropping) text += journal_dropping_line(entry);
    return text;
}

bool parse_journal(std::string_view text, journal *j, std::string *problem) {
    *j = journal{};
    int line_number = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t newline = text.find('\n', start);
        const bool torn = newline == std::string_view::npos;
        const std::string_view whole = text.substr(start, torn ? std::string_view::npos : newline - start);
        start = torn ? text.size() : newline + 1;
        ++line_number;
        const size_t space = whole.rfind(' ');
        const bool intact = !torn && space != std::string_view::npos &&
                            whole.substr(space + 1) == sha256_hex(whole.substr(0, space)).substr(0, CHECK_DIGITS);
        const std::vector<std::string_view> f = intact ? fields_of(whole.substr(0, space)) : std::vector<std::string_view>();
        if (line_number > HEAD_LINES) {
            if (!intact || !parse_tail_line(f, j)) break;
            continue;
        }
        // The head was written whole: anything amiss there is damage.
        bool ok = intact && f.size() == 2;
        if (ok && line_number == 1) {
            int version = 0;
            ok = f[0] == MAGIC && number(f[1], &version) && version == JOURNAL_FORMAT_VERSION;
        } else if (ok && line_number == 2) {
            ok = f[0] == "name" && unescaped(f[1], &j->name) && package_name_valid(j->name);
        } else if (ok && line_number == 3) {
            ok = f[0] == "version" && unescaped(f[1], &j->version);
        } else if (ok && line_number == 4) {
            ok = f[0] == "package-crc" && f[1].size() == 8 && number(f[1], &j->package_crc, 16);
        } else if (ok && line_number == 5) {
            unsigned char digest[SHA256_SIZE];
            ok = f[0] == "old-receipt" && (f[1] == "-" || hex_bytes(f[1], digest, SHA256_SIZE));
            if (ok && f[1] != "-") j->old_receipt = std::string(f[1]);
        }
        if (!ok) {
            *problem = "its line " + std::to_string(line_number) + " is damaged";
            return false;
        }
    }
    if (line_number < HEAD_LINES) {
        *problem = "it is cut short";
        return false;
    }
    return true;
}

}  // namespace kv::receipt
