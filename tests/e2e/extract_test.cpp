// Archive, setup-script and embedded-program records, installed by the real
// installer from packages built by kvpack.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/scratch_fixture.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kvtest::e2e;
using kvtest::read_file;
using kvtest::write_file;


// chmod runs after the write because a mode given at creation would be narrowed by the umask,
// while chmod sets exactly the requested bits. The ASSERT leaves this helper alone, not the
// calling test, and it compiles here because the helper returns void.
void put_file(const std::string &path, const std::string &content, mode_t mode) {
    fs::create_directories(fs::path(path).parent_path());
    write_file(path, content);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type and keeps the permission, setuid, setgid and sticky bits. A path that cannot be
// examined gives 0, the same answer as a file with mode 0000.
mode_t mode_of(const std::string &path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Every name below root with its kind, mode and content.
std::map<std::string, std::string> snapshot(const std::string &root) {
    std::map<std::string, std::string> entries;
    // The iterator lists what lies below root but not root itself, so the mode of the top
    // directory takes no part in a comparison.
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        // Names relative to root let a source tree and an install directory at different paths
        // compare equal.
        std::string name = fs::relative(entry.path(), root).string();
        char mode[16];
        // Mode 0755 becomes "0755 ", so entries read like "dir 0755 " or "file 0644 " followed by
        // the content. Four octal digits, a blank and the terminator need 6 of the 16 bytes.
        std::snprintf(mode, sizeof mode, "%04o ", static_cast<unsigned>(mode_of(entry.path().string())));
        if (entry.is_directory()) entries[name] = std::string("dir ") + mode;
        else entries[name] = std::string("file ") + mode + read_file(entry.path().string());
    }
    return entries;
}

// Fixture for installing packages in a scratch directory. Its helpers build the inputs, start the
// package with a private TEMP, and derive the expected listing from the package's own records, so
// a test compares the installer's output with what was really packed.
class ExtractRecords : public InstallScratchTest {
  protected:
    // Path where the tests expect the installer to put a setup script or embedded program before
    // starting it, as long as TEMP names temp_dir(). Most runs must leave nothing behind here.
    std::string temp_program() const { return temp_dir() + "/kvinstall-temp.exe"; }

    // The tree every archive test installs: nested directories, files of
    // 0, 512, 1245 bytes and a few MB, modes 0644, 0755 and 0600.
    std::string make_tree(const std::string &name) const {
        std::string root = path(name);
        put_file(root + "/empty", "", 0644);
        // The two script lines take 20 bytes, so 492 bytes of filler bring the file to exactly
        // 512, one whole tar block without padding. The 1245-byte file below ends inside its third
        // block and does need padding.
        put_file(root + "/bin/tool", "#!/bin/sh\necho tool\n" + bytes_of(512 - 20, 1, 26), 0755);
        put_file(root + "/etc/private.conf", bytes_of(1245, 2), 0600);
        // 3 << 20 is 3145728 bytes. The file size limit test relies on this file being larger than
        // 1 MiB while the others stay far below it.
        put_file(root + "/share/data/deep/big.bin", bytes_of(3 << 20, 3, 16), 0644);
        put_file(root + "/share/data/block", bytes_of(512, 4), 0644);
        // create_directories leaves modes that depend on the umask, so they are set to 0755 here
        // to make later snapshots predictable. The iteration skips root, which keeps the mode it
        // was created with.
        for (const auto &entry : fs::recursive_directory_iterator(root))
            if (entry.is_directory()) chmod(entry.path().c_str(), 0755);
        return root;
    }

    // A script that records what it was given.
    std::string make_recording_script(const std::string &name, int exit_status = 0) const {
        // The variables are expanded by the shell when the script runs, so script.out shows the
        // environment, path and mode the installer really gave it. The first echo truncates the
        // file and the later ones append. "script ran" goes to standard output, where tests use it
        // as proof of the run.
        return file(name, "#!/bin/sh\n"
                          "out=\"$INSTALL_ROOT/script.out\"\n"
                          "echo \"root=$INSTALL_ROOT\" > \"$out\"\n"
                          "echo \"a=$KV_E2E_A\" >> \"$out\"\n"
                          "echo \"b=$KV_E2E_B\" >> \"$out\"\n"
                          "echo \"self=$0\" >> \"$out\"\n"
                          "echo \"mode=$(stat -c %a \"$0\")\" >> \"$out\"\n"
                          "echo \"script ran\"\n"
                          "exit " + std::to_string(exit_status) + "\n");
    }

    // Takes the options by value, so filling in defaults does not change the caller's copy. An
    // empty cwd becomes the install directory, which is where archives unpack. emplace does not
    // replace an existing key, so a test that has already set its own TEMP keeps it.
    RunResult run(const std::string &package, RunOptions options = {}) const {
        if (options.cwd.empty()) options.cwd = install_dir();
        options.set_env.emplace("TEMP", temp_dir());
        return run_program(package, options);
    }

    // The extraction lines of an archive record body, as the writer prints them.
    static std::string extraction_lines(const std::string &package, size_t record) {
        // Walks the tar stream in the package instead of the source tree, so the lines come in
        // stored order. The text opens with an empty line; an entry first.txt of 14 bytes then
        // adds "Extracting first.txt .. 14 bytes", and a line with an empty name and size 0 closes
        // the list.
        std::string body = read_record_body(package, record);
        std::string lines = "\n";
        // The record type selects the decompressor, so the same helper serves packages of either
        // codec.
        const int type = read_package_layout(package).records.at(record).type;
        for (const TarEntry &entry : parse_tar(decompress_record_body(body, type)))
            lines += "Extracting " + entry.name + " .. " + std::to_string(entry.size) + " bytes\n";
        return lines + "Extracting  .. 0 bytes\n";
    }

    // Returns the body as stored, still compressed if the record is. An index past the last record
    // throws from at() instead of slicing unrelated bytes out of the package.
    static std::string read_record_body(const std::string &package, size_t record) {
        PackageRecord r = read_package_layout(package).records.at(record);
        return read_file(package).substr(r.body_offset(), r.length);
    }

};

// Archive and script records behave the same in either codec.
class ArchiveRecords : public ExtractRecords, public ::testing::WithParamInterface<CodecCase> {
  protected:
    // Puts the codec's options ahead of the test's records. This member hides the free function of
    // the same name, so the call needs its leading "::"; without it the function would call itself
    // without end.
    bool build_package(const std::string &output, const std::vector<std::string> &record_args) const {
        std::vector<std::string> args = GetParam().options;
        args.insert(args.end(), record_args.begin(), record_args.end());
        return ::build_package(output, args);
    }
};

// Each TEST_P below runs once per codec case. The returned name becomes part of the test name, so
// it must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, ArchiveRecords, ::testing::ValuesIn(codec_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Covers a whole installation: variables, archive, script and verdict, with their output in record
// order.
TEST_P(ArchiveRecords, APackageInstallsItsTreeAndRunsItsScript) {
    std::string tree = make_tree("tree");
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--env", "KV_E2E_A=alpha", "--env", "KV_E2E_B=two words", "--archive", tree,
                                    "--script", make_recording_script("setup.sh")}));
    // The two --env options take records 0 and 1, which puts the archive at 2 and the script at 3.
    // Checking the types first proves that the package really uses the codec under test.
    ASSERT_EQ(read_package_layout(pkg).records.at(2).type, GetParam().archive_type);
    ASSERT_EQ(read_package_layout(pkg).records.at(3).type, GetParam().script_type);
    RunResult result = run(pkg);
    ASSERT_EQ(result.exit_status, 0) << result.describe();

    EXPECT_EQ(result.out, "KV_E2E_A=alpha\nKV_E2E_B=two words\n" + extraction_lines(pkg, 2) +
                              "Extract script to " + temp_program() + "\nscript ran\n" + VERDICT_OK);
    std::map<std::string, std::string> installed = snapshot(install_dir());
    ASSERT_EQ(installed.count("script.out"), 1u);
    // The script made this file, not the archive, so it has to go before the trees can match.
    installed.erase("script.out");
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both maps, which hold a file of
    // 3 MB.
    EXPECT_TRUE(installed == snapshot(tree)) << "the installed tree differs from the packed one";
    EXPECT_EQ(read_file(install_dir() + "/script.out"),
              "root=" + install_dir() + "\na=alpha\nb=two words\nself=" + temp_program() + "\nmode=755\n");
    EXPECT_FALSE(fs::exists(temp_program())) << "the script is removed after its run";
}

