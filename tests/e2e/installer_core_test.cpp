// The installer's start-up, package verification and record walk, run as a
// real process on packages built by kvpack.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/scratch_fixture.hpp"
#include "e2e/tar_stream.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace kvtest::e2e;
using kvtest::read_file;
using kvtest::write_file;


class InstallerCore : public ScratchTest {
  protected:

    // Runs a package with its working directory and TEMP in the test's
    // directory, so that nothing it writes lands elsewhere.
    RunResult run(const std::string &package, RunOptions options = {}) const {
        if (options.cwd.empty()) options.cwd = dir_.path();
        options.set_env.emplace("TEMP", dir_.path());
        return run_program(package, options);
    }

};

// The banner, the verification lines, the progress lines (if the clock ticked)
// and the line feed that ends the checksum of the installer program.
std::string banner_regex(const std::string &package_path) {
    std::string escaped = std::regex_replace(package_path, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    return "KVINSTALL v1\\.007 [^\n]+\n\n"
           "Verifying package file: " + escaped + "\n"
           "This may take a moment\\.\\.\\.\n"
           "(\\(processing \\.\\. [0-9]+% complete\\)\n)*\n";
}

void expect_banner_then(const RunResult &result, const std::string &package_path, const std::string &rest) {
    EXPECT_TRUE(std::regex_match(result.err, std::regex(banner_regex(package_path) + rest)))
        << result.describe();
}

TEST_F(InstallerCore, EnvironmentRecordsAreEchoedAndTheVerdictFollows) {
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--env", "KV_FIRST=1", "--env", "KV_SECOND=two words"}));
    RunResult result = run(pkg);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_EQ(result.out, "KV_FIRST=1\nKV_SECOND=two words\n" + VERDICT_OK);
    expect_banner_then(result, pkg, "");
}

TEST_F(InstallerCore, APackageWithoutRecordsOnlyGivesTheVerdict) {
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package_without_records(pkg));
    RunResult result = run(pkg);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_EQ(result.out, VERDICT_OK);
    expect_banner_then(result, pkg, "");
}

TEST_F(InstallerCore, ArchiveToStdoutModeKeepsBannerOffStandardOutput) {
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--env", "A=1", "--env", "B=2"}));
    RunOptions options;
    options.args = {"-gz"};
    RunResult result = run(pkg, options);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_EQ(result.out, "");  // no echo, no verdict
    expect_banner_then(result, pkg, "");
}

// A small archive stays in the output buffer until the final flush: that
// flush failing is a failure too. The tarball is taken as it is, 2048 bytes,
// less than the 4096 a write to the device fills before it is flushed.
TEST_F(InstallerCore, ArchiveToStdoutModeReportsAFailingFinalFlush) {
    const std::string tarball = tar_file("small.txt", "small\n") + tar_end();
    ASSERT_LT(tarball.size(), 4096u);
    file("small.tar.bz2", bzip2_compress(tarball));
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--archive-tar-bz2", path("small.tar.bz2")}));
    RunOptions options;
    options.args = {"-gz"};
    options.stdout_path = "/dev/full";
    RunResult result = run(pkg, options);
    ASSERT_TRUE(result.exited()) << result.describe();
    EXPECT_NE(result.exit_status, 0) << result.describe();
    EXPECT_NE(result.err.find("cannot write to standard output"), std::string::npos) << result.describe();
}

TEST_F(InstallerCore, InstallerWithoutPackageCannotLocateThePayload) {
    // The bare installer program holds no marker: nothing is checksummed, so no
    // progress line, just the line feed and the message.
    std::string copy = path("kvinstall");
    std::filesystem::copy_file(kvinstall_path(), copy);
    RunResult result = run(copy);
    EXPECT_EQ(result.exit_status, 1) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(std::regex_match(result.err,
                                 std::regex("KVINSTALL v1\\.007 [^\n]+\n\nVerifying package file: [^\n]+\n"
                                            "This may take a moment\\.\\.\\.\n\nCannot locate package payload\\.\n")))
        << result.describe();
}

TEST_F(InstallerCore, TheInstallerProgramNeverContainsTheMarker) {
    std::string program = read_file(kvinstall_path());
    ASSERT_GT(program.size(), 1000u);
    EXPECT_EQ(program.find(package_marker()), std::string::npos);
    // And so the marker of a built package is the one just after the program.
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package_without_records(pkg));
    EXPECT_EQ(read_package_layout(pkg).header_offset, read_file(default_stub_path()).size());
}

