// The installer program as it is shipped: statically linked and
// self-contained, found by kvpack in the build tree and after installation,
// and able to install in a root directory that holds nothing but the package.
#include <elf.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/elf_file.hpp"
#include "e2e/foreign_architectures.hpp"
#include "e2e/harness.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kvtest::e2e;
using kvtest::read_file;
using kvtest::write_file;


#ifdef KV_STATIC_STUB_PATH
// Two separate flags, because a build can make the static program and still give kvpack another
// default; static_stub_arguments then has to ask for it with --stub.
constexpr bool STATIC_STUB_BUILT = true;
const std::string STATIC_STUB = KV_STATIC_STUB_PATH;
const std::string STATIC_STUB_UNSTRIPPED = KV_STATIC_STUB_UNSTRIPPED_PATH;
const std::string STATIC_PROBE = KV_STATIC_PROBE_PATH;
constexpr bool DEFAULT_STUB_IS_STATIC = KV_DEFAULT_STUB_IS_STATIC;
#else
// The same names exist here so that the tests compile in either build. A test that needs the
// static program checks STATIC_STUB_BUILT first and reports itself skipped, rather than
// disappearing from the test list.
constexpr bool STATIC_STUB_BUILT = false;
const std::string STATIC_STUB, STATIC_STUB_UNSTRIPPED, STATIC_PROBE;
constexpr bool DEFAULT_STUB_IS_STATIC = false;
#endif
const char *const NO_STATIC_STUB = "this build makes no static installer program (KV_STATIC_STUB=OFF)";

// Covers runs that need no answers on standard input and no changed environment; run_in_root fills
// in its own RunOptions because it needs both.
RunOptions options_of(std::vector<std::string> args, std::string cwd = "", int timeout_seconds = 60) {
    RunOptions options;
    options.args = std::move(args);
    options.cwd = std::move(cwd);
    options.timeout_seconds = timeout_seconds;
    return options;
}


// Record arguments that put the static installer program in front: none when
// it is the default anyway (so the default itself is what gets tested).
std::vector<std::string> static_stub_arguments() {
    if (DEFAULT_STUB_IS_STATIC) return {};
    return {"--stub", STATIC_STUB};
}

