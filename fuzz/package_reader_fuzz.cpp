// Fuzz target: the package reader, fed arbitrary bytes as an installer file.
//
// Input: the whole file (installer program, header, records).
//
// Checked: the marker search agrees with a plain search of the input for the
// first occurrence of the marker (0 when there is none or it begins the file);
// the header is read exactly when 172 bytes follow that offset and begin with
// the marker string, and its fields are the big-endian numbers there; the size
// rule and the CRC agree with a one-shot computation over the input; the CRC
// is the same whatever the chunk size; the record walk meets heads at strictly
// increasing offsets inside the file, each one the bytes of the input there,
// and reports a cut head exactly when fewer than five bytes remain.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "format/reader.hpp"
#include "fuzz/fuzz_check.hpp"
#include "lib/crc/crc32.hpp"

namespace {

using namespace kv::format;

uint32_t be32_at(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The input as a file: the reader works on descriptors.
int file_of(const uint8_t *data, size_t size) {
    int fd = ::memfd_create("package", 0);
    FUZZ_CHECK(fd >= 0);
    size_t done = 0;
    while (done < size) {
        ssize_t put = ::write(fd, data + done, size - done);
        FUZZ_CHECK(put > 0);
        done += static_cast<size_t>(put);
    }
    return fd;
}

struct walk_check {
    const uint8_t *data;
    size_t size;
    uint64_t last_offset;
    size_t count;
};

bool check_head(void *context, const record_head &head) {
    auto *walk = static_cast<walk_check *>(context);
    FUZZ_CHECK(walk->count == 0 || head.offset > walk->last_offset);
    FUZZ_CHECK(head.offset + RECORD_HEAD_SIZE <= walk->size);
    FUZZ_CHECK(head.length == be32_at(walk->data + head.offset));
    FUZZ_CHECK(head.type == walk->data[head.offset + 4]);
    walk->last_offset = head.offset;
    ++walk->count;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    unsigned char marker[PACKAGE_MARKER_BUFFER_SIZE];
    assemble_marker(marker);
    const uint8_t *hit = std::search(data, data + size, marker, marker + PACKAGE_MARKER_SIZE);
    const uint64_t expected_marker = hit == data + size ? 0 : static_cast<uint64_t>(hit - data);
    FUZZ_CHECK(contains_marker(data, size) == (hit != data + size));

    int fd = file_of(data, size);
    unsigned char big[1024], small[7];
    package_scan scan, rescan;
    scan_package(fd, size, {big, sizeof big}, &scan);
    scan_package(fd, size, {small, sizeof small}, &rescan);
    FUZZ_CHECK(scan.marker_offset == expected_marker);

    const uint64_t at = scan.marker_offset;
    const bool whole_header = at + PACKAGE_HEADER_SIZE <= size;
    const bool begins_with_marker = whole_header && std::memcmp(data + at, marker, PACKAGE_MARKER_BUFFER_SIZE) == 0;
    FUZZ_CHECK(scan.header == (!whole_header ? HEADER_SHORT : begins_with_marker ? HEADER_OK : HEADER_NO_MARKER));
    if (scan.header == HEADER_OK) {
        const uint32_t length = be32_at(data + at + HEADER_PAYLOAD_LENGTH_OFFSET);
        const uint32_t stored = be32_at(data + at + HEADER_PACKAGE_CRC_OFFSET);
        FUZZ_CHECK(scan.header_fields.payload_length == length);
        FUZZ_CHECK(scan.header_fields.stored_crc == stored);
        FUZZ_CHECK(scan.size_ok == (size - at == length));

        std::vector<uint8_t> zeroed(data, data + size);
        std::memset(zeroed.data() + at + HEADER_PACKAGE_CRC_OFFSET, 0, HEADER_CRC_SIZE);
        const uint32_t crc = kv::crc32(zeroed.data(), static_cast<int32_t>(zeroed.size()));
        FUZZ_CHECK(scan.computed_crc == crc);
        FUZZ_CHECK(rescan.computed_crc == crc);
        FUZZ_CHECK(scan.crc_ok == (crc == stored));

        walk_check walk = {data, size, 0, 0};
        uint64_t cut = 0;
        bool whole = for_each_record(fd, at, size, check_head, &walk, &cut);
        uint64_t end = walk.count == 0 ? at + PACKAGE_HEADER_SIZE : 0;
        if (walk.count > 0) {
            record_head last;
            FUZZ_CHECK(read_record_head(fd, walk.last_offset, &last));
            end = next_record_offset(last);
        }
        FUZZ_CHECK(whole == !(end < size && end + RECORD_HEAD_SIZE > size));
        if (!whole) FUZZ_CHECK(cut == end);
    }
    ::close(fd);
    return 0;
}