// Installs the same tree from both record types and expects the same output and the same files.
TEST_F(ExtractRecords, TypeTenArchivesInstallLikeTypeTwo) {
    std::string tree = make_tree("tree");
    std::string pkg2 = path("pkg2"), pkg10 = path("pkg10");
    ASSERT_TRUE(build_package(pkg2, {"--archive", tree}));
    ASSERT_TRUE(build_package(pkg10, {"--archive10", tree}));
    ASSERT_EQ(read_package_layout(pkg10).records.at(0).type, 10);

    RunResult two = run(pkg2);
    std::map<std::string, std::string> from_two = snapshot(install_dir());
    // Emptying the directory makes the second snapshot show just what the type 10 package wrote.
    // It must exist again before the next run, which uses it as its working directory.
    fs::remove_all(install_dir());
    fs::create_directories(install_dir());
    RunResult ten = run(pkg10);
    EXPECT_EQ(ten.exit_status, 0) << ten.describe();
    EXPECT_EQ(ten.out, two.out);
    // The listing comes from the type 2 package, so equality also shows that both packages hold
    // the same entries in the same order.
    EXPECT_EQ(ten.out, extraction_lines(pkg2, 0) + VERDICT_OK);
    EXPECT_TRUE(snapshot(install_dir()) == from_two);
    EXPECT_TRUE(from_two == snapshot(tree));
}

