#include "inspect/walk.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "extract/decoder.hpp"
#include "inspect/member_mode.hpp"
#include "lib/io/fd_io.hpp"

namespace kv::inspect {
namespace {

using namespace kv::format;
namespace tar = kv::extract;

// Size of the walk's single read buffer, and so the largest piece of a plain body handed on at
// once.
constexpr size_t CHUNK_SIZE = 64 * 1024;

struct walk {
    int fd;
    uint64_t file_size;
    const walk_events *events;
    unsigned problems = 0;
    unsigned index = 0;
    int threads = 1;  // decoding threads allowed
    // What the archive records walked so far make: the installer unpacks
    // them all into one tree (with --target always; interactively when the
    // dialogue does not move to another directory between them), so a later
    // member that needs one of them to be the other kind fails there.
    extract::tar_places made;
    // Used by scan_package first and by read_body afterwards, never by both at once. The decoders
    // bring buffers of their own.
    unsigned char input[CHUNK_SIZE];
};

// The attribute lets the compiler check the arguments after the format string against it, as it
// does for printf.
void problem(walk *w, const record_facts *record, const char *member, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Each finding passes through here, so the count stays equal to the number of calls a problem
// callback receives. The text lives on this stack frame, and a callback that wants to keep it must
// copy it.
void problem(walk *w, const record_facts *record, const char *member, const char *format, ...) {
    // A longer message, for instance one with a long link target, is cut but still ends with a
    // zero byte. The member name is passed on separately and stays whole.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Counted even when nobody listens, since the total is what the entry functions return.
    ++w->problems;
    if (w->events->problem) w->events->problem(w->events->context, record, member, text);
}

// Progress of the record pass, the second half of the work (the CRC pass is
// the first).
void progress(walk *w, uint64_t offset) {
    // For a file of 1000 bytes, offset 400 is reported as 700 of 1000.
    if (w->events->progress) w->events->progress(w->events->context, (w->file_size + offset) / 2, w->file_size);
}

// Empty pieces are dropped, so a content callback can count on at least one byte. A record with an
// empty body gets no call at all.
void content(walk *w, const record_facts &record, const void *bytes, size_t count) {
    if (w->events->content && count > 0)
        w->events->content(w->events->context, record, static_cast<const unsigned char *>(bytes), count);
}

// ---- Tar members --------------------------------------------------------

const char *type_description(char type) {
    // Completes the sentences of check_member, which calls it for types other than regular files
    // and directories.
    switch (type) {
    case tar::TAR_TYPE_HARD_LINK: return "a hard link";
    case tar::TAR_TYPE_SYMLINK: return "a symbolic link";
    case '3': return "a character device";
    case '4': return "a block device";
    case '6': return "a FIFO";
    case 'L': return "a long-name header";
    case 'K': return "a long-link header";
    case 'x': return "an extended header";
    case 'g': return "a global extended header";
    default: return "an entry of unknown type";
    }
}

// One archive being read: the shared reader and what the walk reports of it.
struct tar_walk {
    // The reader's callbacks receive this object as their context and reach the walk and the
    // record through it.
    walk *w;
    record_facts *record;
    extract::tar_reader reader;
    extract::tar_reader_events events{};
};

void check_member(walk *w, record_facts &record, const extract::tar_member &m) {
    const tar::tar_header &h = *m.header;
    const char *name = m.name;
    if (m.refusal == extract::TAR_REFUSAL_OUTSIDE)
        problem(w, &record, name, "the name reaches outside the install directory");
    else if (m.refusal == extract::TAR_REFUSAL_EARLIER_FILE_IN_THE_WAY ||
             m.refusal == extract::TAR_REFUSAL_EARLIER_DIRECTORY_IN_THE_WAY)
        // The installer tries it and fails on disk, with its line for a
        // member it cannot make.
        problem(w, &record, name, "the installer cannot make it (\"%s %s\"): %s",
                m.is_directory ? "Error creating dir" : "Cannot create file", name,
                extract::tar_refusal_text(m.refusal));
    else if (m.verdict == extract::TAR_MEMBER_REFUSED)
        problem(w, &record, name, "the installer refuses it: %s", extract::tar_refusal_text(m.refusal));
    if (const std::string mode_problem = member_mode_problem(h.mode); !mode_problem.empty())
        problem(w, &record, name, "%s", mode_problem.c_str());
    if (!h.has_mode) problem(w, &record, name, "the mode field holds no number");
    if (h.type_flag != tar::TAR_TYPE_REGULAR && h.type_flag != tar::TAR_TYPE_REGULAR_OLD &&
        h.type_flag != tar::TAR_TYPE_DIRECTORY) {
        if (h.type_flag == tar::TAR_TYPE_HARD_LINK || h.type_flag == tar::TAR_TYPE_SYMLINK)
            problem(w, &record, name, "%s to \"%s\" would be installed as an empty file",
                    type_description(h.type_flag), h.link_name);
        else
            problem(w, &record, name, "%s (type '%c') would be installed as a regular file",
                    type_description(h.type_flag), h.type_flag);
    }
    if (m.is_directory && h.size > 0) {
        // The installer reads no data after a directory; a writer that stored
        // some would make the installer read it as headers.
        problem(w, &record, name, "a directory entry claims %llu data bytes", static_cast<unsigned long long>(h.size));
    }
}

void on_tar_member(void *context, const extract::tar_member &m) {
    auto *t = static_cast<tar_walk *>(context);
    // This header stands for no member, so it is neither counted nor shown to the observer.
    if (m.verdict == extract::TAR_MEMBER_ENDS_ARCHIVE) {
        problem(t->w, t->record, nullptr, "a header with an empty name ends the archive early for the installer");
        return;
    }
    // Raised before the observer is called, so the count it sees includes the member at hand.
    ++t->record->member_count;
    check_member(t->w, *t->record, m);
    // Members with problems are passed on too. The facts are put together for this call and point
    // into the reader's data, so an observer copies what it wants to keep.
    if (t->w->events->member) t->w->events->member(t->w->events->context, *t->record, {m.header, m.name, &m});
}

void on_tar_damage(void *context, extract::tar_damage damage, const char *member) {
    auto *t = static_cast<tar_walk *>(context);
    switch (damage) {
    case extract::TAR_DAMAGE_BAD_CHECKSUM:
    case extract::TAR_DAMAGE_BAD_SIZE:
        // Named by the member before it: this header's own name is not to be trusted.
        problem(t->w, t->record, member, "the %s tar header %s; what follows cannot be trusted", member ? "next" : "first",
                damage == extract::TAR_DAMAGE_BAD_SIZE ? "has no readable size" : "has a wrong checksum");
        break;
    case extract::TAR_DAMAGE_CUT_IN_DATA:
    case extract::TAR_DAMAGE_CUT_IN_PADDING:
        problem(t->w, t->record, member, "the archive ends inside this member's data");
        break;
    // No member is named, since the header that would name it is the one that was cut.
    case extract::TAR_DAMAGE_CUT_IN_HEADER: problem(t->w, t->record, nullptr, "the archive ends inside a tar header"); break;
    case extract::TAR_DAMAGE_NO_END: problem(t->w, t->record, nullptr, "the archive has no end-of-archive block"); break;
    case extract::TAR_DAMAGE_NONE: break;
    }
}

// ---- Record bodies ---------------------------------------------------------

// Reads the body in chunks, handing each to consume. False when the file
// gave fewer bytes than the record head promised.
template <typename Consume> bool read_body(walk *w, const record_facts &record, Consume consume) {
    // From here on offset and left move together: their sum stays at the end of the body.
    uint64_t offset = record_body_offset(record.head);
    uint64_t left = record.head.length;
    while (left > 0) {
        // A body of 150000 bytes is read as 65536, 65536 and 18928.
        size_t wanted = left < CHUNK_SIZE ? static_cast<size_t>(left) : CHUNK_SIZE;
        size_t got = kv::pread_fully(w->fd, w->input, wanted, offset);
        // After a short read the bytes that did arrive are still handed on before the failure is
        // returned.
        if (got > 0) consume(w->input, got);
        offset += got;
        left -= got;
        progress(w, offset);
        if (got < wanted) return false;
    }
    return true;
}

// A record body the file ends (or fails) inside, although the record head
// said it fits: the file changed under us or cannot be read.
void report_short_read(walk *w, record_facts &record) {
    // One message covers both causes, because a short count does not tell the end of the file from
    // a read error.
    problem(w, &record, nullptr, "the file gives fewer than the %u bytes of the body (cut short or unreadable)",
            record.head.length);
}

// A compressed body that begins at offset, through the installer's own
// decoders (chosen as the installer chooses them), so that both refuse
// exactly the same streams; the decoded bytes go to consume.
template <typename Consume> struct body_decode {
    walk *w;
    record_facts *record;
    // Place in the file of the next byte to read.
    uint64_t offset;
    // Bytes of the body not yet read; this keeps the decoder from running into the next record.
    uint64_t left;
    // Points to decode_body's own parameter, valid until the decoder returns.
    Consume *consume;

    static body_decode &of(extract::bzunzip_context *context) { return *static_cast<body_decode *>(context->user_data); }
    // The decoder's source of input. A result of 0 tells it that the body is over, also when the
    // file could not be read further, so a cut file shows up as a stream that ends early.
    static int32_t read(extract::bzunzip_context *context, char *buffer, int32_t capacity) {
        body_decode &d = of(context);
        // Compared as 64-bit numbers before narrowing, so the result fits the buffer whatever the
        // length of the body.
        const size_t wanted = d.left < static_cast<uint64_t>(capacity) ? static_cast<size_t>(d.left)
                                                                        : static_cast<size_t>(capacity);
        if (wanted == 0) return 0;
        const size_t got = kv::pread_fully(d.w->fd, buffer, wanted, d.offset);
        d.offset += got;
        d.left = got < wanted ? 0 : d.left - got;  // a short read ends the body here
        progress(d.w, d.offset);
        return static_cast<int32_t>(got);
    }
    static int32_t write(extract::bzunzip_context *context, const char *bytes, int32_t count) {
        body_decode &d = of(context);
        // Counted before the bytes are handed on, and whether or not anyone uses them.
        d.record->unpacked_size += static_cast<uint64_t>(count);
        if (count > 0) (*d.consume)(bytes, static_cast<size_t>(count));
        // The same result for every call: nothing that consume finds makes the decoder stop.
        return 0;
    }
};

template <typename Consume> void decode_body(walk *w, record_facts &record, uint64_t offset, Consume consume) {
    const body_codec codec = record_type_codec(record.head.type);
    body_decode<Consume> d = {w, &record, offset, record.head.length, &consume};
    extract::decode_request request = {};
    request.body = {w->fd, offset, record.head.length};
    request.threads = w->threads;
    request.user_data = &d;
    request.read_fn = body_decode<Consume>::read;
    request.write_fn = body_decode<Consume>::write;
    const extract::decode_outcome outcome =
        extract::choose_decoder(codec, w->threads, record.head.length).decode(request);
    record.decoded_whole = outcome.status == extract::DECODE_WHOLE;
    // A whole body may still say something: bytes a bzip2 stream leaves after its end.
    const uint64_t left = w->file_size > offset ? w->file_size - offset : 0;
    const std::string finding = extract::decode_outcome_finding(outcome, std::min<uint64_t>(record.head.length, left));
    if (!finding.empty()) problem(w, &record, nullptr, "%s", finding.c_str());
}

// Reads the entry in one piece, because the search for '=' needs it whole.
void environment_record(walk *w, record_facts &record) {
    // Has to come before the read: the length is taken from the package, and the array below holds
    // no more than this maximum and a terminator.
    if (record.head.length > ENVIRONMENT_RECORD_MAX) {
        problem(w, &record, nullptr, "the entry is %u bytes long; the installer stops at more than %u",
                record.head.length, ENVIRONMENT_RECORD_MAX);
        return;
    }
    char text[ENVIRONMENT_RECORD_MAX + 1];
    if (kv::pread_fully(w->fd, text, record.head.length, record_body_offset(record.head)) != record.head.length) {
        report_short_read(w, record);
        return;
    }
    // The file stores no terminator that could be relied on, and strlen and strchr need one.
    text[record.head.length] = 0;
    // Stops at the first zero byte: for the five bytes of "A=1", a zero and "B", three are handed
    // on. An '=' after such a byte does not count either.
    content(w, record, text, std::strlen(text));
    if (!std::strchr(text, '=')) problem(w, &record, nullptr, "the entry has no '=' and defines nothing");
}

// The body of an archive record: a compressed tar archive.
void check_archive(walk *w, record_facts &record, uint64_t body_offset) {
    auto t = std::make_unique<tar_walk>();
    t->w = w;
    t->record = &record;
    t->events.context = t.get();
    t->events.member = on_tar_member;
    t->events.damage = on_tar_damage;
    extract::tar_reader_begin(t->reader, t->events);
    t->reader.earlier = &w->made;
    decode_body(w, record, body_offset,
                [&](const char *bytes, size_t count) { extract::tar_reader_feed(t->reader, bytes, count); });
    // A stream that did not decode whole was reported as such: where its
    // tar structure was cut adds nothing.
    if (record.head.length > 0 && record.decoded_whole) extract::tar_reader_finish(t->reader);
    extract::tar_reader_add_places(t->reader, w->made);
}

bool visit_record(void *context, const record_head &head) {
    auto *w = static_cast<walk *>(context);
    record_facts record{};
    record.index = ++w->index;
    record.head = head;
    record.body_fits = next_record_offset(head) <= w->file_size;
    const walk_events &events = *w->events;
    if (events.record_begin) events.record_begin(events.context, record);

    bool go_on = true;
    const record_type_info *row = record_type_find(head.type);
    if (!row) {
        problem(w, &record, nullptr, "unknown record type %u; the installer stops here", head.type);
        go_on = false;
    } else {
        // The installer still decodes what there is of a compressed body the
        // file ends inside, and makes what that holds: so is it walked.
        if (!record.body_fits)
            problem(w, &record, nullptr, "the body of %u bytes reaches past the end of the file (%llu bytes left)",
                    head.length, static_cast<unsigned long long>(w->file_size - record_body_offset(head)));
        switch (row->kind) {
        case record_kind::environment:
            if (record.body_fits) environment_record(w, record);
            break;
        case record_kind::welcome:
        case record_kind::license:
            if (record.body_fits && !read_body(w, record,
                           [&](const unsigned char *bytes, size_t count) { content(w, record, bytes, count); }))
                report_short_read(w, record);
            break;
        case record_kind::embedded_program:
            if (events.want_program_bytes && record.body_fits &&
                !read_body(w, record,
                           [&](const unsigned char *bytes, size_t count) { content(w, record, bytes, count); }))
                report_short_read(w, record);
            break;
        case record_kind::setup_script:
        case record_kind::uninstall_script:
            decode_body(w, record, record_body_offset(head),
                        [&](const char *bytes, size_t count) { content(w, record, bytes, count); });
            break;
        case record_kind::archive:
            if (!events.skip_archives) check_archive(w, record, record_body_offset(head));
            break;
        }
    }
    progress(w, next_record_offset(head) < w->file_size ? next_record_offset(head) : w->file_size);
    if (events.record_end) events.record_end(events.context, record);
    return go_on;
}

// For a file of 1000 bytes this ends at 500, where progress() takes over with offset 0.
void scan_progress(void *context, uint64_t done, uint64_t total) {
    auto *w = static_cast<walk *>(context);
    // The CRC pass is the first half of the work, the records the second.
    if (w->events->progress) w->events->progress(w->events->context, done / 2, total);
}

}  // namespace

unsigned walk_archive_file(int fd, uint64_t file_size, const walk_events &events, body_codec codec) {
    auto w = std::make_unique<walk>();
    w->fd = fd;
    w->file_size = file_size;
    w->events = &events;
    w->threads = events.threads > 1 ? events.threads : 1;
    record_facts record{};
    const codec_info *row = codec_find(codec);
    record.head.type = row ? row->archive_type : static_cast<uint8_t>(RECORD_ARCHIVE);
    record.head.length = static_cast<uint32_t>(file_size);
    record.body_fits = file_size <= UINT32_MAX;
    if (!record.body_fits) {
        problem(w.get(), &record, nullptr, "the file is 4 GiB or more; a record body must stay below that");
        return w->problems;
    }
    // In a package an empty body installs nothing; a file given as an
    // archive is meant to hold one, and even an empty archive has its end.
    if (file_size == 0) {
        problem(w.get(), &record, nullptr, "the file is empty; an archive holds at least its end-of-archive block");
        return w->problems;
    }
    check_archive(w.get(), record, 0);
    return w->problems;
}

unsigned walk_package(int fd, uint64_t file_size, const walk_events &events) {
    auto w = std::make_unique<walk>();
    w->fd = fd;
    w->file_size = file_size;
    w->events = &events;
    // Zero and negative values mean one thread.
    w->threads = events.threads > 1 ? events.threads : 1;
    package_facts facts{};
    // Goes first because the rest depends on it: the marker offset says where the records begin,
    // and the results are what the package callback shows.
    scan_package(fd, file_size, {w->input, sizeof w->input}, &facts.scan, scan_progress, w.get());
    const package_scan &scan = facts.scan;
    if (scan.header == HEADER_OK)
        facts.signature = read_signature_block(scan.header_fields.bytes, &facts.signature_block);
    // Comes before the first problem and also without a good header, so a listing can print its
    // heading in every case.
    if (events.package) events.package(events.context, facts);

    // Both early returns leave before any record is visited, as there is no trustworthy place to
    // start from.
    if (scan.header == HEADER_SHORT) {
        problem(w.get(), nullptr, nullptr, scan.marker_offset == 0 ? "no package marker found"
                                                                   : "the package header is cut short");
        return w->problems;
    }
    if (scan.header == HEADER_NO_MARKER) {
        problem(w.get(), nullptr, nullptr, "no package marker found");
        return w->problems;
    }
    // This and the three findings after it are reported without stopping, so the records of a
    // damaged package can still be seen.
    if (scan.marker_offset == 0) problem(w.get(), nullptr, nullptr, "the package marker begins the file");
    if (!scan.size_ok)
        problem(w.get(), nullptr, nullptr, "the file is %llu bytes long; its header says %llu",
                static_cast<unsigned long long>(file_size),
                static_cast<unsigned long long>(scan.marker_offset + scan.header_fields.payload_length));
    if (!scan.crc_ok)
        problem(w.get(), nullptr, nullptr, "CRC mismatch: stored %08lx, computed %08lx",
                static_cast<unsigned long>(scan.header_fields.stored_crc),
                static_cast<unsigned long>(scan.computed_crc));
    if (facts.signature == SIGNATURE_MALFORMED)
        problem(w.get(), nullptr, nullptr, "the header's reserved area holds something that is not a signature");

    // Set by for_each_record to the place of the incomplete record head, for the message below.
    uint64_t cut = 0;
    if (!for_each_record(fd, scan.marker_offset, file_size, visit_record, w.get(), &cut))
        problem(w.get(), nullptr, nullptr, "the record head at offset %llu is cut short by the end of the file",
                static_cast<unsigned long long>(cut));
    return w->problems;
}

}  // namespace kv::inspect
