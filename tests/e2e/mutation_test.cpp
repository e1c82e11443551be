// A fixed-seed mutation run of the real installer: a few hundred damaged
// variants of one package (bit flips, truncations, record length and type
// edits, tar header edits; package length and CRC recomputed so that the
// damage reaches the records), each installed in a scratch directory. The
// package's main archive is a bzip2 record in one run and a Zstandard
// record in the other.
//
// For every mutant: the installer ends without a signal and without a
// sanitizer report; nothing appears outside its install directory; no
// temporary file is left; and when it gives the success verdict, the
// installed tree is exactly what the package's archives hold, as an
// independent reading of them says.
#include <bzlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // the frame-header reader
#include <zstd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/tar_stream.hpp"
#include "format/package_format.hpp"
#include "lib/crc/crc32.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kvtest::e2e;
using kvtest::read_file;
using kvtest::write_file;

using kv::format::HEADER_PACKAGE_CRC_OFFSET;
using kv::format::HEADER_PAYLOAD_LENGTH_OFFSET;
using kv::format::PACKAGE_HEADER_SIZE;
// Each mutant is one run of the installer; under the sanitizers a run costs
// several times as much, so that build takes fewer to stay well within CI's time.
#if defined(__SANITIZE_ADDRESS__)
constexpr int MUTANTS = 180;
#else
constexpr int MUTANTS = 240;
#endif
constexpr uint32_t SEED = 20261215;

// ---------------------------------------------------------------------------
// The independent reading: what a package's archives hold.

struct Node {
    bool directory = false;
    std::string content;
    unsigned mode = 0;
};
using Tree = std::map<std::string, Node>;

// One bzip2 stream from the start of body; bytes after its end are ignored.
std::optional<std::string> decode_stream(const std::string &body) {
    if (body.empty()) return std::string();
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return std::nullopt;
    stream.next_in = const_cast<char *>(body.data());
    stream.avail_in = static_cast<unsigned>(body.size());
    std::string out;
    std::vector<char> window(1 << 16);
    std::optional<std::string> result;
    for (;;) {
        stream.next_out = window.data();
        stream.avail_out = static_cast<unsigned>(window.size());
        int code = BZ2_bzDecompress(&stream);
        out.append(window.data(), window.size() - stream.avail_out);
        if (code == BZ_STREAM_END) {
            result = out;
            break;
        }
        if (code != BZ_OK || (stream.avail_in == 0 && stream.avail_out != 0)) break;
        if (out.size() > (64u << 20)) break;
    }
    BZ2_bzDecompressEnd(&stream);
    return result;
}

// Zstandard frames from the start of body, read by the rules a careful
// installer keeps: every frame with its content checksum and a window of at
// most 8 MiB, and nothing after the last frame.
std::optional<std::string> decode_frames(const std::string &body) {
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx *)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
    std::string out;
    std::vector<char> window(1 << 16);
    for (size_t at = 0; at < body.size();) {
        ZSTD_frameHeader header;
        if (ZSTD_getFrameHeader(&header, body.data() + at, body.size() - at) != 0) return std::nullopt;
        if (header.frameType != ZSTD_frame || !header.checksumFlag || header.windowSize > (uint64_t{1} << 23))
            return std::nullopt;
        const size_t size = ZSTD_findFrameCompressedSize(body.data() + at, body.size() - at);
        if (ZSTD_isError(size)) return std::nullopt;
        ZSTD_DCtx_reset(context.get(), ZSTD_reset_session_only);
        ZSTD_inBuffer in = {body.data() + at, size, 0};
        for (;;) {
            ZSTD_outBuffer chunk = {window.data(), window.size(), 0};
            const size_t left = ZSTD_decompressStream(context.get(), &chunk, &in);
            if (ZSTD_isError(left)) return std::nullopt;
            out.append(window.data(), chunk.pos);
            if (left == 0) break;
            if (chunk.pos == 0 && in.pos == in.size) return std::nullopt;
            if (out.size() > (64u << 20)) return std::nullopt;
        }
        at += size;
    }
    return out;
}

