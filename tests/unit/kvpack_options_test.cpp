// kvpack's table of options against its manual page: every option of the
// table is described where the manual describes its command, with the same
// value, and the manual describes no option the table does not have.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "command_options.hpp"

namespace {

using kvpack::option_command;
using kvpack::option_spec;

// Where the manual describes an option: the .SS of its command, or OPTIONS
// for those of kvpack itself and of every command.
struct documented_option {
    std::string place;
    std::string name;
    std::string value;  // lower case, without blanks: "name=value", "typefile"; empty when none
    bool operator<(const documented_option &other) const {
        return std::tie(place, name, value) < std::tie(other.place, other.name, other.value);
    }
};

std::string place_of(option_command command) {
    switch (command) {
    case kvpack::COMMAND_ANY:
    case kvpack::COMMAND_KVPACK: return "OPTIONS";
    case kvpack::COMMAND_BUILD: return "build";
    case kvpack::COMMAND_LIST: return "list";
    case kvpack::COMMAND_VERIFY: return "verify";
    case kvpack::COMMAND_EXTRACT: return "extract";
    case kvpack::COMMAND_KEYGEN: return "keygen";
    case kvpack::COMMAND_SIGN: return "sign";
    case kvpack::COMMAND_MANIFEST: return "manifest";
    }
    return "";
}

std::string value_key(std::string text) {
    std::string key;
    for (char c : text)
        if (c != ' ') key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

std::set<documented_option> table_options() {
    std::set<documented_option> options;
    for (const option_spec &option : kvpack::kvpack_options()) {
        const std::string value = option.value_name ? value_key(option.value_name) : "";
        options.insert({place_of(option.command), option.name, value});
        if (option.alias) options.insert({place_of(option.command), option.alias, value});
    }
    return options;
}

// The words of a macro line: blank-separated, a quoted word keeps its
// blanks; "\-" is a dash.
std::vector<std::string> macro_words(std::string line) {
    for (size_t at; (at = line.find("\\-")) != std::string::npos;) line.replace(at, 2, "-");
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, in_word = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            in_word = true;
        } else if (c == ' ' && !quoted) {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(word);
    return words;
}

// The options of the .TP and .TQ entries: ".BI \-\-env " name" = value"
// (bold and italic words by turns: the first the name, the others its
// value), ".BR \-v ", " \-\-verbose" (bold and roman: each bold word an
// option), ".B \-\-quiet".
std::set<documented_option> manual_options(std::istream &page) {
    std::set<documented_option> options;
    std::string place;
    bool entry_next = false;
    for (std::string line; std::getline(page, line);) {
        if (line.rfind(".SH ", 0) == 0) place = line.substr(4) == "OPTIONS" ? "OPTIONS" : "";
        if (line.rfind(".SS ", 0) == 0) place = line.substr(4);
        const bool entry = entry_next;
        entry_next = line == ".TP" || line == ".TQ";
        if (!entry || place.empty()) continue;
        std::vector<std::string> words = macro_words(line);
        if (words.size() < 2 || words[1].empty() || words[1][0] != '-') continue;
        if (words[0] == ".BI") {
            std::string value;
            for (size_t i = 2; i < words.size(); ++i) value += words[i];
            options.insert({place, words[1], value_key(value)});
        } else if (words[0] == ".BR") {
            for (size_t i = 1; i < words.size(); i += 2) options.insert({place, words[i], ""});
        } else if (words[0] == ".B") {
            options.insert({place, words[1], ""});
        }
    }
    return options;
}

std::string describe(const std::vector<documented_option> &options) {
    std::string text;
    for (const documented_option &option : options)
        text += "  " + option.place + ": " + option.name + (option.value.empty() ? "" : " " + option.value) + "\n";
    return text;
}

TEST(KvpackOptions, ManualDescribesExactlyTheTableOptions) {
    std::ifstream page(KVPACK_MAN_PAGE);
    ASSERT_TRUE(page) << KVPACK_MAN_PAGE;
    const std::set<documented_option> manual = manual_options(page);
    const std::set<documented_option> table = table_options();
    std::vector<documented_option> undocumented, unknown;
    std::set_difference(table.begin(), table.end(), manual.begin(), manual.end(), std::back_inserter(undocumented));
    std::set_difference(manual.begin(), manual.end(), table.begin(), table.end(), std::back_inserter(unknown));
    EXPECT_TRUE(undocumented.empty()) << "in the table, not in the manual (or with another value):\n"
                                      << describe(undocumented);
    EXPECT_TRUE(unknown.empty()) << "in the manual, not in the table:\n" << describe(unknown);
}

// The reader itself: the entry forms the manual uses, and what is not an
// option entry.
TEST(KvpackOptions, ManualEntriesAreReadInEveryForm) {
    std::istringstream page(".SH COMMANDS\n.SS build\n.TP\n.BI \\-o \" output\"\n.TP\n.BI \\-\\-env \" name\" = value\n"
                            ".TP\n.BR \\-v \", \" \\-\\-verbose\n.TP\n.BI \\-\\-name \" name\"\n.TQ\n"
                            ".BI \\-\\-raw\\-record \" type file\"\n.TP\n.B \\-\\-quiet\nText naming\n.B \\-\\-stub\n"
                            ".SH EXIT STATUS\n.TP\n.B 2\n.SH OPTIONS\n.TP\n.B \\-\\-version\n");
    const std::set<documented_option> expected = {
        {"build", "-o", "output"},          {"build", "--env", "name=value"}, {"build", "-v", ""},
        {"build", "--verbose", ""},         {"build", "--name", "name"},      {"build", "--raw-record", "typefile"},
        {"build", "--quiet", ""},           {"OPTIONS", "--version", ""}};
    const std::set<documented_option> read = manual_options(page);
    EXPECT_EQ(describe({read.begin(), read.end()}), describe({expected.begin(), expected.end()}));
}

// A spelling given to two rows of one command would leave the second
// unreachable.
TEST(KvpackOptions, NoSpellingNamesTwoOptionsOfACommand) {
    const std::span<const option_spec> options = kvpack::kvpack_options();
    for (const option_spec &option : options)
        for (const char *spelling : {option.name, option.alias}) {
            if (!spelling) continue;
            for (option_command command : {kvpack::COMMAND_KVPACK, kvpack::COMMAND_BUILD, kvpack::COMMAND_LIST,
                                           kvpack::COMMAND_VERIFY, kvpack::COMMAND_EXTRACT, kvpack::COMMAND_KEYGEN,
                                           kvpack::COMMAND_SIGN, kvpack::COMMAND_MANIFEST}) {
                if (option.command != command && option.command != kvpack::COMMAND_ANY) continue;
                EXPECT_EQ(kvpack::find_option(command, spelling), &option) << spelling << " of " << place_of(command);
            }
        }
}

}  // namespace
