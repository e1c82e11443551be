// What kvpack reports of an archive and what the installer makes of it come
// from one reader: packages that verify calls intact install every member
// with status 0, and the installer makes nothing the listing does not show,
// as the listing shows it. Tried on hostile archives one by one and, as a
// differential test, on every tar stream of the fuzz corpora.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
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

const std::string FUZZ_CORPUS = std::string(KV_EXAMPLES_DIR) + "/../fuzz/corpus";

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// A member name as a path below the install directory: components joined by
// one slash, without empty and "." components.
std::string normalised(const std::string &name) {
    std::string path;
    size_t at = 0;
    while (at <= name.size()) {
        size_t slash = name.find('/', at);
        if (slash == std::string::npos) slash = name.size();
        std::string component = name.substr(at, slash - at);
        if (!component.empty() && component != ".") path += (path.empty() ? "" : "/") + component;
        at = slash + 1;
    }
    return path;
}

struct Listed {
    std::string type;  // "file", "directory", "symlink", ...
    unsigned mode = 0;
    uint64_t size = 0;
};

struct Made {
    bool directory = false;
    unsigned mode = 0;
    uint64_t size = 0;
};

class TarAgreement : public InstallScratchTest {
  protected:
    // A package whose one archive record has this compressed body, taken
    // as it is (kvpack refuses hostile tarballs as archives).
    std::string package_of_body(const std::string &body, const std::string &name = "pkg") const {
        const std::string body_file = path(name + ".body");
        write_file(body_file, body);
        const std::string package = path(name);
        EXPECT_TRUE(build_package(package, {"--raw-record", "2", body_file}));
        return package;
    }
    std::string package_of_tar(const std::string &tar) const { return package_of_body(bzip2_compress(tar)); }

    // The package run with these arguments, from the install directory.
    RunResult run_package(const std::string &package, const std::vector<std::string> &args) const {
        RunOptions options;
        options.args = args;
        options.cwd = install_dir();
        options.set_env.emplace("TEMP", temp_dir());
        return run_program(package, options);
    }

    RunResult install(const std::string &package) const {
        RunOptions options;
        options.cwd = install_dir();
        options.set_env.emplace("TEMP", temp_dir());
        return run_program(package, options);
    }

    // What the installer made below the install directory, by path.
    std::map<std::string, Made> made() const {
        std::map<std::string, Made> tree;
        for (const auto &entry : fs::recursive_directory_iterator(install_dir())) {
            struct stat status {};
            EXPECT_EQ(lstat(entry.path().c_str(), &status), 0);
            Made m;
            m.directory = S_ISDIR(status.st_mode);
            EXPECT_TRUE(m.directory || S_ISREG(status.st_mode)) << entry.path() << " is neither file nor directory";
            m.mode = status.st_mode & 07777;
            m.size = m.directory ? 0 : static_cast<uint64_t>(status.st_size);
            tree[fs::relative(entry.path(), install_dir()).string()] = m;
        }
        return tree;
    }

