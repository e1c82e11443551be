// The package builder: the file it writes, its determinism and its refusals.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/scratch_fixture.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace kvtest::e2e;
using kvtest::read_file;
using kvtest::write_file;
namespace fs = std::filesystem;

class Kvpack : public ScratchTest {
  protected:

    // A small tree: files of several modes, a nested and an empty directory.
    std::string make_tree(const std::string &name) const {
        file(name + "/b.txt", "bee\n");
        file(name + "/a.txt", std::string(1245, 'a'));
        file(name + "/bin/tool", "#!/bin/sh\necho tool\n", 0755);
        file(name + "/bin/lib/private.cfg", "x", 0600);
        fs::create_directories(path(name + "/empty"));
        return path(name);
    }

    std::string body(const std::string &package, const PackageRecord &record) const {
        return read_file(package).substr(record.body_offset(), record.length);
    }

};

TEST_F(Kvpack, WritesStubHeaderRecordsAndCrc) {
    std::string tree = make_tree("tree");
    std::string welcome = file("welcome.txt", "Welcome!\r\n\tEnjoy.\n");
    std::string script = file("setup.sh", "#!/bin/sh\necho set up\n");
    std::string program = file("prog.bin", std::string("\x7f" "ELF\0\1\2", 7));
    // A real .tar.bz2 of one small file, as another tool writes it.
    file("given/file.txt", "given\n");
    RunOptions tar_options;
    tar_options.args = {"-c", "tar --format=ustar -C '" + path("given") + "' -cf - file.txt | bzip2 -9 > '" +
                                  path("given.tar.bz2") + "'"};
    ASSERT_EQ(run_program("/bin/sh", tar_options).exit_status, 0);
    std::string tarball = path("given.tar.bz2");
    std::string raw = file("raw", "raw body");
    std::string pkg = path("out/pkg");
    fs::create_directories(path("out"));
    ASSERT_TRUE(build_package(pkg, {"--env", "A=1", "--welcome", welcome, "--archive", tree, "--archive10", tree,
                                    "--archive-tar-bz2", tarball, "--archive10-tar-bz2", tarball, "--script",
                                    script, "--program", program, "--raw-record", "200", raw}));

    std::string bytes = read_file(pkg);
    std::string stub = read_file(default_stub_path());
    EXPECT_EQ(bytes.substr(0, stub.size()), stub);
    PackageLayout layout = read_package_layout(pkg);
    ASSERT_EQ(layout.header_offset, stub.size());
    EXPECT_EQ(bytes.substr(layout.header_offset, 15), package_marker() + std::string(1, '\0'));
    EXPECT_EQ(layout.payload_length, layout.file_size - layout.header_offset);
    EXPECT_EQ(layout.stored_crc, compute_package_crc(pkg));
    struct stat status;
    ASSERT_EQ(::stat(pkg.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);

    std::vector<uint8_t> types;
    uint64_t end = layout.header_offset + 172;
    for (const PackageRecord &record : layout.records) {
        types.push_back(record.type);
        EXPECT_EQ(record.head_offset, end);
        end = record.body_offset() + record.length;
    }
    EXPECT_EQ(end, layout.file_size);  // the last record ends the file
    EXPECT_EQ(types, (std::vector<uint8_t>{12, 1, 2, 10, 2, 10, 11, 7, 200}));
    const auto &r = layout.records;
    EXPECT_EQ(body(pkg, r[0]), "A=1");
    EXPECT_EQ(body(pkg, r[1]), read_file(welcome));
    EXPECT_EQ(body(pkg, r[2]), body(pkg, r[3]));  // the same tree, type 2 and type 10
    EXPECT_EQ(body(pkg, r[4]), read_file(tarball));
    EXPECT_EQ(body(pkg, r[5]), read_file(tarball));
    EXPECT_EQ(bunzip2(body(pkg, r[6])), read_file(script));
    EXPECT_EQ(body(pkg, r[7]), read_file(program));
    EXPECT_EQ(body(pkg, r[8]), "raw body");

    // The built package installs: the walk stops at the invalid last record,
    // after the others; here it is enough that the checks pass.
    RunOptions options;
    options.args = {"-gz"};
    options.set_env["TEMP"] = dir_.path();
    options.cwd = dir_.path();
    RunResult result = run_program(pkg, options);
    EXPECT_EQ(result.err.find("*** Error"), std::string::npos) << result.describe();
    EXPECT_EQ(result.out.find("*** Error"), std::string::npos) << result.describe();
}

TEST_F(Kvpack, ArchivesAreSortedUstarStreamsWithZeroedOwnersAndTimes) {
    std::string tree = make_tree("tree");
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--archive", tree}));
    PackageLayout layout = read_package_layout(pkg);
    ASSERT_EQ(layout.records.size(), 1u);
    std::string compressed = body(pkg, layout.records[0]);
    EXPECT_EQ(compressed.substr(0, 3), "BZh");
    std::string tar = bunzip2(compressed);
    EXPECT_EQ(tar.size() % 10240, 0u);
    std::vector<TarEntry> entries = parse_tar(tar);
    struct expected_entry {
        std::string name;
        char type;
        uint32_t mode;
        std::string data;
    };
    const std::vector<expected_entry> expected = {
        {"a.txt", '0', 0644, std::string(1245, 'a')},
        {"b.txt", '0', 0644, "bee\n"},
        {"bin/", '5', 0755, ""},
        {"bin/lib/", '5', 0755, ""},
        {"bin/lib/private.cfg", '0', 0600, "x"},
        {"bin/tool", '0', 0755, "#!/bin/sh\necho tool\n"},
        {"empty/", '5', 0755, ""},
    };
    ASSERT_EQ(entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i].name, expected[i].name) << i;
        EXPECT_EQ(entries[i].type, expected[i].type) << expected[i].name;
        EXPECT_EQ(entries[i].mode, expected[i].mode) << expected[i].name;
        EXPECT_EQ(entries[i].data, expected[i].data) << expected[i].name;
        EXPECT_EQ(entries[i].uid, 0u);
        EXPECT_EQ(entries[i].gid, 0u);
        EXPECT_EQ(entries[i].mtime, 0u);
        EXPECT_EQ(entries[i].uname, "");
        EXPECT_EQ(entries[i].gname, "");
    }
}

