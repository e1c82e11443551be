// Threads change nothing a user can see: kvpack writes the same bytes with
// any number of threads (the stream libbzip2 writes alone), and the installer
// installs the same files and prints the same lines with any number of
// decoding threads, for sound and for damaged packages.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/tar_stream.hpp"
#include "lib/system/cpu_count.hpp"
#include "support/bz_streams.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kvtest::e2e;
using kvtest::read_file;
using kvtest::write_file;

class Threads : public ::testing::Test {
  protected:
    // One tree and its packages serve every test of a run; each package is
    // built when a test first asks for it.
    static void SetUpTestSuite() {
        shared_ = new kvtest::TempDir;
        make_tree(shared_->path() + "/tree");
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }

    // A few hundred files of sizes from 16 bytes to 190 KB, text-like and
    // binary, and one long run of zeros: about 8 MB, several blocks at level 9.
    static void make_tree(const std::string &root) {
        std::mt19937 random(17);
        for (int i = 0; i < 250; ++i) {
            const std::string dir = root + "/d" + std::to_string(i % 12);
            fs::create_directories(dir);
            size_t size = static_cast<size_t>(std::exp2(4 + random() % 1350 / 100.0));
            std::string content = i % 5 == 0 ? kvtest::random_data(size, i) : kvtest::mixed_data(size, i);
            write_file(dir + "/f" + std::to_string(i), content);
        }
        write_file(root + "/zeros.img", std::string(3000000, '\0'));
    }

    static std::string tree() { return shared_->path() + "/tree"; }
    static std::string package(const std::string &threads) {
        const std::string path = shared_->path() + "/pkg-" + threads;
        if (!fs::exists(path)) {
            RunResult result = run_kvpack({"build", "-o", path, "--threads", threads, "--archive", tree()});
            EXPECT_EQ(result.exit_status, 0) << result.describe();
        }
        return path;
    }
    std::string path(const std::string &name) const { return dir_ / name; }

    RunResult install(const std::string &package, const std::string &threads, const std::string &into) const {
        fs::create_directories(into);
        RunOptions options;
        options.cwd = into;
        options.set_env["TEMP"] = dir_.path();
        options.set_env["KVINSTALL_THREADS"] = threads;
        return run_program(package, options);
    }

    // Standard error without the verification's progress lines, which come
    // with the passing of seconds, not with what is decoded.
    static std::string without_progress(const std::string &err) {
        std::string kept;
        size_t at = 0;
        while (at < err.size()) {
            size_t end = err.find('\n', at);
            end = end == std::string::npos ? err.size() : end + 1;
            if (err.compare(at, 12, "(processing ") != 0) kept.append(err, at, end - at);
            at = end;
        }
        return kept;
    }

    static std::map<std::string, std::string> snapshot(const std::string &root) {
        std::map<std::string, std::string> entries;
        for (const auto &entry : fs::recursive_directory_iterator(root))
            entries[fs::relative(entry.path(), root).string()] =
                entry.is_directory() ? "dir" : read_file(entry.path().string());
        return entries;
    }

    static kvtest::TempDir *shared_;
    kvtest::TempDir dir_;
};
kvtest::TempDir *Threads::shared_ = nullptr;

TEST_F(Threads, KvpackWritesTheStreamOfBzip2WhateverTheThreads) {
    const std::string one = read_file(package("1"));
    for (const char *threads : {"2", "4"}) EXPECT_TRUE(read_file(package(threads)) == one) << threads;

    const PackageRecord record = read_package_layout(package("1")).records.at(0);
    const std::string body = one.substr(record.body_offset(), record.length);
    EXPECT_GE(body.size(), 1000000u);
    write_file(path("body.bz2"), body);
    RunOptions test;
    test.args = {"-t", path("body.bz2")};
    RunResult tested = run_program("/bin/bzip2", test);
    EXPECT_EQ(tested.exit_status, 0) << tested.describe();

    // The same tar stream compressed by the bzip2 program: the very same bytes.
    const std::string tar = bunzip2(body);
    write_file(path("archive.tar"), tar);
    RunOptions compress;
    compress.args = {"-9", "-c", path("archive.tar")};
    RunResult reference = run_program("/bin/bzip2", compress);
    ASSERT_EQ(reference.exit_status, 0) << reference.describe();
    EXPECT_EQ(reference.out.size(), body.size());
    EXPECT_TRUE(reference.out == body);
}

