#include "extract/archive_writer.hpp"
#include "lib/signal/cleanup_registry.hpp"

#include "support/scratch_dir.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>
#include <sodium/crypto_hash_sha256.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace kv::extract;

// A tar header block as GNU tar writes it (old GNU magic), with its checksum.
std::string tar_header(const std::string &name, const char *mode, const std::string &size, char type = '0') {
    std::string block(512, '\0');
    std::memcpy(&block[0], name.data(), std::min<size_t>(name.size(), 100));
    std::memcpy(&block[100], mode, std::min<size_t>(std::strlen(mode), 8));
    std::memcpy(&block[108], "0001750\0", 8);
    std::memcpy(&block[116], "0001750\0", 8);
    std::memcpy(&block[124], size.data(), std::min<size_t>(size.size(), 12));
    std::memcpy(&block[136], "14712345670\0", 12);
    block[156] = type;
    std::memcpy(&block[257], "ustar  \0", 8);
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
    std::snprintf(&block[148], 8, "%06o", sum);
    return block;
}

std::string octal_size(size_t size) {
    char text[12];
    std::snprintf(text, sizeof text, "%011zo", size);
    return std::string(text, 12);
}

std::string content(size_t size, char seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + (i * 13) % 97);
    return bytes;
}

std::string file_entry(const std::string &name, const char *mode, const std::string &data) {
    std::string entry = tar_header(name, mode, octal_size(data.size())) + data;
    entry.append((512 - data.size() % 512) % 512, '\0');
    return entry;
}

std::string directory_entry(const std::string &name, const char *mode) {
    return tar_header(name, mode, octal_size(0), '5');
}

const std::string end_of_archive(1024, '\0');

