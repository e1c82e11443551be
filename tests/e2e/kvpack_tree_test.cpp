// kvpack on trees as vendors have them: long names, symbolic links, many
// problems at once, interruptions and progress on a terminal.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/scratch_fixture.hpp"
#include "e2e/tar_stream.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace kvtest::e2e;
using kvtest::read_file;
using kvtest::write_file;
namespace fs = std::filesystem;


class KvpackTree : public ScratchTest {
  protected:

    // The archive of a package's only archive record: whole names to data
    // (directories end in "/" and have no data).
    std::map<std::string, std::string> archived(const std::string &package, size_t record = 0) const {
        PackageRecord r = read_package_layout(package).records.at(record);
        std::string body = read_file(package).substr(r.body_offset(), r.length);
        std::map<std::string, std::string> names;
        for (const TarEntry &entry : parse_tar(bunzip2(body))) names[entry.path()] = entry.data;
        return names;
    }

    RunResult kvpack_build(const std::string &output, std::vector<std::string> records) const {
        std::vector<std::string> args = {"build", "-o", output};
        args.insert(args.end(), records.begin(), records.end());
        return run_kvpack(args);
    }

    // Runs the package in a new directory "install" below the scratch
    // directory, with TEMP set to the scratch directory.
    RunResult install(const std::string &package) const {
        fs::create_directories(path("install"));
        RunOptions options;
        options.cwd = path("install");
        options.set_env["TEMP"] = dir_.path();
        return run_program(package, options);
    }
};

// Names as the tree holds them, relative to its root.
std::map<std::string, std::string> tree_contents(const std::string &root) {
    std::map<std::string, std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        std::string name = fs::relative(entry.path(), root).string();
        if (entry.is_directory()) names[name + "/"] = "";
        else names[name] = read_file(entry.path().string());
    }
    return names;
}

TEST_F(KvpackTree, LongNamesGoIntoTheUstarPrefixSplitAtASlash) {
    const std::string a90(90, 'a'), b60(60, 'b'), c48(48, 'c');
    const std::string p77(77, 'p'), q77(77, 'q'), r100(100, 'r');
    struct long_name {
        std::string name;
        std::string prefix;  // expected prefix field
        std::string field;   // expected name field
    };
    const std::vector<long_name> names = {
        {std::string(100, 'n'), "", std::string(100, 'n')},             // fills the name field exactly
        {a90 + "/" + b60 + "/" + c48, a90 + "/" + b60, c48},                // 200 bytes
        {p77 + "/" + q77 + "/" + r100, p77 + "/" + q77, r100},              // 155 + 100, the most there is
        {p77 + "/" + q77 + "/", p77, q77 + "/"},                           // the directory of the one above
        {std::string(99, 's') + "/" + std::string(100, 't'), std::string(99, 's'), std::string(100, 't')},
    };
    std::string tree = path("tree");
    for (const long_name &n : names)
        if (n.name.back() != '/') file("tree/" + n.name, "content of " + n.name.substr(0, 20));
    std::string pkg = path("pkg");
    ASSERT_TRUE(build_package(pkg, {"--archive", tree}));

    PackageRecord r = read_package_layout(pkg).records.at(0);
    std::vector<TarEntry> entries = parse_tar(bunzip2(read_file(pkg).substr(r.body_offset(), r.length)));
    std::map<std::string, TarEntry> by_path;
    for (const TarEntry &entry : entries) by_path[entry.path()] = entry;
    for (const long_name &n : names) {
        ASSERT_EQ(by_path.count(n.name), 1u) << n.name.size() << "-byte name missing";
        EXPECT_EQ(by_path[n.name].prefix, n.prefix) << n.name;
        EXPECT_EQ(by_path[n.name].name, n.field) << n.name;
    }
    EXPECT_EQ(archived(pkg), tree_contents(tree));
    // kvpack's own check agrees that the installer reproduces them.
    RunResult verified = run_kvpack({"verify", pkg});
    EXPECT_EQ(verified.exit_status, 0) << verified.describe();

    // Installed under exactly these names, and reported under them.
    RunResult result = install(pkg);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_EQ(result.out.substr(result.out.size() - VERDICT_OK.size()), VERDICT_OK) << result.out;
    EXPECT_EQ(tree_contents(path("install")), tree_contents(tree));
    for (const long_name &n : names)
        EXPECT_NE(result.out.find("Extracting " + n.name + " .. "), std::string::npos) << n.name;
}

