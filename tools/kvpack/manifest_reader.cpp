#include "manifest_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <tuple>

#include <toml++/toml.h>

namespace kvpack {
namespace {

constexpr const char *PACKAGE_TABLE = "package";

std::string position(const std::string &path, const toml::source_position &at) {
    return path + ":" + std::to_string(at.line) + ":" + std::to_string(at.column);
}

// Help, --help-all and the manifest itself say nothing about a package.
bool setting_in_manifest(const option_spec &option) {
    return option.command == COMMAND_BUILD && option.section != SECTION_RECORDS && option.key != KEY_MANIFEST;
}

bool record_in_manifest(const option_spec &option) {
    return option.command == COMMAND_BUILD && option.section == SECTION_RECORDS;
}

const option_spec *option_keyed(std::string_view key, bool (*belongs)(const option_spec &)) {
    for (const option_spec &option : kvpack_options())
        if (belongs(option) && manifest_key(option) == key) return &option;
    return nullptr;
}

// A path as the command line would give it: as written when absolute or when
// the manifest is in the working directory, else below the manifest's
// directory.
std::string beside_manifest(const std::string &manifest, const std::string &path) {
    const size_t slash = manifest.rfind('/');
    if (path.empty() || path[0] == '/' || slash == std::string::npos) return path;
    return manifest.substr(0, slash + 1) + path;
}

struct reader {
    std::string path;
    std::vector<manifest_option> *options;
    std::string error;

    bool refuse(const toml::source_region &where, const std::string &text) {
        error = position(path, where.begin) + ": " + text;
        return false;
    }

    // A value as a command-line word: text, or a whole number written out.
    bool word_of(const toml::node &value, const std::string &key, std::string *word) {
        if (const auto *text = value.as_string()) *word = text->get();
        else if (const auto *number = value.as_integer()) *word = std::to_string(number->get());
        else return refuse(value.source(), key + " takes a string");
        return true;
    }

    bool take_setting(const toml::key &key, const toml::node &value) {
        const option_spec *option = option_keyed(key.str(), setting_in_manifest);
        if (!option) return refuse(key.source(), "unknown key '" + std::string(key.str()) + "' in [package]");
        const std::string origin = position(path, key.source().begin);
        if (option_value_words(*option) == 0) {
            const auto *flag = value.as_boolean();
            if (!flag) return refuse(value.source(), std::string(key.str()) + " takes true or false");
            if (flag->get()) options->push_back({option, {}, origin});
            return true;
        }
        std::string word;
        if (!word_of(value, std::string(key.str()), &word)) return false;
        if (names_local_file(*option)) word = beside_manifest(path, word);
        options->push_back({option, {word}, origin});
        return true;
    }

    // One record table: "path" for files and trees, "name" and "value" for
    // environment entries, "type" and "path" for raw records.
    bool take_record(const option_spec &option, const std::string &kind, const toml::table &table) {
        std::vector<std::string> allowed;
        if (option.key == KEY_RAW_RECORD) allowed = {"type", "path"};
        else if (option.source == body_source::text) allowed = {"name", "value"};
        else allowed = {"path"};
        std::vector<std::string> words(allowed.size());
        for (const auto &[key, value] : table) {
            const auto slot = std::find(allowed.begin(), allowed.end(), key.str());
            if (slot == allowed.end())
                return refuse(key.source(), "unknown key '" + std::string(key.str()) + "' in [[" + kind + "]]");
            if (!word_of(value, std::string(key.str()), &words[slot - allowed.begin()])) return false;
        }
        for (size_t i = 0; i < allowed.size(); ++i)
            if (!table.contains(allowed[i])) return refuse(table.source(), "[[" + kind + "]] needs " + allowed[i]);
        const std::string origin = position(path, table.source().begin);
        if (option.key == KEY_RECORD && option.source == body_source::text) words = {words[0] + "=" + words[1]};
        if (names_local_file(option)) words.back() = beside_manifest(path, words.back());
        options->push_back({&option, words, origin});
        return true;
    }

    bool take_document(const toml::table &document) {
        struct record_table {
            toml::source_position at;
            const option_spec *option;
            std::string kind;
            const toml::table *table;
        };
        std::vector<record_table> records;
        for (const auto &[key, value] : document) {
            const std::string kind(key.str());
            if (kind == PACKAGE_TABLE) {
                const auto *settings = value.as_table();
                if (!settings) return refuse(value.source(), "[package] is one table");
                // Keys in the order they are written, so that the first
                // mistake in the file is the one reported.
                std::vector<std::pair<const toml::key *, const toml::node *>> entries;
                for (const auto &[setting, setting_value] : *settings) entries.push_back({&setting, &setting_value});
                std::sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) {
                    return std::tie(a.first->source().begin.line, a.first->source().begin.column) <
                           std::tie(b.first->source().begin.line, b.first->source().begin.column);
                });
                for (const auto &[setting, setting_value] : entries)
                    if (!take_setting(*setting, *setting_value)) return false;
                continue;
            }
            const option_spec *option = option_keyed(kind, record_in_manifest);
            if (!option)
                return refuse(key.source(), "unknown table '" + kind + "' (settings go in [package], records in "
                                                                       "[[archive]], [[script]] and the like)");
            if (const auto *one = value.as_table()) {
                records.push_back({one->source().begin, option, kind, one});
            } else if (const auto *many = value.as_array()) {
                for (const toml::node &element : *many) {
                    const auto *table = element.as_table();
                    if (!table) return refuse(element.source(), kind + " holds tables ([[" + kind + "]])");
                    records.push_back({table->source().begin, option, kind, table});
                }
            } else {
                return refuse(value.source(), kind + " holds tables ([[" + kind + "]])");
            }
        }
        // Tables iterate by name; the package takes its records in the order
        // the file gives them.
        std::stable_sort(records.begin(), records.end(), [](const record_table &a, const record_table &b) {
            return std::tie(a.at.line, a.at.column) < std::tie(b.at.line, b.at.column);
        });
        for (const record_table &record : records)
            if (!take_record(*record.option, record.kind, *record.table)) return false;
        return true;
    }
};

}  // namespace

std::string manifest_key(const option_spec &option) {
    if (option.key == KEY_OUTPUT) return "output";
    std::string_view name = option.name;
    while (!name.empty() && name.front() == '-') name.remove_prefix(1);
    return std::string(name);
}

bool names_local_file(const option_spec &option) {
    switch (option.key) {
    case KEY_OUTPUT:
    case KEY_STUB:
    case KEY_SIGN:
    case KEY_RAW_RECORD: return true;
    case KEY_RECORD: return option.source != body_source::text;
    default: return false;
    }
}

bool read_manifest(const std::string &path, std::vector<manifest_option> *options, std::string *error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    reader r{path, options, {}};
    try {
        const toml::table document = toml::parse(text.str(), std::string_view(path));
        if (r.take_document(document)) return true;
        *error = r.error;
    } catch (const toml::parse_error &problem) {
        *error = position(path, problem.source().begin) + ": " + std::string(problem.description());
    }
    options->clear();
    return false;
}

}  // namespace kvpack