mode_t mode_of(const std::string &path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

// The names in a directory, sorted; temporary files show up here too.
std::vector<std::string> entries_of(const std::string &directory) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool is_directory(const std::string &path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A file-size limit for the scope of one test: the kernel then refuses writes
// past it (SIGXFSZ is ignored, so they fail instead of killing the test).
class file_size_limit {
  public:
    explicit file_size_limit(rlim_t bytes) {
        if (getrlimit(RLIMIT_FSIZE, &old_limit_) != 0) return;
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = old_limit_;
        limit.rlim_cur = bytes;
        in_force_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~file_size_limit() {
        if (in_force_) setrlimit(RLIMIT_FSIZE, &old_limit_);
        signal(SIGXFSZ, old_handler_);
    }
    file_size_limit(const file_size_limit &) = delete;
    file_size_limit &operator=(const file_size_limit &) = delete;
    bool in_force() const { return in_force_; }

  private:
    struct rlimit old_limit_ {};
    sighandler_t old_handler_ = SIG_DFL;
    bool in_force_ = false;
};

// The installer's way of showing the writer's reports: their lines on
// standard output, where the tests capture them.
// The archive number of the last report, for the lines that name it.
int reported_archive_number = 0;
void print_report(void *, const archive_report &report) {
    reported_archive_number = report.archive_number;
    std::fputs(archive_report_text(report).c_str(), stdout);
}

void set_report(archive_writer &writer, archive_report_fn report, void *context = nullptr) {
    archive_writer_set_report(writer, report, context);
}

const tar_reader &position(const archive_writer &writer) { return archive_writer_reader(writer); }

// Each test unpacks into its own empty working directory with umask 022.
class ArchiveWriter : public kvtest::ScratchDirTest {
  protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        set_report(state, print_report);
        archive_sink_begin(state);
    }
    void TearDown() override { archive_sink_finish(state, true); }

    // Feeds the stream in pieces of the given sizes (cycled); returns stdout.
    std::string feed(const std::string &stream, const std::vector<size_t> &pieces = {4096}) {
        testing::internal::CaptureStdout();
        size_t at = 0;
        for (size_t i = 0; at < stream.size(); ++i) {
            size_t n = std::min(pieces[i % pieces.size()], stream.size() - at);
            EXPECT_EQ(archive_sink_write(state, stream.data() + at, static_cast<int32_t>(n)), 0);
            at += n;
        }
        // These bytes come straight from the test, with nothing to check:
        // what they complete takes its place at once.
        archive_sink_commit(state);
        return testing::internal::GetCapturedStdout();
    }

    // Feeds the stream as data the decoder has not confirmed yet.
    std::string feed_unconfirmed(const std::string &stream) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(archive_sink_write(state, stream.data(), static_cast<int32_t>(stream.size())), 0);
        return testing::internal::GetCapturedStdout();
    }

    archive_writer_ptr writer{archive_writer_create()};
    archive_writer &state = *writer;
};

// The sample archive: a nested file without directory entries, an entry with
// padding, an empty file, directory entries, a block-sized entry, the end,
// and an entry after the end that must be ignored.
const std::string f_txt = content(1245, 'a');
const std::string block_txt = content(512, 'b');
std::string sample_archive() {
    return file_entry("d/e/f.txt", "0000640", f_txt) + file_entry("empty", "0000600", "") +
           directory_entry("top/", "0000700") + directory_entry("top/inner", "0000755") +
           file_entry("top/inner/block.txt", "0000755", block_txt) + file_entry("last", "0000644", "x") +
           end_of_archive + file_entry("ignored", "0000644", "after the end") + std::string(8192, '\0');
}

const char *sample_lines =
    "Extracting d/e/f.txt .. 1245 bytes\n"
    "Extracting empty .. 0 bytes\n"
    "Extracting top/ .. 0 bytes\n"
    "Extracting top/inner .. 0 bytes\n"
    "Extracting top/inner/block.txt .. 512 bytes\n"
    "Extracting last .. 1 bytes\n"
    "Extracting  .. 0 bytes\n";

void expect_sample_tree(const std::string &root) {
    EXPECT_TRUE(kvtest::read_file(root + "/d/e/f.txt") == f_txt);
    EXPECT_EQ(mode_of(root + "/d/e/f.txt"), 0640u);
    EXPECT_EQ(mode_of(root + "/d"), 0751u) << "parents get the file's mode with the search bits";
    EXPECT_EQ(mode_of(root + "/d/e"), 0751u);
    EXPECT_EQ(kvtest::read_file(root + "/empty"), "");
    EXPECT_EQ(mode_of(root + "/empty"), 0600u);
    EXPECT_TRUE(is_directory(root + "/top"));
    EXPECT_EQ(mode_of(root + "/top"), 0711u) << "directories always get the search bits";
    EXPECT_EQ(mode_of(root + "/top/inner"), 0755u);
    EXPECT_TRUE(kvtest::read_file(root + "/top/inner/block.txt") == block_txt);
    EXPECT_EQ(mode_of(root + "/top/inner/block.txt"), 0755u);
    EXPECT_EQ(kvtest::read_file(root + "/last"), "x");
    EXPECT_EQ(access((root + "/ignored").c_str(), F_OK), -1);
}

TEST_F(ArchiveWriter, UnpacksFilesDirectoriesAndMissingParents) {
    EXPECT_EQ(feed(sample_archive()), sample_lines);
    expect_sample_tree(dir.path());
    EXPECT_EQ(position(state).state, TAR_READ_DONE);
    EXPECT_EQ(archive_sink_finish(state, true), 0);
}

TEST_F(ArchiveWriter, WithoutAReportFunctionNothingIsPrinted) {
    set_report(state, nullptr);
    std::string cut = file_entry("x", "0000644", content(700, 'x'));
    cut.resize(600);
    EXPECT_EQ(feed(file_entry("blocked", "0000644", "") + directory_entry("blocked/", "0000755") + cut), "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(archive_sink_finish(state, true), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(ArchiveWriter, PaddingAndEmptyEntriesLeadStraightToTheNextHeader) {
    const std::string first = file_entry("f", "0000644", content(1245, 'c'));
    testing::internal::CaptureStdout();
    archive_sink_write(state, first.data(), 512 + 1245);
    EXPECT_EQ(position(state).state, TAR_READ_PADDING);
    EXPECT_EQ(position(state).padding_left, 291u);
    archive_sink_write(state, first.data() + 512 + 1245, 291);
    EXPECT_EQ(position(state).state, TAR_READ_HEADER);
    EXPECT_EQ(position(state).block_fill, 0u);

    const std::string empty = file_entry("e", "0000644", "");
    archive_sink_write(state, empty.data(), 512);
    EXPECT_EQ(position(state).state, TAR_READ_HEADER) << "no data and no padding after an empty entry";
    testing::internal::GetCapturedStdout();
}

TEST_F(ArchiveWriter, EverySplitOfTheStreamGivesTheSameResult) {
    const std::string stream = sample_archive();
    const std::vector<std::vector<size_t>> piece_patterns = {{1}, {3}, {511}, {512}, {513}, {4096}, {1000, 7, 300}};
    for (const auto &pieces : piece_patterns) {
        kvtest::TempDir run_dir;
        enter(run_dir.path());
        archive_sink_begin(state);
        EXPECT_EQ(feed(stream, pieces), sample_lines) << "pieces of " << pieces[0];
        expect_sample_tree(run_dir.path());
        enter(dir.path());
    }
    // Two calls, split at the edges of every block and field and at a spread
    // of other places, over the whole archive up to its end block.
    const size_t archive_size = stream.find(end_of_archive) + end_of_archive.size();
    for (size_t split = 1; split < archive_size; ++split) {
        const size_t in_block = split % 512;
        const bool edge = in_block <= 1 || in_block == 511 || in_block == 100 || in_block == 124 ||
                          in_block == 156 || in_block == 157 || in_block == 1245 % 512;
        if (!edge && split % 127 != 0) continue;
        kvtest::TempDir run_dir;
        enter(run_dir.path());
        archive_sink_begin(state);
        EXPECT_EQ(feed(stream, {split, stream.size()}), sample_lines) << "split at " << split;
        EXPECT_TRUE(kvtest::read_file(run_dir / "d/e/f.txt") == f_txt) << "split at " << split;
        EXPECT_EQ(kvtest::read_file(run_dir / "last"), "x") << "split at " << split;
        enter(dir.path());
        if (HasFailure()) break;
    }
}

// A directory already at a file's name is never replaced, whether the
// archive names the file's directory first or not; it is told at once, with
// the file's own line.
TEST_F(ArchiveWriter, ADirectoryAtAFilesNameInAnExistingDirectoryIsKept) {
    ASSERT_EQ(::mkdir((dir / "old").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "old/sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "old/other").c_str(), 0755), 0);
    const std::string stream = directory_entry("old/", "0000755") + file_entry("old/sub", "0000644", "x") +
                               file_entry("new/y", "0000644", "y") + file_entry("old/other", "0000644", "z") +
                               end_of_archive;
    EXPECT_EQ(feed(stream), "Extracting old/ .. 0 bytes\n"
                            "Extracting old/sub .. 1 bytes\n"
                            "Cannot create file old/sub\n"
                            "Extracting new/y .. 1 bytes\n"
                            "Extracting old/other .. 1 bytes\n"
                            "Cannot create file old/other\n"
                            "Extracting  .. 0 bytes\n");
    EXPECT_TRUE(is_directory(dir / "old/sub"));
    EXPECT_TRUE(is_directory(dir / "old/other"));
    EXPECT_EQ(kvtest::read_file(dir / "new/y"), "y");
    EXPECT_EQ(archive_sink_finish(state, true), -1);
}

TEST_F(ArchiveWriter, FileThatCannotBeCreatedIsReportedAndSkipped) {
    kvtest::write_file(dir / "blocker", "a file where a directory is needed");
    const std::string stream = file_entry("blocker/x", "0000644", content(700, 'd')) +
                               file_entry("after.txt", "0000644", "next") + end_of_archive;
    EXPECT_EQ(feed(stream), "Extracting blocker/x .. 700 bytes\n"
                            "Cannot create file blocker/x\n"
                            "Extracting after.txt .. 4 bytes\n"
                            "Extracting  .. 0 bytes\n");
    EXPECT_EQ(kvtest::read_file(dir / "after.txt"), "next");
    EXPECT_EQ(archive_sink_finish(state, true), -1) << "an entry that cannot be created fails the record";
}

TEST_F(ArchiveWriter, DirectoryThatExistsIsNoErrorAndOneThatCannotBeMadeIs) {
    ASSERT_EQ(mkdir((dir / "there").c_str(), 0755), 0);
    kvtest::write_file(dir / "plain", "");
    const std::string stream =
        directory_entry("there", "0000755") + directory_entry("plain/sub", "0000755") + end_of_archive;
    EXPECT_EQ(feed(stream), "Extracting there .. 0 bytes\n"
                            "Extracting plain/sub .. 0 bytes\n"
                            "Error creating dir plain/sub\n"
                            "Extracting  .. 0 bytes\n");
    EXPECT_EQ(archive_sink_finish(state, true), -1) << "a directory that cannot be made fails the record";
}

TEST_F(ArchiveWriter, NameFillingItsWholeFieldStopsAtTheField) {
    const std::string long_name(100, 'n');
    const std::string stream = file_entry(long_name, "0000640", "full") + end_of_archive;
    EXPECT_EQ(feed(stream), "Extracting " + long_name + " .. 4 bytes\nExtracting  .. 0 bytes\n");
    EXPECT_EQ(kvtest::read_file(dir / long_name), "full");
    EXPECT_EQ(mode_of(dir / long_name), 0640u);
}

TEST_F(ArchiveWriter, MissingModeGivesTheUsualDefaults) {
    const std::string stream = file_entry("nomode.txt", "", "data") + directory_entry("nomode.d", "        ") +
                               file_entry("garbage.txt", "xyz", "data") + end_of_archive;
    feed(stream);
    EXPECT_EQ(mode_of(dir / "nomode.txt"), 0644u);
    EXPECT_EQ(mode_of(dir / "nomode.d"), 0755u);
    EXPECT_EQ(mode_of(dir / "garbage.txt"), 0644u);
}

struct SizeCase {
    const char *name;
    std::string field;
    int64_t size;
};

TEST_F(ArchiveWriter, SizesOfTwoGibibytesAndMoreAreReadWhole) {
    std::string base256(12, '\0');
    base256[0] = static_cast<char>(0x80);
    const uint64_t five_gib = 5ull << 30;
    for (int i = 0; i < 8; ++i) base256[11 - i] = static_cast<char>((five_gib >> (8 * i)) & 0xff);
    const SizeCase cases[] = {
        {"2 GiB in octal", "20000000000", int64_t{1} << 31},
        {"4 GiB + 1 in octal", "40000000001", (int64_t{1} << 32) + 1},
        {"twelve digits, no terminator", "777777777777", (int64_t{1} << 36) - 1},
        {"base 256", base256, int64_t(five_gib)},
    };
    for (const auto &c : cases) {
        kvtest::TempDir run_dir;
        enter(run_dir.path());
        archive_sink_begin(state);
        std::string stream = tar_header("big", "0000644", c.field) + content(1000, 'e');
        std::string out = feed(stream);
        EXPECT_EQ(out, "Extracting big .. " + std::to_string(c.size) + " bytes\n") << c.name;
        EXPECT_EQ(position(state).state, TAR_READ_DATA) << c.name;
        EXPECT_EQ(position(state).data_left, static_cast<uint64_t>(c.size - 1000)) << c.name;
        EXPECT_EQ(position(state).padding_left, static_cast<uint32_t>((512 - c.size % 512) % 512)) << c.name;

        // The stream ends here: the open file is incomplete.
        testing::internal::CaptureStdout();
        EXPECT_EQ(archive_sink_finish(state, true), -1) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Incomplete file big: the archive ends inside its data\n");
        EXPECT_FALSE(archive_writer_busy(state)) << c.name << ": the open file is closed";
        EXPECT_EQ(entries_of(run_dir.path()), std::vector<std::string>{}) << c.name << ": a cut-short file is not left";
        enter(dir.path());
    }
}

TEST_F(ArchiveWriter, BeginStartsAFreshArchiveWhateverTheLastOneLeft) {
    const std::string cut = file_entry("cut", "0000644", content(3000, 'f')).substr(0, 512 + 100);
    feed(cut);
    testing::internal::CaptureStdout();
    EXPECT_EQ(archive_sink_finish(state, true), -1);
    testing::internal::GetCapturedStdout();

    archive_sink_begin(state);
    feed(std::string(200, '\0'));  // a few bytes of a header, then a new record
    archive_sink_begin(state);
    EXPECT_EQ(feed(file_entry("fresh", "0000644", "ok") + end_of_archive),
              "Extracting fresh .. 2 bytes\nExtracting  .. 0 bytes\n");
    EXPECT_EQ(kvtest::read_file(dir / "fresh"), "ok");
    EXPECT_EQ(archive_sink_finish(state, true), 0);
}

TEST_F(ArchiveWriter, FailedWriteIsReportedAndTheNextEntryStillExtracted) {
    const std::string stream = file_entry("huge", "0000644", content(20000, 'g')) +
                               file_entry("small", "0000644", "fits") + end_of_archive;
    std::string out;
    {
        file_size_limit limit(6000);
        ASSERT_TRUE(limit.in_force());
        out = feed(stream);
    }
    EXPECT_EQ(out, "Extracting huge .. 20000 bytes\n"
                   "Error writing file huge\n"
                   "Extracting small .. 4 bytes\n"
                   "Extracting  .. 0 bytes\n");
    EXPECT_EQ(kvtest::read_file(dir / "small"), "fits");
    EXPECT_EQ(archive_sink_finish(state, true), -1) << "the record did not unpack whole";
}

// Names that would reach outside the directory are refused one by one: a
// line naming each, its data skipped, the record failed; names that merely
// contain dots are ordinary.
TEST_F(ArchiveWriter, NamesLeadingOutsideAreRefusedAndTheirDataSkipped) {
    ASSERT_EQ(mkdir((dir / "inside").c_str(), 0755), 0);
    enter(dir / "inside");
    struct Case {
        std::string name;
        char type;
        bool refused;
    };
    const Case cases[] = {
        {"/tmp/kv-absolute-" + std::to_string(getpid()), '0', true},
        {"../escaped", '0', true},
        {"a/../../escaped", '0', true},
        {"a/..", '5', true},
        {"..", '5', true},
        {"sub/../../escaped-dir", '5', true},
        {"..data", '0', false},
        {"a..b/c..", '0', false},
        {"./plain", '0', false},
    };
    for (const auto &c : cases) {
        archive_sink_begin(state);
        const std::string entry = c.type == '5' ? directory_entry(c.name, "0000755")
                                                : file_entry(c.name, "0000644", content(700, 'h'));
        const std::string out = feed(entry + file_entry("after", "0000644", "next") + end_of_archive);
        const std::string refusal = "Refusing " + c.name + ": the name leads outside the install directory\n";
        EXPECT_EQ(out.find(refusal) != std::string::npos, c.refused) << c.name << "\n" << out;
        EXPECT_EQ(archive_sink_finish(state, true), c.refused ? -1 : 0) << c.name;
        EXPECT_EQ(kvtest::read_file(dir / "inside/after"), "next") << c.name << ": the next entry is read";
    }
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"inside"}) << "nothing beside the directory";
    EXPECT_EQ(access(("/tmp/kv-absolute-" + std::to_string(getpid())).c_str(), F_OK), -1);
}

// An existing symbolic or hard link at an entry's name is replaced by the
// entry's file; what it pointed at keeps its content and mode. A directory
// link on the way to the name is followed.
TEST_F(ArchiveWriter, LinksAtTheNameAreReplacedNeverWrittenThrough) {
    ASSERT_EQ(mkdir((dir / "outside").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "tree").c_str(), 0755), 0);
    kvtest::write_file(dir / "outside/victim", "precious");
    ASSERT_EQ(chmod((dir / "outside/victim").c_str(), 0600), 0);
    kvtest::write_file(dir / "outside/hard-target", "also precious");
    ASSERT_EQ(symlink("../outside/victim", (dir / "tree/conf").c_str()), 0);
    ASSERT_EQ(link((dir / "outside/hard-target").c_str(), (dir / "tree/hard").c_str()), 0);
    ASSERT_EQ(symlink("outside", (dir / "tree/linked-dir").c_str()), 0);
    ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "tree/data").c_str()), 0);
    enter(dir / "tree");

    const std::string out = feed(file_entry("conf", "0000755", "from the archive") +
                                 file_entry("hard", "0000644", "new content") +
                                 file_entry("data/through-link", "0000644", "in the linked directory") +
                                 end_of_archive);
    EXPECT_EQ(archive_sink_finish(state, true), 0) << out;
    EXPECT_EQ(kvtest::read_file(dir / "outside/victim"), "precious");
    EXPECT_EQ(mode_of(dir / "outside/victim"), 0600u);
    EXPECT_EQ(kvtest::read_file(dir / "outside/hard-target"), "also precious");
    struct stat status {};
    ASSERT_EQ(lstat((dir / "tree/conf").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode)) << "the link itself was replaced";
    EXPECT_EQ(kvtest::read_file(dir / "tree/conf"), "from the archive");
    EXPECT_EQ(mode_of(dir / "tree/conf"), 0755u);
    EXPECT_EQ(kvtest::read_file(dir / "tree/hard"), "new content");
    EXPECT_EQ(kvtest::read_file(dir / "outside/through-link"), "in the linked directory")
        << "directory links already in the tree are the user's layout";
}

