// Packages for the other machines of the list of architectures: kvpack
// build --arch ARCH puts that machine's static installer program in front,
// kvpack list and verify name the architecture, and the package installs
// under the machine's emulator exactly as this machine's package of the same
// records does. The installer's behaviour is the same code on every machine;
// these cases prove the build, once per architecture of the list.
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/elf_file.hpp"
#include "e2e/foreign_architectures.hpp"
#include "e2e/harness.hpp"
#include "e2e/scratch_fixture.hpp"
#include "support/bz_streams.hpp"
#include "support/tempdir.hpp"
#include "format/elf_arch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kvtest::e2e;
using kvtest::read_file;
using kvtest::write_file;

// Keeps the rows that have a name and drops the rest. The result may be empty, and then the suites
// below get no tests at all.
std::vector<foreign_architecture> foreign_architectures() {
    std::vector<foreign_architecture> rows;
    for (const foreign_architecture &row : FOREIGN_ARCHITECTURES)
        if (row.name) rows.push_back(row);
    return rows;
}

// GoogleTest appends this to each test's name, so the names in the table must be unique and hold
// only letters, digits and underscores.
std::string arch_test_name(const ::testing::TestParamInfo<foreign_architecture> &info) { return info.param.name; }

// Every architecture of the list, as kvpack names them in its messages.
std::string known_arch_names() {
    std::string names;
    // The index runs until known_arch returns null. The separator goes in front of every name but
    // the first, so three names come out as "a, b, c", the form the refusal test looks for in
    // kvpack's message.
    for (size_t i = 0; const char *arch = kv::format::known_arch(i); ++i) names += (i ? ", " : "") + std::string(arch);
    return names;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The emulator along PATH, or empty.
std::string find_emulator(const std::string &emulator) {
    const char *path = std::getenv("PATH");
    // An unset PATH falls back to the two usual system directories.
    std::string dirs = path ? path : "/usr/bin:/bin";
    // The bound is <= so that the last entry, which has no colon after it, ends the loop cleanly.
    // In "/usr/bin:/bin", 13 characters long, the first entry ends at 8 and the next starts at 9;
    // find then gives npos, end becomes 13, start becomes 14 and the loop stops.
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + emulator;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// Describes a tree by paths relative to its root, so that trees in different places compare equal
// when their names, kinds, permissions and contents agree. The root must exist, or the directory
// iterator throws.
std::map<std::string, std::string> snapshot(const std::string &root) {
    std::map<std::string, std::string> entries;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        struct stat status;
        ::lstat(entry.path().c_str(), &status);
        // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
        // The number is written in decimal, so mode 0755 reads "493"; that does no harm, as
        // snapshots are only compared with each other.
        std::string mode = std::to_string(status.st_mode & 07777);
        std::string name = fs::relative(entry.path(), root).string();
        entries[name] = entry.is_directory() ? "dir " + mode : "file " + mode + " " + read_file(entry.path().string());
    }
    return entries;
}

// ------------------------------------------------------- kvpack --arch

class KvpackArch : public ScratchTest, public ::testing::WithParamInterface<foreign_architecture> {
  protected:
    void SetUp() override {
        // An empty stub path means there is no installer program for this architecture to test
        // with; the row itself says why. Skipping in SetUp keeps the test body from running.
        if (!GetParam().stub[0]) GTEST_SKIP() << GetParam().missing;
    }
    std::string payload() const {
        file("payload/bin/tool", "#!/bin/sh\necho tool\n", 0755);
        return path("payload");
    }
};

// Builds with no --arch, with this machine's name and with the foreign name, then follows each
// choice through: the line build -v prints, the bytes in front of the package, its ELF header, and
// what list and verify say.
TEST_P(KvpackArch, EachArchitectureTakesItsOwnInstallerProgram) {
    const foreign_architecture &arch = GetParam();
    const std::string payload_dir = payload();
    struct Case {
        std::vector<std::string> arch_args;
        std::string stub;
        // The words kvpack gives in parentheses for its choice of program. They are all that tells
        // the first two cases apart, since both must pick the same file.
        std::string how;
        uint16_t machine;
        std::string name;
    };
    // The expected paths are resolved, without symbolic links or dot components, because they are
    // compared with kvpack's message character by character.
    const std::string native_stub = fs::canonical(default_stub_path()).string();
    const Case cases[] = {
        {{}, native_stub, "the default, beside kvpack", NATIVE_ELF_MACHINE, NATIVE_ARCH},
        {{"--arch", NATIVE_ARCH}, native_stub, std::string("for ") + NATIVE_ARCH + ", beside kvpack",
         NATIVE_ELF_MACHINE, NATIVE_ARCH},
        {{"--arch", arch.name}, fs::canonical(arch.stub).string(), std::string("for ") + arch.name + ", beside kvpack",
         arch.elf_machine, arch.name},
    };
    for (const Case &c : cases) {
        // The first two cases share a name, so the second build writes over the package of the
        // first.
        const std::string pkg = path("pkg-" + c.name);
        std::vector<std::string> args = {"build", "-v", "-o", pkg};
        args.insert(args.end(), c.arch_args.begin(), c.arch_args.end());
        args.insert(args.end(), {"--archive", payload_dir});
        RunResult build = run_kvpack(args);
        ASSERT_EQ(build.exit_status, 0) << build.describe();
        // rfind with position 0 matches at the very start only, so this line has to be the first
        // thing kvpack prints.
        EXPECT_EQ(build.out.rfind("kvpack: installer program " + c.stub + " (" + c.how + ")\n", 0), 0u) << build.out;
        const std::string stub_bytes = read_file(c.stub);
        // The installer program must stand unchanged at the start of the package, which is also
        // why the package can be read as an ELF file below.
        EXPECT_EQ(read_file(pkg).substr(0, stub_bytes.size()), stub_bytes) << c.name;
        EXPECT_EQ(read_elf(pkg).machine, c.machine) << c.name;

        RunResult list = run_kvpack({"list", pkg});
        EXPECT_EQ(list.exit_status, 0) << list.describe();
        // The newlines on both sides tie the match to a whole line, so a name that merely begins
        // with the expected one does not pass.
        EXPECT_TRUE(contains(list.out, "\n  architecture    " + c.name + "\n")) << list.out;
        RunResult json = run_kvpack({"list", "--json", pkg});
        EXPECT_TRUE(contains(json.out, "\"architecture\": \"" + c.name + "\",\n")) << json.out;
        RunResult verify = run_kvpack({"verify", pkg});
        EXPECT_EQ(verify.exit_status, 0) << verify.describe();
        EXPECT_TRUE(contains(verify.out, "installer program: " + c.name + "\n")) << verify.out;
    }
}

// Three requests that cannot be met: a name outside the list, a stub that contradicts --arch, and
// an architecture whose program is not installed. Each must fail with status 1, say what is wrong
// and leave no package behind.
TEST_P(KvpackArch, UnknownMissingAndMismatchedArchitecturesAreRefusedAndNamed) {
    const std::string arch = GetParam().name;
    const std::string native = NATIVE_ARCH;
    const std::string payload_dir = payload();
    // An installation with only this machine's program.
    fs::create_directories(path("prefix/bin"));
    // The copied kvpack is expected to look for programs relative to its own place, in
    // ../libexec/kvinstall/ARCH/kvinstall, so this layout decides what it can find.
    fs::create_directories(path("prefix/libexec/kvinstall/" + native));
    fs::copy_file(kvpack_path(), path("prefix/bin/kvpack"));
    fs::copy_file(default_stub_path(), path("prefix/libexec/kvinstall/" + native + "/kvinstall"));
    const std::string lone_kvpack = path("prefix/bin/kvpack");
    struct Case {
        std::string kvpack;
        std::vector<std::string> args;
        // Every one of these parts must appear in the error output, in no particular order.
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {kvpack_path(), {"--arch", "mips"}, {"unknown architecture 'mips'", known_arch_names()}},
        {kvpack_path(), {"--arch", arch, "--stub", default_stub_path()},
         {"is an installer program for " + native + ", not for --arch " + arch}},
        {lone_kvpack, {"--arch", arch},
         {"no installer program found for " + arch, path("prefix/libexec/kvinstall/" + arch + "/kvinstall"),
          "Installed: " + native + " (" + path("prefix/libexec/kvinstall/" + native + "/kvinstall") + ")",
          "--stub PATH"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"build", "-o", path("pkg")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--archive", payload_dir});
        RunOptions options;
        options.args = args;
        RunResult result = run_program(c.kvpack, options);
        EXPECT_EQ(result.exit_status, 1) << result.describe();
        for (const std::string &part : c.said) EXPECT_TRUE(contains(result.err, part)) << part << "\n" << result.err;
        // All cases write to the same path, so a file left by one would also fail those after it.
        EXPECT_FALSE(fs::exists(path("pkg")));
    }
    // The lone installation still builds for its own machine.
    RunOptions own_machine;
    // Shows that the refusal above came from the missing foreign program and not from a copied
    // installation that cannot build at all.
    own_machine.args = {"build", "-o", path("pkg"), "--archive", payload_dir};
    EXPECT_EQ(run_program(lone_kvpack, own_machine).exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(ForeignArch, KvpackArch, ::testing::ValuesIn(foreign_architectures()), arch_test_name);
// With no named row in the table the suite has no tests, which GoogleTest reports as a failure
// unless it is allowed here.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(KvpackArch);

// -------------------------------------------- the foreign program itself

class ForeignInstallerProgram : public ::testing::TestWithParam<foreign_architecture> {};

// Checks the shipped program and its unstripped twin together: the first is what packages carry,
// the second still has the symbol names that show what was linked in.
TEST_P(ForeignInstallerProgram, IsStaticStrippedAndWithinTheBudgetOfTheNativeProgram) {
    const foreign_architecture &arch = GetParam();
    if (!arch.stub[0]) GTEST_SKIP() << arch.missing;
    const std::string stub = arch.stub, unstripped = arch.unstripped;
    for (const std::string &program : {stub, unstripped}) {
        ElfFacts elf = read_elf(program);
        ASSERT_TRUE(elf.valid) << program;
        EXPECT_EQ(elf.machine, arch.elf_machine) << program;
        EXPECT_FALSE(elf.has_interpreter) << program;
        EXPECT_FALSE(elf.has_dynamic_section) << program;
        // A package begins with these bytes, so a marker inside the program would be met before
        // the package's own by a search from the start.
        EXPECT_EQ(read_file(program).find(package_marker()), std::string::npos) << program;
    }
    EXPECT_TRUE(read_elf(stub).symbols.empty()) << "the shipped program is stripped";
    // Guards the loop below: if no symbols could be read, the search for unwanted names would pass
    // without having looked at anything.
    bool has_main = false;
    for (const std::string &symbol : read_elf(unstripped).symbols) {
        has_main = has_main || symbol == "main";
        // Pieces of mangled C++ names: "St" stands for std:: and the number is the length of the
        // name after it, as in St8ios_base for std::ios_base. Finding one means that iostream or
        // locale code was linked into the program.
        for (const char *part : {"St8ios_base", "St6locale", "basic_ostream", "basic_istream", "basic_ios"})
            EXPECT_EQ(symbol.find(part), std::string::npos) << symbol;
    }
    EXPECT_TRUE(has_main) << "the symbol table was not read";

    // The same budget as this machine's program: what a package costs in front.
    const auto size = fs::file_size(stub);
    // The programs lie side by side as ARCH/kvinstall, so two steps up from the foreign one lead
    // to the directory that also holds this machine's.
    const auto native_size =
        fs::file_size(fs::path(stub).parent_path().parent_path() / NATIVE_ARCH / "kvinstall");
    std::printf("Static installer program %s: %ju bytes (%ju KiB) stripped; %s: %ju bytes\n", stub.c_str(),
                static_cast<uintmax_t>(size), static_cast<uintmax_t>(size / 1024), NATIVE_ARCH,
                static_cast<uintmax_t>(native_size));
    ::testing::Test::RecordProperty("stripped_bytes", std::to_string(size));
    // Allows a tenth more than the native size: a native program of 1,000,000 bytes lets the
    // foreign one have 1,100,000. The second limit is absolute, 1280 * 1024 = 1,310,720 bytes, so
    // both cannot grow together unnoticed.
    EXPECT_LE(size, native_size + native_size / 10);
    EXPECT_LE(size, 1280u * 1024) << "the " << arch.name << " installer program outgrew 1.25 MiB";
}

INSTANTIATE_TEST_SUITE_P(ForeignArch, ForeignInstallerProgram, ::testing::ValuesIn(foreign_architectures()),
                         arch_test_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ForeignInstallerProgram);

// ----------------------------------------------------- under the emulator

class UnderEmulator : public ScratchTest, public ::testing::WithParamInterface<foreign_architecture> {
  protected:
    // Finds out once per architecture whether its program can run here and keeps the answer in the
    // static maps; later tests of the same architecture only read it. Each step runs only while no
    // reason to skip has been found, so the first reason is the one reported.
    void SetUp() override {
        const foreign_architecture &arch = GetParam();
        // References into a std::map stay valid when other keys are added, so writing through them
        // fills the shared entries.
        std::string &skip = skips_[arch.name];
        std::string &emulator = emulators_[arch.name];
        if (!probed_[arch.name]) {
            // Set before the probe, so that an unsuccessful one is not repeated for every test.
            probed_[arch.name] = true;
            skip = arch.missing;
            if (skip.empty()) emulator = find_emulator(arch.emulator);
            if (skip.empty() && emulator.empty())
                skip = std::string(arch.emulator) + " is not installed (Debian: qemu-user-static)";
            if (skip.empty()) {
                // An emulator that is present may still be unable to run this program, so a cheap
                // --version run decides. Only the first 200 characters of its error go into the
                // reason.
                RunOptions options;
                options.args = {arch.stub, "--version"};
                RunResult probe = run_program(emulator, options);
                if (probe.exit_status != 0)
                    skip = std::string(arch.emulator) + " cannot run the " + arch.name +
                           " program here: " + probe.err.substr(0, 200);
            }
        }
        if (!skip.empty()) GTEST_SKIP() << skip;
        arch_ = arch.name;
        qemu_ = emulator;
    }

    // A tree of a few blocks (so that decoding runs in parallel), a setup
    // script, and the packages of it for both machines.
    void make_packages(const std::vector<std::string> &extra = {}) {
        // The files have modes 0755 and 0600 besides the default one, so that comparing snapshots
        // also proves that permissions survive the install. Callers wrap this method in
        // ASSERT_NO_FATAL_FAILURE, because a failed ASSERT here returns from this method only.
        file("tree/bin/tool", "#!/bin/sh\necho tool\n", 0755);
        // About 2.9 times the 900,000 bytes that a bzip2 block holds at most.
        file("tree/share/data.bin", kvtest::mixed_data(2600000, 7));
        file("tree/etc/private.conf", "secret\n", 0600);
        // The log records the install root and so differs from target to target, which is why it
        // is checked apart from the rest of the tree. "set up" must be the script's last output
        // before the verdict.
        const std::string script =
            file("setup.sh", "#!/bin/sh\necho \"root=$INSTALL_ROOT\" > \"$INSTALL_ROOT/setup.log\"\necho set up\n");
        // Both packages come from the same arguments but for --arch and the output name, ARCH.run,
        // so a difference in behaviour can only come from the installer program.
        for (const std::string &arch : {std::string(NATIVE_ARCH), arch_}) {
            std::vector<std::string> args = {"build", "-o", path(arch + ".run"), "--arch", arch,
                                             "--env",  "EDITION=gold", "--archive", path("tree"), "--script", script};
            args.insert(args.end(), extra.begin(), extra.end());
            RunResult build = run_kvpack(args);
            ASSERT_EQ(build.exit_status, 0) << build.describe();
        }
    }

    // Starts the emulator with the package as its first argument and the package's own arguments
    // after it, so that no handler for foreign programs is needed on this machine.
    RunResult run_foreign(const std::string &package, std::vector<std::string> args,
                          std::map<std::string, std::string> env = {}) const {
        RunOptions options;
        options.args = {package};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.set_env = std::move(env);
        // Emulated code runs far slower than native code, so the limit is generous.
        options.timeout_seconds = 240;
        return run_program(qemu_, options);
    }

    std::string arch_;  // the architecture under test
    std::string qemu_;  // its emulator
    // What SetUp found out once per architecture.
    inline static std::map<std::string, bool> probed_;
    // GoogleTest makes a new fixture object for every test, so only static members can carry the
    // results of the probe from one test to the next.
    inline static std::map<std::string, std::string> skips_, emulators_;
};

// The native install is the reference. The foreign package must produce the same tree with the
// default number of threads, with one and with two.
TEST_P(UnderEmulator, InstallsTheTreeTheNativePackageInstalls) {
    ASSERT_NO_FATAL_FAILURE(make_packages());
    RunOptions native;
    native.args = {"--target", path("native")};
    RunResult reference = run_program(path(std::string(NATIVE_ARCH) + ".run"), native);
    ASSERT_EQ(reference.exit_status, 0) << reference.describe();

    struct Case {
        std::string name;
        std::map<std::string, std::string> env;
    };
    const Case cases[] = {{"default", {}}, {"one-thread", {{"KVINSTALL_THREADS", "1"}}},
                          {"two-threads", {{"KVINSTALL_THREADS", "2"}}}};
    for (const Case &c : cases) {
        const std::string target = path("foreign-" + c.name);
        RunResult result = run_foreign(path(arch_ + ".run"), {"--target", target}, c.env);
        EXPECT_EQ(result.exit_status, 0) << c.name << result.describe();
        EXPECT_TRUE(result.out.ends_with("set up\n" + VERDICT_OK)) << c.name << result.describe();
        std::string expected_log = "root=" + target + "\n";
        EXPECT_EQ(read_file(target + "/setup.log"), expected_log) << c.name;
        // The log names its own target, so it is taken out of both sides once it has been checked:
        // here from the disk, below only from the snapshot. The native tree keeps its file for the
        // next round.
        fs::remove(target + "/setup.log");
        auto want = snapshot(path("native"));
        want.erase("setup.log");
        EXPECT_EQ(snapshot(target), want) << c.name;
    }
}

TEST_P(UnderEmulator, ListCheckAndVersionReportThePackageAndTheMachine) {
    ASSERT_NO_FATAL_FAILURE(make_packages());
    RunResult version = run_foreign(path(arch_ + ".run"), {"--version"});
    EXPECT_EQ(version.exit_status, 0) << version.describe();
    EXPECT_TRUE(version.out.rfind("KVINSTALL v1.007 ", 0) == 0) << version.out;
    EXPECT_TRUE(contains(version.out, "\narchitecture: " + arch_ + "\n")) << version.out;

    RunResult list = run_foreign(path(arch_ + ".run"), {"--list"});
    EXPECT_EQ(list.exit_status, 0) << list.describe();
    // One sample of each kind of thing a listing shows: the architecture, two archive members and
    // the environment setting.
    for (const std::string &part : {"architecture    " + arch_, std::string("bin/tool"), std::string("share/data.bin"), std::string("EDITION=gold")})
        EXPECT_TRUE(contains(list.out, part)) << part << "\n" << list.out;

    RunResult check = run_foreign(path(arch_ + ".run"), {"--check"});
    EXPECT_EQ(check.exit_status, 0) << check.describe();
}

// The same damage to the same archive body ends both machines' installs
// alike: refused by the package CRC before anything is written, or, with the
// CRC made right again, failed by the decoder with the failed verdict.
TEST_P(UnderEmulator, ACorruptBodyFailsAsNatively) {
    ASSERT_NO_FATAL_FAILURE(make_packages());
    struct Case {
        std::string name;
        bool crc_made_right;  // so the damage reaches the decoder
        int status;
        std::string said;
    };
    const Case cases[] = {{"crc-mismatch", false, 1, "Package is corrupt - file has failed checksum."},
                          {"decoder", true, FAILED_STATUS, VERDICT_FAILED}};
    for (const Case &c : cases) {
        // Keyed by architecture and thread count run together, and filled only in the decoder
        // case.
        std::map<std::string, std::string> outputs;
        for (const std::string &arch : {std::string(NATIVE_ARCH), arch_}) {
            const std::string copy = path(c.name + "-" + arch + ".run");
            fs::copy_file(path(arch + ".run"), copy);
            PackageLayout layout = read_package_layout(copy);
            // The records follow the build arguments: the environment setting, the archive, the
            // script. Index 1 is therefore the archive.
            ASSERT_EQ(layout.records.size(), 3u);
            const uint64_t in_archive = layout.records[1].body_offset() + layout.records[1].length / 2;
            const std::string byte = read_file(copy).substr(in_archive, 1);
            // XOR with a mask that is not zero always changes the byte, whatever it was, so the
            // damage is certain.
            patch_file(copy, in_archive, std::string(1, static_cast<char>(byte[0] ^ 0x5a)));
            if (c.crc_made_right) update_package_crc(copy);
            for (const std::string threads : {"1", "2"}) {
                // A fresh target for every run, so that nothing an earlier run left can affect the
                // next.
                const std::string target = path("t-" + c.name + "-" + arch + threads);
                std::map<std::string, std::string> env = {{"KVINSTALL_THREADS", threads}};
                RunResult result;
                if (arch == arch_) {
                    result = run_foreign(copy, {"--target", target}, env);
                } else {
                    RunOptions options;
                    options.args = {"--target", target};
                    options.set_env = env;
                    result = run_program(copy, options);
                }
                const std::string label = c.name + " " + arch + " threads " + threads;
                EXPECT_EQ(result.exit_status, c.status) << label << result.describe();
                EXPECT_TRUE(contains(result.out, c.said)) << label << result.describe();
                if (c.crc_made_right) outputs[arch + threads] = result.out;
            }
            if (arch == arch_) {
                // The check must notice both kinds of damage, the wrong checksum as well as the
                // body that only the decoder can fault.
                RunResult check = run_foreign(copy, {"--check"});
                EXPECT_NE(check.exit_status, 0) << c.name << check.describe();
            }
        }
        // Beyond status and message, the whole output of a decoder failure must be the same on
        // both machines. In the checksum case nothing was stored and both lookups give an empty
        // string.
        for (const std::string threads : {"1", "2"})
            EXPECT_EQ(outputs[arch_ + threads], outputs[NATIVE_ARCH + threads]) << c.name << " threads " << threads;
    }
}

TEST_P(UnderEmulator, ASignedPackageVerifiesAndInstalls) {
    // Writes vendor.key and vendor.pub, and must come before the packages are made, since the
    // build signs with the first. This machine's kvpack then verifies the foreign package with the
    // second.
    ASSERT_EQ(run_kvpack({"keygen", path("vendor")}).exit_status, 0);
    ASSERT_NO_FATAL_FAILURE(make_packages({"--sign", path("vendor.key")}));
    RunResult verify = run_kvpack({"verify", "--key", path("vendor.pub"), path(arch_ + ".run")});
    EXPECT_EQ(verify.exit_status, 0) << verify.describe();
    EXPECT_TRUE(contains(verify.out, "installer program: " + arch_ + "\n")) << verify.out;
    RunResult result = run_foreign(path(arch_ + ".run"), {"--target", path("signed")});
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_TRUE(result.out.ends_with(VERDICT_OK)) << result.describe();
    EXPECT_EQ(read_file(path("signed/bin/tool")), "#!/bin/sh\necho tool\n");
}

// As the native empty-root test, with the emulator in the root beside the package:
// no handler for foreign programs is registered, so the chroot must hold the
// emulator that starts it.
TEST_P(UnderEmulator, InstallsIntoARootThatHoldsNothingButThePackageAndTheEmulator) {
    std::string unshare;
    // There is no break, so if both paths exist the later one is used.
    for (const char *candidate : {"/usr/bin/unshare", "/bin/unshare"})
        if (fs::exists(candidate)) unshare = candidate;
    if (unshare.empty()) GTEST_SKIP() << "unshare(1) is not installed (Debian: util-linux)";
    RunOptions probe;
    // -r maps the user to root in a new user namespace, which is what permits chroot without
    // privileges. Some systems forbid this, so the harmless chroot to / is tried first and a
    // failure skips the test.
    probe.args = {"-r", "chroot", "/", "true"};
    RunResult allowed = run_program(unshare, probe);
    if (allowed.exit_status != 0) GTEST_SKIP() << "unprivileged user namespaces are not allowed here";

    // Needed here for the tree it lays out, which is both the source of the package built below
    // and the expected result.
    ASSERT_NO_FATAL_FAILURE(make_packages());
    const std::string root = path("root");
    const std::string emulator_name = fs::path(qemu_).filename().string();
    fs::create_directories(root);
    fs::copy_file(path(arch_ + ".run"), root + "/package.run");
    // The root holds no shared libraries, so the emulator has to be a static program to start in
    // there.
    fs::copy_file(qemu_, root + "/" + emulator_name);
    // A program-less setup record would need a shell: this package has only the archive.
    RunResult build = run_kvpack({"build", "-o", root + "/package.run", "--arch", arch_, "--archive", path("tree")});
    ASSERT_EQ(build.exit_status, 0) << build.describe();

    RunOptions options;
    // The paths after chroot are those seen from inside the new root.
    options.args = {"-r", "chroot", root, "/" + emulator_name, "/package.run", "-program", "/package.run"};
    // Directories named by the outer environment do not exist in the new root, so these variables
    // must not be passed in.
    options.unset_env = {"TEMP", "TMP"};
    options.timeout_seconds = 240;
    RunResult result = run_program(unshare, options);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_TRUE(result.out.ends_with(VERDICT_OK)) << result.describe();
    // With the two helpers gone the root must equal the source tree exactly, so a temporary file
    // or directory left behind by the installer fails the test.
    fs::remove(root + "/package.run");
    fs::remove(root + "/" + emulator_name);
    EXPECT_EQ(snapshot(root), snapshot(path("tree")));
}

INSTANTIATE_TEST_SUITE_P(ForeignArch, UnderEmulator, ::testing::ValuesIn(foreign_architectures()), arch_test_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(UnderEmulator);

}  // namespace
