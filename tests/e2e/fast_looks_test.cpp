// Looking into a package gives the same answer on any number of decoding
// threads: every look action of the installer (KVINSTALL_THREADS) and of
// kvpack (--threads) prints the same lines and ends with the same status on
// one thread as on two, for intact packages and for each kind of damage a
// decoder can meet. The bzip2 bodies hold several blocks, so that two
// threads take the block-parallel decoder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kvtest::e2e;
using kvtest::read_file;
using kvtest::write_file;

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class FastLooks : public ::testing::Test {
  protected:
    // One tree serves every test of a run; each package is made when a test
    // first asks for it.
    static void SetUpTestSuite() {
        shared_ = new kvtest::TempDir;
        // About 2.5 MB of data at four bits a byte: a bzip2 body of three
        // level-9 blocks and over a megabyte.
        const std::string tree = shared_->path() + "/tree";
        for (unsigned i = 0; i < 5; ++i) {
            fs::create_directories(tree + "/d" + std::to_string(i % 2));
            write_file(tree + "/d" + std::to_string(i % 2) + "/f" + std::to_string(i), bytes_of(500000, i, 16));
        }
        write_file(tree + "/small.txt", "a small file\n");
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }

    static std::string package(const std::string &name) {
        const std::string path = shared_->path() + "/" + name + ".run";
        if (!fs::exists(path)) make_package(name, path);
        return path;
    }

    static void make_package(const std::string &name, const std::string &path) {
        const std::string tree = shared_->path() + "/tree";
        if (name == "bzip2") build(path, {"--archive", tree});
        else if (name == "zstd") build(path, {"--codec", "zstd", "--level", "3", "--archive", tree});
        else if (name == "bzip2-flipped") flip_archive_byte(package("bzip2"), path);
        else if (name == "zstd-flipped") flip_archive_byte(package("zstd"), path);
        // Bytes after the end of the stream: the installer ignores them, the
        // checks name them.
        else if (name == "bzip2-trailing") raw_archive(path, "2", archive_body("bzip2") + std::string(700, 'x'));
        else if (name == "bzip2-cut") raw_archive(path, "2", archive_body("bzip2").substr(0, 800000));
        else FAIL() << "no package " << name;
    }

    static void build(const std::string &path, std::vector<std::string> args) {
        args.insert(args.begin(), {"--env", "A=1"});
        ASSERT_TRUE(build_package(path, args));
    }

    static std::string archive_body(const std::string &name) {
        const PackageRecord record = read_package_layout(package(name)).records.at(1);
        const std::string body = read_file(package(name)).substr(record.body_offset(), record.length);
        EXPECT_GT(body.size(), 1000000u) << name << ": too small for several blocks";
        return body;
    }

    // A copy of a package with one byte of its archive body changed, the CRC
    // brought up to date so that only the decoder finds the damage.
    static void flip_archive_byte(const std::string &from, const std::string &path) {
        fs::copy_file(from, path);
        const PackageRecord record = read_package_layout(path).records.at(1);
        const uint64_t at = record.body_offset() + record.length / 2;
        const std::string bytes = read_file(path);
        patch_file(path, at, std::string(1, static_cast<char>(bytes[at] ^ 0x10)));
        update_package_crc(path);
    }

    // A package whose archive record holds the given body as it is.
    static void raw_archive(const std::string &path, const std::string &type, const std::string &body) {
        write_file(path + ".body", body);
        build(path, {"--raw-record", type, path + ".body"});
    }

    // One look, in a working directory of its own, so that an extraction
    // directory named relative to it reads the same in every run.
    RunResult look(const std::string &tool, const std::string &pkg, const std::vector<std::string> &args,
                   const std::string &threads, const std::string &cwd) const {
        fs::create_directories(cwd);
        RunOptions options;
        options.cwd = cwd;
        options.set_env["TEMP"] = dir_.path();
        if (tool == "kvpack") {
            options.args = args;
            options.args.insert(options.args.begin() + 1, {"--threads", threads});
            options.args.push_back(pkg);
            if (args.front() == "extract") options.args.push_back("out");
            return run_program(kvpack_path(), options);
        }
        options.args = args;
        options.set_env["KVINSTALL_THREADS"] = threads;
        return run_program(pkg, options);
    }

    std::string path(const std::string &name) const { return dir_ / name; }

    static std::map<std::string, std::string> snapshot(const std::string &root) {
        std::map<std::string, std::string> entries;
        if (!fs::exists(root)) return entries;
        for (const auto &entry : fs::recursive_directory_iterator(root))
            entries[fs::relative(entry.path(), root).string()] =
                entry.is_directory() ? "dir" : read_file(entry.path().string());
        return entries;
    }

    static kvtest::TempDir *shared_;
    kvtest::TempDir dir_;
};
kvtest::TempDir *FastLooks::shared_ = nullptr;