// Until an entry is whole, the old file stays; a broken entry leaves no
// temporary file behind.
TEST_F(ArchiveWriter, OldFilesStayUntilTheNewOneIsWhole) {
    kvtest::write_file(dir / "config", "old and whole");
    const std::string entry = file_entry("config", "0000644", content(3000, 'i'));

    // Cut inside the data: the stream ends there.
    feed(entry.substr(0, 512 + 2000));
    EXPECT_EQ(kvtest::read_file(dir / "config"), "old and whole") << "nothing changes while data arrives";
    testing::internal::CaptureStdout();
    EXPECT_EQ(archive_sink_finish(state, true), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(kvtest::read_file(dir / "config"), "old and whole");
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"config"}) << "the temporary file is gone";

    // Whole: replaced in one step.
    archive_sink_begin(state);
    feed(entry + end_of_archive);
    EXPECT_EQ(archive_sink_finish(state, true), 0);
    EXPECT_TRUE(kvtest::read_file(dir / "config") == content(3000, 'i'));
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"config"});

    // A directory at the name is never replaced.
    ASSERT_EQ(mkdir((dir / "taken").c_str(), 0755), 0);
    archive_sink_begin(state);
    EXPECT_EQ(feed(file_entry("taken", "0000644", "x") + end_of_archive),
              "Extracting taken .. 1 bytes\nCannot create file taken\nExtracting  .. 0 bytes\n");
    EXPECT_EQ(archive_sink_finish(state, true), -1);
    EXPECT_TRUE(is_directory(dir / "taken"));
}

