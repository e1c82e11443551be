// kvpack verify and the package's own --check: one line per problem.
#include <cstdio>
#include <cstring>

#include "inspect/check.hpp"
#include "inspect/inspect.hpp"
#include "inspect/walk.hpp"
#include "lib/string/terminal_text.hpp"

namespace kv::inspect {
namespace {

using namespace kv::format;

// Runs the package walk and turns its callbacks into a text report, one flushed line per problem,
// with an optional percentage that redraws itself in place. The walk's context is this struct,
// which carries both streams, the last percentage drawn and a borrowed observer. Problems and
// progress share that percentage, so a report line first wipes the progress line. Record and
// member events are passed on to the observer under its own context.
struct checker {
    FILE *out = nullptr;
    FILE *progress = nullptr;
    int last_percent = -1;
    const walk_events *observer = nullptr;
};

// Names and texts come from the package: control characters are escaped so
// that the report cannot drive the terminal.
void write_safe(FILE *out, const char *text) { std::fputs(escape_control_characters(text).c_str(), out); }

// A last_percent of -1 means nothing is drawn. Resetting it here makes the next on_progress draw
// again even if the percentage has not moved.
void clear_progress(checker *c) {
    if (c->progress && c->last_percent >= 0) {
        std::fputs("\r                          \r", c->progress);
        std::fflush(c->progress);
        c->last_percent = -1;
    }
}

// A null record marks a problem of the package as a whole; a null member leaves out the member
// part.
void on_problem(void *context, const record_facts *record, const char *member, const char *text) {
    auto *c = static_cast<checker *>(context);
    clear_progress(c);
    if (record)
        std::fprintf(c->out, "record %u (%s at offset %llu): ", record->index, record_type_name(record->head.type),
                     static_cast<unsigned long long>(record->head.offset));
    else
        std::fputs("package: ", c->out);
    if (member) {
        std::fputs("member \"", c->out);
        write_safe(c->out, member);
        std::fputs("\": ", c->out);
    }
    write_safe(c->out, text);
    std::fputc('\n', c->out);
    std::fflush(c->out);
}

// An archive record with an empty body is no damage: the installer decodes
// nothing from it and goes on, as it would past an empty archive. kvpack
// never writes one, so it is named, though not counted as a problem.
void on_record_end(void *context, const record_facts &record) {
    if (!record_type_is_archive(record.head.type) || record.head.length != 0 || !record.body_fits) return;
    auto *c = static_cast<checker *>(context);
    clear_progress(c);
    std::fprintf(c->out, "record %u (%s at offset %llu): the body is empty; the installer installs nothing from it\n",
                 record.index, record_type_name(record.head.type), static_cast<unsigned long long>(record.head.offset));
    std::fflush(c->out);
}

void on_progress(void *context, uint64_t done, uint64_t total) {
    auto *c = static_cast<checker *>(context);
    if (!c->progress || total == 0) return;
    // Integer division rounds down: 2 of 3 gives 66, and the line is redrawn only when this whole
    // number changes.
    int percent = static_cast<int>(done * 100 / total);
    if (percent == c->last_percent) return;
    c->last_percent = percent;
    std::fprintf(c->progress, "\rverifying ... %3d%%", percent);
    std::fflush(c->progress);
}

void on_record_begin(void *context, const record_facts &record) {
    const walk_events *observer = static_cast<checker *>(context)->observer;
    if (observer->record_begin) observer->record_begin(observer->context, record);
}

void on_member(void *context, const record_facts &record, const member_facts &member) {
    const walk_events *observer = static_cast<checker *>(context)->observer;
    if (observer->member) observer->member(observer->context, record, member);
}

}  // namespace

unsigned check_package(int fd, uint64_t file_size, FILE *out, FILE *progress, int threads) {
    walk_events observer{};
    observer.threads = threads;
    return check_package_observed(fd, file_size, out, progress, observer);
}

unsigned check_package_observed(int fd, uint64_t file_size, FILE *out, FILE *progress, const walk_events &observer) {
    checker c;
    c.out = out;
    c.progress = progress;
    c.observer = &observer;
    walk_events events{};
    events.context = &c;
    events.problem = on_problem;
    events.record_begin = observer.record_begin ? on_record_begin : nullptr;
    events.member = observer.member ? on_member : nullptr;
    events.record_end = on_record_end;
    events.progress = progress ? on_progress : nullptr;
    events.threads = observer.threads;
    unsigned problems = walk_package(fd, file_size, events);
    clear_progress(&c);
    return problems;
}

}  // namespace kv::inspect