TEST_F(InstallerCore, AHeaderCutShortCannotBeRead) {
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package_without_records(pkg));
    resize_file(pkg, read_package_layout(pkg).header_offset + 100);
    RunResult result = run(pkg);
    EXPECT_EQ(result.exit_status, 1) << result.describe();
    expect_banner_then(result, pkg, "Error reading package header\n");
}

TEST_F(InstallerCore, AHeaderWhoseMarkerIsNotTerminatedIsNotThePayload) {
    // The 14 marker bytes are found, but byte 14 of the header must be zero;
    // the CRC is updated so that only this byte differs.
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--env", "A=1"}));
    patch_file(pkg, read_package_layout(pkg).header_offset + 14, "\x01");
    update_package_crc(pkg);
    RunResult result = run(pkg);
    EXPECT_EQ(result.exit_status, 1) << result.describe();
    EXPECT_EQ(result.out, "");
    expect_banner_then(result, pkg, "Cannot locate package payload\\.\n");
}

// --- self-location -------------------------------------------------------

TEST_F(InstallerCore, WithoutPathAndWithoutProgramOptionTheInstallerIsNotFound) {
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--env", "A=1"}));
    RunOptions options;
    options.unset_env = {"PATH"};
    options.argv0 = pkg;  // even an absolute name needs PATH to be searched
    RunResult result = run(pkg, options);
    EXPECT_EQ(result.exit_status, 1) << result.describe();
    EXPECT_EQ(result.out, "Error: couldn't locate directory where the install binary is\n"
                          "       being run from. Please ensure you are in the same directory\n"
                          "       as " + pkg + " when you run it.\n");
    EXPECT_EQ(result.err, "");
}

TEST_F(InstallerCore, TheInstallerFindsItselfAlongPath) {
    std::filesystem::create_directory(path("bin"));
    std::string pkg = path("bin/my-installer");
    ASSERT_TRUE(build_package(pkg, {"--env", "A=1"}));
    std::filesystem::create_directory(path("elsewhere"));
    RunOptions options;
    options.argv0 = "my-installer";
    options.set_env["PATH"] = "/nonexistent:" + path("bin");
    options.cwd = path("elsewhere");
    RunResult result = run(pkg, options);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_EQ(result.out, "A=1\n" + VERDICT_OK);
    expect_banner_then(result, pkg, "");
}

TEST_F(InstallerCore, TheProgramOptionNamesThePackageWithoutSelfLocation) {
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--env", "A=1"}));
    RunOptions options;
    options.unset_env = {"PATH"};  // self-location would fail
    options.argv0 = "no-such-name";
    options.args = {"-program", pkg, "-gz"};
    RunResult result = run(pkg, options);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_EQ(result.out, "");  // "-gz" after the path took effect
    expect_banner_then(result, pkg, "");
}

TEST_F(InstallerCore, AFileThatCannotBeOpenedIsReported) {
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package_without_records(pkg));
    std::string missing = path("missing-package");
    RunOptions options;
    options.args = {"-program", missing};
    RunResult result = run(pkg, options);
    EXPECT_EQ(result.exit_status, 1) << result.describe();
    EXPECT_EQ(result.out, "Error: cannot open file to extract the package.\n"
                          "       File: " + missing + "\n");
    EXPECT_EQ(result.err, "Cannot open: No such file or directory\n");
}

// --- size and CRC checks ---------------------------------------------------

struct continue_case {
    std::optional<std::string> input;  // nullopt: end of input
    bool goes_on;
};
const continue_case CONTINUE_CASES[] = {
    {"\n", true},
    {"y\n", false},
    {" \n", false},
    {std::nullopt, false},
};

