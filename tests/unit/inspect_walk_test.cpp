// The inspect walk over files that give fewer bytes than their size promised
// (cut while they were read, or unreadable): every record body read short is
// a problem of that record, never a record passed over in silence.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/package_format.hpp"
#include "format/reader.hpp"
#include "inspect/walk.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace kv::format;

struct found_problem {
    unsigned record;  // 0: the package as a whole
    std::string text;
};

void collect(void *context, const kv::inspect::record_facts *record, const char *, const char *text) {
    static_cast<std::vector<found_problem> *>(context)->push_back({record ? record->index : 0, text});
}

std::string be32(uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// A program byte, the header, and one record of the given type and body.
std::string package_of(uint8_t type, const std::string &body) {
    unsigned char marker[PACKAGE_MARKER_BUFFER_SIZE];
    assemble_marker(marker);
    std::string header(reinterpret_cast<const char *>(marker), PACKAGE_MARKER_SIZE);
    header.resize(PACKAGE_HEADER_SIZE, '\0');
    const std::string records = be32(static_cast<uint32_t>(body.size())) + static_cast<char>(type) + body;
    header.replace(HEADER_PAYLOAD_LENGTH_OFFSET, 4, be32(static_cast<uint32_t>(PACKAGE_HEADER_SIZE + records.size())));
    return "\x7f" + header + records;
}

// Walks the first `present` bytes of the package as if the file were as long
// as the whole package: what a reader meets when the file shrinks under it.
std::vector<found_problem> walk_cut(const std::string &package, size_t present) {
    kvtest::TempDir dir;
    const std::string path = dir / "package";
    kvtest::write_file(path, package.substr(0, present));
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    std::vector<found_problem> problems;
    kv::inspect::walk_events events{};
    events.context = &problems;
    events.problem = collect;
    kv::inspect::walk_package(fd, package.size(), events);
    ::close(fd);
    return problems;
}

bool reported_for_record(const std::vector<found_problem> &problems, unsigned record, const std::string &part) {
    for (const found_problem &p : problems)
        if (p.record == record && p.text.find(part) != std::string::npos) return true;
    return false;
}

TEST(InspectWalk, ABodyReadShortIsAProblemOfItsRecord) {
    struct Case {
        uint8_t type;
        std::string body;
        const char *expected;
    };
    const std::vector<Case> cases = {
        {RECORD_ENVIRONMENT, "EDITION=professional", "fewer than the 20 bytes"},
        {RECORD_WELCOME, "Welcome to the tool.\n", "fewer than the 21 bytes"},
        // Compressed bodies read short are cut short for the decoder.
        {RECORD_ARCHIVE, "BZh91AY&SY" + std::string(40, 'x'), "the bzip2 stream"},
    };
    for (const Case &c : cases) {
        const std::string package = package_of(c.type, c.body);
        const size_t cut = package.size() - c.body.size() / 2;
        const std::vector<found_problem> problems = walk_cut(package, cut);
        EXPECT_TRUE(reported_for_record(problems, 1, c.expected)) << "record type " << int(c.type);
    }
}

}  // namespace