TEST_F(ArchiveWriter, AWriteFailureKeepsTheOldFile) {
    kvtest::write_file(dir / "huge", "old huge");
    std::string out;
    {
        file_size_limit limit(6000);
        ASSERT_TRUE(limit.in_force());
        out = feed(file_entry("huge", "0000644", content(200000, 'g')) + end_of_archive);
    }
    EXPECT_EQ(out, "Extracting huge .. 200000 bytes\nError writing file huge\nExtracting  .. 0 bytes\n");
    EXPECT_EQ(archive_sink_finish(state, true), -1);
    EXPECT_EQ(kvtest::read_file(dir / "huge"), "old huge");
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"huge"});
}

// A header that fails its checks is reported once, naming the archive
// record; nothing after it in that archive is installed.
TEST_F(ArchiveWriter, DamagedHeadersSkipTheRestOfTheArchive) {
    std::string negative(12, '\xff');
    auto with_bad_checksum = [](std::string block) {
        block[148] = block[148] == '7' ? '6' : '7';
        return block;
    };
    struct Case {
        const char *what;
        std::string damaged;
        const char *problem;
    };
    const Case cases[] = {
        {"checksum", with_bad_checksum(tar_header("bad", "0000644", octal_size(5))),
         "a header's checksum does not match"},
        {"negative size", tar_header("bad", "0000644", negative), "a header's size is not a number"},
        {"size not a number", tar_header("bad", "0000644", "12x4"), "a header's size is not a number"},
        {"no size at all", tar_header("bad", "0000644", ""), "a header's size is not a number"},
    };
    for (const auto &c : cases) {
        archive_sink_begin(state);
        const std::string out = feed(file_entry("first", "0000644", "one") + c.damaged +
                                     file_entry("second", "0000644", "two") + end_of_archive);
        const int record = reported_archive_number;
        EXPECT_EQ(out, "Extracting first .. 3 bytes\nDamaged archive in archive record " + std::to_string(record) +
                           ": " + c.problem + "; the rest of this archive is skipped\n")
            << c.what;
        EXPECT_EQ(archive_sink_finish(state, true), -1) << c.what;
        EXPECT_EQ(access((dir / "second").c_str(), F_OK), -1) << c.what;
        EXPECT_EQ(access((dir / "bad").c_str(), F_OK), -1) << c.what;
    }
    // A stream that stops inside a header is damaged too.
    archive_sink_begin(state);
    feed(file_entry("first", "0000644", "one") + std::string(100, 'x'));
    testing::internal::CaptureStdout();
    EXPECT_EQ(archive_sink_finish(state, true), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Damaged archive in archive record " + std::to_string(reported_archive_number) +
                  ": it ends inside a header\n");
}