TEST_F(InstallerCore, AWrongSizeIsReportedAndOnlyEnterGoesOn) {
    // Both directions: a header that claims 10 bytes more than there are, and
    // a file that goes on past its claimed length (a whole environment record
    // appended), each with a CRC that matches, so only the size differs.
    const std::string appended = be32(3) + "\x0c" "B=2";
    struct size_case {
        const char *what;
        bool extend_file;
        const char *walk_output;  // what the walk prints after Enter
    } size_cases[] = {
        {"claimed length too long", false, "A=1\n"},
        {"trailing bytes", true, "A=1\nB=2\n"},
    };
    for (const size_case &s : size_cases) {
        std::string pkg = path("pkg");
        ASSERT_TRUE(build_package(pkg, {"--env", "A=1"}));
        PackageLayout layout = read_package_layout(pkg);
        uint64_t claimed = layout.file_size, actual = layout.file_size;
        if (s.extend_file) {
            patch_file(pkg, layout.file_size, appended);
            actual += appended.size();
        } else {
            patch_file(pkg, layout.header_offset + 24, be32(layout.payload_length + 10));
            claimed += 10;
        }
        update_package_crc(pkg);
        const std::string report = "\n*** Error:\n"
                                   "    Package is corrupt - incorrect size detected.\n"
                                   "    File size should be: " + std::to_string(claimed) + " bytes\n"
                                   "    Actual size        : " + std::to_string(actual) + " bytes\n"
                                   "    Press <Enter> to continue: ";
        for (const continue_case &c : CONTINUE_CASES) {
            RunOptions options;
            options.stdin_text = c.input;
            RunResult result = run(pkg, options);
            std::string label = std::string(s.what) + ", " + (c.input ? "input '" + *c.input + "'" : "end of input");
            if (c.goes_on) {
                // Going on past the report installs a damaged package: not a success.
                EXPECT_EQ(result.exit_status, FAILED_STATUS) << label << result.describe();
                // No checksum report: the CRC matches.
                EXPECT_EQ(result.out, report + s.walk_output + VERDICT_FAILED) << label;
            } else {
                EXPECT_EQ(result.exit_status, 1) << label << result.describe();
                EXPECT_EQ(result.out, report) << label;
            }
            expect_banner_then(result, pkg, "");
        }
    }
}

TEST_F(InstallerCore, AFailedChecksumIsReportedAndOnlyEnterGoesOn) {
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--env", "A=1"}));
    PackageLayout layout = read_package_layout(pkg);
    // A stored CRC with leading zero digits, which cannot match.
    patch_file(pkg, layout.header_offset + 28, be32(0x00012abc));
    char computed[9];
    std::snprintf(computed, sizeof computed, "%08x", compute_package_crc(pkg));
    const std::string report = "\n*** Error:\n"
                               "    Package is corrupt - file has failed checksum.\n"
                               "    Expected CRC: 00012abc Calculated: " + std::string(computed) + "\n";
    for (const continue_case &c : CONTINUE_CASES) {
        RunOptions options;
        options.stdin_text = c.input;
        RunResult result = run(pkg, options);
        std::string label = c.input ? "input '" + *c.input + "'" : "end of input";
        // Going on past the report installs a damaged package: not a success.
        EXPECT_EQ(result.exit_status, c.goes_on ? FAILED_STATUS : 1) << label << result.describe();
        EXPECT_EQ(result.out, report + (c.goes_on ? "A=1\n" + VERDICT_FAILED : "")) << label;
        // The prompt of this report goes to standard error.
        expect_banner_then(result, pkg, "    Press <Enter> to continue: ");
    }
}

TEST_F(InstallerCore, AChangedByteAnywhereFailsTheChecksum) {
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--env", "A=1"}));
    PackageLayout layout = read_package_layout(pkg);
    uint32_t stored = layout.stored_crc;
    struct {
        uint64_t offset;
        std::string bytes;
        const char *where;
    } damages[] = {
        {8, "\x05", "an unused byte of the installer program's header"},
        {layout.header_offset + 20, "\x01", "a reserved header byte"},
        {layout.records[0].body_offset() + 2, "2", "a record body"},
    };
    std::string original = read_file(pkg);
    for (const auto &d : damages) {
        write_file(pkg, original);
        ::chmod(pkg.c_str(), 0755);
        patch_file(pkg, d.offset, d.bytes);
        uint32_t computed = compute_package_crc(pkg);
        ASSERT_NE(computed, stored) << d.where;
        RunOptions options;
        options.stdin_text = "";
        RunResult result = run(pkg, options);
        EXPECT_EQ(result.exit_status, 1) << d.where << result.describe();
        char line[80];
        std::snprintf(line, sizeof line, "    Expected CRC: %08x Calculated: %08x\n", stored, computed);
        EXPECT_NE(result.out.find(line), std::string::npos) << d.where << result.describe();
    }
}

// --- the record walk -------------------------------------------------------

TEST_F(InstallerCore, InvalidRecordTypesStopTheInstallationAfterEarlierRecordsTookEffect) {
    for (int type : {0, 3, 4, 5, 6, 8, 9, 13, 200, 255}) {
        std::string pkg = path("pkg" + std::to_string(type));
        ASSERT_TRUE(build_package(pkg, {"--env", "A=1", "--env", "B=2", "--raw-record", std::to_string(type),
                                        file("body", "whatever"), "--env", "C=3"}));
        RunResult result = run(pkg);
        EXPECT_EQ(result.exit_status, 1) << "type " << type << result.describe();
        EXPECT_EQ(result.out, "A=1\nB=2\n") << "type " << type;
        expect_banner_then(result, pkg, "Unexpected error in package file\n");
    }
}

