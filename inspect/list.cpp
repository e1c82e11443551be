// kvpack list and the package's own --list: the header and every record with
// its content, as text for people or as one JSON document for pipelines.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "format/elf_arch.hpp"
#include "inspect/inspect.hpp"
#include "inspect/walk.hpp"
#include "lib/io/fd_io.hpp"
#include "lib/string/json_text.hpp"
#include "lib/string/terminal_text.hpp"

namespace kv::inspect {
namespace {

using namespace kv::format;

// Caps how many welcome lines are kept and printed; the rest are still counted. A text of 8 lines
// is listed as "8 lines" followed by its first 5.
constexpr unsigned WELCOME_LINES_SHOWN = 5;

// One problem, held as copies because the walker formats its text in a local buffer that is gone
// once on_problem returns.
struct listed_problem {
    // The walker numbers records from 1, which leaves 0 free for this meaning.
    unsigned record;  // 0: the package as a whole
    std::string member;
    // Kept apart from member so that a member with an empty name is not taken for a problem that
    // names no member.
    bool has_member;
    std::string text;
};

// State of one listing, handed to the callbacks as their context. The content fields, from text to
// first_member, belong to one record and are reset by on_record_begin; first_record, problems and
// arch last for the whole walk. It lives on list_package's stack and borrows options and out.
struct lister {
    const list_options *options;
    FILE *out;
    // Content of the current record, as far as the listing needs it.
    std::string text;            // environment entry, or the script with --script
    std::vector<std::string> lines;  // first lines of a welcome text
    std::string line;            // the welcome line being collected
    // Counts past WELCOME_LINES_SHOWN, so it may be larger than lines.size().
    unsigned line_count = 0;
    bool line_open = false;      // bytes after the last line feed, shown or not
    // Decides the comma before a member in JSON, and at the record's end whether the members array
    // was left empty.
    bool first_member = true;
    bool first_record = true;
    // Gathered rather than printed as they come: a problem can arise in the middle of a record,
    // where printing it would break the open JSON arrays and objects. list_package writes them
    // after the walk.
    std::vector<listed_problem> problems;
    // The machine of the installer program in front, from its ELF header.
    char arch[ELF_ARCH_LABEL_SIZE] = {};
};

// json_quoted supplies the surrounding quotes too, so callers print none around the value.
void json_string(FILE *out, const char *bytes, size_t count) {
    std::fputs(json_quoted(std::string_view(bytes, count)).c_str(), out);
}

void json_string(FILE *out, const std::string &text) { json_string(out, text.data(), text.size()); }

// Text listing: names and texts come from the package, so control characters
// are shown escaped (the backslash too, so an escape cannot be faked), and a
// package cannot drive the terminal of the person inspecting it.
void text_safe(FILE *out, const char *bytes, size_t count) {
    std::fputs(escape_control_characters(std::string_view(bytes, count)).c_str(), out);
}

void text_safe(FILE *out, const char *text) { text_safe(out, text, std::strlen(text)); }

// Goes by the type flag alone. A NUL flag is the old tar way of marking a regular file. These
// words are values in the JSON listing, so changing one changes what pipelines read. Keep the
// cases in step with member_letter.
const char *member_kind(char type_flag) {
    switch (type_flag) {
    case '0':
    case '\0': return "file";
    case '5': return "directory";
    case '1': return "hard-link";
    case '2': return "symlink";
    default: return "other";
    }
}

char member_letter(char type_flag) {
    switch (type_flag) {
    case '0':
    case '\0': return '-';
    case '5': return 'd';
    case '1': return 'h';
    case '2': return 'l';
    default: return '?';
    }
}

bool json(const lister *l) { return l->options->format == LIST_JSON; }

// Called once, before the records. In JSON it leaves the document open inside the "records" array;
// on_record_begin, on_member and on_record_end fill it and list_package closes it.
void on_package(void *context, const package_facts &facts) {
    auto *l = static_cast<lister *>(context);
    const package_scan &scan = facts.scan;
    const bool ok = scan.header == HEADER_OK;
    char key[KEY_HEX_SIZE] = {};
    if (facts.signature == SIGNATURE_PRESENT) key_to_hex(facts.signature_block.public_key, key);
    // "signed" says that a signature block is present, not that it was verified; the text listing
    // points to kvpack verify for that.
    const char *signature = facts.signature == SIGNATURE_PRESENT     ? "signed"
                            : facts.signature == SIGNATURE_MALFORMED ? "malformed"
                                                                     : "unsigned";
    // Only an ELF header wholly before the marker belongs to an installer program.
    const char *arch = ok && scan.marker_offset >= ELF_ARCH_HEAD_SIZE ? l->arch : "";
    FILE *out = l->out;
    if (json(l)) {
        std::fputs("{\n  \"package\": ", out);
        // The name is optional and null by default; strlen needs a string, so a missing name
        // becomes "".
        const char *name = l->options->name ? l->options->name : "";
        json_string(out, name, std::strlen(name));
        std::fprintf(out, ",\n  \"file_size\": %llu,\n  \"header_ok\": %s", static_cast<unsigned long long>(scan.file_size),
                     ok ? "true" : "false");
        // Without a good header these keys are left out rather than filled with zeros, so a reader
        // of the JSON has to look at header_ok first.
        if (ok) {
            std::fprintf(out,
                         ",\n  \"marker_offset\": %llu,\n  \"payload_length\": %lu,\n  \"size_ok\": %s,\n"
                         "  \"stored_crc\": \"%08lx\",\n  \"computed_crc\": \"%08lx\",\n  \"crc_ok\": %s,\n"
                         "  \"signature\": {\"state\": \"%s\"",
                         static_cast<unsigned long long>(scan.marker_offset),
                         static_cast<unsigned long>(scan.header_fields.payload_length), scan.size_ok ? "true" : "false",
                         static_cast<unsigned long>(scan.header_fields.stored_crc),
                         static_cast<unsigned long>(scan.computed_crc), scan.crc_ok ? "true" : "false", signature);
            if (facts.signature == SIGNATURE_PRESENT) std::fprintf(out, ", \"public_key\": \"%s\"", key);
            std::fputs("},\n  \"architecture\": ", out);
            if (arch[0]) std::fprintf(out, "\"%s\"", arch);
            else std::fputs("null", out);
        }
        // Opened even when the header is not ok, because list_package writes the closing bracket
        // in either case.
        std::fputs(",\n  \"records\": [", out);
        return;
    }
    std::fputs("package ", out);
    text_safe(out, l->options->name ? l->options->name : "");
    std::fputc('\n', out);
    std::fprintf(out, "  file size       %llu bytes\n", static_cast<unsigned long long>(scan.file_size));
    // Covers a header that is cut short as well as a missing marker; the problem list at the end
    // tells which.
    if (!ok) {
        std::fputs("  header          not found\n", out);
        return;
    }
    std::fprintf(out, "  marker offset   %llu (the installer program before it)\n",
                 static_cast<unsigned long long>(scan.marker_offset));
    std::fprintf(out, "  architecture    %s\n", arch[0] ? arch : "unknown (no ELF header before the marker)");
    std::fprintf(out, "  payload length  %lu bytes (%s)\n", static_cast<unsigned long>(scan.header_fields.payload_length),
                 scan.size_ok ? "matches the file" : "DOES NOT MATCH the file");
    std::fprintf(out, "  CRC             stored %08lx, computed %08lx (%s)\n",
                 static_cast<unsigned long>(scan.header_fields.stored_crc),
                 static_cast<unsigned long>(scan.computed_crc), scan.crc_ok ? "ok" : "MISMATCH");
    if (facts.signature == SIGNATURE_PRESENT)
        std::fprintf(out, "  signature       signed by %s (check it with kvpack verify --key)\n", key);
    else
        std::fprintf(out, "  signature       %s\n", signature);
    std::fputs("records\n", out);
}

// The codec a listing names after the type: every one but the default.
const char *listed_codec(uint8_t type) {
    const codec_info *codec = codec_find(record_type_codec(type));
    // A type without a known codec gives null as well. That matters because the walker announces a
    // record before it checks whether its type is known.
    return codec && codec->codec != DEFAULT_CODEC ? codec->name : nullptr;
}

// False for an unknown type, for which on_record_begin and on_record_end are still called.
bool is_kind(uint8_t type, record_kind kind) {
    const record_type_info *row = record_type_find(type);
    return row && row->kind == kind;
}

// Clears what the previous record left behind, then writes the part known before the body is read.
// In JSON the object stays open until on_record_end, which adds what the body yielded.
void on_record_begin(void *context, const record_facts &record) {
    auto *l = static_cast<lister *>(context);
    l->text.clear();
    l->lines.clear();
    l->line.clear();
    l->line_count = 0;
    l->line_open = false;
    l->first_member = true;
    FILE *out = l->out;
    const char *name = record_type_name(record.head.type);
    if (json(l)) {
        std::fprintf(out, "%s\n    {\"index\": %u, \"offset\": %llu, \"type\": %u, \"type_name\": \"%s\", \"length\": %lu",
                     l->first_record ? "" : ",", record.index, static_cast<unsigned long long>(record.head.offset),
                     record.head.type, name, static_cast<unsigned long>(record.head.length));
        if (const char *codec = listed_codec(record.head.type)) std::fprintf(out, ", \"codec\": \"%s\"", codec);
        // on_record_end closes this array under the same record_type_is_archive test; the two must
        // agree or the JSON is left unbalanced.
        if (record_type_is_archive(record.head.type)) std::fputs(", \"members\": [", out);
    } else {
        std::fprintf(out, "  %-3u offset %-10llu %-8s %lu bytes", record.index,
                     static_cast<unsigned long long>(record.head.offset), name,
                     static_cast<unsigned long>(record.head.length));
        // The name cannot tell one unknown type from another, so the number is shown too.
        if (!record_type_known(record.head.type)) std::fprintf(out, " (type %u)", record.head.type);
        if (const char *codec = listed_codec(record.head.type)) std::fprintf(out, " (%s)", codec);
        std::fputc('\n', out);
    }
    l->first_record = false;
}

// A body may arrive in several calls, cut at arbitrary bytes, so text is appended and a welcome
// line may begin in one call and end in another.
void on_content(void *context, const record_facts &record, const unsigned char *bytes, size_t count) {
    auto *l = static_cast<lister *>(context);
    const char *text = reinterpret_cast<const char *>(bytes);
    const record_type_info *row = record_type_find(record.head.type);
    if (!row) return;
    switch (row->kind) {
    case record_kind::environment:
    case record_kind::license: l->text.append(text, count); break;
    case record_kind::setup_script:
        // Without script_text nothing is kept; the unpacked size is still right because the walker
        // counts it while decoding.
        if (l->options->script_text) l->text.append(text, count);
        break;
    case record_kind::welcome:
        // Splits at line feeds across calls. For "a\nb" the line feed stores "a" and makes the
        // count 1; "b" stays in line with line_open set, and on_record_end makes it the second
        // line.
        for (size_t i = 0; i < count; ++i) {
            if (text[i] == '\n') {
                if (l->lines.size() < WELCOME_LINES_SHOWN) l->lines.push_back(l->line);
                l->line.clear();
                l->line_open = false;
                ++l->line_count;
            } else {
                // Set even when the byte is not stored: after the fifth line, line stays empty,
                // and this flag alone shows that an unfinished line has to be counted.
                l->line_open = true;
                if (l->lines.size() < WELCOME_LINES_SHOWN) l->line += text[i];
            }
        }
        break;
    case record_kind::archive:
    case record_kind::uninstall_script:
    case record_kind::embedded_program: break;
    }
}

// Written as the walker meets each member, not gathered, so a long archive needs no memory here.
// The member count follows in on_record_end.
void on_member(void *context, const record_facts &, const member_facts &member) {
    auto *l = static_cast<lister *>(context);
    const extract::tar_header &h = *member.header;
    FILE *out = l->out;
    if (json(l)) {
        // JSON has no octal numbers, so the mode is printed in decimal: 0755 appears as 493. The
        // text listing prints it in octal.
        std::fprintf(out, "%s\n      {\"type\": \"%s\", \"mode\": %u, \"size\": %llu, \"name\": ",
                     l->first_member ? "" : ",", member_kind(h.type_flag), h.mode,
                     static_cast<unsigned long long>(h.size));
        json_string(out, h.full_name, std::strlen(h.full_name));
        std::fputs("}", out);
    } else {
        std::fprintf(out, "       %c %04o %12llu  ", member_letter(h.type_flag), h.mode,
                     static_cast<unsigned long long>(h.size));
        text_safe(out, h.full_name, std::strlen(h.full_name));
        std::fputc('\n', out);
    }
    l->first_member = false;
}

// Finishes what on_record_begin started, using the content gathered in between and the sizes and
// counts that the walker knows only after reading the body.
void on_record_end(void *context, const record_facts &record) {
    auto *l = static_cast<lister *>(context);
    FILE *out = l->out;
    const uint8_t type = record.head.type;
    if (is_kind(type, record_kind::welcome) && l->line_open) {
        // A last line without a line feed.
        if (l->lines.size() < WELCOME_LINES_SHOWN) l->lines.push_back(l->line);
        ++l->line_count;
    }
    const bool archive = record_type_is_archive(type);
    const bool script = record_type_is_script(type);
    if (json(l)) {
        // With no members the bracket follows directly, giving "[]".
        if (archive) std::fprintf(out, "%s]", l->first_member ? "" : "\n      ");
        // Counts the bytes the decoder delivered, so for a damaged body it covers the part that
        // could be decoded.
        if (archive || script)
            std::fprintf(out, ", \"unpacked_size\": %llu", static_cast<unsigned long long>(record.unpacked_size));
        if (is_kind(type, record_kind::environment) || is_kind(type, record_kind::license) || (script && l->options->script_text)) {
            std::fputs(", \"text\": ", out);
            json_string(out, l->text);
        }
        if (is_kind(type, record_kind::welcome)) {
            std::fprintf(out, ", \"lines\": %u, \"first_lines\": [", l->line_count);
            for (size_t i = 0; i < l->lines.size(); ++i) {
                if (i) std::fputs(", ", out);
                json_string(out, l->lines[i]);
            }
            std::fputs("]", out);
        }
        std::fputs("}", out);
        return;
    }
    if (is_kind(type, record_kind::environment)) {
        std::fputs("       ", out);
        text_safe(out, l->text.data(), l->text.size());
        std::fputc('\n', out);
    } else if (is_kind(type, record_kind::welcome)) {
        std::fprintf(out, "       %u line%s\n", l->line_count, l->line_count == 1 ? "" : "s");
        for (const std::string &line : l->lines) {
            std::fputs("       | ", out);
            text_safe(out, line.data(), line.size());
            std::fputc('\n', out);
        }
    } else if (is_kind(type, record_kind::license)) {
        // Shown whole: it is what the user is asked to accept.
        for (size_t start = 0; start < l->text.size();) {
            size_t end = l->text.find('\n', start);
            if (end == std::string::npos) end = l->text.size();
            std::fputs("       | ", out);
            text_safe(out, l->text.data() + start, end - start);
            std::fputc('\n', out);
            start = end + 1;
        }
    } else if (archive) {
        std::fprintf(out, "       %u member%s, %llu bytes unpacked\n", record.member_count,
                     record.member_count == 1 ? "" : "s", static_cast<unsigned long long>(record.unpacked_size));
    } else if (script) {
        std::fprintf(out, "       %llu bytes unpacked\n", static_cast<unsigned long long>(record.unpacked_size));
        if (l->options->script_text) {
            // Line by line as the script reads; only what a terminal would
            // act on is escaped, and the end line says when something was.
            size_t escaped = 0;
            std::string shown = escape_control_characters_in_lines(l->text, &escaped);
            std::fputs("       --- script ---\n", out);
            std::fputs(shown.c_str(), out);
            // Puts the end line on a line of its own when the script lacks a last line feed; an
            // empty script gets no blank line.
            if (!shown.empty() && shown.back() != '\n') std::fputc('\n', out);
            if (escaped == 0) std::fputs("       --- end of script ---\n", out);
            else
                std::fprintf(out, "       --- end of script (%zu control character%s shown as \\ escapes) ---\n",
                             escaped, escaped == 1 ? "" : "s");
        }
    }
}

// A null record means the package as a whole, a null member that none is concerned.
void on_problem(void *context, const record_facts *record, const char *member, const char *text) {
    auto *l = static_cast<lister *>(context);
    l->problems.push_back({record ? record->index : 0, member ? member : "", member != nullptr, text});
}

}  // namespace

unsigned list_package(int fd, uint64_t file_size, const list_options &options, FILE *out) {
    lister l;
    l.options = &options;
    l.out = out;
    unsigned char head[ELF_ARCH_HEAD_SIZE];
    // Must come before the walk, since on_package already prints the architecture. If the file is
    // too short or unreadable, arch stays empty and is listed as unknown, or null in JSON.
    if (kv::pread_fully(fd, head, sizeof head, 0) == sizeof head)
        elf_arch_label(elf_arch_of(head, sizeof head), l.arch);
    // Zeroed so that callbacks not set here, such as progress, are null; the walker tests for that
    // before calling.
    walk_events events{};
    events.context = &l;
    events.package = on_package;
    events.record_begin = on_record_begin;
    events.content = on_content;
    events.member = on_member;
    events.record_end = on_record_end;
    events.problem = on_problem;
    events.threads = options.threads;
    // Runs the callbacks above and returns once the records are written. The count matches
    // l.problems, as the walker calls on_problem once for each problem it counts.
    unsigned problems = walk_package(fd, file_size, events);

    if (json(&l)) {
        // first_record still being true means no record was written, and the array closes as "[]".
        std::fprintf(out, "%s],\n  \"problems\": [", l.first_record ? "" : "\n  ");
        for (size_t i = 0; i < l.problems.size(); ++i) {
            const listed_problem &p = l.problems[i];
            std::fprintf(out, "%s\n    {\"record\": ", i ? "," : "");
            if (p.record) std::fprintf(out, "%u", p.record);
            else std::fputs("null", out);
            std::fputs(", \"member\": ", out);
            if (p.has_member) json_string(out, p.member);
            else std::fputs("null", out);
            std::fputs(", \"text\": ", out);
            json_string(out, p.text);
            std::fputs("}", out);
        }
        std::fprintf(out, "%s]\n}\n", l.problems.empty() ? "" : "\n  ");
    } else if (!l.problems.empty()) {
        std::fprintf(out, "problems (%zu; kvpack verify explains each)\n", l.problems.size());
        for (const listed_problem &p : l.problems) {
            std::fputs("  ", out);
            if (p.record) std::fprintf(out, "record %u: ", p.record);
            if (p.has_member) {
                std::fputs("member \"", out);
                text_safe(out, p.member.data(), p.member.size());
                std::fputs("\": ", out);
            }
            // Escaped like the names, because the walker's messages can quote member names and
            // link targets from the package.
            text_safe(out, p.text.data(), p.text.size());
            std::fputc('\n', out);
        }
    }
    return problems;
}

}  // namespace kv::inspect