TEST_F(Threads, InstallsTheSameFilesWithOneTwoAndFourThreads) {
    const auto expected = snapshot(tree());
    std::string first_output;
    for (const char *threads : {"1", "2", "4"}) {
        const std::string into = path(std::string("install-") + threads);
        RunResult result = install(package("2"), threads, into);
        ASSERT_EQ(result.exit_status, 0) << threads << ": " << result.describe();
        EXPECT_TRUE(snapshot(into) == expected) << threads;
        if (first_output.empty()) first_output = result.out;
        EXPECT_EQ(result.out, first_output) << threads;
    }
}

TEST_F(Threads, ADamagedPackageGivesTheSameLinesAndVerdict) {
    const PackageRecord record = read_package_layout(package("2")).records.at(0);
    // Damage in the middle of the body, another near its end, and a cut.
    const struct {
        const char *name;
        uint64_t offset;  // within the body; the byte there is inverted
        bool cut;
    } damages[] = {
        {"middle", record.length / 2, false},
        {"near the end", record.length - 40, false},
        {"cut", record.length * 3 / 4, true},
    };
    for (const auto &damage : damages) {
        const std::string damaged = path(std::string("damaged-") + damage.name);
        fs::copy_file(package("2"), damaged, fs::copy_options::overwrite_existing);
        if (damage.cut) {
            resize_file(damaged, record.body_offset() + damage.offset);
            update_package_length_and_crc(damaged);
        } else {
            std::string byte = read_file(damaged).substr(record.body_offset() + damage.offset, 1);
            byte[0] = static_cast<char>(~byte[0]);
            patch_file(damaged, record.body_offset() + damage.offset, byte);
            update_package_crc(damaged);
        }
        RunResult one = install(damaged, "1", path(std::string("one-") + damage.name));
        RunResult two = install(damaged, "2", path(std::string("two-") + damage.name));
        EXPECT_EQ(one.exit_status, two.exit_status) << damage.name;
        EXPECT_EQ(one.out, two.out) << damage.name;
        EXPECT_EQ(without_progress(one.err), without_progress(two.err)) << damage.name;
        EXPECT_TRUE(snapshot(path(std::string("one-") + damage.name)) ==
                    snapshot(path(std::string("two-") + damage.name)))
            << damage.name;
    }
}

// One bzip2 stream at level 9 in which each piece ends a block of its own.
std::string bzip2_with_a_block_per_piece(const std::vector<std::string> &pieces) {
    bz_stream stream{};
    if (BZ2_bzCompressInit(&stream, 9, 0, 0) != BZ_OK) return {};
    std::string out;
    std::vector<char> window(1 << 16);
    const auto run = [&](const std::string *piece, int action, int finished) {
        stream.next_in = piece ? const_cast<char *>(piece->data()) : nullptr;
        stream.avail_in = piece ? static_cast<unsigned>(piece->size()) : 0;
        int code;
        do {
            stream.next_out = window.data();
            stream.avail_out = static_cast<unsigned>(window.size());
            code = BZ2_bzCompress(&stream, action);
            out.append(window.data(), window.size() - stream.avail_out);
        } while (code != finished && code >= 0);
    };
    for (const std::string &piece : pieces) run(&piece, BZ_FLUSH, BZ_RUN_OK);
    run(nullptr, BZ_FINISH, BZ_STREAM_END);
    BZ2_bzCompressEnd(&stream);
    return out;
}