TEST_F(ArchiveWriter, ReadOnlyFilesStillGetWritableParents) {
    feed(file_entry("ro/deeper/one", "0000444", "1") + file_entry("ro/deeper/two", "0000444", "2") +
         end_of_archive);
    EXPECT_EQ(archive_sink_finish(state, true), 0);
    EXPECT_EQ(mode_of(dir / "ro"), 0755u);
    EXPECT_EQ(mode_of(dir / "ro/deeper"), 0755u);
    EXPECT_EQ(mode_of(dir / "ro/deeper/two"), 0444u);
    EXPECT_EQ(kvtest::read_file(dir / "ro/deeper/two"), "2");
}

// A directory's mode comes from the first member that names it, wherever it
// stands in the archive; a directory that was there before keeps its own.
// Also told to the receipt: whether the directory was there before.
TEST_F(ArchiveWriter, TheFirstMemberNamingADirectoryGivesItsMode) {
    struct Case {
        const char *what;
        bool existed_before;  // "d" is made 0700 before the archive
        std::string stream;
        unsigned mode;        // of d at the end
        bool reported_existed;
    };
    const Case cases[] = {
        {"named before its file", false, directory_entry("d/", "0000750") + file_entry("d/f", "0000644", "f"), 0751,
         false},
        {"named after its file", false, file_entry("d/f", "0000644", "f") + directory_entry("d/", "0000750"), 0751,
         false},
        {"named read-only after its file", false, file_entry("d/f", "0000644", "f") + directory_entry("./d", "0000555"),
         0555, false},
        {"named after a directory below it", false,
         directory_entry("d/e/", "0000755") + directory_entry("d", "0000711"), 0711, false},
        {"named twice", false, directory_entry("d/", "0000555") + directory_entry("d/", "0000750"), 0555, false},
        {"named twice after its file", false,
         file_entry("d/f", "0000644", "f") + directory_entry("d/", "0000750") + directory_entry("d/", "0000555"),
         0751, false},
        {"there before, named after its file", true,
         file_entry("d/f", "0000644", "f") + directory_entry("d/", "0000750"), 0700, true},
    };
    int number = 0;
    for (const Case &c : cases) {
        const std::string place = dir / ("case" + std::to_string(++number));
        ASSERT_EQ(::mkdir(place.c_str(), 0755), 0);
        enter(place);
        if (c.existed_before) {
            ASSERT_EQ(::mkdir("d", 0700), 0);
        }
        std::vector<bool> existed;
        set_report(
            state,
            [](void *context, const archive_report &report) {
                if (report.kind == ARCHIVE_REPORT_DIRECTORY_MADE && std::strcmp(report.name, "d/e/") != 0)
                    static_cast<std::vector<bool> *>(context)->push_back(report.existed);
            },
            &existed);
        archive_sink_begin(state);
        const std::string stream = c.stream + end_of_archive;
        archive_sink_write(state, stream.data(), static_cast<int32_t>(stream.size()));
        EXPECT_EQ(archive_sink_finish(state, true), 0) << c.what;
        EXPECT_EQ(mode_of("d"), c.mode) << c.what;
        ASSERT_FALSE(existed.empty()) << c.what;
        EXPECT_EQ(existed.front(), c.reported_existed) << c.what;
        if (c.stream.find("d/f") != std::string::npos) {
            EXPECT_EQ(kvtest::read_file("d/f"), "f") << c.what;
        }
        ::chmod("d", 0755);
    }
}