struct LookCase {
    const char *tool;  // "kvpack" or "package": the package's own options
    std::vector<std::string> args;
};

const std::vector<LookCase> &look_cases() {
    static const std::vector<LookCase> cases = {
        {"package", {"--check"}},
        {"package", {"--list"}},
        {"package", {"--list", "--json"}},
        {"package", {"--extract", "out"}},
        {"kvpack", {"verify"}},
        {"kvpack", {"list"}},
        {"kvpack", {"list", "--json"}},
        {"kvpack", {"extract"}},
    };
    return cases;
}

std::string describe(const LookCase &c) {
    std::string text = c.tool;
    for (const std::string &arg : c.args) text += " " + arg;
    return text;
}

// What each package must be found to be, whatever the threads.
struct PackageCase {
    const char *name;
    bool intact;
    const char *problem;  // a part of the report of its damage
};

void PrintTo(const PackageCase &p, std::ostream *out) { *out << p.name; }

const std::vector<PackageCase> &package_cases() {
    static const std::vector<PackageCase> cases = {
        {"bzip2", true, ""},
        {"bzip2-flipped", false, "the bzip2 stream is damaged"},
        {"bzip2-trailing", false, "700 bytes follow the end of the bzip2 stream"},
        {"bzip2-cut", false, "the bzip2 stream is cut short after"},
        {"zstd", true, ""},
        {"zstd-flipped", false, "Zstandard frame "},
    };
    return cases;
}

class FastLooksOf : public FastLooks, public ::testing::WithParamInterface<PackageCase> {};

TEST_P(FastLooksOf, EveryLookSaysTheSameOnOneThreadAndOnTwo) {
    const PackageCase &p = GetParam();
    std::map<std::string, std::string> outputs;  // by look, on one thread
    for (const LookCase &c : look_cases()) {
        const std::string label = std::string(p.name) + ": " + describe(c);
        std::map<std::string, RunResult> runs;
        std::map<std::string, std::map<std::string, std::string>> trees;
        for (const std::string threads : {"1", "2"}) {
            const std::string cwd = path(std::to_string(&c - &look_cases()[0]) + "-" + threads);
            runs[threads] = look(c.tool, package(p.name), c.args, threads, cwd);
            trees[threads] = snapshot(cwd + "/out");
        }
        const RunResult &one = runs["1"];
        const RunResult &two = runs["2"];
        outputs[describe(c)] = one.out;
        ASSERT_TRUE(one.exited() && two.exited()) << label << "\n" << one.describe() << two.describe();
        EXPECT_EQ(one.exit_status, p.intact ? 0 : 1) << label << "\n" << one.describe();
        EXPECT_EQ(two.exit_status, one.exit_status) << label << "\n" << two.describe();
        EXPECT_EQ(two.out, one.out) << label;
        EXPECT_EQ(two.err, one.err) << label;
        EXPECT_TRUE(trees["2"] == trees["1"]) << label;
        const bool extracts = c.args.front() == "extract" || c.args.front() == "--extract";
        if (extracts) {
            EXPECT_EQ(trees["1"].size(), p.intact ? 8u : 0u) << label;
        }
        // The damage is named where the look reports problems.
        if (!p.intact) {
            const std::string &report = extracts ? one.err : one.out;
            EXPECT_TRUE(contains(report, p.problem)) << label << "\n" << report;
        }
    }
    // The package's own JSON listing is kvpack's, byte for byte.
    EXPECT_EQ(outputs["package --list --json"], outputs["kvpack list --json"]);
    EXPECT_TRUE(contains(outputs["package --list --json"], "\"records\"")) << outputs["package --list --json"];
}

INSTANTIATE_TEST_SUITE_P(Packages, FastLooksOf, ::testing::ValuesIn(package_cases()),
                         [](const ::testing::TestParamInfo<PackageCase> &info) {
                             std::string name = info.param.name;
                             for (char &c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

TEST_F(FastLooks, KvpacksLooksRefuseAThreadCountOutOfRange) {
    for (const char *command : {"list", "verify", "extract"}) {
        for (const char *threads : {"0", "65"}) {
            RunOptions options;
            options.args = {command, "--threads", threads, package("bzip2")};
            if (std::string(command) == "extract") options.args.push_back(path("out"));
            const RunResult result = run_program(kvpack_path(), options);
            EXPECT_EQ(result.exit_status, 2) << command << " --threads '" << threads << "'\n" << result.describe();
            EXPECT_TRUE(contains(result.err, "--threads")) << result.err;
            EXPECT_EQ(result.out, "");
        }
    }
    EXPECT_FALSE(fs::exists(path("out")));
}

}  // namespace