// Names that no split makes fit, and every other kind of entry the installer
// could not reproduce, are all listed in one run, before anything is packed.
TEST_F(KvpackTree, EveryNameThatCannotBePackedIsListedAtOnce) {
    const std::string tree = path("tree");
    file("tree/fine.txt", "fine");
    const std::vector<std::string> bad = {
        file("tree/" + std::string(101, 'f'), ""),                                              // component too long
        file("tree/" + std::string(99, 'x') + "/" + std::string(99, 'y') + "/z.txt", ""),  // prefix too long
        path("tree/link"),
        path("tree/sub/fifo"),
    };
    fs::create_symlink("fine.txt", path("tree/link"));
    file("tree/hard-one", "1");
    fs::create_directories(path("tree/sub2"));
    fs::create_directories(path("tree/sub"));
    fs::create_hard_link(path("tree/hard-one"), path("tree/sub2/hard-two"));
    ASSERT_EQ(::mkfifo(path("tree/sub/fifo").c_str(), 0644), 0);
    fs::create_directories(path("out"));

    RunResult result = kvpack_build(path("out/pkg"), {"--archive", tree, "--archive10", path("tree/sub")});
    EXPECT_EQ(result.exit_status, 1) << result.describe();
    // The fifo is in both trees. Hard-linked files are no problem: each name
    // is packed as a file of its own.
    EXPECT_NE(result.err.find("kvpack: cannot pack 5 names:\n"), std::string::npos) << result.err;
    for (const std::string &name : bad) EXPECT_NE(result.err.find("  " + name + " "), std::string::npos) << name;
    EXPECT_EQ(result.err.find("hard-"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("fine.txt "), std::string::npos) << result.err;
    EXPECT_TRUE(fs::is_empty(path("out")));

    // Past 50 problems the rest are counted.
    fs::create_directories(path("many"));
    for (int i = 0; i < 60; ++i) fs::create_symlink("fine.txt", path("many/link" + std::to_string(100 + i)));
    result = kvpack_build(path("out/pkg"), {"--archive", path("many")});
    EXPECT_EQ(result.exit_status, 1) << result.describe();
    EXPECT_NE(result.err.find("kvpack: cannot pack 60 names:\n"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(path("many/link149") + " "), std::string::npos);
    EXPECT_EQ(result.err.find(path("many/link150") + " "), std::string::npos);
    EXPECT_NE(result.err.find("  ... and 10 more\n"), std::string::npos) << result.err;
    EXPECT_TRUE(fs::is_empty(path("out")));
}

TEST_F(KvpackTree, DereferenceStoresCopiesOfWhatLinksInsideTheTreePointTo) {
    const std::string tree = path("tree");
    file("tree/real/file.txt", "the file\n", 0640);
    file("tree/real/sub/tool", "#!/bin/sh\n", 0755);
    fs::create_symlink("real/file.txt", path("tree/file-link"));       // a file, relative
    fs::create_symlink(path("tree/real"), path("tree/dir-link"));      // a directory, absolute but inside
    fs::create_symlink("../file.txt", path("tree/real/sub/up-link"));  // through a parent
    fs::create_symlink("file-link", path("tree/link-to-link"));        // a chain

    std::string pkg = path("pkg");
    RunResult without = kvpack_build(pkg, {"--archive", tree});
    EXPECT_EQ(without.exit_status, 1);
    EXPECT_NE(without.err.find("kvpack: cannot pack 4 names:\n"), std::string::npos) << without.err;
    EXPECT_NE(without.err.find("--dereference"), std::string::npos) << without.err;

    ASSERT_TRUE(build_package(pkg, {"--dereference", "--archive", tree}));
    std::map<std::string, std::string> expected = {
        {"dir-link/", ""},
        {"dir-link/file.txt", "the file\n"},
        {"dir-link/sub/", ""},
        {"dir-link/sub/tool", "#!/bin/sh\n"},
        {"dir-link/sub/up-link", "the file\n"},
        {"file-link", "the file\n"},
        {"link-to-link", "the file\n"},
        {"real/", ""},
        {"real/file.txt", "the file\n"},
        {"real/sub/", ""},
        {"real/sub/tool", "#!/bin/sh\n"},
        {"real/sub/up-link", "the file\n"},
    };
    EXPECT_EQ(archived(pkg), expected);

    // Installed, the copies are plain files and directories with the modes
    // of what the links point to.
    RunResult result = install(pkg);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_EQ(tree_contents(path("install")), expected);
    struct stat status;
    ASSERT_EQ(::lstat(path("install/dir-link/sub/tool").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    ASSERT_EQ(::lstat(path("install/file-link").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_F(KvpackTree, DereferenceStillRefusesLinksOutOfTheTreeDanglingLinksAndLoops) {
    const std::string tree = path("tree");
    file("tree/ok.txt", "ok");
    file("outside.txt", "outside");
    file("tree2/file.txt", "beside");
    struct refused_link {
        std::string link;
        std::string target;
        std::string reason;
    };
    const std::vector<refused_link> links = {
        {"tree/out-relative", "../outside.txt", "outside the tree"},
        {"tree/out-absolute", path("outside.txt"), "outside the tree"},
        {"tree/out-dir", "/etc", "outside the tree"},
        // A sibling whose name begins with the tree's name is still outside it.
        {"tree/out-sibling", "../tree2/file.txt", "outside the tree"},
        {"tree/out-sibling-absolute", path("tree2"), "outside the tree"},
        {"tree/dangling", "no-such-file", "dangling"},
        {"tree/self", "self", "loop"},
        {"tree/sub/parent", "..", "loop"},
        {"tree/sub/root", path("tree"), "loop"},
    };
    fs::create_directories(path("tree/sub"));
    for (const refused_link &l : links) fs::create_symlink(l.target, path(l.link));
    fs::create_directories(path("out"));
    RunResult result = kvpack_build(path("out/pkg"), {"--dereference", "--archive", tree});
    EXPECT_EQ(result.exit_status, 1) << result.describe();
    EXPECT_NE(result.err.find("kvpack: cannot pack " + std::to_string(links.size()) + " names:\n"), std::string::npos)
        << result.err;
    for (const refused_link &l : links) {
        size_t at = result.err.find("  " + path(l.link) + " ");
        ASSERT_NE(at, std::string::npos) << l.link << "\n" << result.err;
        std::string line = result.err.substr(at, result.err.find('\n', at) - at);
        EXPECT_NE(line.find(l.reason), std::string::npos) << line;
    }
    EXPECT_TRUE(fs::is_empty(path("out")));
}

// The installer would give a set-user-ID or set-group-ID bit to what it
// installs: a tree, an archive re-packed from another and a tarball stored as
// it is all refuse such a file or directory, naming it, and pack nothing.
TEST_F(KvpackTree, SetIdBitsAreRefusedByEveryWayOfPacking) {
    file("src/plain.txt", "plain\n");
    file("src/bin/tool", "#!/bin/sh\n", 04755);
    file("src/shared/notes", "n\n");
    ASSERT_EQ(::chmod(path("src/shared").c_str(), 02775), 0);
    ASSERT_EQ(::chmod(path("src/bin").c_str(), 0755), 0);
    RunOptions tar;
    tar.args = {"-c", "cd '" + path("src") + "' && tar --format=ustar -cf '" + path("src.tar") +
                          "' plain.txt bin shared && bzip2 -k '" + path("src.tar") + "'"};
    ASSERT_EQ(run_program("/bin/sh", tar).exit_status, 0);
    struct way {
        std::vector<std::string> record;
        std::string tool;    // how the file is named on its line
        std::string shared;  // how the directory is
    };
    const std::vector<way> ways = {
        {{"--archive", path("src")}, "  " + path("src/bin/tool") + " is refused: ",
         "  " + path("src/shared") + " is refused: "},
        {{"--archive-from", path("src.tar")}, "  " + path("src.tar") + ": bin/tool is refused: ",
         "  " + path("src.tar") + ": shared is refused: "},
        {{"--archive-tar-bz2", path("src.tar.bz2")}, "  member \"bin/tool\": ", "  member \"shared/\": "},
    };
    fs::create_directories(path("out"));
    for (const way &w : ways) {
        SCOPED_TRACE(w.record[0]);
        RunResult result = kvpack_build(path("out/pkg"), w.record);
        EXPECT_EQ(result.exit_status, 1) << result.describe();
        EXPECT_NE(result.err.find(w.tool + "the mode 4755 has the set-user-ID or set-group-ID bit\n"),
                  std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find(w.shared + "the mode 2775 has the set-user-ID or set-group-ID bit\n"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.err.find("plain.txt"), std::string::npos) << result.err;
        EXPECT_TRUE(fs::is_empty(path("out")));
    }

    // Without the bits the same tree packs, and a file keeps its other bits.
    ASSERT_EQ(::chmod(path("src/bin/tool").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path("src/shared").c_str(), 0775), 0);
    ASSERT_TRUE(build_package(path("out/pkg"), {"--archive", path("src")}));
    EXPECT_EQ(archived(path("out/pkg")).count("bin/tool"), 1u);
}

// .kvinstall in an install directory holds what the installer later runs and
// trusts; a vendor who packs an installed tree as it is would ship a receipt
// and an uninstaller. Every way of packing refuses it, naming it.
TEST_F(KvpackTree, TheInstallersOwnDirectoryIsRefusedByEveryWayOfPacking) {
    file("src/plain.txt", "plain\n");
    file("src/.kvinstall/demo.receipt", "kvinstall-receipt 1\n");
    file("src/.kvinstall/uninstall-demo", "#!/bin/sh\n", 0755);
    file("src/sub/.kvinstall/ok.txt", "only the top one is the installer's\n");
    RunOptions tar;
    tar.args = {"-c", "cd '" + path("src") + "' && tar --format=ustar -cf '" + path("src.tar") +
                          "' plain.txt ./.kvinstall sub && bzip2 -k '" + path("src.tar") + "'"};
    ASSERT_EQ(run_program("/bin/sh", tar).exit_status, 0);
    const std::string reason = "the installer keeps its own files in .kvinstall\n";
    struct way {
        std::vector<std::string> record;
        std::string line;  // how the directory is named on its line, up to the reason
    };
    const std::vector<way> ways = {
        {{"--archive", path("src")}, "  " + path("src/.kvinstall") + " is refused: "},
        {{"--archive-from", path("src.tar")}, "  " + path("src.tar") + ": ./.kvinstall/ is refused: "},
        {{"--archive-tar-bz2", path("src.tar.bz2")}, "  member \"./.kvinstall/\": the installer refuses it: "},
    };
    fs::create_directories(path("out"));
    for (const way &w : ways) {
        SCOPED_TRACE(w.record[0]);
        RunResult result = kvpack_build(path("out/pkg"), w.record);
        EXPECT_EQ(result.exit_status, 1) << result.describe();
        EXPECT_NE(result.err.find(w.line + reason), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("sub/.kvinstall"), std::string::npos) << result.err;
        EXPECT_TRUE(fs::is_empty(path("out")));
    }
}

// Existing tarballs, made here with the system's tar, gzip and bzip2 as a
// vendor might have them: only what the installer reproduces faithfully is
// taken, and everything else is named with its reason.
TEST_F(KvpackTree, ForeignTarballsAreCheckedBeforeTheyAreTaken) {
    const std::string long_name(120, 'L');
    file("src/plain.txt", "plain\n");
    file("src/" + long_name, "long\n");
    file("src/setuid-tool", "#!/bin/sh\n", 04755);
    fs::create_symlink("plain.txt", path("src/link"));
    auto make = [&](const std::string &name, const std::string &command) {
        RunOptions options;
        options.args = {"-c", "cd '" + path("src") + "' && " + command + " > '" + path(name) + "'"};
        RunResult made = run_program("/bin/sh", options);
        EXPECT_EQ(made.exit_status, 0) << name << made.describe();
        return path(name);
    };
    struct foreign_case {
        std::string tarball;
        std::string reason;  // must appear on the problem line
    };
    const std::vector<foreign_case> cases = {
        {file("text.tar.bz2", "just some text\n"), "not a bzip2 stream"},
        {make("gzip.tar.bz2", "tar --format=ustar -cf - plain.txt | gzip -9"), "not a bzip2 stream"},
        {make("two.tar.bz2", "tar --format=ustar -cf - plain.txt | bzip2 -9 > ../one.bz2 && cat ../one.bz2 ../one.bz2"),
         "bytes follow the end of the bzip2 stream"},
        {make("gnu.tar.bz2", "tar --format=gnu -cf - " + long_name + " | bzip2"), "a long-name header"},
        {make("pax.tar.bz2", "tar --format=pax -cf - " + long_name + " | bzip2"), "an extended header"},
        {make("link.tar.bz2", "tar --format=ustar -cf - link | bzip2"),
         "member \"link\": a symbolic link to \"plain.txt\""},
        {make("setuid.tar.bz2", "tar --format=ustar -cf - setuid-tool | bzip2"),
         "member \"setuid-tool\": the mode 4755 has the set-user-ID or set-group-ID bit"},
        {make("cut.tar.bz2", "tar --format=ustar -cf - plain.txt | bzip2 | head -c 60"), "cut short"},
    };
    fs::create_directories(path("out"));
    for (const foreign_case &c : cases) {
        for (const char *option : {"--archive-tar-bz2", "--archive10-tar-bz2"}) {
            RunResult result = kvpack_build(path("out/pkg"), {"--env", "A=1", option, c.tarball});
            EXPECT_EQ(result.exit_status, 1) << c.tarball << result.describe();
            EXPECT_NE(result.err.find("kvpack: " + c.tarball + " (" + option + ") cannot be installed as it is"),
                      std::string::npos)
                << result.err;
            EXPECT_NE(result.err.find(c.reason), std::string::npos) << c.reason << "\n" << result.err;
            EXPECT_TRUE(fs::is_empty(path("out"))) << c.tarball;
        }
    }

    // All problems of all tarballs in one run.
    RunResult both = kvpack_build(path("out/pkg"), {"--archive-tar-bz2", path("link.tar.bz2"), "--archive-tar-bz2",
                                                    path("setuid.tar.bz2")});
    EXPECT_EQ(both.exit_status, 1);
    EXPECT_NE(both.err.find("member \"link\""), std::string::npos) << both.err;
    EXPECT_NE(both.err.find("member \"setuid-tool\""), std::string::npos) << both.err;

    // A plain ustar tarball from the same tools is taken as it is and installs.
    const std::string good = make("good.tar.bz2", "tar --format=ustar -cf - plain.txt | bzip2 -9");
    ASSERT_TRUE(build_package(path("out/pkg"), {"--archive-tar-bz2", good}));
    EXPECT_EQ(archived(path("out/pkg")), (std::map<std::string, std::string>{{"plain.txt", "plain\n"}}));
    RunResult installed = install(path("out/pkg"));
    EXPECT_EQ(installed.exit_status, 0) << installed.describe();
    EXPECT_EQ(read_file(path("install/plain.txt")), "plain\n");
}

// The check reads a compressed tarball in chunks; a stream that ends exactly
// where a chunk ends has nothing left in the decoder's input, so the bytes
// after it are all still unread, and they are counted to the byte.
TEST_F(KvpackTree, BytesAfterAStreamEndingOnAReadChunkAreCountedExactly) {
    constexpr size_t stream_size = 2 * 65536;
    std::string stream;
    // Random data grows by about a byte per byte under bzip2: home in on a
    // stream of exactly two chunks.
    for (size_t data = stream_size - 2048, tries = 0; stream.size() != stream_size && tries < 400; ++tries) {
        stream = bzip2_compress(tar_file("data", bytes_of(data, 4)) + tar_end());
        if (stream.size() < stream_size)
            data += std::max<size_t>(1, (stream_size - stream.size()) / 2);
        else if (stream.size() > stream_size)
            data -= std::max<size_t>(1, (stream.size() - stream_size) / 2);
    }
    ASSERT_EQ(stream.size(), stream_size);
    fs::create_directories(path("out"));
    for (size_t trailing : {size_t{1}, size_t{4096}, size_t{65536 + 7}}) {
        const std::string tarball = file("trailing.tar.bz2", stream + bytes_of(trailing, 5));
        RunResult result = kvpack_build(path("out/pkg"), {"--archive-tar-bz2", tarball});
        EXPECT_EQ(result.exit_status, 1) << trailing << result.describe();
        EXPECT_NE(result.err.find(" " + std::to_string(trailing) + " bytes follow the end of the bzip2 stream"),
                  std::string::npos)
            << trailing << "\n" << result.err;
    }
}

// Deterministic bytes that bzip2 cannot squeeze much, so compressing them
// takes a moment.
std::string noise(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(seed >> 24);
    }
    return bytes;
}

TEST_F(KvpackTree, AnInterruptedBuildLeavesNoFile) {
    for (int i = 0; i < 4; ++i) file("tree/part" + std::to_string(i), noise(4 << 20, i));
    fs::create_directories(path("out"));
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDERR_FILENO);
            ::signal(signal_number, SIG_DFL);
            std::string output = path("out/pkg");
            std::string tree = path("tree");
            ::execl(kvpack_path().c_str(), "kvpack", "build", "-o", output.c_str(), "--archive", tree.c_str(),
                    static_cast<char *>(nullptr));
            ::_exit(127);
        }
        // Wait until the temporary file has appeared and grown, then interrupt.
        bool started = false;
        for (int tries = 0; tries < 2000 && !started; ++tries) {
            for (const auto &entry : fs::directory_iterator(path("out")))
                if (entry.is_regular_file() && fs::file_size(entry.path()) > 500000) started = true;
            if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(started) << "the build never got going";
        ::kill(child, signal_number);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
            << "signal " << signal_number << ", status " << status;
        EXPECT_TRUE(fs::is_empty(path("out"))) << "signal " << signal_number << " left a file behind";
        for (const auto &entry : fs::directory_iterator(path("out"))) fs::remove(entry.path());
    }
}

// Progress only on a terminal: `script` gives kvpack one.
TEST_F(KvpackTree, ProgressIsShownOnATerminalUnlessQuiet) {
    const std::string script = "/usr/bin/script";
    if (::access(script.c_str(), X_OK) != 0) GTEST_SKIP() << "no script(1) to make a terminal";
    file("tree/a", noise(300000, 1));
    file("tree/b/c", "c");
    const std::string command = "'" + kvpack_path() + "' build -o '" + path("pkg") + "' --archive '" + path("tree") + "'";

    RunOptions on_terminal;
    on_terminal.args = {"-qec", command, "/dev/null"};
    RunResult shown = run_program(script, on_terminal);
    EXPECT_EQ(shown.exit_status, 0) << shown.describe();
    EXPECT_NE(shown.out.find("kvpack: " + path("tree") + ": 2/2 files, 0.3 MB of 0.3 MB"), std::string::npos)
        << shown.out;

    RunOptions quiet = on_terminal;
    quiet.args[1] = command + " --quiet";
    RunResult hidden = run_program(script, quiet);
    EXPECT_EQ(hidden.exit_status, 0) << hidden.describe();
    EXPECT_EQ(hidden.out.find("files"), std::string::npos) << hidden.out;

    // Not a terminal: nothing at all.
    RunResult piped = run_kvpack({"build", "-o", path("pkg"), "--archive", path("tree")});
    EXPECT_EQ(piped.exit_status, 0) << piped.describe();
    EXPECT_EQ(piped.err.find("files"), std::string::npos) << piped.err;
}

TEST_F(KvpackTree, RecordsThatActBeforeTheFirstWelcomeAreWarnedAbout) {
    file("tree/a", "a");
    const std::string welcome = file("welcome.txt", "Hi\n");
    const std::string script = file("setup.sh", "true\n");
    RunResult before = kvpack_build(path("pkg"), {"--env", "A=1", "--archive", path("tree"), "--script", script,
                                                  "--welcome", welcome, "--program", script});
    EXPECT_EQ(before.exit_status, 0) << before.describe();
    EXPECT_EQ(before.err, "kvpack: warning: --archive " + path("tree") +
                              " comes before the first --welcome record; the installer carries it out in the "
                              "directory it is started from\n"
                              "kvpack: warning: --script " + script +
                              " comes before the first --welcome record; the installer carries it out in the "
                              "directory it is started from\n");
    RunResult after = kvpack_build(path("pkg"), {"--env", "A=1", "--welcome", welcome, "--archive", path("tree")});
    EXPECT_EQ(after.exit_status, 0) << after.describe();
    EXPECT_EQ(after.err, "");
}

}  // namespace

namespace {

// A staging tree made with "cp -al" shares its files with the original: each
// name is packed as a file of its own, installed as a regular file, and -v
// says which names were hard-linked.
TEST_F(KvpackTree, HardLinkedFilesArePackedAsSeparateFiles) {
    const std::string tree = path("tree");
    file("tree/bin/tool", "#!/bin/sh\necho tool\n", 0755);
    file("tree/README", "read me\n");
    fs::create_directories(path("tree/alias"));
    fs::create_hard_link(path("tree/bin/tool"), path("tree/alias/tool"));
    fs::create_hard_link(path("tree/README"), path("outside-link"));  // the other name is outside the tree

    const std::string pkg = path("pkg.run");
    RunResult quiet = kvpack_build(pkg, {"--archive", tree});
    ASSERT_EQ(quiet.exit_status, 0) << quiet.describe();
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(archived(pkg), tree_contents(tree));
    const std::vector<TarEntry> entries = parse_tar(bunzip2(read_file(pkg).substr(
        read_package_layout(pkg).records.at(0).body_offset(), read_package_layout(pkg).records.at(0).length)));
    for (const TarEntry &entry : entries)
        EXPECT_TRUE(entry.type == '0' || entry.type == '5') << entry.path() << " has type " << entry.type;

    RunResult verbose = kvpack_build(path("pkg-v.run"), {"-v", "--archive", tree});
    ASSERT_EQ(verbose.exit_status, 0) << verbose.describe();
    for (const char *name : {"tree/bin/tool", "tree/alias/tool", "tree/README"})
        EXPECT_NE(verbose.out.find("kvpack: " + path(name) + " has 2 hard links; stored as a separate file\n"),
                  std::string::npos)
            << name << "\n" << verbose.out;
    // The same bytes: -v only talks.
    EXPECT_EQ(read_file(path("pkg-v.run")), read_file(pkg));

    RunResult result = install(pkg);
    ASSERT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_EQ(tree_contents(path("install")), tree_contents(tree));
    struct stat status {};
    ASSERT_EQ(::stat(path("install/alias/tool").c_str(), &status), 0);
    EXPECT_EQ(status.st_nlink, 1u);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
}

TEST_F(KvpackTree, TheRefusalOfASymbolicLinkNamesDereference) {
    file("tree/real", "x");
    fs::create_symlink("real", path("tree/link"));
    RunResult result = kvpack_build(path("pkg.run"), {"--archive", path("tree")});
    EXPECT_EQ(result.exit_status, 1) << result.describe();
    EXPECT_NE(result.err.find(path("tree/link") + " is a symbolic link;"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("--dereference"), std::string::npos) << result.err;
}

}  // namespace