// Files get their archived mode exactly, whatever the umask: the bits the
// umask takes away at creation, and the set-ID and sticky bits, are put back.
TEST_F(ArchiveWriter, FilesGetTheirArchivedModeWhateverTheUmask) {
    const uint32_t modes[] = {0644, 0664, 0777, 0600, 0400, 0000, 04755, 02750, 01777};
    int round = 0;
    for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}, mode_t{027}}) {
        const mode_t previous = ::umask(mask);
        archive_sink_begin(state);
        std::string archive = directory_entry("m" + std::to_string(round) + "/", "0000755");
        for (uint32_t mode : modes) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "%07o", mode);
            archive += file_entry("m" + std::to_string(round) + "/f" + std::to_string(mode), octal, "data");
        }
        feed(archive + end_of_archive);
        EXPECT_EQ(archive_sink_finish(state, true), 0);
        ::umask(previous);
        for (uint32_t mode : modes) {
            const std::string path = dir / ("m" + std::to_string(round) + "/f" + std::to_string(mode));
            EXPECT_EQ(mode_of(path), mode) << "umask " << std::oct << mask << ", " << path;
            if (mode & 0400) {
                EXPECT_EQ(kvtest::read_file(path), "data") << path;
            }
        }
        ++round;
    }
}

// Parents are made once for a run of files in one directory; one that goes
// away between two of them (removed by someone else) is made again.
TEST_F(ArchiveWriter, ParentRemovedBetweenTwoFilesIsMadeAgain) {
    EXPECT_EQ(feed(file_entry("p/q/one", "0000644", "1")), "Extracting p/q/one .. 1 bytes\n");
    ASSERT_EQ(unlink((dir / "p/q/one").c_str()), 0);
    ASSERT_EQ(rmdir((dir / "p/q").c_str()), 0);
    ASSERT_EQ(rmdir((dir / "p").c_str()), 0);
    EXPECT_EQ(feed(file_entry("p/q/two", "0000600", "2") + file_entry("p/q/three", "0000644", "3") + end_of_archive),
              "Extracting p/q/two .. 1 bytes\nExtracting p/q/three .. 1 bytes\nExtracting  .. 0 bytes\n");
    EXPECT_EQ(archive_sink_finish(state, true), 0);
    EXPECT_EQ(kvtest::read_file(dir / "p/q/two"), "2");
    EXPECT_EQ(mode_of(dir / "p/q/two"), 0600u);
    EXPECT_EQ(mode_of(dir / "p/q"), 0711u) << "made again with the mode of the file that needed it";
    EXPECT_EQ(kvtest::read_file(dir / "p/q/three"), "3");
}

TEST_F(ArchiveWriter, ControlCharactersInNamesAreShownEscaped) {
    const std::string name = "evil\033]0;title\007\nExtracting fake\\x";
    const std::string out = feed(file_entry(name, "0000644", "e") + end_of_archive);
    EXPECT_EQ(out, "Extracting evil\\033]0;title\\a\\nExtracting fake\\\\x .. 1 bytes\nExtracting  .. 0 bytes\n");
    EXPECT_EQ(kvtest::read_file(dir / name), "e") << "the file keeps its real name";
}

}  // namespace

TEST_F(ArchiveWriter, FilesWaitForTheDecodersWordBeforeTakingTheirNames) {
    kvtest::write_file(dir.path() + "/kept", "old\n");
    const std::string stream =
        file_entry("kept", "0000644", "new\n") + file_entry("fresh", "0000644", "fresh\n") + end_of_archive;

    // Not yet confirmed: nothing is in place, and dropping them leaves the
    // old file and nothing else.
    EXPECT_EQ(feed_unconfirmed(stream), "Extracting kept .. 4 bytes\nExtracting fresh .. 6 bytes\nExtracting  .. 0 bytes\n");
    EXPECT_EQ(kvtest::read_file(dir.path() + "/kept"), "old\n");
    EXPECT_EQ(access((dir.path() + "/fresh").c_str(), F_OK), -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(archive_sink_finish(state, false), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Not installed kept: the compressed data it came in is damaged\n"
              "Not installed fresh: the compressed data it came in is damaged\n");
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"kept"});
    EXPECT_EQ(kvtest::read_file(dir.path() + "/kept"), "old\n");

    // Confirmed: both take their names; of two members with one name the
    // later wins, and no temporary file stays.
    archive_sink_begin(state);
    feed_unconfirmed(file_entry("kept", "0000644", "first\n") + file_entry("kept", "0000600", "second\n") +
                     end_of_archive);
    EXPECT_EQ(kvtest::read_file(dir.path() + "/kept"), "old\n");
    EXPECT_EQ(archive_sink_finish(state, true), 0);
    EXPECT_EQ(kvtest::read_file(dir.path() + "/kept"), "second\n");
    EXPECT_EQ(mode_of(dir.path() + "/kept"), 0600u);
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"kept"});
    archive_sink_begin(state);
}