bool is_archive(uint8_t type) { return type == 2 || type == 10 || type == 20; }

// An archive record's tar stream as its codec gives it.
std::optional<std::string> decode_archive(uint8_t type, const std::string &body) {
    return type == 20 ? decode_frames(body) : decode_stream(body);
}

std::optional<uint64_t> octal_field(const std::string &field, bool strict) {
    size_t at = field.find_first_not_of(' ');
    if (at == std::string::npos) return std::nullopt;
    uint64_t value = 0;
    size_t digits = 0;
    for (; at < field.size() && field[at] >= '0' && field[at] <= '7'; ++at, ++digits) {
        if (value >> 60) return std::nullopt;
        value = value * 8 + static_cast<uint64_t>(field[at] - '0');
    }
    if (digits == 0) return std::nullopt;
    if (strict)
        for (; at < field.size(); ++at)
            if (field[at] != ' ' && field[at] != '\0') return std::nullopt;
    return value;
}

// The name as the file system will see it: no empty or "." components.
std::string normal_name(const std::string &name) {
    std::string out;
    size_t at = 0;
    while (at <= name.size()) {
        size_t slash = name.find('/', at);
        std::string part = name.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return out;
}

// Adds one tar stream to the tree; false when a careful installer could not
// install it whole (damaged or hostile headers, data cut short, names that
// cannot coexist), so that the success verdict would be wrong.
bool add_archive(const std::string &tar, Tree &tree) {
    for (size_t at = 0;;) {
        if (at == tar.size()) return true;  // ends between entries
        if (at + 512 > tar.size()) return false;
        const std::string block = tar.substr(at, 512);
        if (block.find_first_not_of('\0') == std::string::npos) return true;
        unsigned unsigned_sum = 0;
        int signed_sum = 0;
        for (int i = 0; i < 512; ++i) {
            unsigned char byte = (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
            unsigned_sum += byte;
            signed_sum += static_cast<signed char>(byte);
        }
        auto stored = octal_field(block.substr(148, 8), true);
        if (!stored || (*stored != unsigned_sum && static_cast<int64_t>(*stored) != signed_sum)) return false;
        std::optional<uint64_t> size;
        if (static_cast<unsigned char>(block[124]) & 0x80) {
            if (static_cast<unsigned char>(block[124]) & 0x40) return false;
            uint64_t value = static_cast<unsigned char>(block[124]) & 0x3f;
            for (int i = 125; i < 136; ++i) {
                if (value >> 55) return false;
                value = (value << 8) | static_cast<unsigned char>(block[i]);
            }
            size = value;
        } else {
            size = octal_field(block.substr(124, 12), true);
        }
        if (!size) return false;
        const std::string name = block.substr(0, block.find('\0') < 100 ? block.find('\0') : 100);
        const bool directory = block[156] == '5';
        auto mode = octal_field(block.substr(100, 8), false);
        at += 512;
        if (name.empty() && !directory) return true;  // the end
        if (name.empty() || name[0] == '/') return false;
        const std::string normal = normal_name(name);
        for (size_t from = 0;;) {
            size_t slash = normal.find('/', from);
            if (normal.substr(from, slash - from) == "..") return false;
            if (slash == std::string::npos) break;
            from = slash + 1;
        }
        if (normal.empty()) {
            if (directory) continue;  // "." or "./": the directory itself
            return false;
        }
        // Every parent is a directory, made if missing.
        for (size_t slash = normal.find('/'); slash != std::string::npos; slash = normal.find('/', slash + 1)) {
            Node &parent = tree[normal.substr(0, slash)];
            if (!parent.directory && (parent.mode != 0 || !parent.content.empty())) return false;
            parent.directory = true;
        }
        auto existing = tree.find(normal);
        if (directory) {
            if (existing != tree.end() && !existing->second.directory) return false;
            tree[normal].directory = true;
            continue;
        }
        if (existing != tree.end() && existing->second.directory) return false;
        if (name.back() == '/') return false;
        if (at + *size > tar.size()) return false;  // cut inside the data
        Node file;
        file.content = tar.substr(at, *size);
        file.mode = static_cast<unsigned>(mode ? *mode & 07777 : 0644);
        tree[normal] = file;
        at += (*size + 511) / 512 * 512;
        if (at > tar.size()) at = tar.size();
    }
}

// The records as the walk meets them: heads from the first one after the
// package header, up to the first head that does not fit in the file.
std::vector<PackageRecord> records_of(const std::string &package, uint64_t header_offset) {
    std::vector<PackageRecord> records;
    for (uint64_t at = header_offset + PACKAGE_HEADER_SIZE; at + 5 <= package.size();) {
        PackageRecord record{};
        record.head_offset = at;
        record.length = (uint32_t{static_cast<unsigned char>(package[at])} << 24) |
                        (uint32_t{static_cast<unsigned char>(package[at + 1])} << 16) |
                        (uint32_t{static_cast<unsigned char>(package[at + 2])} << 8) |
                        uint32_t{static_cast<unsigned char>(package[at + 3])};
        record.type = static_cast<uint8_t>(package[at + 4]);
        records.push_back(record);
        at += 5 + uint64_t{record.length};
    }
    return records;
}

// What the package's archives hold, or nullopt when the success verdict
// would be wrong for it.
std::optional<Tree> expected_tree(const std::string &bytes, const std::vector<PackageRecord> &records) {
    Tree tree;
    for (const PackageRecord &record : records) {
        if (!is_archive(record.type)) continue;
        // A body that runs past the end of the file is what the file holds of it.
        auto tar = decode_archive(record.type,
                                  bytes.substr(std::min<uint64_t>(record.body_offset(), bytes.size()), record.length));
        if (!tar || !add_archive(*tar, tree)) return std::nullopt;
    }
    return tree;
}

Tree installed_tree(const std::string &root) {
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        Node node;
        struct stat status {};
        lstat(it->path().c_str(), &status);
        node.directory = S_ISDIR(status.st_mode);
        if (!node.directory) {
            node.content = S_ISREG(status.st_mode) ? read_file(it->path().string()) : "<not a file>";
            node.mode = status.st_mode & 07777;
        }
        tree[fs::relative(it->path(), root).string()] = node;
        if (node.directory) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add);
    }
    return tree;
}