// A record verified unit by unit (bzip2 blocks of a body large enough to be
// decoded block by block, Zstandard frames) that gives one name in its last
// two units: the later member wins, however many threads decode and rename,
// and the lines and the reports of installed files keep archive order, so
// the receipt holds the later file too, although the earlier unit's files
// may still be with the helper that renames them when the last unit is put
// in place.
TEST_F(Threads, OfOneNameInTheLastTwoUnitsTheLaterWins) {
    // The first unit holds many small files, whose renames keep the helper
    // busy while the last two, small units come, so that both wait for it
    // at once. Its incompressible data makes the bzip2 body large enough to
    // be decoded block by block.
    constexpr int SMALL_FILES = 800;
    std::vector<std::string> units, expected;
    const auto add_unit = [&](const std::vector<std::pair<std::string, std::string>> &members, bool last) {
        std::string piece;
        for (const auto &[name, data] : members) {
            piece += tar_file(name, data);
            expected.push_back("Extracting " + name + " .. " + std::to_string(data.size()) + " bytes");
        }
        if (last) piece += tar_end();
        units.push_back(piece);
    };
    std::vector<std::pair<std::string, std::string>> small;
    for (int i = 0; i < SMALL_FILES; ++i)
        small.emplace_back("d" + std::to_string(i % 10) + "/f" + std::to_string(i), bytes_of(512, i));
    const std::string earlier = "the earlier one\n", later = "the later one, longer\n";
    add_unit(small, false);
    add_unit({{"same", earlier}, {"between", "b\n"}}, false);
    add_unit({{"same", later}}, true);
    expected.push_back("Extracting  .. 0 bytes");  // the archive's end

    // One bzip2 block per unit (one bzip2 block of input holds the first),
    // one Zstandard frame per unit.
    const std::string bzip2_body = bzip2_with_a_block_per_piece(units);
    ASSERT_GT(bzip2_body.size(), 256u * 1024) << "large enough to be decoded block by block";
    std::string zstd_body;
    for (const std::string &piece : units) zstd_body += zstd_frame(piece);
    const struct {
        const char *codec;
        const char *type;
        const std::string &body;
    } records[] = {{"bzip2", "2", bzip2_body}, {"zstd", "20", zstd_body}};
    for (const auto &record : records) {
        const std::string body_file = path(std::string("body-") + record.codec);
        write_file(body_file, record.body);
        const std::string pkg = path(std::string("same-") + record.codec + ".run");
        ASSERT_TRUE(build_package(pkg, {"--name", "dup", "--version", "1", "--raw-record", record.type, body_file}));
        for (const char *threads : {"1", "2", "4"}) {
            const std::string label = std::string(record.codec) + ", " + threads + " thread(s)";
            const std::string into = path(std::string("into-") + record.codec + "-" + threads);
            RunOptions options;
            options.args = {"--target", into};
            options.set_env["TEMP"] = dir_.path();
            options.set_env["KVINSTALL_THREADS"] = threads;
            const RunResult result = run_program(pkg, options);
            EXPECT_EQ(result.exit_status, 0) << label << ": " << result.describe();
            EXPECT_EQ(read_file(into + "/same"), later) << label;
            const std::string receipt = read_file(into + "/.kvinstall/dup.receipt");
            const size_t same_end = receipt.find(" same\n");
            ASSERT_NE(same_end, std::string::npos) << label << ": " << receipt;
            const size_t same_line = receipt.rfind('\n', same_end) + 1;
            const std::string line = receipt.substr(same_line, same_end - same_line);
            EXPECT_EQ(line.rfind("file 644 " + std::to_string(later.size()) + " ", 0), 0u) << label << ": " << receipt;
            options.args = {"--status", into};
            const RunResult status = run_program(pkg, options);
            EXPECT_EQ(status.exit_status, 0) << label << ": the receipt and the tree differ\n" << status.describe();
            std::vector<std::string> extracting;
            for (size_t at = 0; (at = result.out.find("Extracting ", at)) != std::string::npos;) {
                const size_t end = result.out.find('\n', at);
                extracting.push_back(result.out.substr(at, end - at));
                at = end;
            }
            EXPECT_EQ(extracting, expected) << label << ": " << result.out;
        }
    }
}

}  // namespace