// Many waiting files are renamed by two threads at once; the outcome is the
// one thread's: every file in place, a name given twice (also through a
// directory link) ends with its later file, and failures are reported in
// archive order.
// Many waiting files, put in place by more than one thread: shared between
// the calling thread and a helper at the archive's end, or handed to the
// commit thread. Either way the result is one thread's: every file in
// place, the last of three members that end at one file wins (through a
// directory link too), failures reported in archive order.
TEST_F(ArchiveWriter, ManyWaitingFilesCommitAsWithOneThread) {
    for (const bool handed_over : {false, true}) {
        const std::string way = handed_over ? "handed to the commit thread" : "shared at the archive's end";
        const std::string top = handed_over ? "handed" : "shared";
        const std::string root = dir / top;
        const auto under = [&](const std::string &name) { return root + "/" + name; };
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(under("real").c_str(), 0755), 0);
        ASSERT_EQ(::symlink("real", under("link").c_str()), 0);
        const std::string prefix = top + "/";
        std::string stream;
        std::vector<std::string> names;
        for (int i = 0; i < 1500; ++i) {
            names.push_back(prefix + "d" + std::to_string(i % 37) + "/f" + std::to_string(i));
            stream += file_entry(names.back(), "0000644", "content of " + names.back());
            if (i == 300) stream += file_entry(prefix + "real/same", "0000644", "first");
            if (i == 700) stream += file_entry(prefix + "blocked-early", "0000644", "x");
            if (i == 1100) stream += file_entry(prefix + "link/same", "0000644", "second");
            if (i == 1200) stream += file_entry(prefix + "blocked-late", "0000644", "y");
        }
        stream += file_entry(prefix + "real/same", "0000600", "third") + end_of_archive;
        archive_sink_begin(state);
        archive_writer_set_option(state, ARCHIVE_WRITER_COMMIT_ON_HELPER_THREAD, true);
        feed_unconfirmed(stream);
        // Names that became directories after their files were written: their
        // renames fail, one in each half (the names' last components differ).
        ASSERT_EQ(::mkdir(under("blocked-early").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(under("blocked-late").c_str(), 0755), 0);
        const uint64_t installed_before = archive_writer_members_installed(state);

        testing::internal::CaptureStdout();
        if (handed_over) archive_sink_commit(state);
        EXPECT_EQ(archive_sink_finish(state, true), -1) << way;
        const std::string out = testing::internal::GetCapturedStdout();
        const size_t early = out.find("blocked-early"), late = out.find("blocked-late");
        ASSERT_NE(early, std::string::npos) << way << ": " << out;
        ASSERT_NE(late, std::string::npos) << way << ": " << out;
        EXPECT_LT(early, late) << way << ": failures come in archive order";

        for (const std::string &name : names) ASSERT_EQ(kvtest::read_file(dir / name), "content of " + name) << way;
        EXPECT_EQ(kvtest::read_file(under("real/same")), "third") << way;
        EXPECT_EQ(mode_of(under("real/same")), 0600u) << way;
        EXPECT_EQ(archive_writer_members_installed(state) - installed_before, names.size() + 3) << way;
        for (const char *sub : {"d0", "d36", "real", "blocked-early", "blocked-late"})
            for (const std::string &entry : entries_of(under(sub)))
                EXPECT_NE(entry.rfind(".kvinstall-", 0), 0u) << way << ": " << sub << "/" << entry << " stayed";
        EXPECT_EQ(kv::cleanup_registered_count(), 0u) << way;
        EXPECT_FALSE(archive_writer_busy(state)) << way;
    }
    archive_sink_begin(state);
}

// A decoder that vouches for its bytes unit by unit hands the writer one
// batch per unit; the commit thread renames them while the writer goes on.
// Later batches never overtake earlier ones, the reports come in archive
// order at the next commit or at the archive's end, and a failed check
// after them costs only the files still waiting.
TEST_F(ArchiveWriter, BatchesHandedToTheCommitThreadKeepArchiveOrder) {
    std::vector<std::string> reported;
    static std::vector<std::string> *seen;
    seen = &reported;
    set_report(state, [](void *, const archive_report &report) {
        if (report.kind == ARCHIVE_REPORT_FILE_INSTALLED) seen->push_back(std::string("installed ") + report.name);
        if (report.kind == ARCHIVE_REPORT_FILE_FAILED) seen->push_back(std::string("failed ") + report.name);
        if (report.kind == ARCHIVE_REPORT_NOT_INSTALLED) seen->push_back(std::string("not installed ") + report.name);
    });
    archive_writer_set_option(state, ARCHIVE_WRITER_COMMIT_ON_HELPER_THREAD, true);
    const std::vector<std::string> units[] = {
        {"same", "a", "blocked-1"},
        {"b", "blocked-2", "c"},
        {"same", "d"},
        {"e", "same"},  // its check fails
    };
    std::vector<std::string> expected;
    for (size_t unit = 0; unit < 4; ++unit) {
        std::string stream;
        for (const std::string &name : units[unit])
            stream += file_entry(name, unit == 2 ? "0000600" : "0000644", name + " from unit " + std::to_string(unit));
        if (unit == 3) stream += end_of_archive;
        ASSERT_EQ(archive_sink_write(state, stream.data(), static_cast<int32_t>(stream.size())), 0);
        for (const std::string &name : units[unit]) {
            if (name.rfind("blocked", 0) == 0) {
                ASSERT_EQ(::mkdir((dir / name).c_str(), 0755), 0);
            }
            expected.push_back((unit == 3 ? "not installed " : name.rfind("blocked", 0) == 0 ? "failed " : "installed ") +
                               name);
        }
        if (unit < 3) archive_sink_commit(state);
    }
    EXPECT_EQ(archive_sink_finish(state, false), -1);
    EXPECT_EQ(reported, expected);
    EXPECT_EQ(kvtest::read_file(dir / "same"), "same from unit 2");
    EXPECT_EQ(mode_of(dir / "same"), 0600u);
    EXPECT_EQ(kvtest::read_file(dir / "d"), "d from unit 2");
    EXPECT_NE(::access((dir / "e").c_str(), F_OK), 0);
    for (const std::string &entry : entries_of(dir.path())) EXPECT_NE(entry.rfind(".kvinstall-", 0), 0u) << entry;
    EXPECT_EQ(kv::cleanup_registered_count(), 0u);
    EXPECT_FALSE(archive_writer_busy(state)) << "the commit thread ends with the archive";
    archive_sink_begin(state);
}

