/*
 * Looks up record types and codecs in the shared tables, and reads a package through an open
 * descriptor. A scan finds the marker, decodes the header there and, only if that succeeds, runs
 * the CRC over the file; the record walk then goes from head to head by their lengths. The
 * functions share the descriptor's file position, so each reading step first seeks to an absolute
 * offset and does not rely on where the last one stopped.
 */
#include "format/reader.hpp"

#include <unistd.h>

#include <cstring>

#include "lib/byteorder/byteorder.hpp"
#include "lib/crc/crc32.hpp"
#include "lib/io/fd_io.hpp"

namespace kv::format {

bool record_type_known(uint8_t type) { return record_type_find(type) != nullptr; }

const char *record_type_name(uint8_t type) {
    const record_type_info *row = record_type_find(type);
    return row ? row->name : "unknown";
}

body_codec record_type_codec(uint8_t type) {
    const record_type_info *row = record_type_find(type);
    return row ? row->codec : CODEC_NONE;
}

bool record_type_compressed(uint8_t type) { return record_type_codec(type) != CODEC_NONE; }

bool record_type_is_archive(uint8_t type) {
    const record_type_info *row = record_type_find(type);
    return row && row->kind == record_kind::archive;
}

// Goes by kind, not codec, so an uninstall script gives false although it is compressed with bzip2
// too.
bool record_type_is_script(uint8_t type) {
    const record_type_info *row = record_type_find(type);
    return row && row->kind == record_kind::setup_script;
}

const codec_info *codec_named(std::string_view name) {
    for (const codec_info &row : CODECS)
        if (name == row.name) return &row;
    return nullptr;
}

header_status read_header(int fd, uint64_t marker_offset, package_header *header) {
    if (::lseek(fd, static_cast<off_t>(marker_offset), SEEK_SET) < 0 ||
        read_fully(fd, header->bytes, sizeof header->bytes) < sizeof header->bytes)
        return HEADER_SHORT;
    unsigned char marker[PACKAGE_MARKER_BUFFER_SIZE];
    assemble_marker(marker);
    // The marker as a zero-terminated string: its terminator is compared too.
    if (std::memcmp(header->bytes, marker, PACKAGE_MARKER_BUFFER_SIZE) != 0) return HEADER_NO_MARKER;
    // Both fields are set only on HEADER_OK; after any other status they keep what they held
    // before.
    header->payload_length = LGET32(header->bytes + HEADER_PAYLOAD_LENGTH_OFFSET);
    header->stored_crc = LGET32(header->bytes + HEADER_PACKAGE_CRC_OFFSET);
    return HEADER_OK;
}

// The length counts the header itself: with the marker at 1000 and 200 bytes of records, the file
// has 1372 bytes and payload_length is 372. The marker must not lie beyond file_size, or the
// unsigned subtraction wraps.
bool package_size_matches(uint64_t file_size, uint64_t marker_offset, uint32_t payload_length) {
    return file_size - marker_offset == payload_length;
}

void crc_feed(package_crc *crc, const void *bytes, size_t count) {
    // The library's running CRC works on one process-wide register; it is
    // loaded from and saved back to this record around every piece, so that
    // several CRCs may run side by side.
    const auto *p = static_cast<const unsigned char *>(bytes);
    while (count > 0) {
        // The library takes a signed 32-bit count, so a piece is at most 1 GiB: 2.5 GiB goes in as
        // 1, 1 and 0.5.
        const size_t piece = count < (size_t{1} << 30) ? count : (size_t{1} << 30);
        crc32_set(crc->reg);
        crc32_accum(p, static_cast<int32_t>(piece));
        crc->reg = crc32_running;
        p += piece;
        count -= piece;
    }
}

// Complements a copy, so the register stays raw and feeding may go on afterwards.
uint32_t crc_value(const package_crc &crc) { return ~crc.reg; }

// The stored CRC cannot cover itself, so its four bytes count as zero. They are cleared in a copy
// because the caller's header must keep them.
void crc_feed_header(package_crc *crc, const unsigned char header[PACKAGE_HEADER_SIZE]) {
    unsigned char copy[PACKAGE_HEADER_SIZE];
    std::memcpy(copy, header, sizeof copy);
    std::memset(copy + HEADER_PACKAGE_CRC_OFFSET, 0, HEADER_CRC_SIZE);
    crc_feed(crc, copy, sizeof copy);
}

uint64_t crc_feed_file(package_crc *crc, int fd, uint64_t from, uint64_t count, chunk_buffer chunk,
                       progress_fn progress, void *progress_context) {
    if (::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) return 0;
    uint64_t done = 0;
    while (done < count) {
        const uint64_t left = count - done;
        // Compared in 64 bits before narrowing, so a count of UINT64_MAX simply asks for full
        // chunks until the file ends.
        const size_t wanted = left < chunk.size ? static_cast<size_t>(left) : chunk.size;
        const size_t got = read_fully(fd, chunk.bytes, wanted);
        if (got == 0) break;  // the end of the file, or a read error
        crc_feed(crc, chunk.bytes, got);
        done += got;
        if (progress) progress(progress_context, done, count);
        if (got < wanted) break;
    }
    return done;
}

bool read_record_head(int fd, uint64_t offset, record_head *head) {
    unsigned char bytes[RECORD_HEAD_SIZE];
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0 ||
        read_fully(fd, bytes, sizeof bytes) < sizeof bytes)
        return false;
    head->offset = offset;
    head->length = LGET32(bytes);
    head->type = bytes[4];
    return true;
}