std::string describe_difference(const Tree &want, const Tree &got) {
    for (const auto &[name, node] : want) {
        auto it = got.find(name);
        if (it == got.end()) return "missing " + name;
        if (it->second.directory != node.directory) return "kind of " + name;
        if (!node.directory && it->second.content != node.content) return "content of " + name;
        if (!node.directory && it->second.mode != node.mode) return "mode of " + name;
    }
    for (const auto &[name, node] : got)
        if (!want.count(name)) return "extra " + name;
    return "";
}

// ---------------------------------------------------------------------------
// The mutants.

class Mutator {
  public:
    Mutator(const std::string &base_path, const std::string &outside)
        : base_(read_file(base_path)), outside_(outside), random_(SEED), layout_(read_package_layout(base_path)) {
        // The installer program in front never changes: its share of the
        // CRC is computed once.
        kv::crc32_accum(nullptr, 0);
        kv::crc32_accum(base_.data(), static_cast<int32_t>(layout_.header_offset));
        program_crc_register_ = kv::crc32_running;
    }

    uint64_t header_offset() const { return layout_.header_offset; }

    // Sets the payload length to what the file holds and stores the CRC of
    // the whole file, so that the damage reaches the records.
    void seal(std::string &package) const {
        const uint64_t header = layout_.header_offset;
        package.replace(header + HEADER_PAYLOAD_LENGTH_OFFSET, 4, be32(static_cast<uint32_t>(package.size() - header)));
        package.replace(header + HEADER_PACKAGE_CRC_OFFSET, 4, std::string(4, '\0'));
        kv::crc32_set(program_crc_register_);
        uint32_t crc = kv::crc32_accum(package.data() + header, static_cast<int32_t>(package.size() - header));
        package.replace(header + HEADER_PACKAGE_CRC_OFFSET, 4, be32(crc));
    }