// Both kinds of commit in one record: batches handed to the helper in the
// middle, then a last batch large enough to be shared between the helper and
// the calling thread. The last batch waits for the earlier ones, so a name
// that comes in both ends with its later file, and the reports keep archive
// order across the two.
TEST_F(ArchiveWriter, ALastSharedBatchComesAfterTheBatchesHandedOverBeforeIt) {
    std::vector<std::string> reported;
    static std::vector<std::string> *seen;
    seen = &reported;
    set_report(state, [](void *, const archive_report &report) {
        if (report.kind == ARCHIVE_REPORT_FILE_INSTALLED) seen->push_back(report.name);
    });
    archive_writer_set_option(state, ARCHIVE_WRITER_COMMIT_ON_HELPER_THREAD, true);
    std::vector<std::string> expected;
    std::string early;
    for (int i = 0; i < 50; ++i) {
        expected.push_back("early/f" + std::to_string(i));
        early += file_entry(expected.back(), "0000644", "early");
    }
    early += file_entry("same", "0000644", "from the handed batch");
    expected.push_back("same");
    feed_unconfirmed(early);
    archive_sink_commit(state);
    std::string late;
    for (int i = 0; i < 1200; ++i) {
        expected.push_back("late/f" + std::to_string(i));
        late += file_entry(expected.back(), "0000644", "late");
    }
    late += file_entry("same", "0000600", "from the last batch") + end_of_archive;
    expected.push_back("same");
    feed_unconfirmed(late);
    EXPECT_EQ(archive_sink_finish(state, true), 0);
    EXPECT_EQ(reported, expected);
    EXPECT_EQ(kvtest::read_file(dir / "same"), "from the last batch");
    EXPECT_EQ(mode_of(dir / "same"), 0600u);
    EXPECT_EQ(archive_writer_members_installed(state), expected.size());
    EXPECT_FALSE(archive_writer_busy(state));
    archive_sink_begin(state);
}

// An interrupt handler stops the helpers' renames before it counts what is
// in place: a file handed to the commit thread afterwards is not renamed,
// so the count and the tree agree when the handler reports.
TEST_F(ArchiveWriter, NoHelperPutsAFileInPlaceAfterTheInterruptStopsThem) {
    archive_writer_set_option(state, ARCHIVE_WRITER_COMMIT_ON_HELPER_THREAD, true);
    set_report(state, nullptr);
    feed_unconfirmed(file_entry("handed-after-the-stop", "0000644", "late") + end_of_archive);
    const uint64_t installed_before = archive_writer_members_installed(state);
    EXPECT_TRUE(archive_writer_stop_helper_renames(state)) << "no rename is left under way";
    archive_sink_commit(state);
    archive_sink_finish(state, true);
    EXPECT_NE(::access((dir / "handed-after-the-stop").c_str(), F_OK), 0);
    EXPECT_EQ(archive_writer_members_installed(state), installed_before);
    archive_sink_begin(state);
}

TEST_F(ArchiveWriter, InstalledReportsComeAtCommitWithNameSizeAndMode) {
    struct seen {
        archive_report_kind kind;
        std::string name;
        uint64_t size;
        uint32_t mode;
    };
    static std::vector<seen> installed;
    installed.clear();
    set_report(state, [](void *, const archive_report &report) {
        if (report.kind == ARCHIVE_REPORT_FILE_INSTALLED || report.kind == ARCHIVE_REPORT_DIRECTORY_MADE)
            installed.push_back({report.kind, report.name, report.size, report.mode});
    });
    feed_unconfirmed(directory_entry("d/", "0000755") + file_entry("d/f", "0000640", "abc") + end_of_archive);
    ASSERT_EQ(installed.size(), 1u) << "the directory is in place at once, the file is not";
    EXPECT_EQ(installed[0].kind, ARCHIVE_REPORT_DIRECTORY_MADE);
    EXPECT_EQ(installed[0].name, "d/");
    EXPECT_EQ(archive_sink_finish(state, true), 0);
    ASSERT_EQ(installed.size(), 2u);
    EXPECT_EQ(installed[1].kind, ARCHIVE_REPORT_FILE_INSTALLED);
    EXPECT_EQ(installed[1].name, "d/f");
    EXPECT_EQ(installed[1].size, 3u);
    EXPECT_EQ(installed[1].mode, 0640u);
    EXPECT_EQ(archive_writer_members_installed(state), 2u);
    archive_sink_begin(state);
}

static std::string hex_of(const unsigned char *bytes, size_t count) {
    std::string hex;
    char digit[3];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(digit, sizeof digit, "%02x", bytes[i]);
        hex += digit;
    }
    return hex;
}

// Hashing is the largest cost of writing a file, so it is done only for a
// caller that keeps account of the contents; then the hash is the content's.
TEST_F(ArchiveWriter, ContentHashesComeOnlyWhenAskedForAndAreTheContents) {
    static std::vector<std::string> hashes;  // hex, or "none"
    const std::string data = content(70000, 'h');  // more than one write's worth
    for (bool hash_contents : {false, true}) {
        hashes.clear();
        archive_writer_set_option(state, ARCHIVE_WRITER_HASH_CONTENTS, hash_contents);
        set_report(state, [](void *, const archive_report &report) {
            if (report.kind != ARCHIVE_REPORT_FILE_INSTALLED) return;
            hashes.push_back(report.sha256 ? hex_of(report.sha256, crypto_hash_sha256_BYTES) : "none");
        });
        feed(file_entry("h", "0000644", data) + end_of_archive, {1000, 65536});
        ASSERT_EQ(hashes.size(), 1u);
        if (!hash_contents) {
            EXPECT_EQ(hashes[0], "none");
        } else {
            unsigned char expected[crypto_hash_sha256_BYTES];
            crypto_hash_sha256(expected, reinterpret_cast<const unsigned char *>(data.data()), data.size());
            EXPECT_EQ(hashes[0], hex_of(expected, sizeof expected));
        }
        EXPECT_EQ(archive_sink_finish(state, true), 0);
        archive_sink_begin(state);
    }
}