// ASSERT_EQ returns from this function alone, so after a failed chmod the caller carries on,
// though the test is already marked as failed.
void put_file(const std::string &path, const std::string &content, mode_t mode) {
    fs::create_directories(fs::path(path).parent_path());
    write_file(path, content);
    // Set explicitly because the mode of a newly created file depends on the umask, while
    // expect_payload_installed compares the installed program with exactly 0755.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A small tree to install: a program and a document.
std::string make_payload(const kvtest::TempDir &dir) {
    // May be called again on the same directory: it rewrites the same two files, as happens on
    // each pass of the setup script test.
    std::string root = dir / "payload";
    put_file(root + "/bin/hello", "#!/bin/sh\necho hello\n", 0755);
    put_file(root + "/share/doc/readme", "read me\n", 0644);
    return root;
}

// The counterpart of make_payload: paths, contents and the mode 0755 are repeated here, so a
// change to one function needs the same change in the other.
void expect_payload_installed(const std::string &below) {
    EXPECT_EQ(read_file(below + "/bin/hello"), "#!/bin/sh\necho hello\n");
    // The mask keeps the set-user-ID, set-group-ID and sticky bits as well, so a stray one of
    // those fails the comparison too.
    EXPECT_EQ(fs::status(below + "/bin/hello").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_EQ(read_file(below + "/share/doc/readme"), "read me\n");
}

// ----------------------------------------------------- the static program

TEST(StaticInstallerProgram, NeedsNoSharedLibraryAndRunsOnLinux32) {
    if (!STATIC_STUB_BUILT) GTEST_SKIP() << NO_STATIC_STUB;
    // The reader must see what a dynamic program needs, or its silence below
    // would prove nothing.
    ElfFacts dynamic = read_elf(kvinstall_path());
    ASSERT_TRUE(dynamic.valid);
    EXPECT_TRUE(dynamic.has_interpreter);
    EXPECT_FALSE(dynamic.needed.empty());

    // The unstripped copy is held to the same facts, since the tests below search its symbols in
    // place of the shipped program's.
    for (const std::string &program : {STATIC_STUB, STATIC_STUB_UNSTRIPPED}) {
        ElfFacts elf = read_elf(program);
        ASSERT_TRUE(elf.valid) << program;
        EXPECT_EQ(elf.machine, EM_X86_64) << program;
        EXPECT_FALSE(elf.has_interpreter) << program;
        EXPECT_FALSE(elf.has_dynamic_section) << program;
        EXPECT_TRUE(elf.needed.empty()) << program;
        // An ASSERT, because the next line dereferences the optional.
        ASSERT_TRUE(elf.minimum_kernel.has_value()) << program;
        // Vectors compare element by element as numbers: {2, 6, 32} passes because 2 < 3, while
        // {3, 10, 0} fails because 10 > 2, which a comparison as text would get wrong.
        EXPECT_LE(*elf.minimum_kernel, (std::vector<uint32_t>{3, 2, 0})) << program;
    }
    EXPECT_TRUE(read_elf(STATIC_STUB).symbols.empty()) << "the shipped program is stripped";

    // The limit below is 1280 * 1024 = 1310720 bytes. The size is printed and recorded on passing
    // runs too, so growth can be followed before it reaches the limit.
    const auto size = fs::file_size(STATIC_STUB);
    std::printf("Static installer program %s: %ju bytes (%ju KiB) stripped\n", STATIC_STUB.c_str(),
                static_cast<uintmax_t>(size), static_cast<uintmax_t>(size / 1024));
    ::testing::Test::RecordProperty("stripped_bytes", std::to_string(size));
    // Both decoders (bzip2 and Zstandard, about 290 KiB of the program), the
    // package's own inspection, the receipts' SHA-256 and the journal of an
    // unfinished run fit in this budget.
    EXPECT_LE(size, 1280u * 1024) << "the installer program outgrew its 1.25 MiB";
}

// The installer looks up no host names. Linked statically, one call that
// does (gethostid is enough) brings in the C library's whole resolver: the
// name-service switch, its DNS client and files modules, about 80 KB.
TEST(StaticInstallerProgram, LinksNoHostNameResolver) {
    if (!STATIC_STUB_BUILT) GTEST_SKIP() << NO_STATIC_STUB;
    // The unstripped copy is read because the shipped one has no symbol table left to search.
    ElfFacts elf = read_elf(STATIC_STUB_UNSTRIPPED);
    ASSERT_TRUE(elf.valid);
    // With an empty list the loop below would check nothing and pass.
    ASSERT_FALSE(elf.symbols.empty()) << "the symbol table was not read";
    // Parts of names are searched for, not whole names, so variants with a prefix or suffix, such
    // as gethostbyname_r, are caught as well.
    for (const std::string &symbol : elf.symbols)
        for (const char *part : {"gethostid", "gethostbyname", "getaddrinfo", "_nss_dns_", "_nss_files_gethost"})
            EXPECT_EQ(symbol.find(part), std::string::npos) << symbol;
}

// Guards the size of the program: one use of std::cout, or just the initialiser that including
// <iostream> can bring, links in the stream and locale code. That initialiser's symbol
// _ZNSt8ios_base4InitC1Ev, for example, contains "St8ios_base", where 8 is the length of
// "ios_base".
TEST(StaticInstallerProgram, LinksNoStreamsOrLocaleMachinery) {
    if (!STATIC_STUB_BUILT) GTEST_SKIP() << NO_STATIC_STUB;
    ElfFacts elf = read_elf(STATIC_STUB_UNSTRIPPED);
    ASSERT_TRUE(elf.valid);
    bool has_main = false;
    for (const std::string &symbol : elf.symbols) {
        // main is in any complete program, so finding it shows that the list was really read and
        // that the absence of the other names means something.
        has_main = has_main || symbol == "main";
        // Mangled names of std::ios_base, std::locale and the stream classes.
        for (const char *part : {"St8ios_base", "St6locale", "basic_ostream", "basic_istream", "basic_ios"})
            EXPECT_EQ(symbol.find(part), std::string::npos) << symbol;
    }
    EXPECT_TRUE(has_main) << "the symbol table was not read";
}

// The receipts hash with libsodium's SHA-256; nothing else of the library
// belongs in the program. Its start-up code, once linked, brings every
// implementation it dispatches between (about 190 KB).
TEST(StaticInstallerProgram, LinksNoCryptographyButSha256) {
    if (!STATIC_STUB_BUILT) GTEST_SKIP() << NO_STATIC_STUB;
    ElfFacts elf = read_elf(STATIC_STUB_UNSTRIPPED);
    ASSERT_TRUE(elf.valid);
    bool has_sha256 = false;
    for (const std::string &symbol : elf.symbols) {
        // Matched in full, unlike the unwanted parts below, and used twice over: it proves the
        // symbols were read and that the receipts' hash is still linked. sodium_memzero is not
        // among the unwanted names, because the program defines its own in
        // stub/sodium_memzero.cpp.
        has_sha256 = has_sha256 || symbol == "crypto_hash_sha256_init";
        for (const char *part : {"sodium_init", "randombytes", "_pick_best_implementation", "crypto_pwhash",
                                 "crypto_stream", "crypto_scalarmult", "crypto_generichash", "crypto_onetimeauth"})
            EXPECT_EQ(symbol.find(part), std::string::npos) << symbol;
    }
    EXPECT_TRUE(has_sha256) << "the receipts' hash is not linked";
}

// A package starts with the installer program, so a copy of the marker inside that program would
// come before the package's own, and a search from the front would meet the wrong one first.
TEST(StaticInstallerProgram, HoldsNoCopyOfThePackageMarker) {
    if (!STATIC_STUB_BUILT) GTEST_SKIP() << NO_STATIC_STUB;
    for (const std::string &program : {STATIC_STUB, STATIC_STUB_UNSTRIPPED})
        EXPECT_EQ(read_file(program).find(package_marker()), std::string::npos) << program;
}

// ------------------------------------------------ kvpack's installer program

TEST(KvpackInstallerProgram, VerboseBuildsSayWhichOneWasUsed) {
    kvtest::TempDir dir;
    const std::string payload = make_payload(dir);
    // kvpack prints the path with symbolic links resolved, so the expected line needs the
    // canonical form, or a build tree reached through a link would fail the comparison.
    const std::string default_real = fs::canonical(default_stub_path()).string();
    struct Case {
        std::vector<std::string> extra;
        std::string stub_line;
    };
    const Case cases[] = {
        {{}, "kvpack: installer program " + default_real + " (the default, beside kvpack)\n"},
        {{"--stub", kvinstall_path()},
         "kvpack: installer program " + fs::canonical(kvinstall_path()).string() + " (given with --stub)\n"},
    };
    // Both cases write the same dir / "pkg", so its size is read after each build. The whole
    // output is compared: exactly two lines, with "1 record" for the single --archive.
    for (const Case &c : cases) {
        std::vector<std::string> args = {"build", "-v", "-o", dir / "pkg", "--archive", payload};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult result = run_kvpack(args);
        ASSERT_EQ(result.exit_status, 0) << result.describe();
        EXPECT_EQ(result.out, c.stub_line + "kvpack: wrote " + (dir / "pkg") + ": " +
                                  std::to_string(fs::file_size(dir / "pkg")) + " bytes, 1 record\n");
    }
    // Without -v kvpack says nothing (about a package it has no warning for).
    RunResult quiet = run_kvpack({"build", "-o", dir / "pkg", "--env", "A=1"});
    // The joined text is empty only if both streams are, so one comparison covers the two.
    EXPECT_EQ(quiet.out + quiet.err, "") << quiet.describe();
}

TEST(KvpackInstallerProgram, WithoutOneKvpackSaysWhereItLookedAndWhatToDo) {
    kvtest::TempDir dir;
    fs::create_directories(dir / "bin");
    // kvpack looks for the installer program relative to its own place. Copied alone into dir/bin,
    // it has neither dir/libexec/kvinstall/kvinstall nor dir/bin/kvinstall to find, and the
    // message must name both.
    fs::copy_file(kvpack_path(), dir / "bin/kvpack");
    RunResult result = run_program(dir / "bin/kvpack", options_of({"build", "-o", dir / "pkg", "--env", "A=1"}));
    EXPECT_EQ(result.exit_status, 1) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("no installer program found"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(dir / "libexec/kvinstall/kvinstall"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(dir / "bin/kvinstall"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("--stub PATH"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(dir / "pkg"));
}

// The version is written out in both expectations, and again in command_line_test.cpp, so a new
// version number has to be changed in all of these places.
TEST(KvpackInstallerProgram, KvpackAndTheInstallerShowTheSameVersion) {
    RunResult version = run_kvpack({"--version"});
    EXPECT_EQ(version.exit_status, 0) << version.describe();
    EXPECT_EQ(version.out, "kvpack v1.007\n");

    kvtest::TempDir dir;
    ASSERT_TRUE(build_package(dir / "pkg", {"--env", "A=1"}));
    RunResult banner = run_program(dir / "pkg", options_of({}, dir.path()));
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with"; a banner further on in the text would give npos.
    EXPECT_EQ(banner.err.rfind("KVINSTALL v1.007 ", 0), 0u) << banner.describe();
}

// The installed layout: bin/kvpack finds libexec/kvinstall/kvinstall.
TEST(InstalledLayout, KvpackFromThePrefixBuildsPackagesThatInstall) {
    kvtest::TempDir dir;
    const std::string prefix = dir / "prefix";
    // Installs from the build tree the tests belong to, so that tree must be completely built.
    // Copying gets 120 seconds instead of the usual 60.
    RunResult install = run_program(KV_CMAKE_COMMAND, options_of({"--install", KV_BUILD_DIR, "--prefix", prefix}, "", 120));
    ASSERT_EQ(install.exit_status, 0) << install.describe();
    const std::string stub = prefix + "/libexec/kvinstall/kvinstall";
    // is_regular_file follows symbolic links, so stub passes here although it is itself a link, as
    // checked below.
    for (const std::string &file : {prefix + "/bin/kvpack", stub, prefix + "/share/man/man1/kvinstall.1",
                                    prefix + "/share/man/man1/kvpack.1"})
        EXPECT_TRUE(fs::is_regular_file(file)) << file;
    EXPECT_EQ(read_file(stub), read_file(STATIC_STUB_BUILT ? STATIC_STUB : kvinstall_path()))
        << "the installed program is the one packages should start with";
    // Each architecture's program in a directory of its own; the machine's
    // own is also where installations of one architecture had it.
    EXPECT_EQ(fs::read_symlink(stub), std::string(NATIVE_ARCH) + "/kvinstall");
    for (const foreign_architecture &arch : FOREIGN_ARCHITECTURES) {
        // An entry without a name, or with an empty path to its program, is passed over, so on a
        // build with no foreign programs the loop checks nothing. The name is tested first.
        if (!arch.name || !arch.stub[0]) continue;
        const std::string name = arch.name;
        const std::string installed = prefix + "/libexec/kvinstall/" + name + "/kvinstall";
        EXPECT_EQ(read_file(installed), read_file(arch.stub)) << name;
        // The foreign package is built but not run, so the test needs no emulator for the other
        // architecture.
        RunResult foreign = run_program(prefix + "/bin/kvpack", options_of({"build", "-v", "--arch", name, "-o",
                                                                         dir / (name + ".run"), "--env", "A=1"}));
        ASSERT_EQ(foreign.exit_status, 0) << foreign.describe();
        EXPECT_EQ(foreign.out.rfind("kvpack: installer program " + fs::canonical(installed).string() + " (for " +
                                        name + ", installed with kvpack)\n",
                                    0),
                  0u)
            << foreign.out;
    }

    const std::string payload = make_payload(dir);
    const std::string package = dir / "pkg.run";
    RunResult build = run_program(prefix + "/bin/kvpack", options_of({"build", "-v", "-o", package, "--archive", payload}));
    ASSERT_EQ(build.exit_status, 0) << build.describe();
    // The default is reported as the file in the architecture's own directory, not as the link
    // libexec/kvinstall/kvinstall that leads to it.
    EXPECT_EQ(build.out.rfind("kvpack: installer program " + fs::canonical(prefix + "/libexec/kvinstall/x86_64/kvinstall").string() +
                                  " (the default, installed with kvpack)\n", 0),
              0u)
        << build.out;

    fs::create_directories(dir / "target");
    // Without --target or a dialogue, the package installs into its working directory, which
    // therefore has to exist before the run.
    RunResult run = run_program(package, options_of({}, dir / "target"));
    EXPECT_EQ(run.exit_status, 0) << run.describe();
    EXPECT_TRUE(run.out.ends_with(VERDICT_OK)) << run.describe();
    expect_payload_installed(dir / "target");
}

// ----------------------------------------------------------- empty root

// Runs packages as /package.run in a root directory of their own, through an
// unprivileged user namespace (unshare -r) and chroot.
class EmptyRoot : public ::testing::Test {
  protected:
    // A skip here also keeps the test body from running, so the tests can rely on unshare_ being
    // set and on the root directory being there.
    void SetUp() override {
        if (!STATIC_STUB_BUILT) GTEST_SKIP() << NO_STATIC_STUB;
        for (const char *candidate : {"/usr/bin/unshare", "/bin/unshare"})
            if (fs::exists(candidate)) unshare_ = candidate;
        if (unshare_.empty()) GTEST_SKIP() << "unshare(1) is not installed (Debian: util-linux)";
        // Having unshare installed does not mean the kernel permits its use, so the same
        // combination of -r and chroot is tried once on the real root with a harmless command.
        RunResult probe = run_program(unshare_, options_of({"-r", "chroot", "/", "true"}));
        if (probe.exit_status != 0)
            GTEST_SKIP() << "unprivileged user namespaces are not allowed here (unshare -r chroot: "
                         << probe.err.substr(0, probe.err.find('\n')) << ")";
        fs::create_directories(root());
    }

    std::string root() const { return dir_ / "root"; }
    std::string package() const { return root() + "/package.run"; }

    // The static program goes in front because a dynamic one could not start: the root holds
    // neither the loader nor the shared libraries it would ask for.
    bool build(std::vector<std::string> records) const {
        std::vector<std::string> args = static_stub_arguments();
        args.insert(args.end(), records.begin(), records.end());
        return build_package(package(), args);
    }

    // chroot changes to the new "/" before starting the package, so that is the working directory
    // and, without --target, the install directory. The root has no /proc, and the package's path
    // is given with -program as seen from inside; on the host the same file is package().
    RunResult run_in_root(const std::string &answers) const {
        RunOptions options;
        options.args = {"-r", "chroot", root(), "/package.run", "-program", "/package.run"};
        options.stdin_text = answers;
        options.unset_env = {"TEMP", "TMP"};  // the host's directories do not exist in there
        return run_program(unshare_, options);
    }

    // Paths are relative to the root and include directories. They are sorted because a directory
    // iterator gives entries in no particular order, while the tests compare whole lists.
    std::vector<std::string> entries_of_root() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::recursive_directory_iterator(root()))
            names.push_back(fs::relative(entry.path(), root()).string());
        std::sort(names.begin(), names.end());
        return names;
    }

    kvtest::TempDir dir_;
    std::string unshare_;
};

TEST_F(EmptyRoot, APackageInstallsItsArchiveAndRunsItsProgram) {
    // STATIC_PROBE has to be static for the same reason as the installer: it is started inside the
    // root, where no library can be loaded.
    ASSERT_TRUE(build({"--archive", make_payload(dir_), "--program", STATIC_PROBE}));
    // The starting point for the list at the end: whatever else appears there was made by the run.
    ASSERT_EQ(entries_of_root(), std::vector<std::string>{"package.run"});

    RunResult result = run_in_root("");
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_NE(result.out.find("probe ran\n"), std::string::npos) << result.describe();
    EXPECT_TRUE(result.out.ends_with(VERDICT_OK)) << result.describe();
    expect_payload_installed(root());
    EXPECT_EQ(read_file(root() + "/probe.out"), "args:0:\ncwd:/\n");
    // An exact list, so a temporary file or directory left anywhere in the root would show up as
    // an extra name and fail the test.
    EXPECT_EQ(entries_of_root(), (std::vector<std::string>{"bin", "bin/hello", "package.run", "probe.out", "share",
                                                          "share/doc", "share/doc/readme"}))
        << "the temporary program is gone";
}

TEST_F(EmptyRoot, AWelcomeAnswerWithTildeUserResolvesThroughTheRootsPasswd) {
    // The home given for nobody is an unusual one, so seeing it in the output shows that the
    // root's own passwd was read and not the host's.
    put_file(root() + "/etc/passwd",
             "root:x:0:0:root:/root:/bin/sh\n"
             "nobody:x:65534:65534:nobody:/homes/nobody:/usr/sbin/nologin\n",
             0644);
    // The home exists and only x below it is missing, so the dialogue has to ask about
    // /homes/nobody/x.
    fs::create_directories(root() + "/homes/nobody");
    put_file(dir_ / "welcome.txt", "Welcome to the empty root.\n", 0644);
    ASSERT_TRUE(build({"--welcome", dir_ / "welcome.txt", "--archive", make_payload(dir_)}));

    // The first line answers the question for a directory, "~nobody/x" becoming /homes/nobody/x;
    // the "y" agrees to create it.
    RunResult result = run_in_root("~nobody/x\ny\n");
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_NE(result.out.find("The install directory [/homes/nobody/x] does not exist."), std::string::npos)
        << result.describe();
    EXPECT_TRUE(result.out.ends_with(VERDICT_OK)) << result.describe();
    expect_payload_installed(root() + "/homes/nobody/x");
}

// A setup script needs a shell, and nothing else when it keeps to built-ins.
TEST_F(EmptyRoot, ASetupScriptRunsWithNothingButAStaticShell) {
    const std::string shell = "/bin/busybox";
    // A busybox that names an interpreter is dynamic and could not start in the root, so it counts
    // as no shell at all.
    if (!fs::exists(shell) || read_elf(shell).has_interpreter)
        GTEST_SKIP() << "no static shell to put in the root (/bin/busybox from busybox-static)";
    fs::create_directories(root() + "/bin");
    // busybox chooses what to be from the name it is started under, so a copy called sh acts as
    // the shell.
    fs::copy_file(shell, root() + "/bin/sh");
    // printf and echo are built into the shell, so no other program is needed. With INSTALL_ROOT
    // set to "/", the script writes to "//script.out", which is the same file as /script.out, and
    // its content is "root=/".
    const std::string body = "printf 'root=%s\\n' \"$INSTALL_ROOT\" > \"$INSTALL_ROOT/script.out\"\necho script ran\n";
    // Once with and once without a "#!" line: the kernel refuses to execute a text file that lacks
    // one, so the second form works only if it is handed to the shell.
    for (const std::string &script : {"#!/bin/sh\n" + body, body}) {
        put_file(dir_ / "setup.sh", script, 0644);
        ASSERT_TRUE(build({"--archive", make_payload(dir_), "--script", dir_ / "setup.sh"}));
        RunResult result = run_in_root("");
        EXPECT_EQ(result.exit_status, 0) << result.describe();
        EXPECT_NE(result.out.find("script ran\n"), std::string::npos) << result.describe();
        EXPECT_TRUE(result.out.ends_with(VERDICT_OK)) << result.describe();
        EXPECT_EQ(read_file(root() + "/script.out"), "root=/\n") << script;
        expect_payload_installed(root());
        // Removed so that the second pass cannot succeed on the file the first one wrote. The
        // payload stays, so the second run installs over existing files.
        fs::remove(root() + "/script.out");
    }
}

}  // namespace