TEST_P(ArchiveRecords, TwoArchivesInARowEachStartFromTheirOwnFirstByte) {
    // The first body is far shorter than the source's 2048-byte buffer.
    std::string small = path("small");
    put_file(small + "/first.txt", "first archive\n", 0644);
    std::string tree = make_tree("tree");
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--archive", small, "--archive", tree}));
    // Guards the setup: with a body under 2048 bytes, a full buffer read can reach past its end
    // into the next record. A larger body would let the test pass without touching that case.
    ASSERT_LT(read_package_layout(pkg).records.at(0).length, 2048u);

    RunResult result = run(pkg);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_EQ(result.out, extraction_lines(pkg, 0) + extraction_lines(pkg, 1) + VERDICT_OK);
    std::map<std::string, std::string> expected = snapshot(tree);
    // merge adds names that expected does not have yet. The two trees share none, so the result is
    // their union.
    expected.merge(snapshot(small));
    EXPECT_TRUE(snapshot(install_dir()) == expected);
}

// With -gz the output must be the raw tar streams one after the other, without listing, variables
// or verdict.
TEST_P(ArchiveRecords, ArchiveToStdoutWritesExactlyTheTarStreams) {
    std::string small = path("small");
    put_file(small + "/first.txt", "first archive\n", 0644);
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--env", "KV_E2E_A=alpha", "--archive", make_tree("tree"), "--script",
                                    make_recording_script("setup.sh"), "--archive10", small}));
    RunOptions options;
    options.args = {"-gz"};
    RunResult result = run(pkg, options);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    const PackageLayout layout = read_package_layout(pkg);
    // The records are variable 0, archive 1, script 2 and type 10 archive 3, so the expected bytes
    // are bodies 1 and 3, each decompressed by its own type.
    std::string expected = decompress_record_body(read_record_body(pkg, 1), layout.records.at(1).type) +
                           decompress_record_body(read_record_body(pkg, 3), layout.records.at(3).type);
    EXPECT_EQ(result.out.size(), expected.size());
    EXPECT_TRUE(result.out == expected) << "standard output is not the decompressed archives";
    EXPECT_TRUE(fs::is_empty(install_dir())) << "nothing is installed and no script runs";
    EXPECT_FALSE(fs::exists(temp_program()));
}

// The script ends with status 3, yet the installer must still exit with 0, print the good verdict
// and remove the temporary file.
TEST_F(ExtractRecords, TheScriptsExitStatusDoesNotMatter) {
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--script", make_recording_script("setup.sh", 3)}));
    RunResult result = run(pkg);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_EQ(result.out, "Extract script to " + temp_program() + "\nscript ran\n" + VERDICT_OK);
    EXPECT_FALSE(fs::exists(temp_program()));
}

TEST_F(ExtractRecords, DebugPauseOpensAShellBeforeTheScriptRuns) {
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--script", make_recording_script("setup.sh")}));
    RunOptions options;
    options.args = {"-d"};
    // The debug shell reads these commands from standard input. The exit line ends that shell,
    // after which the installer goes on to the script, so "shell was here" must appear before
    // "script ran".
    options.stdin_text = "echo shell was here\nexit\n";
    RunResult result = run(pkg, options);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_EQ(result.out, "Extract script to " + temp_program() + "\n" + temp_program() +
                              " created...waiting\nshell was here\nscript ran\n" + VERDICT_OK);
}

TEST_F(ExtractRecords, EmbeddedProgramsRunWithSlashQuietUnderTheQuietOption) {
    std::string program = file("program.sh", "#!/bin/sh\necho \"args:$#:$1\"\n", 0755);
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--program", program}));
    // The program prints its argument count and first argument. Without options that is "args:0:"
    // with nothing after the colon; -quiet must arrive as the single argument /quiet, giving
    // "args:1:/quiet".
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "args:0:\n"},
        {{"-quiet"}, "args:1:/quiet\n"},
    };
    for (const auto &[args, line] : cases) {
        RunOptions options;
        options.args = args;
        RunResult result = run(pkg, options);
        EXPECT_EQ(result.exit_status, 0) << result.describe();
        EXPECT_EQ(result.out, line + VERDICT_OK);
        EXPECT_FALSE(fs::exists(temp_program()));
    }
}