    // One mutant into package; returns what was done, for messages.
    std::string make(std::string &package, bool *keep_crc_wrong) {
        *keep_crc_wrong = false;
        package = base_;
        const auto &records = layout_.records;
        const PackageRecord &target = records[pick(records.size())];
        std::string what;
        switch (pick(9)) {
        case 0: case 1: case 2: case 3: {
            // An edit of the tar inside an archive record.
            std::vector<const PackageRecord *> archives;
            for (const auto &record : records)
                if (is_archive(record.type)) archives.push_back(&record);
            const PackageRecord &archive = *archives[pick(archives.size())];
            std::string tar = *decode_archive(archive.type, package.substr(archive.body_offset(), archive.length));
            what = mutate_tar(tar);
            package = splice(package, archive, archive.type == 20 ? zstd_frame(tar) : bzip2_compress(tar));
            break;
        }
        case 4: {
            int flips = 1 + static_cast<int>(pick(4));
            for (int i = 0; i < flips; ++i) {
                size_t at = target.body_offset() + pick(std::max<uint32_t>(target.length, 1));
                if (at < package.size()) package[at] = static_cast<char>(package[at] ^ (1 << pick(8)));
            }
            what = "bit flips in the body of record at " + std::to_string(target.head_offset);
            break;
        }
        case 5: {
            size_t cut = layout_.header_offset + PACKAGE_HEADER_SIZE + pick(package.size() - layout_.header_offset - PACKAGE_HEADER_SIZE);
            package.resize(cut);
            what = "package cut at " + std::to_string(cut);
            break;
        }
        case 6: {
            // A body read by the other codec's decoder, too.
            static const uint8_t types[] = {2, 10, 12, 0, 200, 20};
            uint8_t type = types[pick(6)];
            package[target.head_offset + 4] = static_cast<char>(type);
            what = "record at " + std::to_string(target.head_offset) + " made type " + std::to_string(type);
            break;
        }
        case 7: {
            // The last record claims more bytes than the file has.
            const PackageRecord &last = records.back();
            uint32_t length = last.length + 1 + static_cast<uint32_t>(pick(5000));
            std::string head = be32(length);
            package.replace(last.head_offset, 4, head);
            what = "last record length " + std::to_string(length);
            break;
        }
        default: {
            size_t at = target.body_offset() + pick(std::max<uint32_t>(target.length, 1));
            if (at < package.size()) package[at] = static_cast<char>(package[at] ^ 0x10);
            *keep_crc_wrong = true;
            what = "a changed byte and the CRC left wrong";
            break;
        }
        }
        return what;
    }

  private:
    size_t pick(size_t bound) { return bound ? std::uniform_int_distribution<size_t>(0, bound - 1)(random_) : 0; }

    // Replaces a record's body, keeping everything after it.
    static std::string splice(const std::string &package, const PackageRecord &record, const std::string &body) {
        return package.substr(0, record.head_offset) + be32(static_cast<uint32_t>(body.size())) +
               package.substr(record.head_offset + 4, 1) + body + package.substr(record.body_offset() + record.length);
    }