TEST_F(InstallerCore, ARecordHeadCutShortIsAPrematureEnd) {
    for (size_t stray = 1; stray < 5; ++stray) {
        std::string pkg = path("pkg");
        ASSERT_TRUE(build_package(pkg, {"--env", "A=1"}));
        PackageLayout layout = read_package_layout(pkg);
        resize_file(pkg, layout.file_size + stray);
        update_package_length_and_crc(pkg);
        RunResult result = run(pkg);
        EXPECT_EQ(result.exit_status, 1) << stray << " stray bytes" << result.describe();
        EXPECT_EQ(result.out, "A=1\n");
        expect_banner_then(result, pkg, "Error extracting package -- premature EOF detected\\.\n");
    }
}

TEST_F(InstallerCore, EnvironmentRecordBodies) {
    struct {
        std::string body;
        std::string echoed;
        const char *why;
    } cases[] = {
        {"", "\n", "an empty record echoes an empty line"},
        {std::string("A=1\0more", 8), "A=1\n", "a zero byte ends the text"},
        {"X=" + std::string(30, 'v') + std::string(1, '\0'), "X=" + std::string(30, 'v') + "\n",
         "a trailing zero byte in the length"},
        {"NOEQUALS", "NOEQUALS\n", "a text without an equals sign is still echoed"},
        {"L=" + std::string(1021, 'x'), "L=" + std::string(1021, 'x') + "\n", "1023 bytes are accepted"},
    };
    for (const auto &c : cases) {
        std::string pkg = path("pkg");
        ASSERT_TRUE(build_package(pkg, {"--raw-record", "12", file("body", c.body), "--env", "AFTER=1"}));
        RunResult result = run(pkg);
        EXPECT_EQ(result.exit_status, 0) << c.why << result.describe();
        EXPECT_EQ(result.out, c.echoed + "AFTER=1\n" + VERDICT_OK) << c.why;
    }
}

// A text without "=" defines nothing, and must not take away a variable of
// that name either: later scripts still see the installer's own value.
TEST_F(InstallerCore, AnEnvironmentRecordWithoutEqualsSignKeepsTheVariable) {
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--raw-record", "12", file("body", "FOO"), "--script",
                                    file("show.sh", "echo \"FOO is [$FOO]\"\n")}));
    RunOptions options;
    options.set_env["FOO"] = "kept";
    RunResult result = run(pkg, options);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_EQ(result.out, "FOO\nExtract script to " + path("kvinstall-temp.exe") + "\nFOO is [kept]\n" + VERDICT_OK);
}

// An empty TEMP or TMP names no directory: the next choice is taken, never
// the root of the file system.
TEST_F(InstallerCore, AnEmptyTempOrTmpCountsAsUnset) {
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--script", file("show.sh", "echo \"ran as $0\"\n")}));
    const std::string tmp = path("tmp-dir");
    std::filesystem::create_directories(tmp);
    const struct {
        const char *what;
        std::optional<std::string> tmp_value;
        std::string expected_dir;
    } cases[] = {
        {"TMP set", tmp, tmp},
        {"TMP empty too", std::string(), "."},
        {"TMP unset", std::nullopt, "."},
    };
    for (const auto &c : cases) {
        RunOptions options;
        options.set_env["TEMP"] = "";
        if (c.tmp_value) options.set_env["TMP"] = *c.tmp_value;
        else options.unset_env = {"TMP"};
        RunResult result = run(pkg, options);
        const std::string program = c.expected_dir + "/kvinstall-temp.exe";
        EXPECT_EQ(result.exit_status, 0) << c.what << "\n" << result.describe();
        EXPECT_EQ(result.out, "Extract script to " + program + "\nran as " + program + "\n" + VERDICT_OK) << c.what;
        EXPECT_FALSE(std::filesystem::exists("/kvinstall-temp.exe")) << c.what;
    }
}

