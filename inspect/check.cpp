// kvpack verify and the package's own --check: one line per problem.
#include <cstdio>
#include <cstring>

#include "inspect/inspect.hpp"
#include "inspect/walk.hpp"

namespace kv::inspect {
namespace {

using namespace kv::format;

struct checker {
    FILE *out = nullptr;
    FILE *progress = nullptr;
    int last_percent = -1;
};

// Names and texts come from the package: control characters are escaped so
// that the report cannot drive the terminal.
void write_safe(FILE *out, const char *text) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        if (*p >= 0x20 && *p != 0x7f) std::fputc(*p, out);
        else std::fprintf(out, "\\x%02x", *p);
    }
}

void clear_progress(checker *c) {
    if (c->progress && c->last_percent >= 0) {
        std::fputs("\r                          \r", c->progress);
        std::fflush(c->progress);
        c->last_percent = -1;
    }
}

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

void on_progress(void *context, uint64_t done, uint64_t total) {
    auto *c = static_cast<checker *>(context);
    if (!c->progress || total == 0) return;
    int percent = static_cast<int>(done * 100 / total);
    if (percent == c->last_percent) return;
    c->last_percent = percent;
    std::fprintf(c->progress, "\rverifying ... %3d%%", percent);
    std::fflush(c->progress);
}

}  // namespace

unsigned check_package(int fd, uint64_t file_size, FILE *out, FILE *progress) {
    checker c;
    c.out = out;
    c.progress = progress;
    walk_events events{};
    events.context = &c;
    events.problem = on_problem;
    events.progress = progress ? on_progress : nullptr;
    unsigned problems = walk_package(fd, file_size, events);
    clear_progress(&c);
    return problems;
}

}  // namespace kv::inspect
