// What the archive writer leaves in the tree when things go wrong: damaged
// compressed data never replaces a good file, read-only directories still
// get their files, the system's reason for a failed write is given once,
// and an interrupted installation leaves no temporary file behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/scratch_fixture.hpp"
#include "e2e/tar_stream.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kvtest::e2e;
using kvtest::read_file;
using kvtest::write_file;

mode_t mode_of(const std::string &path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

class WriterOutcomes : public InstallScratchTest {
  protected:
    RunResult run(const std::string &package, RunOptions options = {}) const {
        if (options.cwd.empty()) options.cwd = install_dir();
        options.set_env.emplace("TEMP", temp_dir());
        return run_program(package, options);
    }

    // Names below root that the writer uses for its temporary files.
    static std::vector<std::string> temporaries_below(const std::string &root) {
        std::vector<std::string> found;
        for (const auto &entry : fs::recursive_directory_iterator(root))
            if (entry.path().filename().string().rfind(".kvinstall-", 0) == 0) found.push_back(entry.path());
        return found;
    }

    // Runs the package as an ordinary user: root writes into any directory,
    // so as root the installer runs as nobody, owning the install directory.
    RunResult run_as_user(const std::string &package) const {
        if (::geteuid() != 0) return run(package);
        EXPECT_EQ(::chmod(path("").c_str(), 0755), 0);
        EXPECT_EQ(::chown(install_dir().c_str(), 65534, 65534), 0);
        EXPECT_EQ(::chown(temp_dir().c_str(), 65534, 65534), 0);
        RunOptions options;
        options.args = {"--reuid=65534", "--regid=65534", "--clear-groups", package};
        return run("/usr/bin/setpriv", options);
    }

    static bool has_line(const std::string &text, const std::string &line) {
        return ("\n" + text).find("\n" + line) != std::string::npos;
    }
};

// ---- Damaged compressed data --------------------------------------------

// Eleven files of 200 KB of letters: about 2.2 MB of tar, three bzip2 blocks
// at level 9, the last one holding the last files' data.
constexpr int VERSION_FILES = 11;
std::string version_content(int version, int file) {
    return bytes_of(200000, static_cast<unsigned>(version * 100 + file), 26);
}

TEST_F(WriterOutcomes, ADamagedLateBlockLeavesEveryFileOldOrNewAndNamesWhatWasNotInstalled) {
    for (int version : {1, 2})
        for (int i = 0; i < VERSION_FILES; ++i)
            file("v" + std::to_string(version) + "/app/f" + std::to_string(i), version_content(version, i));
    const std::string old_pkg = path("old.run");
    const std::string new_pkg = path("new.run");
    ASSERT_TRUE(build_package(old_pkg, {"--archive", path("v1")}));
    ASSERT_TRUE(build_package(new_pkg, {"--archive", path("v2")}));
    const PackageRecord record = read_package_layout(new_pkg).records.at(0);
    ASSERT_GT(record.length, 1000000u) << "the body must hold several blocks";

    const struct {
        const char *name;
        uint32_t from_end;  // the byte this far before the body's end is inverted
    } damages[] = {
        {"inside the last block", 30000},
        {"near the end of the last block", 40},
        {"in the stream's CRC", 3},
    };
    for (const auto &damage : damages) {
        const std::string damaged = path("damaged.run");
        fs::copy_file(new_pkg, damaged, fs::copy_options::overwrite_existing);
        const uint64_t at = record.body_offset() + record.length - damage.from_end;
        std::string byte = read_file(damaged).substr(at, 1);
        byte[0] = static_cast<char>(~byte[0]);
        patch_file(damaged, at, byte);
        update_package_crc(damaged);

        for (const char *threads : {"1", "2"}) {
            const std::string label = std::string(damage.name) + ", " + threads + " thread(s)";
            fs::remove_all(install_dir());
            fs::create_directories(install_dir());
            RunResult old_run = run(old_pkg);
            ASSERT_EQ(old_run.exit_status, 0) << label << ": " << old_run.describe();

            RunOptions options;
            options.set_env["KVINSTALL_THREADS"] = threads;
            RunResult result = run(damaged, options);
            EXPECT_EQ(result.exit_status, FAILED_STATUS) << label << ": " << result.describe();
            int not_installed = 0;
            for (int i = 0; i < VERSION_FILES; ++i) {
                const std::string name = "app/f" + std::to_string(i);
                const std::string now = read_file(install_dir() + "/" + name);
                const bool old_whole = now == version_content(1, i);
                EXPECT_TRUE(old_whole || now == version_content(2, i))
                    << label << ": " << name << " is neither old nor new";
                if (has_line(result.out, "Not installed " + name + ": the compressed data it came in is damaged\n")) {
                    ++not_installed;
                    EXPECT_TRUE(old_whole) << label << ": " << name << " was reported but replaced";
                }
            }
            EXPECT_GT(not_installed, 0) << label << ": no line names a file that stayed old\n" << result.out;
            EXPECT_TRUE(temporaries_below(install_dir()).empty()) << label;
        }
    }
}

// A body cut short by the end of the file keeps the files of the blocks that
// passed before the cut, as a damaged byte at the same place does: the cut
// is met by the block it falls in, not by the scan for blocks, so it costs
// only the files that block holds. Cuts in the first MiB of the body, where
// the scan for blocks reads its first segment.
TEST_F(WriterOutcomes, ABodyCutShortKeepsTheFilesOfTheBlocksBeforeTheCut) {
    for (int i = 0; i < VERSION_FILES; ++i) file("v2/app/f" + std::to_string(i), version_content(2, i));
    const std::string package = path("new.run");
    ASSERT_TRUE(build_package(package, {"--archive", path("v2")}));
    const PackageRecord record = read_package_layout(package).records.at(0);
    ASSERT_GT(record.length, 1100000u) << "the body must go on past its first MiB";

    // The files installed whole; every other one must be missing.
    const auto installed = [&](const std::string &label) {
        std::vector<int> whole;
        for (int i = 0; i < VERSION_FILES; ++i) {
            const std::string at = install_dir() + "/app/f" + std::to_string(i);
            if (!fs::exists(at)) continue;
            EXPECT_EQ(read_file(at), version_content(2, i)) << label << ": f" << i << " is not the archived file";
            whole.push_back(i);
        }
        return whole;
    };
    const uint32_t cuts[] = {300000, 700000, 900000, 1040000};
    for (uint32_t cut : cuts) {
        const std::string flipped = path("flipped.run"), short_body = path("cut.run");
        fs::copy_file(package, flipped, fs::copy_options::overwrite_existing);
        std::string byte = read_file(flipped).substr(record.body_offset() + cut, 1);
        byte[0] = static_cast<char>(~byte[0]);
        patch_file(flipped, record.body_offset() + cut, byte);
        update_package_crc(flipped);
        fs::copy_file(package, short_body, fs::copy_options::overwrite_existing);
        resize_file(short_body, record.body_offset() + cut);
        update_package_length_and_crc(short_body);

        for (const char *threads : {"1", "4"}) {
            const std::string label = "cut at " + std::to_string(cut) + ", " + threads + " thread(s)";
            RunOptions options;
            options.set_env["KVINSTALL_THREADS"] = threads;
            fs::remove_all(install_dir());
            fs::create_directories(install_dir());
            const RunResult flip_run = run(flipped, options);
            EXPECT_EQ(flip_run.exit_status, FAILED_STATUS) << label << ": " << flip_run.describe();
            const std::vector<int> after_flip = installed(label + ", flipped");
            fs::remove_all(install_dir());
            fs::create_directories(install_dir());
            const RunResult cut_run = run(short_body, options);
            EXPECT_EQ(cut_run.exit_status, FAILED_STATUS) << label << ": " << cut_run.describe();
            EXPECT_EQ(installed(label + ", cut"), after_flip) << label << ": " << cut_run.describe();
            // The first block (about 900 KB of tar, four whole files) ends
            // within the first 600 KB of the body.
            if (cut >= 700000) {
                EXPECT_GE(after_flip.size(), 4u) << label << ": " << flip_run.describe();
            }
            EXPECT_TRUE(temporaries_below(install_dir()).empty()) << label;
        }
    }
}

// A Zstandard body of three frames, each with its content checksum: every
// frame that passed puts the files whose last byte it holds in place, so a
// damaged last frame costs only its own files, and the verdict is still the
// failed one.
TEST_F(WriterOutcomes, EachVerifiedZstdFrameCommitsTheFilesThatEndInIt) {
    constexpr int FILES = 6;
    auto content = [](int version, int i) { return bytes_of(100000, static_cast<unsigned>(version * 100 + i), 26); };
    for (int i = 0; i < FILES; ++i) file("v1/app/f" + std::to_string(i), content(1, i));
    const std::string old_pkg = path("old.run");
    ASSERT_TRUE(build_package(old_pkg, {"--codec", "zstd", "--level", "3", "--archive", path("v1")}));

    // The new version's tar, cut into frames in the middle of f2's and of
    // f4's data: frame 1 ends f0 and f1, frame 2 ends f2 and f3, frame 3
    // ends f4 and f5.
    std::string tar = tar_directory("app");
    std::vector<size_t> data_at;
    for (int i = 0; i < FILES; ++i) {
        data_at.push_back(tar.size() + 512);
        tar += tar_file("app/f" + std::to_string(i), content(2, i));
    }
    tar += tar_end();
    const size_t cut1 = data_at[2] + 50000, cut2 = data_at[4] + 50000;
    const std::string frames[] = {zstd_frame(tar.substr(0, cut1)), zstd_frame(tar.substr(cut1, cut2 - cut1)),
                                  zstd_frame(tar.substr(cut2))};
    const std::string body = frames[0] + frames[1] + frames[2];
    const size_t last_frame = frames[0].size() + frames[1].size();

    std::string bad_checksum = body;
    bad_checksum.back() = static_cast<char>(~bad_checksum.back());
    std::string corrupt = body;
    corrupt[last_frame + frames[2].size() / 2] ^= 0x55;
    const struct {
        const char *name;
        std::string body;
        int new_files;             // f0 .. f(n-1) are new, the rest old
        const char *message;       // on standard error
        bool names_the_dropped;    // "Not installed" lines for the files left old
    } damages[] = {
        {"bad content checksum in the last frame", bad_checksum, 4, "fails its content checksum", true},
        {"cut short in the last frame", body.substr(0, body.size() - 2000), 4, "cut short in frame 3", false},
        {"corrupt last frame", corrupt, 4, "Zstandard frame 3 ", false},
        // Every frame passed: the files are in place, but the record is not
        // what kvpack wrote.
        {"junk after the last frame", body + "junk", FILES, "after the last Zstandard frame are not a frame", false},
    };
    for (const auto &damage : damages) {
        const std::string body_file = path("body.zst");
        kvtest::write_file(body_file, damage.body);
        const std::string damaged = path("damaged.run");
        ASSERT_TRUE(build_package(damaged, {"--raw-record", "20", body_file}));
        for (const char *threads : {"1", "2"}) {
            const std::string label = std::string(damage.name) + ", " + threads + " thread(s)";
            fs::remove_all(install_dir());
            fs::create_directories(install_dir());
            RunResult old_run = run(old_pkg);
            ASSERT_EQ(old_run.exit_status, 0) << label << ": " << old_run.describe();

            RunOptions options;
            options.set_env["KVINSTALL_THREADS"] = threads;
            RunResult result = run(damaged, options);
            EXPECT_EQ(result.exit_status, FAILED_STATUS) << label << ": " << result.describe();
            EXPECT_TRUE(result.out.size() >= VERDICT_FAILED.size() &&
                        result.out.compare(result.out.size() - VERDICT_FAILED.size(), VERDICT_FAILED.size(),
                                           VERDICT_FAILED) == 0)
                << label << ": " << result.describe();
            EXPECT_NE(result.err.find(damage.message), std::string::npos) << label << ": " << result.describe();
            for (int i = 0; i < FILES; ++i) {
                const std::string name = "app/f" + std::to_string(i);
                const bool want_new = i < damage.new_files;
                EXPECT_TRUE(read_file(install_dir() + "/" + name) == content(want_new ? 2 : 1, i))
                    << label << ": " << name << " should be " << (want_new ? "new" : "old");
                // A file left old is named: whole but unverified, or cut
                // where the decoder stopped handing out bytes.
                if (!want_new && damage.names_the_dropped) {
                    EXPECT_TRUE(has_line(result.out, "Not installed " + name +
                                                         ": the compressed data it came in is damaged\n") ||
                                has_line(result.out, "Incomplete file " + name + ": "))
                        << label << ": " << name << "\n" << result.out;
                }
            }
            if (damage.names_the_dropped) {
                EXPECT_TRUE(has_line(result.out, "Not installed app/f4: the compressed data it came in is damaged\n"))
                    << label << ": " << result.out;
            }
            EXPECT_TRUE(temporaries_below(install_dir()).empty()) << label;
        }
    }
}

// ---- Read-only directories ------------------------------------------------

// An archive whose directory is read-only (0555) and lists its files after
// it, installed by an ordinary user.
TEST_F(WriterOutcomes, ReadOnlyDirectoriesGetTheirModesAfterTheirFiles) {
    file("tree/ro/a.txt", "alpha\n");
    file("tree/ro/inner/b.txt", "beta\n");
    ASSERT_EQ(::chmod(path("tree/ro/inner").c_str(), 0555), 0);
    ASSERT_EQ(::chmod(path("tree/ro").c_str(), 0555), 0);
    const std::string pkg = path("pkg.run");
    ASSERT_TRUE(build_package(pkg, {"--archive", path("tree")}));
    ASSERT_EQ(::chmod(pkg.c_str(), 0755), 0);

    // A first install, and a second over the read-only tree it left.
    for (const char *round : {"first", "again"}) {
        RunResult result = run_as_user(pkg);
        EXPECT_EQ(result.exit_status, 0) << round << ": " << result.describe();
        EXPECT_EQ(read_file(install_dir() + "/ro/a.txt"), "alpha\n") << round;
        EXPECT_EQ(read_file(install_dir() + "/ro/inner/b.txt"), "beta\n") << round;
        struct stat status {};
        ASSERT_EQ(::stat((install_dir() + "/ro").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0555u) << round;
        ASSERT_EQ(::stat((install_dir() + "/ro/inner").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0555u) << round;
    }
    // Scratch cleanup needs to get into them again.
    ::chmod((install_dir() + "/ro").c_str(), 0755);
    ::chmod((install_dir() + "/ro/inner").c_str(), 0755);
}

// An archive need not list a directory before what it holds: here every
// directory comes after its contents and its subdirectories, and the
// read-only ones are read-only for the ordinary user the test runs the
// installer as. Every directory still gets its archived mode.
TEST_F(WriterOutcomes, ReadOnlyDirectoriesListedAfterTheirContentsGetTheirModes) {
    const std::string tar = tar_file("ro/inner/deep/c.txt", "gamma\n") + tar_directory("ro/inner/deep/", "0000555") +
                            tar_file("ro/inner/b.txt", "beta\n") + tar_directory("ro/inner/", "0000555") +
                            tar_directory("ro/", "0000555") + tar_file("ro/a.txt", "alpha\n") +
                            tar_directory("other/", "0000750") + tar_end();
    write_file(path("archive.tar.bz2"), bzip2_compress(tar));
    const std::string pkg = path("pkg.run");
    ASSERT_TRUE(build_package(pkg, {"--raw-record", "2", path("archive.tar.bz2")}));
    ASSERT_EQ(::chmod(pkg.c_str(), 0755), 0);
    const std::string root = install_dir();
    RunResult result = run_as_user(pkg);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_TRUE(has_line(result.out, VERDICT_OK)) << result.describe();
    EXPECT_EQ(read_file(root + "/ro/a.txt"), "alpha\n");
    EXPECT_EQ(read_file(root + "/ro/inner/b.txt"), "beta\n");
    EXPECT_EQ(read_file(root + "/ro/inner/deep/c.txt"), "gamma\n");
    for (const char *directory : {"/ro", "/ro/inner", "/ro/inner/deep"})
        EXPECT_EQ(mode_of(root + directory), 0555u) << directory;
    EXPECT_EQ(mode_of(root + "/other"), 0751u) << "a directory gets the search bits";
    for (const char *directory : {"/ro", "/ro/inner", "/ro/inner/deep"}) ::chmod((root + directory).c_str(), 0755);
}

// Directories already there and closed to their owner are opened while the
// archive fills them and closed again at its end, the deepest first: a
// parent that may not even be searched (0600) gets its mode after the
// directory below it.
TEST_F(WriterOutcomes, ExistingDirectoriesClosedToTheirOwnerAreClosedAgainDeepestFirst) {
    const std::string root = install_dir();
    fs::create_directories(root + "/p/c");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((root + "/p").c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown((root + "/p/c").c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod((root + "/p/c").c_str(), 0400), 0);
    ASSERT_EQ(::chmod((root + "/p").c_str(), 0600), 0);
    const std::string tar =
        tar_directory("p/") + tar_directory("p/c/") + tar_file("p/c/f", "new\n") + tar_end();
    write_file(path("archive.tar.bz2"), bzip2_compress(tar));
    const std::string pkg = path("pkg.run");
    ASSERT_TRUE(build_package(pkg, {"--raw-record", "2", path("archive.tar.bz2")}));
    ASSERT_EQ(::chmod(pkg.c_str(), 0755), 0);
    RunResult result = run_as_user(pkg);
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_TRUE(has_line(result.out, VERDICT_OK)) << result.describe();
    EXPECT_EQ(mode_of(root + "/p"), 0600u);
    ASSERT_EQ(::chmod((root + "/p").c_str(), 0700), 0);
    EXPECT_EQ(mode_of(root + "/p/c"), 0400u);
    ASSERT_EQ(::chmod((root + "/p/c").c_str(), 0700), 0);
    EXPECT_EQ(read_file(root + "/p/c/f"), "new\n");
}

// ---- Full and read-only storage ------------------------------------------

// Runs the installer inside a private mount namespace, with a tmpfs of
// `mount_options` mounted on the install directory first; `args` follow the
// package. Empty when this test process cannot mount (no privilege for it).
std::optional<RunResult> run_on_mount(const std::string &package, const std::string &install_dir,
                                      const std::string &temp_dir, const std::string &mount_options,
                                      const std::vector<std::string> &args) {
    RunOptions probe;
    probe.args = {"-m", "/bin/sh", "-c", "mount -t tmpfs -o size=16k tmpfs \"$1\"", "sh", install_dir};
    if (run_program("/usr/bin/unshare", probe).exit_status != 0) return std::nullopt;
    RunOptions options;
    options.cwd = install_dir;
    options.set_env["TEMP"] = temp_dir;
    options.args = {"-m", "/bin/sh", "-c",
                    "mount -t tmpfs -o \"$1\" tmpfs \"$2\" && cd \"$2\" && shift 2 && exec \"$@\"", "sh",
                    mount_options, install_dir, package};
    options.args.insert(options.args.end(), args.begin(), args.end());
    return run_program("/usr/bin/unshare", options);
}

size_t occurrences(const std::string &text, const std::string &what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

size_t failure_lines(const std::string &out) {
    return occurrences(out, "\nCannot create file ") + occurrences(out, "\nError writing file ") +
           occurrences(out, "\nError creating dir ");
}

TEST_F(WriterOutcomes, FullOrReadOnlyStorageGivesTheReasonOnceAndStopsAnUnattendedRun) {
    // Eight files of 200 KB in a directory: the 256 KB file system takes
    // the first and fails on the second.
    for (int i = 0; i < 8; ++i) file("tree/app/f" + std::to_string(i), bytes_of(200000, i, 26));
    const std::string pkg = path("pkg.run");
    ASSERT_TRUE(build_package(pkg, {"--archive", path("tree")}));

    const struct {
        const char *name;
        const char *mount_options;
        const char *reason;
        bool unattended;
    } cases[] = {
        {"full, --target", "size=256k", "No space left on device", true},
        {"full, interactive", "size=256k", "No space left on device", false},
        {"read-only, --target", "ro", "Read-only file system", true},
        {"read-only, interactive", "ro", "Read-only file system", false},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args;
        if (c.unattended) args = {"--target", install_dir()};
        const auto result = run_on_mount(pkg, install_dir(), temp_dir(), c.mount_options, args);
        if (!result) GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace here";
        EXPECT_EQ(result->exit_status, FAILED_STATUS) << c.name << ": " << result->describe();
        EXPECT_EQ(occurrences(result->err, c.reason), 1u) << c.name << ": " << result->err;
        EXPECT_EQ(occurrences(result->err, "kvinstall: "), 1u) << c.name << ": one reason only\n" << result->err;
        EXPECT_TRUE(result->out.size() >= VERDICT_FAILED.size() &&
                    result->out.substr(result->out.size() - VERDICT_FAILED.size()) == VERDICT_FAILED)
            << c.name << ": " << result->out;
        if (c.unattended) {
            // One line on each stream, naming the member and the reason.
            EXPECT_EQ(failure_lines(result->out), 1u) << c.name << ": " << result->out;
            EXPECT_NE(result->err.find(std::string(": ") + c.reason + "; the rest of archive record 1 is skipped\n"),
                      std::string::npos)
                << c.name << ": " << result->err;
            EXPECT_EQ(occurrences(result->out, "Extracting app/f"), std::string(c.mount_options) == "ro" ? 0u : 2u)
                << c.name << ": no member after the one that failed is tried\n" << result->out;
        } else {
            // The specified lines, one per member, and the reason once.
            EXPECT_GE(failure_lines(result->out), 7u) << c.name << ": " << result->out;
            EXPECT_EQ(result->err.find("is skipped"), std::string::npos) << c.name << ": " << result->err;
        }
    }
}

// ---- Interrupts ------------------------------------------------------------

struct InterruptedRun {
    int status = -1;  // exit status, or -1 when the process did not exit
    std::string out, err;
};

// Starts the package in install_dir, waits until `ready` holds (polled), sends
// the signal and waits for the end. The test starts the process itself,
// since it must send the signal while the installation is under way.
template <typename Ready>
InterruptedRun interrupt_install(const std::string &package, const std::string &install_dir,
                                 const std::string &temp_dir, const std::string &capture_dir, int signal_number,
                                 Ready ready) {
    const std::string out_path = capture_dir + "/out", err_path = capture_dir + "/err";
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(s, SIG_DFL);
        ::setenv("TEMP", temp_dir.c_str(), 1);
        ::setenv("KVINSTALL_THREADS", "2", 1);
        if (::chdir(install_dir.c_str()) != 0) ::_exit(120);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) ::_exit(121);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execl(package.c_str(), package.c_str(), static_cast<char *>(nullptr));
        ::_exit(122);
    }
    InterruptedRun run;
    if (child < 0) return run;
    // At most a minute, then the run is ended and the test fails on it.
    const int status = signal_when_ready(child, signal_number, ready);
    if (status != -1 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    return run;
}

TEST_F(WriterOutcomes, AnInterruptRemovesTemporariesAndEndsWithTheSignalsStatus) {
    // A first archive that is in place before the interrupt, and a second,
    // large one that is being written when it comes.
    file("first/one.txt", "one\n");
    file("first/two.txt", "two\n");
    for (int i = 0; i < 24; ++i) file("big/data/f" + std::to_string(i), bytes_of(800000, 40 + i, 26));
    const std::string pkg = path("pkg.run");
    ASSERT_TRUE(build_package(pkg, {"--archive", path("first"), "--archive", path("big")}));
    fs::create_directories(path("capture"));

    const struct {
        int number;
        const char *name;
    } signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const auto &sig : signals) {
        fs::remove_all(install_dir());
        fs::create_directories(install_dir());
        const std::string into = install_dir();
        const InterruptedRun run = interrupt_install(pkg, into, temp_dir(), path("capture"), sig.number,
                                                     [&] { return fs::exists(into + "/two.txt") && any_temporary_below(into); });
        EXPECT_EQ(run.status, 128 + sig.number) << sig.name << "\n" << run.out << run.err;
        EXPECT_FALSE(any_temporary_below(into)) << sig.name << ": a temporary file was left";
        EXPECT_TRUE(fs::is_empty(temp_dir())) << sig.name;
        EXPECT_EQ(read_file(into + "/one.txt"), "one\n") << sig.name;
        EXPECT_EQ(read_file(into + "/two.txt"), "two\n") << sig.name;
        // Of the archive being written, only files whose blocks had passed
        // their checks are in place, each whole, and the count says so (its
        // directories are made as they come).
        unsigned whole_files = 0;
        for (int i = 0; i < 24; ++i) {
            const std::string name = into + "/data/f" + std::to_string(i);
            if (!fs::exists(name)) continue;
            EXPECT_TRUE(read_file(name) == bytes_of(800000, 40 + i, 26)) << sig.name << ": " << name << " is not whole";
            ++whole_files;
        }
        EXPECT_LT(whole_files, 24u) << sig.name << ": the interrupt came after the archive was in place";
        EXPECT_NE(run.err.find(std::string("kvinstall: installation interrupted by ") + sig.name + "; " +
                               std::to_string(3 + whole_files) + " members installed, none of them half-written\n"),
                  std::string::npos)
            << sig.name << ": " << whole_files << " files of the second archive in place\n" << run.err;
    }
}

// A signal that whoever started the installer ignores (nohup ignores SIGHUP,
// a shell may ignore SIGTERM for its jobs) stays ignored: the installation
// goes on and nothing is removed, where the default disposition ends it as
// an interrupt. The setup script sends the signal to its installer and then
// looks whether its own file is still there.
TEST_F(WriterOutcomes, ASignalTheCallerIgnoresStaysIgnored) {
    file("first/one.txt", "one\n");
    file("second/two.txt", "two\n");
    const std::string script = file("setup.sh",
                                    "#!/bin/sh\n"
                                    "kill -$SIGNAL_TO_SEND $PPID\n"
                                    "sleep 0.2\n"
                                    "[ -f \"$0\" ] && touch \"$INSTALL_ROOT/script-still-there\"\n"
                                    "touch \"$INSTALL_ROOT/script-finished\"\n",
                                    0755);
    const std::string pkg = path("pkg.run");
    ASSERT_TRUE(build_package(pkg, {"--archive", path("first"), "--script", script, "--archive", path("second")}));
    const struct {
        const char *name;
        int number;
    } signals[] = {{"HUP", SIGHUP}, {"TERM", SIGTERM}};
    for (const auto &sig : signals) {
        for (const bool ignored : {true, false}) {
            const std::string label = std::string("SIG") + sig.name + (ignored ? " ignored" : " by default");
            fs::remove_all(install_dir());
            fs::create_directories(install_dir());
            RunOptions options;
            options.set_env["SIGNAL_TO_SEND"] = sig.name;
            options.args = {"-c", (ignored ? std::string("trap '' ") + sig.name + "; " : std::string()) +
                                      "exec \"$0\" --target .",
                            pkg};
            const RunResult result = run("/bin/sh", options);
            const std::string interrupted = "kvinstall: installation interrupted by SIG" + std::string(sig.name) +
                                            "; 1 member installed, none of them half-written\n";
            EXPECT_EQ(read_file(install_dir() + "/one.txt"), "one\n") << label;
            EXPECT_TRUE(fs::is_empty(temp_dir())) << label;
            if (ignored) {
                EXPECT_EQ(result.exit_status, 0) << label << ": " << result.describe();
                EXPECT_TRUE(result.out.ends_with(VERDICT_OK)) << label << ": " << result.describe();
                EXPECT_EQ(result.err.find("interrupted"), std::string::npos) << label << ": " << result.err;
                EXPECT_TRUE(fs::exists(install_dir() + "/script-still-there")) << label;
                EXPECT_TRUE(fs::exists(install_dir() + "/script-finished")) << label;
                EXPECT_EQ(read_file(install_dir() + "/two.txt"), "two\n") << label;
            } else {
                EXPECT_EQ(result.exit_status, 128 + sig.number) << label << ": " << result.describe();
                EXPECT_NE(result.err.find(interrupted), std::string::npos) << label << ": " << result.err;
                EXPECT_FALSE(fs::exists(install_dir() + "/two.txt")) << label;
            }
        }
    }
}

TEST_F(WriterOutcomes, ATerminatedSetupScriptTakesTheInstallationAndItsTemporaryProgramWithIt) {
    file("tree/kept.txt", "kept\n");
    // The script ends its own installer, as a stop from outside would, and
    // stays until the installer has passed the signal on.
    const std::string script = file("setup.sh",
                                    "#!/bin/sh\n"
                                    "touch \"$INSTALL_ROOT/script-started\"\n"
                                    "trap 'touch \"$INSTALL_ROOT/script-terminated\"; exit 0' TERM\n"
                                    "kill -TERM $PPID\n"
                                    "i=0; while [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n",
                                    0755);
    const std::string pkg = path("pkg.run");
    ASSERT_TRUE(build_package(pkg, {"--archive", path("tree"), "--script", script}));
    RunResult result = run(pkg);
    EXPECT_EQ(result.exit_status, 128 + SIGTERM) << result.describe();
    EXPECT_NE(result.err.find("kvinstall: installation interrupted by SIGTERM; 1 member installed, none of them "
                              "half-written\n"),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(fs::exists(install_dir() + "/script-started"));
    EXPECT_EQ(read_file(install_dir() + "/kept.txt"), "kept\n");
    EXPECT_TRUE(fs::is_empty(temp_dir())) << "the temporary program was left";
    // The script got the signal passed on (it may need a moment to say so).
    for (int wait = 0; wait < 100 && !fs::exists(install_dir() + "/script-terminated"); ++wait) ::usleep(20000);
    EXPECT_TRUE(fs::exists(install_dir() + "/script-terminated"));
}

}  // namespace