TEST_F(Kvpack, AnOutputInsideTheArchivedTreeIsNotPackedItself) {
    // The package is written (through its temporary file) while the tree is
    // read; neither must end up in the archive, and so a rebuild over the
    // earlier output gives the same bytes.
    std::string tree = make_tree("tree");
    std::string pkg = path("tree/bin/pkg.run");
    ASSERT_TRUE(build_package(pkg, {"--archive", tree}));
    std::string first = read_file(pkg);
    std::vector<std::string> names;
    for (const TarEntry &entry : parse_tar(bunzip2(body(pkg, read_package_layout(pkg).records.at(0)))))
        names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "bin/", "bin/lib/", "bin/lib/private.cfg",
                                               "bin/tool", "empty/"}));
    ASSERT_TRUE(build_package(pkg, {"--archive", tree}));
    EXPECT_TRUE(read_file(pkg) == first) << "a rebuild packed the earlier output";
}

TEST_F(Kvpack, TheSameInputGivesTheSameBytes) {
    std::string tree = make_tree("tree");
    std::string script = file("setup.sh", "echo hi\n");
    std::vector<std::string> records = {"--env", "A=1", "--archive", tree, "--script", script};
    ASSERT_TRUE(build_package(path("first"), records));
    // New times and a different creation order must not matter.
    fs::remove(path("tree/b.txt"));
    file("tree/b.txt", "bee\n");
    fs::last_write_time(path("tree/a.txt"), fs::file_time_type::clock::now() - std::chrono::hours(50));
    ASSERT_TRUE(build_package(path("second"), records));
    EXPECT_EQ(read_file(path("first")), read_file(path("second")));
}