// A later record of the same name wins, for the installer and for scripts
// (and the entry it replaces is released: the sanitizer build checks that).
TEST_F(InstallerCore, ALaterEnvironmentRecordOfTheSameNameReplacesTheEarlierOne) {
    std::string pkg = path("pkg");
    // KV shares its name's beginning with KV_TWICE and must not replace it.
    ASSERT_TRUE(build_package(pkg, {"--env", "KV_TWICE=first", "--env", "KV_OTHER=x", "--env", "KV_TWICE=second",
                                    "--env", "KV=y", "--script",
                                    file("show.sh", "echo \"$KV_TWICE $KV_OTHER $KV\"\n")}));
    RunResult result = run(pkg);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_EQ(result.out, "KV_TWICE=first\nKV_OTHER=x\nKV_TWICE=second\nKV=y\nExtract script to " +
                              path("kvinstall-temp.exe") + "\nsecond x y\n" + VERDICT_OK);
}

// The installer ignores SIGINT and SIGQUIT while it waits for a script or
// program; what it starts gets them back at their defaults.
TEST_F(InstallerCore, ScriptsAndProgramsStartWithInterruptAndQuitAtTheirDefaults) {
    const std::string show = "#!/bin/sh\nsed -n 's/^SigIgn:[[:space:]]*/ignored /p' /proc/$$/status\n";
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--script", file("show.sh", show), "--program", file("show-program.sh", show)}));
    RunResult result = run(pkg);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    int masks = 0;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("ignored ", 0) != 0) continue;
        ++masks;
        const unsigned long long ignored = std::stoull(line.substr(8), nullptr, 16);
        EXPECT_EQ(ignored & ((1ull << (SIGINT - 1)) | (1ull << (SIGQUIT - 1))), 0u) << line;
    }
    EXPECT_EQ(masks, 2) << result.describe();
}

TEST_F(InstallerCore, AnEnvironmentRecordOf1024BytesIsTooLong) {
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(
        pkg, {"--env", "A=1", "--raw-record", "12", file("body", "L=" + std::string(1022, 'x')), "--env", "B=2"}));
    RunResult result = run(pkg);
    EXPECT_EQ(result.exit_status, 1) << result.describe();
    EXPECT_EQ(result.out, "A=1\nEnvironment variable too long in setup file\n");
    expect_banner_then(result, pkg, "");
}

TEST_F(InstallerCore, AnEnvironmentBodyCutShortIsAPrematureEnd) {
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--env", "A=1", "--env", "B=22"}));
    PackageLayout layout = read_package_layout(pkg);
    patch_file(pkg, layout.records[1].head_offset, be32(40));  // the body has 4 bytes
    update_package_crc(pkg);
    RunResult result = run(pkg);
    EXPECT_EQ(result.exit_status, 1) << result.describe();
    EXPECT_EQ(result.out, "A=1\n");
    expect_banner_then(result, pkg, "Premature EOF reading env var\n");
}

TEST_F(InstallerCore, ARecordLengthReachingPastTheEndEndsTheWalk) {
    // Lengths that would wrap a 32-bit offset back onto the record itself, or
    // just short of it; the walk must end after the record, not loop.
    for (uint32_t length : {0xFFFFFFFFu, 0xFFFFFFFBu, 0xFFFFFF00u, 1000u}) {
        std::string pkg = path("pkg");
        ASSERT_TRUE(build_package(pkg, {"--env", "A=1", "--program", file("program", "#!/bin/sh\nexit 0\n")}));
        PackageLayout layout = read_package_layout(pkg);
        patch_file(pkg, layout.records[1].head_offset, be32(length));
        update_package_crc(pkg);
        RunOptions options;
        options.timeout_seconds = 20;
        RunResult result = run(pkg, options);
        EXPECT_FALSE(result.timed_out) << length;
        EXPECT_EQ(result.exit_status, FAILED_STATUS) << length << result.describe();
        // The embedded program cannot be read whole, so the installation failed.
        ASSERT_GE(result.out.size(), VERDICT_FAILED.size());
        EXPECT_EQ(result.out.substr(0, 4), "A=1\n");
        EXPECT_EQ(result.out.substr(result.out.size() - VERDICT_FAILED.size()), VERDICT_FAILED) << length;
        EXPECT_EQ(result.err.find("premature EOF"), std::string::npos) << length;
    }
}

TEST_F(InstallerCore, ABannerThatCannotBeWrittenEndsTheRunSilently) {
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--env", "A=1"}));
    RunOptions options;
    options.stderr_path = "/dev/full";
    RunResult result = run(pkg, options);
    EXPECT_EQ(result.exit_status, 1) << result.describe();
    EXPECT_EQ(result.out, "");
}

}  // namespace
