// Fuzz target: the tar reader, fed an arbitrary stream twice: whole, and in
// pieces of a size the input chooses.
//
// Input: one byte that gives the size of the pieces (0 means one byte at a
// time), then the stream itself.
//
// Checked: both readings tell the same members, verdicts, data and damage
// (the splitting of the stream carries no meaning); no member whose name
// leads outside is to be made; the data handed out never exceeds what the
// members declared. Nothing is written anywhere.
#include <cstddef>
#include <cstdint>
#include <string>

#include "extract/tar_reader.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using namespace kv::extract;

struct transcript {
    std::string told;
    uint64_t data = 0;
    uint64_t declared = 0;
};

transcript &of(void *context) { return *static_cast<transcript *>(context); }

void on_member(void *context, const tar_member &m) {
    transcript &t = of(context);
    FUZZ_CHECK(!(m.verdict == TAR_MEMBER_MAKE && tar_name_leads_outside(m.name)));
    FUZZ_CHECK(m.is_directory ? m.data_size == 0 : m.data_size == m.size);
    t.declared += m.data_size;
    t.told += "member " + std::to_string(m.verdict) + " " + std::to_string(m.refusal) + " " + m.name + "\n";
}
void on_data(void *context, const char *, size_t count) { of(context).data += count; }
void on_member_end(void *context, const tar_member &) { of(context).told += "whole\n"; }
void on_end(void *context) { of(context).told += "end\n"; }
void on_damage(void *context, tar_damage damage, const char *member) {
    of(context).told += "damage " + std::to_string(damage) + " " + (member ? member : "-") + "\n";
}

transcript read(const char *stream, size_t size, size_t piece) {
    transcript t;
    const tar_reader_events events{&t, on_member, on_data, on_member_end, on_end, on_damage};
    tar_reader reader;
    tar_reader_begin(reader, events);
    for (size_t at = 0; at < size; at += piece)
        tar_reader_feed(reader, stream + at, size - at < piece ? size - at : piece);
    tar_reader_finish(reader);
    FUZZ_CHECK(t.data <= t.declared);
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = data[0] == 0 ? 1 : data[0];
    const char *stream = reinterpret_cast<const char *>(data + 1);
    const transcript whole = read(stream, size - 1, size);
    const transcript pieces = read(stream, size - 1, piece);
    FUZZ_CHECK(whole.told == pieces.told);
    FUZZ_CHECK(whole.data == pieces.data);
    return 0;
}