namespace {

// libzstd's multithreaded output differs from its single-threaded output; kvpack
// always takes the multithreaded path with a fixed job size, so --threads
// changes nothing. More than one job (8 MiB each) and more than one
// compressing thread must meet for the test to mean anything.
TEST(ZstdThreads, KvpackWritesTheSameZstdBytesWhateverTheThreads) {
    kvtest::TempDir dir;
    const std::string tree = dir.path() + "/tree";
    fs::create_directories(tree);
    write_file(tree + "/mixed.bin", kvtest::mixed_data(14 << 20, 3));
    write_file(tree + "/random.bin", kvtest::random_data(1 << 20, 4));
    write_file(dir.path() + "/setup.sh", "#!/bin/sh\necho set up\n");
    std::string first;
    for (const char *threads : {"1", "2", "4"}) {
        const std::string package = dir.path() + "/pkg-" + threads;
        RunResult result = run_kvpack({"build", "-o", package, "--threads", threads, "--codec", "zstd", "--level", "3",
                                       "--archive", tree, "--script", dir.path() + "/setup.sh"});
        ASSERT_EQ(result.exit_status, 0) << result.describe();
        if (first.empty()) first = read_file(package);
        else EXPECT_TRUE(read_file(package) == first) << "--threads " << threads;
    }
    const PackageLayout layout = read_package_layout(dir.path() + "/pkg-1");
    ASSERT_EQ(layout.records.at(0).type, 20);
    ASSERT_EQ(layout.records.at(1).type, 21);
    const std::string body = first.substr(layout.records[0].body_offset(), layout.records[0].length);
    EXPECT_EQ(parse_tar(unzstd(body)).size(), 2u);  // the two files
}

}  // namespace

namespace {

// Decoding on a worker while the installer writes (every Zstandard body,
// bzip2 bodies too small for block-parallel decoding) changes nothing a user
// sees: with one thread and with two, the same files, the same lines on both
// streams and in their order, the same verdict, for a sound body, a damaged
// one and an archive stopped by a read-only target.
class PipelinedThreads : public ::testing::TestWithParam<CodecCase> {
  protected:
    // Many small files (the writer's worst case) and a few larger ones; the
    // bzip2 body stays below the block-parallel decoder's threshold.
    void SetUp() override {
        for (int i = 0; i < 400; ++i)
            write_file_in(tree() + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i),
                          bytes_of(static_cast<size_t>(40 + i * 3), static_cast<unsigned>(i), 8));
        for (int i = 0; i < 3; ++i)
            write_file_in(tree() + "/large/l" + std::to_string(i), bytes_of(100000, 1000 + i, 2));
        std::vector<std::string> args = {"build", "-o", package("sound")};
        args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
        args.insert(args.end(), {"--archive", tree()});
        RunResult built = run_kvpack(args);
        ASSERT_EQ(built.exit_status, 0) << built.describe();
        const PackageRecord record = read_package_layout(package("sound")).records.at(0);
        ASSERT_EQ(record.type, GetParam().archive_type);
        if (GetParam().archive_type == 2) {
            ASSERT_LT(record.length, 256u * 1024) << "stay below block-parallel decoding";
        }
        // A byte inverted in the middle of the body.
        fs::copy_file(package("sound"), package("damaged"));
        std::string byte = read_file(package("damaged")).substr(record.body_offset() + record.length / 2, 1);
        byte[0] = static_cast<char>(~byte[0]);
        patch_file(package("damaged"), record.body_offset() + record.length / 2, byte);
        update_package_crc(package("damaged"));
    }

    static void write_file_in(const std::string &file, const std::string &content) {
        fs::create_directories(fs::path(file).parent_path());
        write_file(file, content);
    }
    std::string tree() const { return dir_.path() + "/tree"; }
    std::string package(const std::string &name) const { return dir_.path() + "/pkg-" + name; }