    // Lists, verifies and installs the package, then holds the installer to
    // what the listing showed. `what` names the input in failures.
    void expect_agreement(const std::string &package, const std::string &what) {
        fs::remove_all(install_dir());
        fs::create_directories(install_dir());
        const RunResult list = run_kvpack({"list", "--json", package});
        const RunResult verify = run_kvpack({"verify", package});
        const RunResult installed = install(package);
        ASSERT_TRUE(installed.exited()) << what << ": " << installed.describe();
        const bool intact = verify.exit_status == 0;
        ASSERT_TRUE(intact || verify.exit_status == 1) << what << ": " << verify.describe();

        // The last listed member of each path, and every path a member needs
        // as its parent.
        std::map<std::string, std::vector<Listed>> listed;
        std::map<std::string, bool> parents;
        const nlohmann::json doc = nlohmann::json::parse(list.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << what << ": " << list.describe();
        for (const auto &record : doc["records"]) {
            if (!record.contains("members")) continue;
            for (const auto &member : record["members"]) {
                const std::string name = normalised(member["name"].get<std::string>());
                listed[name].push_back({member["type"], member["mode"], member["size"]});
                for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
                    parents[name.substr(0, slash)] = true;
            }
        }

        for (const auto &[name, m] : made()) {
            SCOPED_TRACE(what + ": made \"" + name + "\"\n" + installed.out + verify.out);
            const auto found = listed.find(name);
            if (found == listed.end()) {
                EXPECT_TRUE(m.directory && parents.count(name)) << "made but not listed";
                continue;
            }
            bool kind_listed = false;
            for (const Listed &l : found->second) kind_listed |= (l.type == "directory") == m.directory;
            EXPECT_TRUE(kind_listed || (m.directory && parents.count(name))) << "made as another kind than listed";
        }
        if (!intact) return;

        SCOPED_TRACE(what + ": verify calls it intact\n" + installed.out);
        EXPECT_EQ(installed.exit_status, 0) << installed.describe();
        const std::map<std::string, Made> tree = made();
        for (const auto &[name, versions] : listed) {
            if (name.empty()) continue;  // the install directory itself
            const Listed &l = versions.back();
            const auto found = tree.find(name);
            ASSERT_NE(found, tree.end()) << "listed \"" << name << "\" was not made";
            const Made &m = found->second;
            EXPECT_EQ(m.directory, l.type == "directory") << name;
            if (m.directory) {
                EXPECT_EQ(m.mode, (l.mode | 0111) & ~0022u) << name;
            } else {
                EXPECT_EQ(m.mode, l.mode) << name;
                EXPECT_EQ(m.size, l.size) << name;
            }
        }
    }
};

// The archives on which kvpack and the installer used to disagree, and the
// hostile archives of the installer's own tests.
std::vector<std::pair<std::string, std::string>> hostile_archives() {
    std::string bad_checksum = tar_file("bad", "data");
    bad_checksum[150] = bad_checksum[150] == '1' ? '2' : '1';
    std::string empty_with_prefix = tar_header_block("", "0000644", tar_octal_size(0));
    std::memcpy(&empty_with_prefix[257], "ustar\0" "00", 8);
    std::memcpy(&empty_with_prefix[345], "a", 1);
    tar_reseal(empty_with_prefix, 0);
    return {
        {"empty name with a prefix, then set-user-ID",
         empty_with_prefix + tar_file("evil", "#!/bin/sh\n", "0004755") + tar_end()},
        {"file then directory of that name", tar_file("x", "file") + tar_directory("x/") + tar_end()},
        {"file then a member below it", tar_file("a", "file") + tar_file("a/b", "below") + tar_end()},
        {"directory then a file of that name", tar_directory("d/") + tar_file("d", "over") + tar_end()},
        {"regular file named dir/", tar_file("dir/", "slash") + tar_end()},
        {"member named .", tar_file(".", "dot") + tar_end()},
        {"names outside", tar_file("../climbed", "x") + tar_file("/abs", "y") + tar_file("kept", "z") + tar_end()},
        {"damaged header", tar_file("first", "one") + bad_checksum + tar_file("after", "two") + tar_end()},
        {"set-user-ID", tar_file("suid", "x", "0004755") + tar_end()},
        {"an ordinary archive", tar_directory("d/") + tar_file("d/f", "data", "0000600") + tar_file("g/h", "h") +
                                    tar_file("d/f", "newer", "0000640") + tar_end()},
    };
}

TEST_F(TarAgreement, HostileArchivesAreListedAsInstalled) {
    for (const auto &[what, tar] : hostile_archives()) expect_agreement(package_of_tar(tar), what);
}

TEST_F(TarAgreement, CorpusArchivesAreListedAsInstalled) {
    std::vector<std::pair<std::string, std::string>> bodies;
    // Archive-writer inputs: a byte for the piece size, then the tar stream.
    for (const auto &entry : fs::directory_iterator(FUZZ_CORPUS + "/archive_writer")) {
        const std::string input = read_file(entry.path());
        if (!input.empty()) bodies.emplace_back(entry.path().filename().string(), bzip2_compress(input.substr(1)));
    }
    // Package inputs: the body of each archive record, in a package of its
    // own (their other records would run scripts and ask questions).
    for (const auto &entry : fs::directory_iterator(FUZZ_CORPUS + "/package_inspect")) {
        const std::string bytes = read_file(entry.path());
        const PackageLayout layout = read_package_layout(entry.path());
        for (const PackageRecord &record : layout.records)
            if ((record.type == 2 || record.type == 10) && record.body_offset() + record.length <= bytes.size())
                bodies.emplace_back(entry.path().filename().string() + " record at " +
                                        std::to_string(record.head_offset),
                                    bytes.substr(record.body_offset(), record.length));
    }
    ASSERT_GE(bodies.size(), 12u) << "the corpora are where they were";
    for (const auto &[what, body] : bodies) expect_agreement(package_of_body(body), what);
}

// Each archive on which the two used to disagree: verify now flags it, and
// the installer does not make what verify did not show.
TEST_F(TarAgreement, VerifyFlagsWhatTheInstallerRefuses) {
    struct Case {
        std::string what;
        std::string tar;
        std::string flagged;  // in verify's report
    };
    const auto hostile = hostile_archives();
    const Case cases[] = {
        {hostile[0].first, hostile[0].second, "a header with an empty name ends the archive early"},
        {hostile[1].first, hostile[1].second, "member \"x/\": the installer refuses it: a file of this archive"},
        {hostile[2].first, hostile[2].second, "member \"a/b\": the installer refuses it: a file of this archive"},
        {hostile[3].first, hostile[3].second, "member \"d\": the installer refuses it: a directory of this archive"},
        {hostile[4].first, hostile[4].second, "member \"dir/\": the installer refuses it: a file cannot have"},
        {hostile[5].first, hostile[5].second, "member \".\": the installer refuses it: a file cannot have"},
    };
    for (const Case &c : cases) {
        const std::string package = package_of_tar(c.tar);
        const RunResult verify = run_kvpack({"verify", package});
        EXPECT_EQ(verify.exit_status, 1) << c.what << "\n" << verify.describe();
        EXPECT_TRUE(contains(verify.out, c.flagged)) << c.what << "\n" << verify.describe();
    }
    // The set-user-ID member after the empty name is neither made nor hidden.
    fs::remove_all(install_dir());
    fs::create_directories(install_dir());
    const RunResult installed = install(package_of_tar(hostile[0].second));
    EXPECT_FALSE(fs::exists(install_dir() + "/evil")) << installed.describe();
    EXPECT_FALSE(fs::exists(install_dir() + "/a")) << installed.describe();
    // The members that cannot be made are named as not created, and fail the installation.
    const char *not_created[] = {"Error creating dir x/\n", "Cannot create file a/b\n", "Cannot create file d\n",
                                 "Cannot create file dir/\n", "Cannot create file .\n"};
    for (size_t i = 1; i <= 5; ++i) {
        fs::remove_all(install_dir());
        fs::create_directories(install_dir());
        const RunResult result = install(package_of_tar(hostile[i].second));
        EXPECT_EQ(result.exit_status, FAILED_STATUS) << hostile[i].first << "\n" << result.describe();
        EXPECT_TRUE(contains(result.out, std::string("\n") + not_created[i - 1]))
            << hostile[i].first << "\n" << result.describe();
    }
}

// The archive members of a listing, record by record.
std::vector<nlohmann::json> listed_members(const std::string &listing) {
    std::vector<nlohmann::json> members;
    const nlohmann::json doc = nlohmann::json::parse(listing, nullptr, false);
    if (doc.is_discarded()) return members;
    for (const auto &record : doc["records"])
        if (record.contains("members")) members.push_back(record["members"]);
    return members;
}

// Packages built by kvpack and then damaged, on which inspection and
// installation used to disagree. kvpack's verify and list, the package's own
// --check and --list, and an unattended installation must tell one story:
// the problem is flagged, the installation fails with the line that says
// why, and nothing is made that the listing does not show.
TEST_F(TarAgreement, DamagedPackagesAreReportedAsTheyInstall) {
    file("files/x", "a file at x\n");
    file("dirs/x/y", "below x\n");
    // About 2.2 MB of letters: three bzip2 blocks, so that a body cut after
    // its first block still installs the files that block holds.
    for (int i = 0; i < 11; ++i)
        file("cut/" + std::string(i < 6 ? "a" : "b") + "/f" + std::to_string(i), bytes_of(200000, 7 + i, 26));
    file("script.sh", "echo the script ran\n");

    // Cuts the file where its last record's body begins, or in the middle of
    // that body; the header's length and CRC follow, so no check stops it.
    const auto cut_last_body = [](double part) {
        return [part](const std::string &package) {
            const PackageRecord last = read_package_layout(package).records.back();
            resize_file(package, last.body_offset() + static_cast<uint64_t>(last.length * part));
            update_package_length_and_crc(package);
        };
    };
    const auto untouched = [](const std::string &) {};
    struct Case {
        std::string what;
        std::vector<std::string> build;
        std::function<void(const std::string &)> damage;
        std::string flagged;      // in verify's and --check's report
        std::string installer;    // in the installation's output (standard output and error)
        bool members_listed;      // the listing shows members
        const char *made;         // a member the installation does make, or null
    };
    const Case cases[] = {
        {"a file in one archive record, a directory of that name in the next",
         {"--archive", path("files"), "--archive", path("dirs")}, untouched,
         "member \"x/\": the installer cannot make it (\"Error creating dir x/\"): a file of an earlier archive record",
         "Error creating dir x/", true, "x"},
        {"a directory in one archive record, a file of that name in the next",
         {"--archive", path("dirs"), "--archive", path("files")}, untouched,
         "member \"x\": the installer cannot make it (\"Cannot create file x\"): a directory of an earlier archive "
         "record",
         "Cannot create file x", true, "x/y"},
        {"a bzip2 archive body that runs past the end of the file", {"--archive", path("cut")}, cut_last_body(0.6),
         "reaches past the end of the file", "compressed data ends before the end of its stream", true, "a/f0"},
        {"the file ends where a bzip2 archive body begins", {"--archive", path("cut")}, cut_last_body(0),
         "(0 bytes left)", "compressed data ends before the end of its stream", false, nullptr},
        {"the file ends where a Zstandard archive body begins", {"--codec", "zstd", "--archive", path("cut")},
         cut_last_body(0), "(0 bytes left)", "the Zstandard data is cut short in frame 1", false, nullptr},
        {"the file ends where a setup script's body begins", {"--archive", path("files"), "--script", path("script.sh")},
         cut_last_body(0), "(0 bytes left)", "compressed data ends before the end of its stream", true, "x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string package = path("damaged.run");
        fs::remove(package);
        ASSERT_TRUE(build_package(package, c.build));
        c.damage(package);

        const RunResult verify = run_kvpack({"verify", package});
        const RunResult check = run_package(package, {"--check"});
        EXPECT_EQ(verify.exit_status, 1) << verify.describe();
        EXPECT_NE(check.exit_status, 0) << check.describe();
        EXPECT_TRUE(contains(verify.out, c.flagged)) << verify.describe();
        EXPECT_TRUE(contains(check.out, c.flagged)) << check.describe();

        const RunResult list = run_kvpack({"list", "--json", package});
        const RunResult own_list = run_package(package, {"--list", "--json"});
        const std::vector<nlohmann::json> members = listed_members(list.out);
        EXPECT_EQ(listed_members(own_list.out), members) << own_list.describe();
        bool any_member = false;
        for (const auto &record : members) any_member |= !record.empty();
        EXPECT_EQ(any_member, c.members_listed) << list.describe();

        const std::string target = path("target");
        fs::remove_all(target);
        const RunResult installed = run_package(package, {"--target", target});
        EXPECT_EQ(installed.exit_status, FAILED_STATUS) << installed.describe();
        EXPECT_TRUE(installed.out.size() >= VERDICT_FAILED.size() &&
                    installed.out.substr(installed.out.size() - VERDICT_FAILED.size()) == VERDICT_FAILED)
            << installed.describe();
        EXPECT_TRUE(contains(installed.out + installed.err, c.installer)) << installed.describe();
        if (c.made) {
            EXPECT_TRUE(fs::exists(target + "/" + c.made)) << c.made << "\n" << installed.describe();
        }
        // What the dialogue's run makes, the listing shows.
        expect_agreement(package, c.what);
    }
}

}  // namespace