// Programs start without a shell in between, yet as the shell would start
// them; one that cannot start at all fails the verdict.
TEST_F(ExtractRecords, EmbeddedProgramsStartAsTheShellWouldStartThem) {
    // out is the complete expected standard output and err the expected end of standard error. An
    // empty err also marks a case that must succeed.
    struct Case {
        const char *content;
        std::string out;
        std::string err;
    };
    // The first program has no "#!" line, so the kernel refuses it as an unknown format and a
    // shell has to interpret it. The last names an interpreter that does not exist, which the
    // system reports as "No such file or directory" although the program file itself is there.
    const Case cases[] = {
        {"echo \"plain script:$#:$1\"\n", "plain script:1:/quiet\n" + VERDICT_OK, ""},
        {"#!/bin/sh\necho \"with interpreter:$1\"\n", "with interpreter:/quiet\n" + VERDICT_OK, ""},
        {"#!/nonexistent/interpreter\n", "Error: cannot start " + temp_program() + "\n" + VERDICT_FAILED,
         "Cannot start: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        std::string pkg = path("pkg");
        ASSERT_TRUE(build_package(pkg, {"--program", file("program", c.content, 0755)}));
        RunOptions options;
        options.args = {"-quiet"};
        RunResult result = run(pkg, options);
        EXPECT_EQ(result.exit_status, c.err.empty() ? 0 : FAILED_STATUS) << result.describe();
        EXPECT_EQ(result.out, c.out) << c.content;
        EXPECT_TRUE(result.err.ends_with(c.err)) << result.describe();
        // Any text ends with an empty string, so the check above proves nothing for the successful
        // cases. This one makes sure that they print no start error.
        EXPECT_EQ(result.err.find("Cannot start") != std::string::npos, !c.err.empty()) << result.describe();
        EXPECT_FALSE(fs::exists(temp_program()));
    }
}

TEST_F(ExtractRecords, EmbeddedProgramRunningPastTheEndOfTheFileFails) {
    std::string program = file("program.sh", "#!/bin/sh\necho ran > \"$TEMP/ran\"\n", 0755);
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--program", program}));
    PackageRecord record = read_package_layout(pkg).records.at(0);
    // The length field opens the record header in big-endian order. It now claims 5000 bytes more
    // than the body has, and the checksum is renewed so that the copy fails on the missing bytes
    // and not on a bad CRC.
    patch_file(pkg, record.head_offset, be32(record.length + 5000));
    update_package_crc(pkg);

    RunResult result = run(pkg);
    EXPECT_EQ(result.exit_status, FAILED_STATUS) << result.describe();
    EXPECT_EQ(result.out, "Failed to read 4096 bytes from source\n" + VERDICT_FAILED);
    // The program would have created this file in TEMP, so its absence shows that a partly copied
    // program is not started.
    EXPECT_FALSE(fs::exists(temp_dir() + "/ran"));
    EXPECT_TRUE(fs::exists(temp_program())) << "a failed copy is left for inspection";
}

TEST_F(ExtractRecords, ATempDirectoryWithBlanksAndShellCharactersRunsExactlyTheFile) {
    // The name holds blanks, a semicolon, both forms of command substitution, quotes and an
    // ampersand. If the path ever passed through a shell unquoted, the touch commands in it would
    // create the pwned files checked below.
    std::string odd_temp = dir_.path() + "/t m p;touch pwned;$(touch pwned2)'\"&`touch pwned3` x";
    fs::create_directories(odd_temp);
    std::string program = file("program.sh", "#!/bin/sh\necho \"program in $(dirname \"$0\")\"\n", 0755);
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--script", make_recording_script("setup.sh"), "--program", program}));
    RunOptions options;
    options.set_env["TEMP"] = odd_temp;
    RunResult result = run(pkg, options);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    std::string temp_file = odd_temp + "/kvinstall-temp.exe";
    EXPECT_EQ(result.out, "Extract script to " + temp_file + "\nscript ran\nprogram in " + odd_temp + "\n" +
                              VERDICT_OK);
    EXPECT_NE(read_file(install_dir() + "/script.out").find("self=" + temp_file + "\n"), std::string::npos);
    // A stray touch would act in its working directory, so both the install directory and the
    // scratch directory above it are searched.
    for (const char *name : {"pwned", "pwned2", "pwned3"}) {
        EXPECT_FALSE(fs::exists(install_dir() + "/" + name)) << name;
        EXPECT_FALSE(fs::exists(dir_.path() + "/" + name)) << name;
    }
    EXPECT_FALSE(fs::exists(temp_file));
}

TEST_F(ExtractRecords, APlantedLinkAtTheTemporaryPathNeverReachesItsTarget) {
    std::string victim = file("victim", "precious\n", 0644);
    std::string program = file("program.sh", "#!/bin/sh\necho program ran\n", 0755);
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"setup script", {"--script", make_recording_script("setup.sh")}},
        {"embedded program", {"--program", program}},
    };
    for (const auto &[name, records] : cases) {
        std::string pkg = path("pkg");
        ASSERT_TRUE(build_package(pkg, records));
        // create_symlink throws if the name is taken, so leftovers go first. remove acts on a link
        // itself, not on its target, and accepts a missing path.
        fs::remove(temp_program());
        fs::create_symlink(victim, temp_program());
        RunResult result = run(pkg);
        EXPECT_EQ(result.exit_status, 0) << name << ": " << result.describe();
        // Both "script ran" and "program ran" end in "ran", so one search covers the two cases.
        EXPECT_NE(result.out.find("ran\n" + VERDICT_OK), std::string::npos) << name << ": " << result.out;
        // Writing through the link would change the victim's content, and making the file
        // executable through it would change its mode, so both are checked.
        EXPECT_EQ(read_file(victim), "precious\n") << name;
        EXPECT_EQ(mode_of(victim), 0644u) << name;
        // A plain exists on the path follows links and would call a dangling one absent.
        // symlink_status looks at the link itself.
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp_program()))) << name;
    }
}