    // Both streams into one pipe, as a user at a terminal sees them: a report
    // on standard error comes after the lines for the files before the damage.
    RunResult install(const std::string &name, const std::string &threads, const std::string &into,
                      const std::string &mount_options = "") const {
        fs::create_directories(into);
        fs::create_directories(dir_.path() + "/temp");
        RunOptions options;
        options.cwd = into;
        options.set_env["TEMP"] = dir_.path() + "/temp";
        options.set_env["KVINSTALL_THREADS"] = threads;
        if (mount_options.empty()) {
            options.args = {"-c", "exec \"$0\" --target . 2>&1", package(name)};
            return run_program("/bin/sh", options);
        }
        // A tmpfs mounted read-only on the target, in a mount namespace of
        // the run's own.
        options.args = {"-m", "/bin/sh", "-c",
                        "mount -t tmpfs -o \"$1\" tmpfs \"$2\" && cd \"$2\" && exec \"$3\" --target . 2>&1", "sh",
                        mount_options, into, package(name)};
        return run_program("/usr/bin/unshare", options);
    }

    kvtest::TempDir dir_;
};

// Every name below root with its content, and its mode when asked.
std::map<std::string, std::string> installed(const std::string &root, bool with_modes = true) {
    std::map<std::string, std::string> entries;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        struct stat status {};
        ::lstat(entry.path().c_str(), &status);
        std::string &kept = entries[fs::relative(entry.path(), root).string()];
        kept = entry.is_directory() ? "dir" : "file:" + read_file(entry.path().string());
        if (with_modes) kept += ":" + std::to_string(status.st_mode);
    }
    return entries;
}

// The lines of output without the verification's progress lines, which come
// with the passing of seconds, not with what is decoded.
std::string without_progress_lines(const std::string &out) {
    std::string kept;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        if (out.compare(at, 12, "(processing ") != 0) kept.append(out, at, end - at);
        at = end;
    }
    return kept;
}