TEST_F(Kvpack, TheStubOptionChoosesTheInstallerProgram) {
    std::string stub = file("stub", "#!/bin/sh\necho stub\n", 0755);
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--stub", stub, "--env", "A=1"}));
    EXPECT_EQ(read_file(pkg).substr(0, read_file(stub).size()), read_file(stub));
    EXPECT_EQ(read_package_layout(pkg).header_offset, read_file(stub).size());
    EXPECT_EQ(read_package_layout(pkg).stored_crc, compute_package_crc(pkg));
}

TEST_F(Kvpack, AcceptsAnEnvironmentEntryOf1023Bytes) {
    std::string entry = "E=" + std::string(1021, 'v');
    ASSERT_TRUE(build_package(path("pkg"), {"--env", entry}));
    PackageLayout layout = read_package_layout(path("pkg"));
    ASSERT_EQ(layout.records.size(), 1u);
    EXPECT_EQ(layout.records[0].length, 1023u);
}

// Each refusal names the offending item, exits with 1 and leaves no file.
TEST_F(Kvpack, RefusalsLeaveNoOutput) {
    std::string pkg = path("out/pkg");
    fs::create_directories(path("out"));
    ASSERT_TRUE(build_package_without_records(path("packaged")));

    // One component longer than the 100 bytes of a ustar name field.
    file("long_file/" + std::string(101, 'f'), "");
    file("long_file_ok/" + std::string(100, 'f'), "");
    fs::create_directories(path("long_dir/" + std::string(100, 'd')));
    file("symlink/target", "t");
    fs::create_symlink("target", path("symlink/link"));
    fs::create_directories(path("special"));
    ASSERT_EQ(::mkfifo(path("special/fifo").c_str(), 0644), 0);
    // A sparse file: the package would reach 4 GiB.
    file("huge", "");
    resize_file(path("huge"), uint64_t{1} << 32);

    struct refusal {
        std::vector<std::string> records;
        std::string named;  // must appear in the message
    } cases[] = {
        {{"--env", "E=" + std::string(1022, 'v')}, "1024 bytes"},
        {{"--env", "NO_EQUALS_SIGN"}, "NO_EQUALS_SIGN"},
        {{"--env", "=value"}, "'=value'"},
        {{"--env", "BAD NAME=1"}, "'BAD NAME=1'"},
        {{"--env", "1ST=x"}, "'1ST=x'"},
        {{"--env", "A-B=x"}, "'A-B=x'"},
        {{}, "at least one record"},
        {{"--default-dir", path("d")}, "at least one record"},  // not a record of its own
        {{"--env", "A=1", "--stub", path("packaged")}, path("packaged")},
        {{"--archive", path("long_file")}, std::string(101, 'f')},
        {{"--archive", path("long_dir")}, std::string(100, 'd')},
        {{"--archive", path("symlink")}, path("symlink/link")},
        {{"--archive", path("symlink")}, "--dereference"},
        {{"--archive", path("special")}, path("special/fifo")},
        {{"--archive", path("no-such-dir")}, path("no-such-dir")},
        {{"--archive", path("huge")}, path("huge")},  // not a directory
        {{"--welcome", path("no-such-file")}, path("no-such-file")},
        {{"--script", path("no-such-file")}, path("no-such-file")},
        {{"--script", "/dev/zero"}, "/dev/zero"},  // would never end
        {{"--script", path("special/fifo")}, path("special/fifo")},  // would wait for a writer
        {{"--welcome", path("special/fifo")}, path("special/fifo")},
        {{"--program", path("special")}, path("special")},  // a directory
        {{"--raw-record", "7", path("huge")}, "4 GiB"},
        {{"--stub", path("no-such-stub"), "--env", "A=1"}, path("no-such-stub")},
        {{"--name", "tool", "--env", "A=1"}, "--name and --version go together"},
        {{"--version", "1.0", "--env", "A=1"}, "--name and --version go together"},
    };
    for (const refusal &c : cases) {
        std::vector<std::string> args = {"build", "-o", pkg};
        args.insert(args.end(), c.records.begin(), c.records.end());
        RunResult result = run_kvpack(args);
        std::string label = c.records.empty() ? "no records" : c.records[0] + " " + c.records[1].substr(0, 60);
        EXPECT_EQ(result.exit_status, 1) << label << result.describe();
        EXPECT_NE(result.err.find(c.named), std::string::npos) << label << result.describe();
        EXPECT_EQ(result.out, "") << label;
        EXPECT_TRUE(fs::is_empty(path("out"))) << label << ": output or temporary file left behind";
    }
    // A name of 100 bytes fills the name field and is still fine.
    EXPECT_TRUE(build_package(pkg, {"--archive", path("long_file_ok")}));
}