// A script whose first line leaves a trace, followed by enough text that
// the compressed stream holds more than one block: a damaged end still leaves
// whole blocks that decode.
std::string long_script() {
    std::string script = "#!/bin/sh\ntouch \"$INSTALL_ROOT/script-started\"\n";
    std::string filler = bytes_of(1200000, 9, 26);
    // Each step of 80 filler bytes uses 77 of them; "# " and the newline bring the line back to
    // 80. The 15000 lines make 1.2 MB, more than the 900 kB that the largest bzip2 block can hold.
    for (size_t at = 0; at < filler.size(); at += 80) script += "# " + filler.substr(at, 77) + "\n";
    return script + "echo script ran\n";
}

// One kind of damage and the message it must cause in each codec. Messages are searched for as
// parts of standard error, so the Zstandard ones stop before the details that vary.
struct DamageCase {
    const char *name;
    const char *record;  // "--script" or "--archive"
    bool truncate;       // else a byte in the middle of the body is changed
    const char *bzip2_message;
    const char *zstd_message;
};

TEST_P(ArchiveRecords, DamagedCompressedBodiesFailTheInstallationAndNeverRunAScript) {
    std::string script = file("long.sh", long_script(), 0755);
    std::string tree = make_tree("tree");
    const DamageCase cases[] = {
        {"corrupt script", "--script", false, "kvinstall: compressed data is corrupt\n", "kvinstall: Zstandard frame 1 "},
        {"truncated script", "--script", true, "kvinstall: compressed data ends before the end of its stream\n",
         "kvinstall: the Zstandard data is cut short in frame 1 after "},
        {"corrupt archive", "--archive", false, "kvinstall: compressed data is corrupt\n", "kvinstall: Zstandard frame 1 "},
        {"truncated archive", "--archive", true, "kvinstall: compressed data ends before the end of its stream\n",
         "kvinstall: the Zstandard data is cut short in frame 1 after "},
    };
    // Archive type 20 marks the Zstandard case here; the other codec is checked against the bzip2
    // messages.
    const bool zstd = GetParam().archive_type == 20;
    for (const DamageCase &c : cases) {
        const char *message = zstd ? c.zstd_message : c.bzip2_message;
        // A fresh directory for each case keeps a trace left by an earlier one from being blamed
        // on this one.
        fs::remove_all(install_dir());
        fs::create_directories(install_dir());
        std::string pkg = path("pkg");
        ASSERT_TRUE(build_package(pkg, {c.record, std::string(c.record) == "--script" ? script : tree}));
        PackageRecord record = read_package_layout(pkg).records.at(0);
        if (c.truncate) {
            // The body loses its last 1000 bytes; the package stays consistent.
            patch_file(pkg, record.head_offset, be32(record.length - 1000));
            // The cut at the end of the file hits the right body because the package holds a
            // single record. With another record behind it, the cut would take that record's bytes
            // instead.
            resize_file(pkg, record.body_offset() + record.length - 1000);
            update_package_length_and_crc(pkg);
        } else {
            uint64_t at = record.body_offset() + record.length / 2;
            // XOR with a nonzero value always yields a different byte, whatever was there. The
            // checksum is then renewed, so the damage is left for the decompressor to find.
            patch_file(pkg, at, std::string(1, static_cast<char>(read_file(pkg)[at] ^ 0x5a)));
            update_package_crc(pkg);
        }
        RunResult result = run(pkg);
        EXPECT_EQ(result.exit_status, FAILED_STATUS) << c.name << ": " << result.describe();
        EXPECT_NE(result.err.find(message), std::string::npos) << c.name << ": " << result.err;
        // min covers output shorter than the verdict: the start becomes 0 and the comparison fails
        // normally. A plain subtraction would wrap around and make substr throw.
        EXPECT_EQ(result.out.substr(result.out.size() - std::min(result.out.size(), VERDICT_FAILED.size())),
                  VERDICT_FAILED)
            << c.name << ": " << result.out;
        // The touch is the script's first command, so even a run of a partly written file would
        // leave this trace.
        EXPECT_FALSE(fs::exists(install_dir() + "/script-started")) << c.name << ": the script ran";
        EXPECT_EQ(result.out.find("script ran"), std::string::npos) << c.name;
    }
}