namespace {

struct whole_file_progress {
    progress_fn report;
    void *context;
    uint64_t base;   // bytes done before the current piece
    uint64_t total;  // the whole file
};

// Drops the piece's own total, which may be UINT64_MAX, and reports against the whole file. With
// the marker at 1000, the last piece has base 1172, so its first 1024 bytes are reported as 2196.
void report_whole_file(void *context, uint64_t done, uint64_t) {
    auto *whole = static_cast<whole_file_progress *>(context);
    whole->report(whole->context, whole->base + done, whole->total);
}

}  // namespace

void scan_package(int fd, uint64_t file_size, chunk_buffer chunk, package_scan *scan,
                  progress_fn progress, void *progress_context) {
    *scan = {};
    scan->file_size = file_size;
    scan->marker_offset = find_marker(fd, file_size);
    scan->header = read_header(fd, scan->marker_offset, &scan->header_fields);
    // The results not reached stay zero from the reset above, so size_ok and crc_ok are false
    // here.
    if (scan->header != HEADER_OK) return;
    scan->size_ok = package_size_matches(file_size, scan->marker_offset, scan->header_fields.payload_length);

    whole_file_progress whole = {progress, progress_context, 0, file_size};
    // report_whole_file calls its target unchecked, so it is passed on only when there is one.
    progress_fn report = progress ? report_whole_file : nullptr;
    package_crc crc;
    // The CRC depends on byte order: what precedes the marker, then the header, then the rest.
    crc_feed_file(&crc, fd, 0, scan->marker_offset, chunk, report, &whole);
    crc_feed_header(&crc, scan->header_fields.bytes);
    whole.base = scan->marker_offset + PACKAGE_HEADER_SIZE;
    crc_feed_file(&crc, fd, whole.base, UINT64_MAX, chunk, report, &whole);
    scan->computed_crc = crc_value(crc);
    scan->crc_ok = scan->computed_crc == scan->header_fields.stored_crc;
}

// Only a cut head gives false; a visitor that stops the walk, or a package without records, gives
// true. A head at 1172 with length 50 puts the next at 1227. The visitor may move the file
// position, since the next head is sought afresh, but a body reaching past file_size just ends the
// loop, so visitors must check lengths themselves.
bool for_each_record(int fd, uint64_t marker_offset, uint64_t file_size, record_visit_fn visit,
                     void *context, uint64_t *cut_offset) {
    for (uint64_t offset = marker_offset + PACKAGE_HEADER_SIZE; offset < file_size;) {
        record_head head;
        if (!read_record_head(fd, offset, &head)) {
            if (cut_offset) *cut_offset = offset;
            return false;
        }
        if (!visit(context, head)) return true;
        offset = next_record_offset(head);
    }
    return true;
}

}  // namespace kv::format
