// Hostile and damaged packages, built by the test and installed by the real
// installer: nothing is written outside the install directory, nothing that
// was there is destroyed, and a failure never passes for a success.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/scratch_fixture.hpp"
#include "e2e/tar_stream.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kvtest::e2e;
using kvtest::read_file;
using kvtest::write_file;


mode_t mode_of(const std::string &path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    if (fs::is_directory(dir))
        for (const auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
}

bool ends_with(const std::string &text, const std::string &end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class Hostile : public InstallScratchTest {
  protected:

    // A package with one archive record holding exactly this tar stream. It
    // goes in as a raw record of the archive type: kvpack itself refuses to
    // take such tarballs as archives.
    std::string package_of_tar(const std::string &tar, std::vector<std::string> more_records = {}) const {
        const bool zstd = archive_type_ == 20;
        const std::string compressed = path(zstd ? "archive.tar.zst" : "archive.tar.bz2");
        write_file(compressed, zstd ? zstd_frame(tar) : bzip2_compress(tar));
        std::vector<std::string> records = {"--raw-record", std::to_string(archive_type_), compressed};
        records.insert(records.end(), more_records.begin(), more_records.end());
        const std::string package = path("pkg");
        EXPECT_TRUE(build_package(package, records));
        return package;
    }

    // Runs in the install directory (no welcome record: archives unpack there).
    RunResult run(const std::string &package, RunOptions options = {}) const {
        if (options.cwd.empty()) options.cwd = install_dir();
        options.set_env.emplace("TEMP", temp_dir());
        return run_program(package, options);
    }

    static void expect_failed(const RunResult &result, const std::string &what) {
        EXPECT_TRUE(result.exited()) << what << ": " << result.describe();
        EXPECT_EQ(result.exit_status, FAILED_STATUS) << what << ": " << result.describe();
        EXPECT_TRUE(ends_with(result.out, VERDICT_FAILED)) << what << ": " << result.describe();
    }

    int archive_type_ = 2;  // the record type package_of_tar writes: 2 bzip2, 20 Zstandard
};

// What a hostile archive can do, it cannot do in either codec.
class HostileArchive : public Hostile, public ::testing::WithParamInterface<CodecCase> {
  protected:
    void SetUp() override {
        Hostile::SetUp();
        archive_type_ = GetParam().archive_type;
    }
};

INSTANTIATE_TEST_SUITE_P(Codecs, HostileArchive, ::testing::ValuesIn(codec_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(HostileArchive, NamesLeadingOutsideTheInstallDirectoryAreRefused) {
    fs::create_directories(path("outside"));
    const std::string absolute = path("outside/absolute");
    const std::string package =
        package_of_tar(tar_file("../outside/climbed", "climbed out") + tar_file(absolute, "absolute name") +
                       tar_file("sub/../../outside/sneaked", "sneaked out") + tar_directory("../outside/newdir") +
                       tar_file("kept", "inside") + tar_end());
    RunResult result = run(package);
    expect_failed(result, "names outside");
    for (const std::string &name : {std::string("../outside/climbed"), absolute, std::string("sub/../../outside/sneaked"),
                                    std::string("../outside/newdir")})
        EXPECT_NE(result.out.find("Refusing " + name + ": the name leads outside the install directory\n"),
                  std::string::npos)
            << name << "\n" << result.out;
    EXPECT_TRUE(fs::is_empty(path("outside"))) << "nothing was written outside";
    EXPECT_EQ(read_file(install_dir() + "/kept"), "inside") << "the entries after a refused one are installed";
}

// .kvinstall holds what the lifecycle later runs and trusts (uninstallers,
// undo scripts, receipts): a package may not put anything there, not even
// under its own name, and every look at the package says so beforehand.
TEST_P(HostileArchive, NothingIsUnpackedIntoTheInstallersOwnDirectory) {
    const std::string other = path("other.run");
    file("other/share/other.txt", "the other package\n");
    ASSERT_TRUE(build_package(other, {"--name", "other", "--version", "1", "--archive", path("other")}));
    RunOptions at_target;
    at_target.args = {"--target", install_dir()};
    ASSERT_EQ(run(other, at_target).exit_status, 0);
    const std::string uninstaller = install_dir() + "/.kvinstall/uninstall-other";
    const std::string genuine = read_file(uninstaller);

    const std::string planted = "#!/bin/sh\necho planted\n";
    const std::string tar = tar_file(".kvinstall/uninstall-other", planted, "0000755") +
                            tar_file("./.kvinstall//evil.receipt", "kvinstall-receipt 1\n") +
                            tar_directory(".kvinstall/") + tar_file("evil.txt", "evil\n") + tar_end();
    const std::string package = package_of_tar(tar, {"--name", "evil", "--version", "1"});
    RunResult result = run(package, at_target);
    expect_failed(result, "members in .kvinstall");
    for (const char *name : {".kvinstall/uninstall-other", "./.kvinstall//evil.receipt", ".kvinstall/"})
        EXPECT_NE(result.out.find(std::string("Refusing ") + name +
                                  ": the installer keeps its own files in .kvinstall\n"),
                  std::string::npos)
            << name << "\n" << result.out;
    EXPECT_TRUE(read_file(uninstaller) == genuine) << "another package's uninstaller was replaced";
    EXPECT_EQ(read_file(install_dir() + "/evil.txt"), "evil\n") << "the members after a refused one still install";
    EXPECT_FALSE(fs::exists(install_dir() + "/.kvinstall/evil.receipt") &&
                 read_file(install_dir() + "/.kvinstall/evil.receipt") == "kvinstall-receipt 1\n")
        << "the package wrote its own receipt";
    for (const std::string &temp : names_in(install_dir() + "/.kvinstall"))
        EXPECT_EQ(temp.find(".kvinstall-"), std::string::npos) << "a temporary was left: " << temp;

    // Every look at the package tells it beforehand.
    RunResult verify = run_kvpack({"verify", package});
    EXPECT_NE(verify.exit_status, 0) << verify.describe();
    EXPECT_NE(verify.out.find(".kvinstall/uninstall-other"), std::string::npos) << verify.describe();
    RunOptions check;
    check.args = {"--check"};
    RunResult checked = run(package, check);
    EXPECT_EQ(checked.exit_status, 1) << checked.describe();
    EXPECT_NE(checked.out.find("DAMAGED"), std::string::npos) << checked.describe();
}

// A member that the archive's own earlier members keep from being made gets
// the line of a creation that failed, the reason on standard error, and the
// members after it are still made.
TEST_P(HostileArchive, MembersTheArchiveItselfBlocksAreFilesOrDirectoriesThatCannotBeCreated) {
    const struct {
        const char *what;
        std::string tar;
        std::string name;          // of the member that cannot be made
        std::string line;          // its line on standard output, after its "Extracting" line
        std::string extracting;    // every "Extracting" line before it
        const char *reason;        // after "kvinstall: NAME: " on standard error
        bool first_is_directory;   // what the first component of the name stays, if anything
        bool first_exists;
    } cases[] = {
        {"a file below a file", tar_file("blocker", "plain") + tar_file("blocker/x", "below"), "blocker/x",
         "Cannot create file blocker/x\n", "Extracting blocker .. 5 bytes\nExtracting blocker/x .. 5 bytes\n",
         "a file of this archive is in its way", false, true},
        {"a directory over a file", tar_file("plain", "") + tar_directory("plain/sub/"), "plain/sub/",
         "Error creating dir plain/sub/\n", "Extracting plain .. 0 bytes\nExtracting plain/sub/ .. 0 bytes\n",
         "a file of this archive is in its way", false, true},
        {"a file over a directory", tar_directory("d/") + tar_file("d", "over"), "d", "Cannot create file d\n",
         "Extracting d/ .. 0 bytes\nExtracting d .. 4 bytes\n", "a directory of this archive is in its way", true,
         true},
        {"a file named with a slash at the end", tar_file("dir/", "slash"), "dir/", "Cannot create file dir/\n",
         "Extracting dir/ .. 5 bytes\n", "a file cannot have a name that ends in \"/\" or \".\"", false, false},
    };
    for (const auto &c : cases) {
        fs::remove_all(install_dir());
        fs::create_directories(install_dir());
        RunResult result = run(package_of_tar(c.tar + tar_file("after", "made") + tar_end()));
        expect_failed(result, c.what);
        EXPECT_EQ(result.out, "\n" + c.extracting + c.line + "Extracting after .. 4 bytes\nExtracting  .. 0 bytes\n" +
                                  VERDICT_FAILED)
            << c.what;
        EXPECT_NE(result.err.find("\nkvinstall: " + c.name + ": " + c.reason + "\n"), std::string::npos)
            << c.what << ": " << result.describe();
        EXPECT_EQ(read_file(install_dir() + "/after"), "made") << c.what;
        const std::string first = install_dir() + "/" + c.name.substr(0, c.name.find('/'));
        EXPECT_EQ(fs::exists(first), c.first_exists) << c.what;
        if (c.first_exists) {
            EXPECT_EQ(fs::is_directory(first), c.first_is_directory) << c.what;
        }
    }
}

TEST_P(HostileArchive, LinksInTheTreeAreReplacedNotWrittenThroughButDirectoryLinksAreFollowed) {
    fs::create_directories(path("outside"));
    fs::create_directories(path("elsewhere"));
    write_file(path("outside/victim"), "precious\n");
    chmod(path("outside/victim").c_str(), 0600);
    write_file(path("outside/other-link"), "also precious\n");
    fs::create_symlink("../outside/victim", install_dir() + "/conf");
    fs::create_hard_link(path("outside/other-link"), install_dir() + "/hard");
    fs::create_directory_symlink(path("elsewhere"), install_dir() + "/data");

    const std::string package = package_of_tar(tar_file("conf", "archive conf\n", "0000755") +
                                               tar_file("hard", "archive hard\n") +
                                               tar_file("data/file", "via the user's link\n") + tar_end());
    RunResult result = run(package);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_TRUE(ends_with(result.out, VERDICT_OK)) << result.describe();
    EXPECT_EQ(read_file(path("outside/victim")), "precious\n");
    EXPECT_EQ(mode_of(path("outside/victim")), 0600u);
    EXPECT_EQ(read_file(path("outside/other-link")), "also precious\n");
    EXPECT_FALSE(fs::is_symlink(install_dir() + "/conf"));
    EXPECT_EQ(read_file(install_dir() + "/conf"), "archive conf\n");
    EXPECT_EQ(mode_of(install_dir() + "/conf"), 0755u);
    EXPECT_EQ(read_file(install_dir() + "/hard"), "archive hard\n");
    EXPECT_EQ(read_file(path("elsewhere/file")), "via the user's link\n");
}

TEST_P(HostileArchive, DamagedTarHeadersFailTheInstallationAndStopTheirArchive) {
    std::string bad_checksum = tar_file("bad", "data");
    bad_checksum[150] = bad_checksum[150] == '1' ? '2' : '1';
    std::string negative(12, '\xff');
    struct Case {
        const char *what;
        std::string damaged;
        const char *problem;
    };
    const Case cases[] = {
        {"wrong checksum", bad_checksum, "a header's checksum does not match"},
        {"size not a number", tar_header_block("bad", "0000644", "12x") + std::string(512, 'x'),
         "a header's size is not a number"},
        // A negative size used to make the data parse as headers.
        {"negative size", tar_header_block("bad", "0000644", negative) + tar_file("smuggled", "hidden member"),
         "a header's size is not a number"},
    };
    for (const Case &c : cases) {
        fs::remove_all(install_dir());
        fs::create_directories(install_dir());
        const std::string package =
            package_of_tar(tar_file("first", "one") + c.damaged + tar_file("after", "two") + tar_end());
        RunResult result = run(package);
        expect_failed(result, c.what);
        EXPECT_EQ(result.out, "\nExtracting first .. 3 bytes\nDamaged archive in archive record 1: " +
                                  std::string(c.problem) + "; the rest of this archive is skipped\n" + VERDICT_FAILED)
            << c.what;
        EXPECT_EQ(read_file(install_dir() + "/first"), "one") << c.what;
        for (const char *name : {"bad", "after", "smuggled"})
            EXPECT_FALSE(fs::exists(install_dir() + "/" + name)) << c.what << ": " << name;
    }
}

// A Zstandard body is read as untrusted: a frame's header decides how much
// memory decoding takes, and every frame must carry its content checksum.
// Bytes after the last frame are damage even when they form a frame of the
// skippable kind, which kvpack never writes. Frames that passed before the
// damage keep their files; the verdict is the failed one all the same.
TEST_F(Hostile, UntrustedZstandardFramesAreRefused) {
    const std::string tar = tar_file("f", "frame content\n") + tar_end();
    const std::string sound = zstd_frame(tar);
    const std::string skippable = std::string("\x50\x2a\x4d\x18\x04\x00\x00\x00", 8) + "abcd";
    const struct {
        const char *what;
        std::string body;
        std::string message;  // the line on standard error
        bool installed;       // the one file is in place
    } cases[] = {
        // 128 MiB declared by a frame of a few bytes: refused before the
        // decoder is given the frame, so the window is never allocated.
        {"window over the limit", zstd_frame(tar, {3, 27, true}),
         "kvinstall: Zstandard frame 1 needs a window of 134217728 bytes; at most 8388608 are allowed\n", false},
        {"window over the limit in a later frame", sound + zstd_frame(tar, {3, 24, true}),
         "kvinstall: Zstandard frame 2 needs a window of 16777216 bytes; at most 8388608 are allowed\n", true},
        {"no content checksum", zstd_frame(tar, {3, 0, false}), "kvinstall: Zstandard frame 1 has no content checksum\n",
         false},
        {"junk after the last frame", sound + "junk",
         "kvinstall: 4 bytes after the last Zstandard frame are not a frame\n", true},
        {"skippable frame after the last", sound + skippable,
         "kvinstall: 12 bytes after the last Zstandard frame are not a frame\n", true},
        {"skippable frame first", skippable + sound, "kvinstall: the body is not Zstandard data\n", false},
    };
    for (const auto &c : cases) {
        fs::remove_all(install_dir());
        fs::create_directories(install_dir());
        write_file(path("body.zst"), c.body);
        const std::string package = path("pkg");
        ASSERT_TRUE(build_package(package, {"--raw-record", "20", path("body.zst")}));
        RunResult result = run(package);
        expect_failed(result, c.what);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.what << ": " << result.describe();
        EXPECT_EQ(fs::exists(install_dir() + "/f"), c.installed) << c.what << ": " << result.describe();
        EXPECT_EQ(std::distance(fs::directory_iterator(install_dir()), fs::directory_iterator()), c.installed ? 1 : 0)
            << c.what << ": nothing else, no temporary file";

        // kvpack verify reads the record as the installer does.
        RunResult verify = run_kvpack({"verify", package});
        EXPECT_NE(verify.exit_status, 0) << c.what << ": " << verify.describe();
    }
}

TEST_P(HostileArchive, ReadOnlyFilesGetParentsTheNextFilesCanBeWrittenInto) {
    const std::string package = package_of_tar(tar_file("lib/ro/first.txt", "1", "0000444") +
                                               tar_file("lib/ro/second.txt", "2", "0000444") + tar_end());
    RunResult result = run(package);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_EQ(mode_of(install_dir() + "/lib"), 0755u);
    EXPECT_EQ(mode_of(install_dir() + "/lib/ro"), 0755u);
    EXPECT_EQ(read_file(install_dir() + "/lib/ro/second.txt"), "2");
    EXPECT_EQ(mode_of(install_dir() + "/lib/ro/second.txt"), 0444u);
}

TEST_P(HostileArchive, NamesAndEnvironmentEntriesReachTheTerminalEscaped) {
    const std::string name = "x\033[2J\033]0;owned\007\nExtracting fake";
    const std::string package =
        package_of_tar(tar_file(name, "e") + tar_end(), {"--env", "KV_E2E_TITLE=\033]0;owned\007\r"});
    RunResult result = run(package);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_EQ(result.out.find('\033'), std::string::npos) << result.describe();
    EXPECT_NE(result.out.find("Extracting x\\033[2J\\033]0;owned\\a\\nExtracting fake .. 1 bytes\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("KV_E2E_TITLE=\\033]0;owned\\a\\r\n"), std::string::npos) << result.out;
    EXPECT_EQ(read_file(install_dir() + "/" + name), "e") << "the file keeps its real name";
}

// The bytes after a record's body belong to the next record: a record that
// declares fewer bytes than its stream has is cut there.
TEST_P(HostileArchive, ARecordDecodesNothingPastItsDeclaredLength) {
    const std::string package = package_of_tar(tar_file("whole-stream", "only if read past the body") + tar_end());
    PackageRecord record = read_package_layout(package).records.at(0);
    patch_file(package, record.head_offset, be32(1));
    update_package_crc(package);
    RunResult result = run(package);
    const char *message = archive_type_ == 20 ? "kvinstall: the Zstandard data is cut short in frame 1 after 0 bytes"
                                              : "kvinstall: compressed data ends before the end of its stream\n";
    EXPECT_NE(result.err.find(message), std::string::npos) << result.describe();
    EXPECT_FALSE(fs::exists(install_dir() + "/whole-stream")) << result.describe();
    EXPECT_NE(result.exit_status, 0) << result.describe();
}

TEST_P(HostileArchive, GoingOnPastACorruptPackageEndsWithTheFailedVerdict) {
    const std::string package = package_of_tar(tar_file("file", "content") + tar_end());
    patch_file(package, fs::file_size(package) - 1, "\x01");  // the CRC no longer matches
    RunOptions options;
    options.stdin_text = "\n";
    RunResult result = run(package, options);
    EXPECT_NE(result.out.find("Package is corrupt - file has failed checksum."), std::string::npos)
        << result.describe();
    expect_failed(result, "past the CRC check");
}

// A program or script that cannot be started because the environment is
// too large is reported and fails the installation; one that starts and
// fails is its own business. (A missing interpreter is covered with the
// other ways of starting programs.)
TEST_F(Hostile, ProgramsThatCannotStartFailTheInstallation) {
    const std::string temp_program = temp_dir() + "/kvinstall-temp.exe";
    const std::string script = path("script.sh");
    write_file(script, "#!/bin/sh\necho script ran\n");
    std::vector<std::string> records;
    // 150 entries of 1000 bytes are more than an exec may carry under a
    // 512 KiB stack limit (a quarter of it).
    for (int i = 0; i < 150; ++i) {
        records.push_back("--env");
        records.push_back("KV_E2E_BIG_" + std::to_string(i) + "=" + std::string(1000, 'v'));
    }
    records.push_back("--script");
    records.push_back(script);
    const std::string package = path("pkg");
    ASSERT_TRUE(build_package(package, records));
    RunOptions options;
    options.args = {"-c", "ulimit -s 512; exec \"$0\"", package};
    RunResult result = run("/bin/sh", options);
    expect_failed(result, "environment too large");
    EXPECT_NE(result.out.find("Error: cannot start " + temp_program + "\n"), std::string::npos) << result.describe();
    EXPECT_NE(result.err.find("Cannot start: Argument list too long\n"), std::string::npos) << result.describe();
    EXPECT_EQ(result.out.find("script ran"), std::string::npos);

    // A program that starts and fails: the verdict stays a success.
    const std::string failing = path("failing");
    write_file(failing, "#!/bin/sh\necho started; exit 3\n");
    ASSERT_TRUE(build_package(package, {"--program", failing}));
    RunResult started = run(package);
    EXPECT_EQ(started.exit_status, 0) << started.describe();
    EXPECT_EQ(started.out, "started\n" + VERDICT_OK);
}

// How often `text` holds `what`.
size_t count_of(const std::string &text, const std::string &what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// Under "-gz" the archive is the output: a write that fails ends the run
// with a message and a failure status, and nothing but archive data ever
// reaches standard output.
TEST_F(Hostile, ArchiveToStdoutReportsWriteFailuresAndKeepsReportsOutOfTheStream) {
    // Data that does not compress: a body of several blocks, which the
    // decoder also takes apart on several threads.
    std::string big;
    for (unsigned i = 0; i < 64; ++i) big += tar_file("file" + std::to_string(i), bytes_of(64 << 10, i));
    const std::string package = package_of_tar(big + tar_end());
    const std::string message = "kvinstall: cannot write to standard output: ";

    for (const char *threads : {"1", "2"}) {
        RunOptions full;
        full.args = {"-gz"};
        full.stdout_path = "/dev/full";
        full.set_env["KVINSTALL_THREADS"] = threads;
        RunResult result = run(package, full);
        EXPECT_EQ(result.exit_status, 1) << threads << " threads: " << result.describe();
        // One message: the run ends at the first failed write.
        EXPECT_EQ(count_of(result.err, message), 1u) << threads << " threads: " << result.describe();
        EXPECT_NE(result.err.find(message + "No space left on device\n"), std::string::npos)
            << threads << " threads: " << result.describe();

        // A reader that quits early, and a standard output that is closed.
        struct Case {
            const char *what;
            std::string command;
            const char *reason;
        };
        const Case cases[] = {
            {"reader quits", "{ \"$0\" -gz; echo $? > \"$1\"; } | head -c 1000 >/dev/null", "Broken pipe"},
            {"closed", "\"$0\" -gz >&-; echo $? > \"$1\"", "Bad file descriptor"},
        };
        for (const Case &c : cases) {
            RunOptions options;
            options.args = {"-c", c.command, package, path("status")};
            options.set_env["KVINSTALL_THREADS"] = threads;
            RunResult shell = run("/bin/sh", options);
            EXPECT_EQ(count_of(shell.err, message), 1u) << threads << " threads, " << c.what << ": " << shell.describe();
            EXPECT_NE(shell.err.find(message + c.reason + "\n"), std::string::npos)
                << threads << " threads, " << c.what << ": " << shell.describe();
            EXPECT_EQ(read_file(path("status")), "1\n") << threads << " threads, " << c.what << ": the installer's status";
        }
    }

    // A corrupt package: the report and the prompt go to standard error.
    const std::string small = package_of_tar(tar_file("f", "content") + tar_end());
    const std::string tar = bunzip2(read_file(path("archive.tar.bz2")));
    patch_file(small, fs::file_size(small) - 1, "\x01");
    RunOptions corrupt;
    corrupt.args = {"-gz"};
    corrupt.stdin_text = "\n";
    RunResult streamed = run(small, corrupt);
    EXPECT_TRUE(streamed.out == tar) << streamed.describe();
    EXPECT_NE(streamed.err.find("Package is corrupt - file has failed checksum."), std::string::npos)
        << streamed.describe();
    EXPECT_EQ(streamed.exit_status, FAILED_STATUS) << streamed.describe();
}

// Under "-gz" nothing but archive data reaches standard output, also from
// an embedded program (which still runs) and from a fatal message after the
// archives: both go to standard error.
TEST_F(Hostile, ArchiveToStdoutKeepsProgramsAndMessagesOutOfTheStream) {
    const std::string program = path("program.sh");
    write_file(program, "#!/bin/sh\necho program says hello\necho program complains >&2\n");
    const std::string too_long = path("too-long.env");
    write_file(too_long, "KV_E2E_LONG=" + std::string(2000, 'x'));
    const std::string tar = tar_file("f", "content\n") + tar_end();
    const std::string package =
        package_of_tar(tar, {"--program", program, "--raw-record", "2", path("archive.tar.bz2"), "--raw-record",
                             "12", too_long});
    RunOptions options;
    options.args = {"-gz"};
    RunResult result = run(package, options);
    EXPECT_EQ(result.exit_status, 1) << result.describe();
    EXPECT_TRUE(result.out == tar + tar) << result.describe();
    for (const char *line : {"program says hello\n", "program complains\n",
                             "Environment variable too long in setup file\n"})
        EXPECT_NE(result.err.find(line), std::string::npos) << line << result.describe();
}

// KVINSTALL_THREADS is the user's: a package's environment record that sets
// it changes nothing. Seen in the installer's peak address space, which an
// embedded program after the archive reads from /proc: every decoding
// thread has a stack of its own.
TEST_F(Hostile, APackageCannotSetTheDecodingThreads) {
    const std::string program = path("peak.sh");
    write_file(program, "#!/bin/sh\nsed -n 's/^VmPeak:[[:space:]]*\\([0-9]*\\) kB$/\\1/p' /proc/$PPID/status > \"$KV_E2E_PEAK\"\n");
    // Several blocks of data that does not compress: long enough for the parallel decoder.
    const std::string tar = tar_file("data", bytes_of(2 << 20, 7)) + tar_end();
    const std::string set_by_package = path("threads.env");
    write_file(set_by_package, "KVINSTALL_THREADS=64");
    const std::string plain = package_of_tar(tar, {"--program", program});
    const std::string package = path("threads.run");
    ASSERT_TRUE(build_package(package, {"--raw-record", "12", set_by_package, "--raw-record", "2",
                                        path("archive.tar.bz2"), "--program", program}));

    // Peak address space in KiB of an install of `pkg` started with `threads`.
    auto peak = [&](const std::string &pkg, const char *threads) -> long {
        fs::remove_all(install_dir());
        fs::create_directories(install_dir());
        RunOptions options;
        options.set_env["KVINSTALL_THREADS"] = threads;
        options.set_env["KV_E2E_PEAK"] = path("peak");
        RunResult result = run(pkg, options);
        EXPECT_EQ(result.exit_status, 0) << result.describe();
        EXPECT_EQ(read_file(install_dir() + "/data").size(), size_t{2} << 20);
        return std::stol("0" + read_file(path("peak")));
    };
    const long one_thread = peak(plain, "1");
    const long package_says_64 = peak(package, "1");
    const long user_says_64 = peak(plain, "64");
    constexpr long MIB = 1024;
    ASSERT_GT(user_says_64, one_thread + 64 * MIB) << "64 threads must show in the peak";
    EXPECT_LT(package_says_64, one_thread + 16 * MIB) << "the package chose the threads";
}

// With standard input closed, the package file must not take its number:
// the dialogue and every program run by the installer would read the
// package as their input.
TEST_F(Hostile, ClosedStandardDescriptorsAreNotReused) {
    const std::string program = path("show-fds");
    write_file(program, "#!/bin/sh\nfor fd in 0 1 2; do readlink /proc/self/fd/$fd; done > \"$KV_E2E_OUT\"\n");
    const std::string package = path("pkg");
    ASSERT_TRUE(build_package(package, {"--program", program}));
    RunOptions options;
    options.args = {"-c", "exec \"$0\" <&-", package};
    options.set_env["KV_E2E_OUT"] = path("fds");
    RunResult result = run("/bin/sh", options);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    const std::string fds = read_file(path("fds"));
    EXPECT_EQ(fds.find(package), std::string::npos) << fds;
    EXPECT_EQ(fds.find("/dev/null\n"), 0u) << fds;
}

// When the fixed temporary path is held by something the installer may not
// remove, the program goes into a private directory inside TEMP instead,
// and the messages name the real path.
TEST_F(Hostile, ATemporaryPathThatCannotBeTakenGivesAPrivateDirectory) {
    const std::string held = temp_dir() + "/kvinstall-temp.exe";
    fs::create_directories(held + "/someone-elses");
    const std::string script = path("script.sh");
    write_file(script, "#!/bin/sh\necho \"script ran as $0\"\n");
    const std::string program = path("program.sh");
    write_file(program, "#!/bin/sh\necho \"program ran as $0\"\n");
    const std::string package = path("pkg");
    ASSERT_TRUE(build_package(package, {"--script", script, "--program", program}));
    RunResult result = run(package);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    const std::regex expected("Extract script to (" + temp_dir() + "/kvinstall-[A-Za-z0-9]{6})/kvinstall-temp\\.exe\n"
                              "script ran as \\1/kvinstall-temp\\.exe\n"
                              "program ran as " + temp_dir() + "/kvinstall-[A-Za-z0-9]{6}/kvinstall-temp\\.exe\n" +
                              VERDICT_OK);
    EXPECT_TRUE(std::regex_match(result.out, expected)) << result.describe();
    EXPECT_TRUE(fs::is_directory(held + "/someone-elses")) << "what held the name is left alone";
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(temp_dir())) left.push_back(entry.path().string());
    EXPECT_EQ(left, std::vector<std::string>{held}) << "the private directories are removed after use";
}

// ---------------------------------------------------------------------------
// An upgrade killed at any moment leaves every file either old and whole or
// new and whole.

// Deterministic bytes that compress a little, so decoding takes a while.
std::string upgrade_bytes(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    uint32_t state = seed * 2654435761u + 7;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>((state >> 24) % 64);
    }
    return bytes;
}

// Starts the package in the background in `cwd`, output discarded.
pid_t start_installer(const std::string &package, const std::string &cwd, const std::string &temp) {
    pid_t child = fork();
    if (child == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(127);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        setenv("TEMP", temp.c_str(), 1);
        execl(package.c_str(), package.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return child;
}

// Size of the first temporary entry file in directory, or -1.
off_t temp_file_size(const std::string &directory) {
    std::error_code ignored;
    for (const auto &entry : fs::directory_iterator(directory, ignored)) {
        if (entry.path().filename().string().rfind(".kvinstall-", 0) == 0) {
            struct stat status {};
            if (stat(entry.path().c_str(), &status) == 0) return status.st_size;
        }
    }
    return -1;
}

ino_t inode_of(const std::string &path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

TEST_F(Hostile, AKilledUpgradeLeavesEveryFileOldOrNewAndWhole) {
    const std::vector<std::string> names = {"bin/program", "etc/config", "share/data"};
    const std::vector<std::string> old_content = {upgrade_bytes(1 << 20, 1), "setting = old\n",
                                                  upgrade_bytes(256 << 10, 2)};
    const std::vector<std::string> new_content = {upgrade_bytes(3 << 19, 3), "setting = new\n",
                                                  upgrade_bytes(512 << 10, 4)};
    auto make_version = [&](const std::string &root, const std::vector<std::string> &content) {
        for (size_t i = 0; i < names.size(); ++i) {
            fs::create_directories(fs::path(root + "/" + names[i]).parent_path());
            write_file(root + "/" + names[i], content[i]);
        }
    };
    make_version(path("v1"), old_content);
    make_version(path("v2"), new_content);
    const std::string v1 = path("v1.pkg");
    const std::string v2 = path("v2.pkg");
    ASSERT_TRUE(build_package(v1, {"--archive", path("v1")}));
    ASSERT_TRUE(build_package(v2, {"--archive", path("v2")}));

    const std::string program = install_dir() + "/bin/program";
    struct KillPoint {
        const char *what;
        std::function<bool(ino_t old_program)> reached;
    };
    const KillPoint points[] = {
        {"at once", [](ino_t) { return true; }},
        {"while the program's new data is written",
         [&](ino_t) { return temp_file_size(install_dir() + "/bin") >= (256 << 10); }},
        {"as the new program takes its place", [&](ino_t old) { return inode_of(program) != old; }},
        {"while the last file is written", [&](ino_t) { return temp_file_size(install_dir() + "/share") >= 0; }},
    };
    int killed_in_time = 0;
    for (const KillPoint &point : points) {
        RunResult installed = run(v1);
        ASSERT_EQ(installed.exit_status, 0) << installed.describe();
        const ino_t old_program = inode_of(program);

        pid_t child = start_installer(v2, install_dir(), temp_dir());
        ASSERT_GT(child, 0);
        int status = 0;
        bool finished = false;
        for (int spins = 0; spins < 200000 && !point.reached(old_program); ++spins) {
            if (waitpid(child, &status, WNOHANG) == child) {
                finished = true;
                break;
            }
            usleep(200);
        }
        if (!finished) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            killed_in_time += WIFSIGNALED(status) ? 1 : 0;
        }
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string now = read_file(install_dir() + "/" + names[i]);
            EXPECT_TRUE(now == old_content[i] || now == new_content[i])
                << point.what << ": " << names[i] << " is neither old nor new but " << now.size() << " bytes";
        }
    }
    EXPECT_GE(killed_in_time, 2) << "the installer finished before most kill points were reached";

    // Left-over temporary files aside, a complete run finishes the upgrade.
    RunResult upgraded = run(v2);
    ASSERT_EQ(upgraded.exit_status, 0) << upgraded.describe();
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_TRUE(read_file(install_dir() + "/" + names[i]) == new_content[i]) << names[i];
}

}  // namespace