// A script large enough that its bzip2 body is decoded block by block (the
// body is well over the size where the block decoder takes over) is written
// whole and runs, on one decoding thread and on two.
TEST_P(ArchiveRecords, ALargeSetupScriptIsWrittenWholeAndRuns) {
    // The script copies itself before anything else, which lets the test compare the very file
    // that ran with the packed text.
    std::string text = "#!/bin/sh\ncp \"$0\" \"$INSTALL_ROOT/script.copy\"\n";
    const std::string filler = bytes_of(8 << 20, 11, 26);
    // Each 100 filler bytes give 97 bytes of comment plus "# " and a newline, so the script stays
    // at about 8 MB.
    for (size_t at = 0; at < filler.size(); at += 100) text += "# " + filler.substr(at, 97) + "\n";
    text += "echo large script ran\n";
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--script", file("large.sh", text, 0755)}));
    // Type 2 is the bzip2 case. If its body shrank to 1 MiB or less, the run could pass without
    // using the block decoder.
    if (GetParam().archive_type == 2) {
        ASSERT_GT(read_package_layout(pkg).records.at(0).length, 1u << 20) << "the body must be decoded by blocks";
    }
    for (const char *threads : {"1", "2"}) {
        // Without this, the copy from the run with one thread could hide a failure of the run with
        // two. On the first pass there is nothing to remove, which is no error.
        fs::remove(install_dir() + "/script.copy");
        RunOptions options;
        options.set_env["KVINSTALL_THREADS"] = threads;
        RunResult result = run(pkg, options);
        // The description is cut to 2000 characters because it could otherwise carry very long
        // output.
        EXPECT_EQ(result.exit_status, 0) << threads << " threads: " << result.describe().substr(0, 2000);
        EXPECT_EQ(result.out, "Extract script to " + temp_program() + "\nlarge script ran\n" + VERDICT_OK)
            << threads << " threads";
        EXPECT_EQ(result.err.find("error writing"), std::string::npos) << threads << " threads";
        EXPECT_TRUE(read_file(install_dir() + "/script.copy") == text) << threads << " threads: not the script";
    }
}