    std::string mutate_tar(std::string &tar) {
        std::vector<size_t> headers;
        for (size_t at = 0; at + 512 <= tar.size();) {
            if (tar.compare(at, 512, std::string(512, '\0')) == 0) break;
            headers.push_back(at);
            auto size = octal_field(tar.substr(at + 124, 12), true);
            at += 512 + (size ? (*size + 511) / 512 * 512 : 0);
        }
        const size_t header = headers.empty() ? 0 : headers[pick(headers.size())];
        switch (pick(7)) {
        case 0: {
            for (int i = 1 + static_cast<int>(pick(3)); i > 0; --i) {
                size_t at = pick(tar.size());
                tar[at] = static_cast<char>(tar[at] ^ (1 << pick(8)));
            }
            return "tar bits flipped";
        }
        case 1: {
            size_t at = header + pick(512);
            tar[at] = static_cast<char>(tar[at] ^ (1 << pick(8)));
            tar_reseal(tar, header);
            return "header byte " + std::to_string(at - header) + " changed, checksum kept valid";
        }
        case 2: {
            using namespace std::string_literals;
            static const std::string sizes[] = {"77777777777"s, "00000000001"s, "0000000777 "s, "-1"s, ""s,
                                                "\x80\0\0\0\0\0\0\0\0\0\x10\0"s, std::string(12, '\xff'), "9"s};
            std::string field = sizes[pick(8)];
            const std::string size = field;
            field.resize(12, '\0');
            tar.replace(header + 124, 12, field);
            tar_reseal(tar, header);
            return "size field changed";
        }
        case 3: {
            const std::string names[] = {"../outside/climbed", outside_ + "/absolute", "a/../../outside/x",
                                         "", ".", "dir-like/", "same", "etc", "bin/tool/inside"};
            std::string name = names[pick(9)];
            std::string field = name;
            field.resize(100, '\0');
            tar.replace(header, 100, field);
            tar_reseal(tar, header);
            return "name set to '" + name + "'";
        }
        case 4: {
            static const char types[] = {'0', '1', '2', '5', 'L', 'K', 'x', 'g', '7', '\0'};
            tar[header + 156] = types[pick(10)];
            tar_reseal(tar, header);
            return "type flag changed";
        }
        case 5: {
            tar.resize(pick(tar.size()));
            return "tar cut at " + std::to_string(tar.size());
        }
        default: {
            static const char *modes[] = {"0000444", "0000000", "7777777", "xyz", "0100755"};
            const std::string mode = modes[pick(5)];
            std::string field = mode;
            field.resize(8, '\0');
            tar.replace(header + 100, 8, field);
            tar_reseal(tar, header);
            return "mode set to " + mode;
        }
        }
    }

    std::string base_;
    std::string outside_;
    std::mt19937 random_;
    PackageLayout layout_;
    uint32_t program_crc_register_ = 0;
};

// Writes the mutant to path. The installer program in front is the same
// for every mutant: after the first, only the package part is rewritten.
void write_payload(const std::string &path, const std::string &bytes, uint64_t header_offset) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0755);
    ASSERT_GE(fd, 0) << path;
    struct stat status {};
    fstat(fd, &status);
    const uint64_t from = static_cast<uint64_t>(status.st_size) >= header_offset ? header_offset : 0;
    ASSERT_EQ(pwrite(fd, bytes.data() + from, bytes.size() - from, static_cast<off_t>(from)),
              static_cast<ssize_t>(bytes.size() - from));
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
    close(fd);
}

bool sanitizer_report(const std::string &err) {
    return err.find("AddressSanitizer") != std::string::npos || err.find("LeakSanitizer") != std::string::npos ||
           err.find("runtime error:") != std::string::npos;
}

class Mutation : public ::testing::TestWithParam<CodecCase> {};

