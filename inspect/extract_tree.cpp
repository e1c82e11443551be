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

#include "extract/extract.hpp"
#include "inspect/inspect.hpp"
#include "inspect/walk.hpp"
#include "lib/io/fd_io.hpp"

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
        state.report = write_archive_report;
        state.report_context = x;
        if (extract::unpack_archive_record(state, x->fd, record.head.length, record_type_codec(type)) !=
            extract::RECORD_WHOLE)
            x->failed = true;
        return;
    }
    if (!x->programs || (!record_type_is_script(type) && type != RECORD_EMBEDDED_PROGRAM)) return;
    x->code_name = "record-" + std::to_string(record.index) + (record_type_is_script(type) ? ".sh" : ".program");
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

int extract_package(int fd, uint64_t file_size, const char *directory, bool programs, FILE *out, FILE *err) {
    // Nothing is written unless the whole package reads as intact and every
    // member stays below the directory.
    if (check_package(fd, file_size, err, nullptr) != 0) {
        std::fputs("nothing extracted: the package has the problems above\n", err);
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
