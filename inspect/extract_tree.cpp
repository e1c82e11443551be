// kvpack extract and the package's own --extract: what the installer would
// unpack, written below a directory by the installer's own archive writer;
// nothing is run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extract/record_runner.hpp"
#include "inspect/check.hpp"
#include "inspect/inspect.hpp"
#include "inspect/walk.hpp"
#include "lib/io/fd_io.hpp"
#include "lib/string/terminal_text.hpp"

namespace kv::inspect {
namespace {

using namespace kv::format;

constexpr mode_t DIRECTORY_MODE = 0755;
constexpr mode_t CODE_FILE_MODE = 0644;  // written out to be read, not run

struct extractor {
    int fd = -1;
    bool programs = false;
    FILE *out = nullptr;
    FILE *err = nullptr;
    int code_fd = -1;  // the script or program file being written
    std::string code_name;
    bool failed = false;
};

// The archive writer's lines, as the installer shows them, on our stream.
void write_archive_report(void *context, const extract::archive_report &report) {
    std::fputs(extract::archive_report_text(report).c_str(), static_cast<extractor *>(context)->out);
}

// The file a setup script or embedded program is written to, or "" for other
// records.
std::string code_file_name(const record_facts &record) {
    const uint8_t type = record.head.type;
    if (!record_type_is_script(type) && type != RECORD_EMBEDDED_PROGRAM) return "";
    return "record-" + std::to_string(record.index) + (record_type_is_script(type) ? ".sh" : ".program");
}

// The first component of a member name as it lands below the directory:
// "./" and empty components are no place of their own.
std::string top_component(const char *name) {
    std::string_view rest(name);
    for (;;) {
        size_t slash = rest.find('/');
        std::string_view component = rest.substr(0, slash);
        if (!component.empty() && component != ".") return std::string(component);
        if (slash == std::string_view::npos) return "";
        rest.remove_prefix(slash + 1);
    }
}

// With the scripts written beside the tree, an archive member at the same
// name would replace one (or be replaced), and whoever reviews the script
// would read what the package put there instead; such a package is refused.
struct name_collisions {
    std::vector<std::pair<std::string, std::string>> code_files;  // file name, what it holds
    std::vector<std::pair<unsigned, std::string>> members;        // record, member name
};

void collect_code_file(void *context, const record_facts &record) {
    std::string name = code_file_name(record);
    if (name.empty()) return;
    static_cast<name_collisions *>(context)->code_files.emplace_back(
        name, std::string(record_type_name(record.head.type)) + " of record " + std::to_string(record.index));
}

void collect_member(void *context, const record_facts &record, const member_facts &member) {
    static_cast<name_collisions *>(context)->members.emplace_back(record.index, member.installed_name);
}

// Reports every member that lands on a script or program file; their number.
unsigned report_collisions(const name_collisions &names, FILE *err) {
    unsigned found = 0;
    for (const auto &[record, member] : names.members) {
        const std::string top = top_component(member.c_str());
        for (const auto &[file, holds] : names.code_files)
            if (top == file) {
                std::fprintf(err, "record %u: member \"%s\" would take the place of %s, the %s\n", record,
                             escape_control_characters(member).c_str(), file.c_str(), holds.c_str());
                ++found;
            }
    }
    return found;
}

void on_record_begin(void *context, const record_facts &record) {
    auto *x = static_cast<extractor *>(context);
    const uint8_t type = record.head.type;
    if (record_type_is_archive(type)) {
        // The installer's archive writer, on a state of its own, reading the
        // body from where the record's head ends.
        if (::lseek(x->fd, static_cast<off_t>(record_body_offset(record.head)), SEEK_SET) < 0) {
            x->failed = true;
            return;
        }
        extract::extraction_state state;
        if (state.writer) extract::archive_writer_set_report(*state.writer, write_archive_report, x);
        if (extract::unpack_archive_record(state, x->fd, record.head.length, record_type_codec(type)) !=
            extract::RECORD_WHOLE)
            x->failed = true;
        return;
    }
    if (!x->programs || code_file_name(record).empty()) return;
    x->code_name = code_file_name(record);
    ::unlink(x->code_name.c_str());
    x->code_fd = ::open(x->code_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, CODE_FILE_MODE);
    if (x->code_fd < 0) {
        std::fprintf(x->err, "cannot create %s: %s\n", x->code_name.c_str(), std::strerror(errno));
        x->failed = true;
        return;
    }
    std::fprintf(x->out, "Writing %s (%s record %u)\n", x->code_name.c_str(), record_type_name(type), record.index);
}

void on_content(void *context, const record_facts &, const unsigned char *bytes, size_t count) {
    auto *x = static_cast<extractor *>(context);
    if (x->code_fd < 0) return;
    if (write_fully(x->code_fd, bytes, count) < count) {
        std::fprintf(x->err, "cannot write %s: %s\n", x->code_name.c_str(), std::strerror(errno));
        ::close(x->code_fd);
        x->code_fd = -1;
        x->failed = true;
    }
}

void on_record_end(void *context, const record_facts &) {
    auto *x = static_cast<extractor *>(context);
    if (x->code_fd < 0) return;
    if (::close(x->code_fd) != 0) x->failed = true;
    x->code_fd = -1;
}

// Enters directory, creating it (only it) when missing; the descriptor of the
// directory to come back to, or -1.
int enter_directory(const char *directory, FILE *err) {
    int back = ::open(".", O_RDONLY | O_DIRECTORY);
    if (back < 0) {
        std::fprintf(err, "cannot open the working directory: %s\n", std::strerror(errno));
        return -1;
    }
    if (::mkdir(directory, DIRECTORY_MODE) != 0 && errno != EEXIST) {
        std::fprintf(err, "cannot create %s: %s\n", directory, std::strerror(errno));
        ::close(back);
        return -1;
    }
    if (::chdir(directory) != 0) {
        std::fprintf(err, "cannot enter %s: %s\n", directory, std::strerror(errno));
        ::close(back);
        return -1;
    }
    return back;
}

}  // namespace

int extract_package(int fd, uint64_t file_size, const char *directory, bool programs, FILE *out, FILE *err,
                    int threads) {
    // Nothing is written unless the whole package reads as intact and every
    // member stays below the directory.
    name_collisions names;
    walk_events observer{};
    observer.context = &names;
    observer.record_begin = programs ? collect_code_file : nullptr;
    observer.member = programs ? collect_member : nullptr;
    observer.threads = threads;
    if (check_package_observed(fd, file_size, err, nullptr, observer) != 0) {
        std::fputs("nothing extracted: the package has the problems above\n", err);
        return 1;
    }
    if (report_collisions(names, err) != 0) {
        std::fputs("nothing extracted: with scripts and programs written as record-N files, these members "
                   "would replace them or be replaced\n",
                   err);
        return 1;
    }
    int back = enter_directory(directory, err);
    if (back < 0) return 1;

    extractor x;
    x.fd = fd;
    x.programs = programs;
    x.out = out;
    x.err = err;
    walk_events events{};
    events.context = &x;
    events.record_begin = on_record_begin;
    events.content = programs ? on_content : nullptr;
    events.record_end = on_record_end;
    events.want_program_bytes = programs;
    events.skip_archives = true;
    walk_package(fd, file_size, events);

    std::fflush(out);
    if (::fchdir(back) != 0) x.failed = true;
    ::close(back);
    return x.failed ? 1 : 0;
}

}  // namespace kv::inspect