TEST_P(PipelinedThreads, OneAndTwoThreadsInstallTheSameAndSayTheSame) {
    const struct {
        const char *package;
        const char *mount_options;  // "": an ordinary directory
        int status;
    } cases[] = {
        {"sound", "", 0},
        {"damaged", "", FAILED_STATUS},
        {"sound", "ro", FAILED_STATUS},
    };
    for (const auto &c : cases) {
        const std::string what = std::string(c.package) + (*c.mount_options ? " on a read-only target" : "");
        const std::string one_dir = dir_.path() + "/one-" + what, two_dir = dir_.path() + "/two-" + what;
        const RunResult one = install(c.package, "1", one_dir, c.mount_options);
        const RunResult two = install(c.package, "2", two_dir, c.mount_options);
        if (*c.mount_options && one.exit_status != c.status && one.out.find("mount") != std::string::npos)
            GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace here";
        EXPECT_EQ(one.exit_status, c.status) << what << ": " << one.describe();
        EXPECT_EQ(two.exit_status, one.exit_status) << what;
        EXPECT_EQ(without_progress_lines(two.out), without_progress_lines(one.out)) << what;
        EXPECT_TRUE(installed(two_dir) == installed(one_dir)) << what;
        if (c.status == 0) {
            EXPECT_TRUE(installed(one_dir, false) == installed(tree(), false)) << what;
        } else {
            // The verdict is the last line, after every report.
            EXPECT_TRUE(two.out.size() > VERDICT_FAILED.size() &&
                        two.out.compare(two.out.size() - VERDICT_FAILED.size(), std::string::npos, VERDICT_FAILED) ==
                            0)
                << what << ": " << two.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, PipelinedThreads, ::testing::ValuesIn(codec_cases()),
                         [](const ::testing::TestParamInfo<CodecCase> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The default number of threads follows the CPUs the process may use, not
// the processors of the machine: under taskset the installer decodes and
// kvpack compresses on as many threads as the mask has CPUs, exactly as with
// that many set by hand, and a number set by hand still wins.
class UsableCpus : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { shared_ = new kvtest::TempDir; }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }
    // A thousand tiny files first, whose lines fill the installer's output
    // long before the large file after them is decoded: the workers are then
    // all waiting for the writer, none has finished.
    static std::string package() {
        const std::string tree = shared_->path() + "/tree", package = shared_->path() + "/pkg.run";
        if (fs::exists(package)) return package;
        fs::create_directories(tree + "/a");
        for (int i = 0; i < 1000; ++i) write_file(tree + "/a/f" + std::to_string(10000 + i), std::to_string(i));
        write_file(tree + "/z.big", kvtest::mixed_data(BIG_FILE_SIZE, 5));
        RunResult built = run_kvpack({"build", "-o", package, "--archive", tree});
        EXPECT_EQ(built.exit_status, 0) << built.describe();
        return package;
    }
    // Enough for kvpack to compress a few blocks at once.
    static std::string small_tree() {
        const std::string tree = shared_->path() + "/small-tree";
        if (fs::exists(tree)) return tree;
        fs::create_directories(tree);
        write_file(tree + "/data", kvtest::mixed_data(6 << 20, 6));
        return tree;
    }
    // Larger than what two workers decode ahead of a writer that waits, so
    // both are still there when it stops.
    static constexpr size_t BIG_FILE_SIZE = 16 << 20;

    void SetUp() override {
        taskset_ = installed_program("taskset");
        if (taskset_.empty()) GTEST_SKIP() << "taskset (util-linux) is not installed";
        cpu_set_t mine;
        ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
        for (int cpu = 0; cpu < CPU_SETSIZE && cpus_.size() < 2; ++cpu)
            if (CPU_ISSET(cpu, &mine)) cpus_.push_back(std::to_string(cpu));
        if (cpus_.size() < 2 || kv::usable_cpu_count() < 2)
            GTEST_SKIP() << "this test may use fewer than two CPUs, so one and two threads cannot be told apart";
    }

    // The first `count` CPUs this test may use, as taskset takes them.
    std::string cpu_list(int count) const { return count == 1 ? cpus_[0] : cpus_[0] + "," + cpus_[1]; }

    struct Watched {
        int peak_threads = 0;      // the most the program had at once
        bool output_held = false;  // it stopped on a full output pipe
        int exit_status = -1;
        std::string err;
    };

    // Runs argv (under taskset on `cpus` CPUs unless 0) with KVINSTALL_THREADS
    // set to `variable` (unset when empty), counting its threads as it runs.
    // With `hold_output`, standard output, a pipe of one page, is read only
    // once the program has filled it and been counted standing still there.
    Watched watch(std::vector<std::string> argv, int cpus, const std::string &variable, bool hold_output) const {
        if (cpus > 0) argv.insert(argv.begin(), {taskset_, "-c", cpu_list(cpus)});
        std::vector<std::string> env;
        for (char **entry = environ; *entry; ++entry)
            if (std::strncmp(*entry, "KVINSTALL_THREADS=", 18) != 0) env.emplace_back(*entry);
        if (!variable.empty()) env.push_back("KVINSTALL_THREADS=" + variable);
        env.push_back("TEMP=" + dir_.path());
        std::vector<char *> argv_pointers, env_pointers;
        for (std::string &arg : argv) argv_pointers.push_back(arg.data());
        for (std::string &entry : env) env_pointers.push_back(entry.data());
        argv_pointers.push_back(nullptr);
        env_pointers.push_back(nullptr);

        Watched watched;
        int out[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        const int page = ::fcntl(out[0], F_SETPIPE_SZ, 4096) > 0 ? ::fcntl(out[0], F_GETPIPE_SZ) : 65536;
        const std::string err_path = dir_ / "stderr";
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(nothing, 0);
            ::dup2(out[1], 1);
            ::dup2(err, 2);
            if (::chdir(dir_.path().c_str()) == 0) ::execve(argv_pointers[0], argv_pointers.data(), env_pointers.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err);
        ::close(nothing);
        ::fcntl(out[0], F_SETFL, O_NONBLOCK);
        bool holding = hold_output;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        int status = 0;
        for (;;) {
            watched.peak_threads = std::max(watched.peak_threads, threads_of(pid));
            if (holding) {
                int queued = 0;
                if (::ioctl(out[0], FIONREAD, &queued) == 0 && queued >= page) {
                    // The writer is stuck on its output, the decoders are up.
                    watched.output_held = true;
                    holding = false;
                    continue;
                }
            } else {
                char buffer[65536];
                while (::read(out[0], buffer, sizeof buffer) > 0) {
                }
            }
            if (::waitpid(pid, &status, WNOHANG) == pid) break;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "the program ran for 4 minutes";
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        ::close(out[0]);
        watched.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        watched.err = read_file(err_path);
        return watched;
    }

    // The threads of a running process; 0 once it is gone.
    static int threads_of(pid_t pid) {
        const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
        const size_t at = status.find("\nThreads:");
        return at == std::string::npos ? 0 : std::atoi(status.c_str() + at + 9);
    }

    static kvtest::TempDir *shared_;
    kvtest::TempDir dir_;
    std::string taskset_;
    std::vector<std::string> cpus_;
};
kvtest::TempDir *UsableCpus::shared_ = nullptr;

struct ThreadsCase {
    const char *what;
    int cpus;              // taskset's CPUs; 0: no taskset
    const char *variable;  // KVINSTALL_THREADS or --threads; "": none
    const char *like;      // the same run without taskset, that number set by hand
};

// The thread sanitizer's runtime starts a thread of its own in a program at
// a moment of its choosing, so a count taken there may be one over another.
#if defined(__SANITIZE_THREAD__)
constexpr int RUNTIME_THREADS = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int RUNTIME_THREADS = 1;
#else
constexpr int RUNTIME_THREADS = 0;
#endif
#else
constexpr int RUNTIME_THREADS = 0;
#endif

// Whether two peak counts are of the same threads, up to the runtime's own.
bool same_threads(int peak, int expected) { return std::abs(peak - expected) <= RUNTIME_THREADS; }

const ThreadsCase THREADS_CASES[] = {
    {"one CPU", 1, "", "1"},
    {"two CPUs", 2, "", "2"},
    {"a number set by hand on one CPU", 1, "2", "2"},
};

TEST_F(UsableCpus, InstallerDecodesOnTheCpusOfItsAffinityMask) {
    std::map<std::string, int> by_hand;
    for (const char *threads : {"1", "2"}) {
        const std::string into = dir_ / (std::string("by-hand-") + threads);
        Watched run = watch({package(), "--target", into}, 0, threads, true);
        ASSERT_EQ(run.exit_status, 0) << threads << ": " << run.err;
        ASSERT_TRUE(run.output_held) << "the installer's output never filled its pipe";
        by_hand[threads] = run.peak_threads;
    }
    // Otherwise the count could not tell the cases apart.
    ASSERT_LT(by_hand["1"] + RUNTIME_THREADS, by_hand["2"]);
    for (const ThreadsCase &c : THREADS_CASES) {
        const std::string into = dir_ / c.what;
        Watched run = watch({package(), "--target", into}, c.cpus, c.variable, true);
        ASSERT_EQ(run.exit_status, 0) << c.what << ": " << run.err;
        EXPECT_TRUE(run.output_held) << c.what;
        EXPECT_PRED2(same_threads, run.peak_threads, by_hand[c.like]) << c.what;
        EXPECT_EQ(fs::file_size(into + "/z.big"), BIG_FILE_SIZE) << c.what;
    }
}

TEST_F(UsableCpus, KvpackCompressesOnTheCpusOfItsAffinityMask) {
    const auto build = [&](int cpus, const std::string &threads) {
        std::vector<std::string> argv = {kvpack_path(), "build", "-o", dir_ / "out.run"};
        if (!threads.empty()) argv.insert(argv.end(), {"--threads", threads});
        argv.insert(argv.end(), {"--archive", small_tree()});
        Watched run = watch(argv, cpus, "", false);
        EXPECT_EQ(run.exit_status, 0) << run.err;
        return run.peak_threads;
    };
    std::map<std::string, int> by_hand;
    for (const char *threads : {"1", "2"}) by_hand[threads] = build(0, threads);
    ASSERT_LT(by_hand["1"] + RUNTIME_THREADS, by_hand["2"]);
    for (const ThreadsCase &c : THREADS_CASES)
        EXPECT_PRED2(same_threads, build(c.cpus, c.variable), by_hand[c.like]) << c.what;
}

}  // namespace