INSTANTIATE_TEST_SUITE_P(Codecs, Mutation, ::testing::ValuesIn(codec_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(Mutation, DamagedPackagesNeverCrashEscapeOrPassForASuccess) {
    kvtest::TempDir dir;
    const std::string tree_a = dir / "tree-a";
    const std::string tree_b = dir / "tree-b";
    auto put = [](const std::string &path, const std::string &content, mode_t mode) {
        fs::create_directories(fs::path(path).parent_path());
        write_file(path, content);
        chmod(path.c_str(), mode);
    };
    put(tree_a + "/bin/tool", "#!/bin/sh\necho tool\n", 0755);
    put(tree_a + "/etc/conf", "setting = a\n", 0644);
    put(tree_a + "/readonly/file", std::string(700, 'r'), 0444);
    put(tree_a + "/empty", "", 0644);
    put(tree_a + "/data/block", std::string(512, 'b'), 0600);
    // Bytes that hardly compress: a flip in them changes content rather
    // than the compressed stream's structure, which only a checksum sees.
    put(tree_a + "/data/mixed", bytes_of(1500, 5, 40), 0644);
    put(tree_b + "/share/doc.txt", std::string(3000, 'd'), 0644);
    put(tree_b + "/etc/conf", "setting = b\n", 0640);
    const std::string base_path = dir / "base.pkg";
    std::vector<std::string> args = GetParam().options;
    args.insert(args.end(), {"--env", "KV_MUTATION=1", "--archive", tree_a, "--archive10", tree_b});
    ASSERT_TRUE(build_package(base_path, args));
    ASSERT_EQ(read_package_layout(base_path).records.at(1).type, GetParam().archive_type);

    const std::string work = dir / "work";
    const std::string install = work + "/install";
    const std::string outside = work + "/outside";
    const std::string temp = work + "/tmp";
    const std::string package = work + "/pkg";
    Mutator mutator(base_path, outside);

    int successes = 0, failures = 0, fatal = 0, skipped = 0;
    for (int mutant = 0; mutant < MUTANTS; ++mutant) {
        std::error_code ignored;
        if (fs::exists(install)) installed_tree(install);  // opens up what the last mutant locked
        for (const auto &entry : fs::directory_iterator(work, ignored))
            if (entry.path() != package) fs::remove_all(entry.path(), ignored);
        fs::create_directories(install);
        fs::create_directories(outside);
        fs::create_directories(temp);
        bool crc_wrong = false;
        std::string bytes;
        const std::string what = mutator.make(bytes, &crc_wrong);
        if (!crc_wrong) mutator.seal(bytes);
        // Only archive and environment records are let through: a mutant
        // must not run a program or open the install-directory dialogue.
        const std::vector<PackageRecord> records = records_of(bytes, mutator.header_offset());
        bool runs_code = false;
        for (const auto &record : records)
            if (record.type == 1 || record.type == 7 || record.type == 11 || record.type == 21) runs_code = true;
        if (runs_code) {
            ++skipped;
            continue;
        }
        write_payload(package, bytes, mutator.header_offset());
        const std::optional<Tree> expected = expected_tree(bytes, records);

        RunOptions options;
        options.cwd = install;
        options.set_env["TEMP"] = temp;
        options.stdin_text = "\n";  // go on past a failed check
        options.timeout_seconds = 30;
        const RunResult result = run_program(package, options);
        const std::string label = "mutant " + std::to_string(mutant) + " (" + what + "): ";

        ASSERT_TRUE(result.exited()) << label << result.describe();
        ASSERT_FALSE(sanitizer_report(result.err)) << label << result.describe();
        std::vector<std::string> beside;
        for (const auto &entry : fs::directory_iterator(work)) beside.push_back(entry.path().filename().string());
        std::sort(beside.begin(), beside.end());
        ASSERT_EQ(beside, (std::vector<std::string>{"install", "outside", "pkg", "tmp"})) << label;
        ASSERT_TRUE(fs::is_empty(outside)) << label << result.describe();
        ASSERT_TRUE(fs::is_empty(temp)) << label;

        const Tree got = installed_tree(install);
        for (const auto &[name, node] : got)
            ASSERT_EQ(fs::path(name).filename().string().rfind(".kvinstall-", 0), std::string::npos)
                << label << "temporary file left: " << name;
        const bool success = result.exit_status == 0 && result.out.size() >= VERDICT_OK.size() &&
                             result.out.compare(result.out.size() - VERDICT_OK.size(), VERDICT_OK.size(),
                                                VERDICT_OK) == 0;
        if (success) {
            ++successes;
            ASSERT_TRUE(expected.has_value()) << label << "the success verdict for a package that cannot be "
                                              << "installed whole\n" << result.describe();
            ASSERT_EQ(describe_difference(*expected, got), "") << label << result.describe();
        } else if (result.exit_status == 2) {
            ++failures;
        } else {
            ++fatal;
            ASSERT_EQ(result.exit_status, 1) << label << result.describe();
        }
    }
    std::printf("mutants: %d successes, %d failed verdicts, %d fatal errors, %d skipped\n", successes, failures,
                fatal, skipped);
    EXPECT_GT(failures, MUTANTS / 10) << "the mutations hardly ever reach the archives";
}

}  // namespace