TEST_F(Kvpack, RefusesUnreadableFiles) {
    file("tree/secret", "s", 0000);
    fs::create_directories(path("out"));
    RunResult result;
    if (::geteuid() == 0) {
        // Root reads every file: build as an ordinary user, for whom the
        // scratch directory is open and the file is not.
        ASSERT_EQ(::chmod(path("").c_str(), 0755), 0);
        ASSERT_EQ(::chmod(path("out").c_str(), 0777), 0);
        RunOptions options;
        options.args = {"--reuid=65534", "--regid=65534", "--clear-groups", kvpack_path(), "build", "-o",
                        path("out/pkg"), "--archive", path("tree")};
        result = run_program("/usr/bin/setpriv", options);
    } else {
        result = run_kvpack({"build", "-o", path("out/pkg"), "--archive", path("tree")});
    }
    EXPECT_EQ(result.exit_status, 1) << result.describe();
    EXPECT_NE(result.err.find(path("tree/secret")), std::string::npos) << result.describe();
    EXPECT_TRUE(fs::is_empty(path("out")));
}

TEST_F(Kvpack, CommandLineErrorsAndHelp) {
    struct {
        std::vector<std::string> args;
        std::string named;
    } cases[] = {
        {{}, "no command"},
        {{"pack"}, "build"},
        {{"build", "--env", "A=1"}, "-o"},
        {{"build", "-o", path("pkg"), "--frobnicate"}, "--frobnicate"},
        {{"build", "-o", path("pkg"), "--env"}, "--env"},
        {{"build", "-o", path("pkg"), "--raw-record", "256", path("x")}, "256"},
        {{"build", "-o", path("pkg"), "--raw-record", "7"}, "--raw-record"},
        {{"build", "-o", path("pkg"), "--env", "A=1", "--default-dir"}, "--default-dir"},
        {{"build", "-o", path("pkg"), "--env", "A=1", "--default-dir", ""}, "--default-dir"},
        {{"build", "-o", path("pkg"), "--threads", "0", "--env", "A=1"}, "--threads"},
        {{"build", "-o", path("pkg"), "--threads", "65", "--env", "A=1"}, "--threads"},
        {{"build", "-o", path("pkg"), "--threads", "x", "--env", "A=1"}, "--threads"},
        {{"build", "-o", path("pkg"), "--threads", "", "--env", "A=1"}, "--threads"},
        {{"build", "-o", path("pkg"), "--codec", "xz", "--env", "A=1"}, "--codec xz"},
        {{"build", "-o", path("pkg"), "--codec", "zstd", "--level", "20", "--env", "A=1"}, "--level 20"},
        {{"build", "-o", path("pkg"), "--codec", "zstd", "--level", "0", "--env", "A=1"}, "--level 0"},
        {{"build", "-o", path("pkg"), "--level", "5", "--env", "A=1"}, "--level needs --codec zstd"},
        {{"build", "-o", path("pkg"), "--archive-from-max-bytes", "0", "--env", "A=1"}, "--archive-from-max-bytes 0"},
        {{"build", "-o", path("pkg"), "--archive-from-max-bytes", "12X", "--env", "A=1"},
         "--archive-from-max-bytes 12X"},
        {{"build", "-o", path("pkg"), "--archive-from-max-bytes", "-1", "--env", "A=1"}, "--archive-from-max-bytes -1"},
        {{"build", "-o", path("pkg"), "--archive-from-max-bytes", "99999999T", "--env", "A=1"}, "99999999T"},
        {{"build", "-o", path("pkg"), "--archive-from-max-members", "1K", "--env", "A=1"},
         "--archive-from-max-members 1K"},
        {{"build", "-o", path("pkg"), "--env", "A=1", "--archive-from-max-members"}, "--archive-from-max-members"},
    };
    for (const auto &c : cases) {
        RunResult result = run_kvpack(c.args);
        EXPECT_EQ(result.exit_status, 2) << result.describe();
        EXPECT_NE(result.err.find(c.named), std::string::npos) << result.describe();
        EXPECT_FALSE(fs::exists(path("pkg")));
    }
    // The short help is one screen: the same for kvpack and for build, at
    // most 40 lines of at most 79 columns, naming the options most packages
    // need and where the others are.
    RunResult help = run_kvpack({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    for (const std::vector<std::string> &args : {std::vector<std::string>{"build", "--help"},
                                                 std::vector<std::string>{"build", "-o", path("pkg"), "-h"}}) {
        RunResult build_help = run_kvpack(args);
        EXPECT_EQ(build_help.exit_status, 0) << build_help.describe();
        EXPECT_EQ(build_help.out, help.out);
        EXPECT_FALSE(fs::exists(path("pkg")));
    }
    std::istringstream help_lines(help.out);
    int lines = 0;
    for (std::string line; std::getline(help_lines, line); ++lines)
        EXPECT_LE(line.size(), 79u) << line;
    EXPECT_LE(lines, 40) << help.out;
    for (const char *option : {"build", "list", "verify", "extract", "keygen", "sign", "-o OUTPUT", "--env",
                               "--welcome", "--archive ", "--archive-from ", "--script", "--program", "--license",
                               "--default-dir DIR", "--codec", "--name NAME", "--help-all"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    // --help-all has every option of build, and builds nothing either.
    RunResult all = run_kvpack({"build", "-o", path("pkg"), "--help-all", "--env", "A=1"});
    EXPECT_EQ(all.exit_status, 0) << all.describe();
    EXPECT_FALSE(fs::exists(path("pkg")));
    for (const char *option : {"-o OUTPUT", "--stub", "--env", "--welcome", "--archive ", "--archive10 ",
                               "--archive-tar-bz2", "--archive10-tar-bz2", "--script", "--program", "--raw-record",
                               "--dereference", "--default-dir DIR", "--quiet", "--codec", "--level",
                               "--archive-tar-zst", "--archive-from-max-bytes SIZE", "--archive-from-max-members N",
                               "--scripts-must-succeed", "--uninstall-script", "-v, --verbose", "--arch ARCH"})
        EXPECT_NE(all.out.find(option), std::string::npos) << option;
    // kvpack --help-all adds every other command's whole help.
    RunResult everything = run_kvpack({"--help-all"});
    EXPECT_EQ(everything.exit_status, 0) << everything.describe();
    EXPECT_EQ(everything.out.substr(0, all.out.size()), all.out);
    for (const char *command : {"list", "verify", "extract", "keygen", "sign"}) {
        RunResult command_help = run_kvpack({command, "--help"});
        EXPECT_EQ(command_help.exit_status, 0) << command_help.describe();
        EXPECT_NE(everything.out.find(command_help.out), std::string::npos) << command;
    }
}

}  // namespace

namespace {

// Packages built without --codec are the bytes kvpack has always written: the
// records of a fixed input, everything after the package header, have this
// digest. (The installer program in front and the CRC over it change with
// every build of the installer, so they are left out.)
TEST_F(Kvpack, PackagesWithoutACodecKeepTheirBytes) {
    std::string tree = make_tree("tree");
    for (const char *directory : {"tree", "tree/bin", "tree/bin/lib", "tree/empty"})
        fs::permissions(path(directory), static_cast<fs::perms>(0755));
    fs::permissions(path("tree/a.txt"), static_cast<fs::perms>(0644));
    fs::permissions(path("tree/b.txt"), static_cast<fs::perms>(0644));
    std::string script = file("setup.sh", "echo hi\n");
    std::string welcome = file("welcome.txt", "Welcome.\n");
    ASSERT_TRUE(build_package(path("pkg"), {"--env", "A=1", "--welcome", welcome, "--archive", tree, "--archive10",
                                            tree, "--script", script}));
    const PackageLayout layout = read_package_layout(path("pkg"));
    RunOptions digest;
    digest.args = {"-"};
    digest.stdin_text = read_file(path("pkg")).substr(layout.header_offset + 172);  // past the package header
    RunResult result = run_program("/usr/bin/sha256sum", digest);
    ASSERT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_EQ(result.out.substr(0, 64), "8e4f1067da5a58245cf285ed0eadb5e0d4c8b879bc4993af8875827f692e0ba4");
}

}  // namespace

namespace {

// An existing .tar.zst is stored as it is when the installer would take every
// frame of it, and refused with the reason otherwise.
TEST_F(Kvpack, ArchiveTarZstTakesCheckedFramesAndRefusesTheOthers) {
    std::string tree = make_tree("tree");
    RunOptions tar;
    tar.args = {"-C", tree, "--format=ustar", "--owner=0", "--group=0", "-cf", path("a.tar"), "b.txt", "bin"};
    ASSERT_EQ(run_program("/bin/tar", tar).exit_status, 0);
    const struct {
        const char *name;
        std::vector<std::string> zstd_args;
        const char *refusal;  // null: accepted
    } cases[] = {
        {"level 19 with its checksum", {"-19", "-q"}, nullptr},
        {"no checksum", {"-3", "-q", "--no-check"}, "has no content checksum"},
        {"a 32 MiB window", {"-3", "-q", "--long=25"}, "needs a window of"},
    };
    for (const auto &c : cases) {
        // Through a pipe, as a stream of unknown size: the window is the
        // level's (or --long's), not shrunk to the input.
        RunOptions compress;
        compress.args = c.zstd_args;
        compress.args.push_back("-c");
        compress.stdin_text = read_file(path("a.tar"));
        RunResult compressed = run_program("/usr/bin/zstd", compress);
        ASSERT_EQ(compressed.exit_status, 0) << c.name << ": " << compressed.describe();
        write_file(path("a.tar.zst"), compressed.out);
        fs::remove(path("pkg"));
        RunResult result = run_kvpack({"build", "-o", path("pkg"), "--archive-tar-zst", path("a.tar.zst")});
        if (!c.refusal) {
            EXPECT_EQ(result.exit_status, 0) << c.name << ": " << result.describe();
            const PackageLayout layout = read_package_layout(path("pkg"));
            ASSERT_EQ(layout.records.at(0).type, 20) << c.name;
            EXPECT_EQ(body(path("pkg"), layout.records[0]), read_file(path("a.tar.zst"))) << "stored as it is";
            continue;
        }
        EXPECT_EQ(result.exit_status, 1) << c.name << ": " << result.describe();
        EXPECT_NE(result.err.find(c.refusal), std::string::npos) << c.name << ": " << result.err;
        EXPECT_FALSE(fs::exists(path("pkg"))) << c.name;
    }
}

}  // namespace

namespace {

// --level is the Zstandard level the bodies are written at: another level
// gives other bytes of the same archive, and no --level is level 19.
TEST_F(Kvpack, LevelChoosesTheZstandardLevel) {
    std::string text;
    for (int line = 0; line < 20000; ++line) text += "line " + std::to_string(line * 7919 % 10007) + " of the file\n";
    file("tree/text", text);
    std::map<std::string, std::string> bodies;
    for (const std::string level : {"1", "19", ""}) {
        const std::string pkg = path("pkg-" + level);
        std::vector<std::string> records = {"--codec", "zstd", "--archive", path("tree")};
        if (!level.empty()) records.insert(records.begin() + 2, {"--level", level});
        ASSERT_TRUE(build_package(pkg, records));
        const PackageLayout layout = read_package_layout(pkg);
        ASSERT_EQ(layout.records.at(0).type, 20) << level;
        bodies[level] = body(pkg, layout.records[0]);
        EXPECT_EQ(parse_tar(unzstd(bodies[level])).at(0).data, text) << level;
    }
    EXPECT_NE(bodies["1"], bodies["19"]);
    EXPECT_LT(bodies["19"].size(), bodies["1"].size());
    EXPECT_EQ(bodies[""], bodies["19"]);
}

}  // namespace