TEST_F(ExtractRecords, AFileSizeLimitFailsTheInstallationButLetsOtherEntriesThrough) {
    std::string tree = make_tree("tree");
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--archive", tree}));
    RunOptions options;
    // 1 << 20 is 1048576 bytes, a third of big.bin's 3145728, while the other files are at most
    // 1245 bytes and fit easily.
    options.file_size_limit = 1 << 20;  // the 3 MB file cannot be written whole
    RunResult result = run(pkg, options);
    EXPECT_EQ(result.exit_status, FAILED_STATUS) << result.describe();
    EXPECT_NE(result.out.find("Error writing file share/data/deep/big.bin\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.substr(result.out.size() - VERDICT_FAILED.size()), VERDICT_FAILED);
    EXPECT_EQ(read_file(install_dir() + "/etc/private.conf"), read_file(tree + "/etc/private.conf"));
    EXPECT_EQ(read_file(install_dir() + "/share/data/block"), read_file(tree + "/share/data/block"));
}

TEST_F(ExtractRecords, AnEntryThatCannotBeCreatedFailsTheInstallationButNotTheOthers) {
    std::string small = path("small");
    put_file(small + "/blocked/inner.txt", "cannot land\n", 0644);
    put_file(small + "/fine.txt", "lands\n", 0644);
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--archive", small}));
    // A plain file stands where the archive needs a directory.
    put_file(install_dir() + "/blocked", "in the way\n", 0644);
    RunResult result = run(pkg);
    EXPECT_EQ(result.exit_status, FAILED_STATUS) << result.describe();
    // One obstacle causes two errors: the directory entry fails because a file has its name, and
    // then the file inside has no directory to land in. fine.txt must still be installed.
    EXPECT_NE(result.out.find("Error creating dir blocked/\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Cannot create file blocked/inner.txt\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.substr(result.out.size() - VERDICT_FAILED.size()), VERDICT_FAILED);
    EXPECT_EQ(read_file(install_dir() + "/fine.txt"), "lands\n");
}

TEST_F(ExtractRecords, AScriptThatCannotBeWrittenWholeIsNotRun) {
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--script", file("long.sh", long_script(), 0755)}));
    RunOptions options;
    // The script is about 1.2 MB, so the write fails long after its first lines have reached the
    // disk. What is there would be a runnable script, which is why the missing trace matters.
    options.file_size_limit = 100000;
    RunResult result = run(pkg, options);
    EXPECT_EQ(result.exit_status, FAILED_STATUS) << result.describe();
    EXPECT_EQ(result.out, "Extract script to " + temp_program() + "\n" + VERDICT_FAILED);
    EXPECT_NE(result.err.find("kvinstall: error writing to output stream"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(install_dir() + "/script-started"));
}

// The first script fails at its first flush to the file, in the very last
// piece the decompressor hands over, so the sink is left holding a full
// buffer of it. The second script must run exactly its own text all the same.
TEST_F(ExtractRecords, AScriptAfterOneThatCouldNotBeWrittenRunsExactlyItsOwnText) {
    std::string first = "#!/bin/sh\ntouch \"$INSTALL_ROOT/script-started\"\n";
    // Stopping at the first line past 7000 bytes makes the script long enough to fill one
    // 4096-byte buffer but not two, and small enough to arrive in one last piece.
    for (int line = 0; first.size() < 7000; ++line)
        first += "# filler line " + std::to_string(line) + " of a script that cannot be written whole\n";
    first += "echo first ran\n";
    // The script prints its own file, so bytes left over from the first script would show up in
    // second.copy.
    std::string second = "#!/bin/sh\ncat \"$0\" > \"$INSTALL_ROOT/second.copy\"\necho second ran\n";
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--script", file("first.sh", first, 0755), "--script",
                                    file("second.sh", second, 0755)}));
    RunOptions options;
    options.file_size_limit = 3000;  // less than the first 4096 bytes, more than the second script
    RunResult result = run(pkg, options);
    EXPECT_EQ(result.exit_status, FAILED_STATUS) << result.describe();
    // Both scripts are announced but the second alone runs. The failed first one does not stop the
    // later record, yet it still decides the verdict.
    EXPECT_EQ(result.out, "Extract script to " + temp_program() + "\nExtract script to " + temp_program() +
                              "\nsecond ran\n" + VERDICT_FAILED);
    EXPECT_NE(result.err.find("kvinstall: error writing to output stream"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(install_dir() + "/script-started"));
    EXPECT_EQ(read_file(install_dir() + "/second.copy"), second);
}

// The system shell's bytes: an ELF program that says how it was started when
// it reads its commands from standard input.
std::string system_shell() { return read_file(fs::canonical("/bin/sh").string()); }

// Where programs may not run: TEMP, the install directory (where the
// temporary program lands when TEMP is unset), or both. A setup script, an
// embedded ELF program, an embedded "#!" program and an embedded script
// without one all run from there, each seeing the temporary program file as
// its name.
TEST_F(ExtractRecords, ScriptsAndProgramsRunWhereTheTemporaryDirectoryForbidsExecution) {
    // In strict.sh the -e on the "#!" line makes false end the script, so its echo appears only if
    // that option got lost. The embedded shell is a real ELF program, and the two plain files have
    // no "#!" line at all.
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(
        pkg, {"--script", make_recording_script("setup.sh"), "--script",
              file("strict.sh", "#!/bin/sh -e\nfalse\necho strict script went on\n", 0755), "--script",
              file("plain.sh", "echo \"plain script as $0\"\n", 0755), "--program",
              file("shell.elf", system_shell(), 0755),
              "--program", file("shebang", "#!/bin/sh\necho \"shebang program:$#:$0\"\n", 0755), "--program",
              file("plain", "echo \"plain program:$#:$0\"\n", 0755)}));
    // temp_set tells whether TEMP is given. If not, both TEMP and TMP are removed and the
    // temporary file is expected as ./kvinstall-temp.exe in the working directory.
    struct Place {
        const char *name;
        std::vector<std::string> noexec_dirs;
        bool temp_set;
    };
    const Place places[] = {
        {"TEMP", {temp_dir()}, true},
        {"install directory", {install_dir()}, false},
        {"both", {temp_dir(), install_dir()}, true},
    };
    for (const Place &place : places) {
        RunOptions options;
        options.cwd = install_dir();
        // None of the scripts or other programs reads standard input, so this line is still
        // waiting when the embedded shell starts and prints the name it was started under.
        options.stdin_text = "echo \"ELF ran as $0\"\n";
        if (place.temp_set) options.set_env["TEMP"] = temp_dir();
        else options.unset_env = {"TEMP", "TMP"};
        std::optional<RunResult> result = run_with_noexec_dirs(place.noexec_dirs, {pkg}, options);
        // An empty result means that the mount could not be made, so the test is skipped instead
        // of failing on such a system.
        if (!result) GTEST_SKIP() << "cannot mount a directory without execution here";
        const std::string temp_file = place.temp_set ? temp_program() : "./kvinstall-temp.exe";
        const std::string extract = "Extract script to " + temp_file + "\n";
        EXPECT_EQ(result->exit_status, 0) << place.name << ": " << result->describe();
        // The extraction line comes three times, once per setup script. Nothing stands between the
        // second and the third because the strict script stops before its echo.
        EXPECT_EQ(result->out, extract + "script ran\n" + extract + extract + "plain script as " + temp_file + "\n" +
                                   "ELF ran as " + temp_file + "\n" + "shebang program:0:" + temp_file + "\n" +
                                   "plain program:0:" + temp_file + "\n" + VERDICT_OK)
            << place.name;
        std::string recorded = read_file(install_dir() + "/script.out");
        EXPECT_NE(recorded.find("self=" + temp_file + "\nmode=755\n"), std::string::npos) << place.name << recorded;
        EXPECT_FALSE(fs::exists(install_dir() + "/kvinstall-temp.exe")) << place.name;
        EXPECT_FALSE(fs::exists(temp_program())) << place.name;
        // Removed so that the next place has to write its own record; the temporary file's name
        // can be the same in two places.
        fs::remove(install_dir() + "/script.out");
    }
}

#ifdef KV_STATIC_PROBE_PATH
TEST_F(ExtractRecords, AProgramRunFromMemoryGetsSlashQuietUnderTheQuietOption) {
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--program", KV_STATIC_PROBE_PATH}));
    // The probe notes its arguments in probe.out, so the expected text differs there while
    // standard output stays the same with and without -quiet.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "args:0:\n"},
        {{"-quiet"}, "args:1:/quiet\n"},
    };
    for (const auto &[args, recorded] : cases) {
        RunOptions options;
        options.cwd = install_dir();
        options.set_env["TEMP"] = temp_dir();
        std::vector<std::string> command = {pkg};
        command.insert(command.end(), args.begin(), args.end());
        std::optional<RunResult> result = run_with_noexec_dirs({temp_dir()}, command, options);
        if (!result) GTEST_SKIP() << "cannot mount a directory without execution here";
        EXPECT_EQ(result->exit_status, 0) << result->describe();
        EXPECT_EQ(result->out, "probe ran\n" + VERDICT_OK);
        // The second line of the record shows that the program starts in the install directory
        // even though its file was written to TEMP.
        EXPECT_EQ(read_file(install_dir() + "/probe.out"), recorded + "cwd:" + install_dir() + "\n");
    }
}
#endif

// When even the way round is refused (here the interpreter lies where
// nothing may run), the user is told to choose another TEMP, and nothing
// runs.
TEST_F(ExtractRecords, ATempDirectoryWhereNothingCanRunIsReportedAndNothingRuns) {
    // The interpreter lies in the directory that will forbid execution, so starting the script
    // fails and so does starting its interpreter with the script as an argument.
    const std::string interpreter = temp_dir() + "/sh";
    put_file(interpreter, system_shell(), 0755);
    const std::string text = "#!" + interpreter + "\necho ran\n";
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"setup script", {"--script", file("setup.sh", text, 0755)}},
        {"embedded program", {"--program", file("program", text, 0755)}},
    };
    for (const auto &[name, records] : cases) {
        std::string pkg = path("pkg");
        ASSERT_TRUE(build_package(pkg, records));
        RunOptions options;
        options.cwd = install_dir();
        options.set_env["TEMP"] = temp_dir();
        std::optional<RunResult> result = run_with_noexec_dirs({temp_dir()}, {pkg}, options);
        if (!result) GTEST_SKIP() << "cannot mount a directory without execution here";
        EXPECT_EQ(result->exit_status, FAILED_STATUS) << name << ": " << result->describe();
        EXPECT_NE(result->out.find("Error: cannot run " + temp_program() +
                                   "\n       Its directory does not allow programs to run there;\n"
                                   "       set TEMP to another directory and try again.\n"),
                  std::string::npos)
            << name << ": " << result->out;
        // Both files would print "ran", and the error text contains no such line, so finding it
        // means that something was started after all.
        EXPECT_EQ(result->out.find("ran\n"), std::string::npos) << name << ": something ran";
        EXPECT_TRUE(result->out.ends_with(VERDICT_FAILED)) << name << ": " << result->out;
        EXPECT_NE(result->err.find("Cannot start: Permission denied\n"), std::string::npos) << result->err;
    }
}

}  // namespace
