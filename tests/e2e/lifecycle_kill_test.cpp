// A named upgrade stopped by SIGKILL at points spread over its whole run,
// each followed by the rerun of the same package and an uninstallation; and
// an upgrade that fails on its own, followed by the rerun of a good package.
//
// The promise to the administrator, whenever the run is stopped:
// - DIR/.kvinstall/demo.receipt is the old receipt or the new one, whole:
//   neither package's --status ever answers 1 (a receipt that cannot be used).
// - --status tells the truth. 0 only when the tree holds exactly the new
//   version's files with its content (besides what the administrator made);
//   3 only while nothing was changed yet, the old receipt alone and the tree
//   exactly the old version with the administrator's edits; a run of the
//   package into DIR that did not finish (its journal is left in
//   DIR/.kvinstall/) is 5, "Status: incomplete", "state": "incomplete" in
//   JSON, whichever version of the package asks.
// - The rerun finishes the job: exit 0, status 0, the new version's files,
//   the administrator's edit of etc/app.conf saved once as
//   etc/app.conf.kvsave with their content (never the package's own), their
//   edit of a file the new version drops kept, their own file untouched, no
//   FILE.kvsave or FILE.kvsave.N holding one of the package's own versions,
//   no temporary (a name beginning ".kvinstall-") anywhere in DIR, and
//   nothing in DIR/.kvinstall/ but demo.receipt, demo.undo and
//   uninstall-demo.
// - The uninstallation then ends 0 and leaves exactly the administrator's
//   things and the directories that hold them: no .kvinstall/, no temporary.
//
// The kill points are spread evenly over the time a whole upgrade takes on
// this machine, measured first. KV_LIFECYCLE_KILL_POINTS chooses how many
// points.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/scratch_fixture.hpp"
#include "support/tempdir.hpp"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace kvtest::e2e;
using kvtest::read_file;
using kvtest::write_file;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Each point is a few whole installations; under the sanitizers one costs
// several times as much.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int DEFAULT_POINTS = 20;
#else
constexpr int DEFAULT_POINTS = 100;
#endif
// Closer kill points than this test nothing new: starting a process varies
// by more.
constexpr milliseconds MIN_STEP{1};
// On a slow or loaded machine the points are fewer (never fewer than
// MIN_POINTS) rather than the test longer than this.
constexpr std::chrono::seconds POINTS_BUDGET{150};
constexpr int MIN_POINTS = 20;

// A tree below DIR as the test sees it: every path, with a file's content or
// one of the markers below for what is not a regular file.
using Tree = std::map<std::string, std::string>;
const std::string DIRECTORY(1, '\0');
const std::string LINK(2, '\0');
const std::string OTHER(3, '\0');

const std::string RECEIPT_DIR = ".kvinstall";
const std::string TEMPORARY_PREFIX = ".kvinstall-";
const std::set<std::string> RECEIPT_DIR_FILES = {"demo.receipt", "demo.undo", "uninstall-demo"};

const std::string ADMIN_CONF = "listen 8080\n# the administrator's own setting\n";
const std::string ADMIN_NOTES = "notes the administrator keeps\n";
const std::string ADMIN_OWN = "a file of the administrator's own\n";

// ---- The two versions -------------------------------------------------------

// Enough that an upgrade takes well over a tenth of a second, few enough
// that a hundred points stay within about a minute. Small files: in each
// directory a third stay the same, a third get new content and a third are
// dropped, and v2 adds as many new ones.
constexpr int SMALL_DIRS = 12;
constexpr int SMALL_PER_DIR = 75;
constexpr int LEGACY_FILES = 60;
constexpr int BLOBS = 6;
constexpr size_t BLOB_SIZE = 640 << 10;

std::string small_name(int d, int f, const char *stem = "f") {
    return "data/d" + std::to_string(d) + "/" + stem + std::to_string(f);
}

std::string small_content(int version, int d, int f) {
    const size_t size = 40 + static_cast<size_t>((d * 37 + f * 11) % 400);
    return "version " + std::to_string(version) + "\n" +
           bytes_of(size, static_cast<unsigned>(version * 100000 + d * 1000 + f), 26);
}

std::string blob_content(int version, int b) {
    return bytes_of(BLOB_SIZE, static_cast<unsigned>(version * 1000 + b), 64);
}

Tree make_package_files(int version) {
    Tree files;
    files["etc/app.conf"] = "listen 80\n# shipped with version " + std::to_string(version) + "\n";
    files["bin/app"] = "#!/bin/sh\necho app " + std::to_string(version) + "\n";
    files["doc/readme"] = "read me\n";
    for (int d = 0; d < SMALL_DIRS; ++d)
        for (int f = 0; f < SMALL_PER_DIR; ++f) {
            switch (f % 3) {
            case 0: files[small_name(d, f)] = small_content(1, d, f); break;
            case 1: files[small_name(d, f)] = small_content(version, d, f); break;
            case 2:
                if (version == 1) files[small_name(d, f)] = small_content(1, d, f);
                else files[small_name(d, f, "added")] = small_content(2, d, f);
                break;
            }
        }
    // Blobs 0-2 get new content, 3-4 stay, 5 is dropped, 6 is new.
    for (int b = 0; b < BLOBS; ++b) {
        if (version == 2 && b == 5) continue;
        files["big/blob" + std::to_string(b)] = blob_content(b < 3 ? version : 1, b);
    }
    if (version == 1) {
        // A directory v2 no longer has, and a file it drops that the
        // administrator will edit.
        for (int f = 0; f < LEGACY_FILES; ++f)
            files["legacy/" + std::string(f % 2 ? "sub/" : "") + "old" + std::to_string(f)] = small_content(1, 99, f);
        files["doc/old-notes.txt"] = "notes shipped with version 1\n";
    } else {
        files["big/blob6"] = blob_content(2, 6);
        files["lib/libnew.so"] = "a new library\n";
    }
    return files;
}

const Tree &package_files(int version) {
    static const Tree v1 = make_package_files(1), v2 = make_package_files(2);
    return version == 1 ? v1 : v2;
}

// Files with every directory that holds them.
Tree with_directories(Tree files) {
    std::vector<std::string> parents;
    for (const auto &[path, content] : files)
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            parents.push_back(path.substr(0, slash));
    for (const std::string &dir : parents) files[dir] = DIRECTORY;
    return files;
}

Tree administrators_own() {
    return {{"etc/app.conf.kvsave", ADMIN_CONF}, {"doc/old-notes.txt", ADMIN_NOTES}, {"etc/local.conf", ADMIN_OWN}};
}

// v1 as installed, then changed by the administrator.
Tree v1_with_edits() {
    Tree tree = package_files(1);
    tree["etc/app.conf"] = ADMIN_CONF;
    tree["doc/old-notes.txt"] = ADMIN_NOTES;
    tree["etc/local.conf"] = ADMIN_OWN;
    return with_directories(tree);
}

// v2 over that: the edit of a replaced file saved, the edit of a dropped one kept.
Tree v2_with_edits() {
    Tree tree = package_files(2);
    for (const auto &[path, content] : administrators_own()) tree[path] = content;
    return with_directories(tree);
}

// ---- Looking at DIR ---------------------------------------------------------

// Everything below root but DIR/.kvinstall/, links not followed.
Tree tree_of(const std::string &root) {
    Tree tree;
    if (!fs::exists(root)) return tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = fs::relative(it->path(), root).string();
        if (name == RECEIPT_DIR) {
            it.disable_recursion_pending();
            continue;
        }
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) tree[name] = LINK;
        else if (fs::is_directory(status)) tree[name] = DIRECTORY;
        else if (fs::is_regular_file(status)) tree[name] = read_file(it->path());
        else tree[name] = OTHER;
    }
    return tree;
}

std::vector<std::string> temporaries_below(const std::string &root) {
    std::vector<std::string> found;
    if (!fs::exists(root)) return found;
    for (const auto &entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().rfind(TEMPORARY_PREFIX, 0) == 0)
            found.push_back(fs::relative(entry.path(), root).string());
    return found;
}

std::set<std::string> receipt_dir_names(const std::string &root) {
    std::set<std::string> names;
    const std::string dir = root + "/" + RECEIPT_DIR;
    if (fs::is_directory(fs::symlink_status(dir)))
        for (const auto &entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// The first few names, and how many more there are.
template <typename Names>
std::string joined(const Names &items) {
    constexpr size_t SHOWN = 8;
    std::string text;
    size_t count = 0;
    for (const std::string &item : items)
        if (++count <= SHOWN) text += (text.empty() ? "" : ", ") + item;
    if (count > SHOWN) text += ", ... " + std::to_string(count - SHOWN) + " more";
    return text;
}

// FILE for FILE.kvsave and FILE.kvsave.N, "" for other names.
std::string saved_original(const std::string &path) {
    const size_t at = path.rfind(".kvsave");
    if (at == std::string::npos || at == 0) return "";
    const std::string rest = path.substr(at + 7);
    if (!rest.empty() && (rest.size() < 2 || rest[0] != '.' ||
                          rest.find_first_not_of("0123456789", 1) != std::string::npos))
        return "";
    return path.substr(0, at);
}

// Whose a file's content is, for messages; a saved copy is judged by the
// file it was saved from.
std::string whose(const std::string &path, const std::string &content) {
    if (content == DIRECTORY) return "a directory";
    if (content == LINK) return "a link";
    if (content == OTHER) return "neither file nor directory";
    const std::string original = saved_original(path);
    for (int version : {1, 2}) {
        const Tree &files = package_files(version);
        const auto it = files.find(original.empty() ? path : original);
        if (it != files.end() && it->second == content) return "v" + std::to_string(version) + "'s content";
    }
    for (const std::string &admin : {ADMIN_CONF, ADMIN_NOTES, ADMIN_OWN})
        if (content == admin) return "the administrator's content";
    return "other content";
}

// The first few differences between a tree and the one expected, or "".
std::string difference(const Tree &have, const Tree &want) {
    std::vector<std::string> lines;
    size_t count = 0;
    auto note = [&](const std::string &line) {
        if (++count <= 8) lines.push_back("  " + line);
    };
    for (const auto &[path, content] : want) {
        const auto it = have.find(path);
        if (it == have.end()) note("missing " + path);
        else if (it->second != content) note(path + " holds " + whose(path, it->second) + ", not " + whose(path, content));
    }
    for (const auto &[path, content] : have)
        if (!want.count(path)) note("unexpected " + path + " (" + whose(path, content) + ")");
    if (count == 0) return "";
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    if (count > lines.size()) text += "  ... " + std::to_string(count - lines.size()) + " more\n";
    return text;
}

// Saved copies (FILE.kvsave, FILE.kvsave.N) whose content is one of the
// package's own versions of FILE.
std::vector<std::string> package_content_saved(const Tree &tree) {
    std::vector<std::string> found;
    const Tree &v1 = package_files(1), &v2 = package_files(2);
    for (const auto &[path, content] : tree) {
        const std::string original = saved_original(path);
        if (original.empty()) continue;
        for (const Tree *files : {&v1, &v2}) {
            const auto it = files->find(original);
            if (it != files->end() && it->second == content) found.push_back(path);
        }
    }
    return found;
}

// The receipt's lines that say what is installed: all but when and its checksum.
std::string receipt_listing(const std::string &text) {
    std::istringstream in(text);
    std::string line, listing;
    while (std::getline(in, line))
        if (line.rfind("installed ", 0) != 0 && line.rfind("end ", 0) != 0) listing += line + "\n";
    return listing;
}

// ---- Runs -------------------------------------------------------------------

struct StoppedRun {
    bool killed = false;   // SIGKILL ended it
    int exit_status = -1;  // when it ended on its own first
    milliseconds took{0};
};

// Runs program in a process group of its own, its output to log, and sends
// the group SIGKILL once `stop_after` has passed since the start, unless it
// has ended by then; without stop_after it simply waits.
StoppedRun run_stopped(const std::string &program, const std::vector<std::string> &args,
                       std::optional<std::chrono::microseconds> stop_after, const std::string &log) {
    StoppedRun result;
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    const auto start = steady_clock::now();
    pid_t pid = -1;
    const int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(error);
        return result;
    }
    if (stop_after) {
        std::this_thread::sleep_until(start + *stop_after);
        // Not yet reaped, so the pid is still this child's even if it has
        // ended; the second kill covers a child not yet in its group.
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
    result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    return result;
}

// What --status says, in text and in JSON.
struct StatusReport {
    int status = -1;
    std::string text;
    int json_status = -1;
    std::string state;  // "" when the JSON could not be read
    std::string json;
};

// ---- The test ---------------------------------------------------------------

// Failures by check, with the points where they happened, for a summary at the end.
class Findings {
  public:
    void fail(const std::string &where, const std::string &check, const std::string &detail = "") {
        ADD_FAILURE() << where << ": " << check << (detail.empty() ? "" : "\n") << detail;
        at_[check].push_back(where);
    }
    bool empty() const { return at_.empty(); }
    std::string summary() const {
        std::string text;
        for (const auto &[check, points] : at_)
            text += "  " + check + ": " + std::to_string(points.size()) + " time(s), first " + points.front() +
                    ", last " + points.back() + "\n";
        return text;
    }

  private:
    std::map<std::string, std::vector<std::string>> at_;
};

class LifecycleKill : public LifecycleScratchTest {
  protected:
    void SetUp() override {
        for (int version : {1, 2}) {
            const std::string tree = "v" + std::to_string(version);
            for (const auto &[name, content] : package_files(version))
                file(tree + "/" + name, content, name == "bin/app" ? 0755 : 0644);
        }
        const std::string undo = file("undo.sh", "#!/bin/sh\necho undone >> \"$INSTALL_ROOT/../undo.log\"\n");
        for (const char *version : {"1", "2"})
            ASSERT_TRUE(build_package(package(version), {"--name", "demo", "--version", std::string(version) + ".0",
                                                         "--archive", path("v" + std::string(version)),
                                                         "--uninstall-script", undo}));
    }

    std::string package(const std::string &version) const { return path("v" + version + ".run"); }
    std::string receipt_path() const { return target() + "/" + RECEIPT_DIR + "/demo.receipt"; }

    // A fresh DIR with v1 installed and the administrator's changes made.
    void install_v1_with_edits() {
        fs::remove_all(target());
        RunResult installed = run(package("1"), {"--target", target()});
        ASSERT_EQ(installed.exit_status, 0) << installed.describe();
        write_file(target() + "/etc/app.conf", ADMIN_CONF);
        write_file(target() + "/doc/old-notes.txt", ADMIN_NOTES);
        write_file(target() + "/etc/local.conf", ADMIN_OWN);
    }

    StatusReport status_of(const std::string &version, bool with_json = true) const {
        StatusReport report;
        RunResult text = run(package(version), {"--status", target()});
        report.status = text.exit_status;
        report.text = text.describe();
        if (!with_json) {
            report.json_status = report.status;
            return report;
        }
        RunResult json = run(package(version), {"--status", target(), "--json"});
        report.json_status = json.exit_status;
        report.json = json.out;
        try {
            report.state = nlohmann::json::parse(json.out).at("state").get<std::string>();
        } catch (const std::exception &) {
            report.state = "";
        }
        return report;
    }

    // Checks 1 and 2: what an interrupted or failed upgrade leaves, and what
    // --status says of it. A killed run leaves the old receipt or the new
    // one; what a failed run leaves is only held to be usable.
    void check_unfinished(const std::string &where, const std::string &old_receipt, bool old_or_new = true) {
        const StatusReport v1 = status_of("1", false), v2 = status_of("2");
        for (const StatusReport *report : {&v1, &v2})
            if (report->status == 1 || report->json_status == 1)
                findings_.fail(where, "--status says the receipt cannot be used", report->text);
        if (!fs::exists(receipt_path())) {
            findings_.fail(where, "the receipt is gone");
        } else if (old_or_new) {
            const std::string receipt = read_file(receipt_path());
            if (receipt != old_receipt && receipt_listing(receipt) != new_listing_)
                findings_.fail(where, "the receipt is neither the old one nor the new one whole");
        }
        for (const StatusReport *report : {&v1, &v2})
            if (report->status != report->json_status)
                findings_.fail(where, "--status and --status --json end differently", report->text + report->json);

        const Tree tree = tree_of(target());
        const std::set<std::string> kept = receipt_dir_names(target());
        switch (v2.status) {
        case 0:
            if (std::string diff = difference(tree, v2_with_edits()); !diff.empty())
                findings_.fail(where, "status 0 (intact) but the tree is not v2's", diff);
            if (v2.state != "intact") findings_.fail(where, "status 0 but JSON state is not intact", v2.json);
            if (v1.status != 3) findings_.fail(where, "v2 intact but v1's --status is not 3", v1.text);
            break;
        case 3:
            if (std::string diff = difference(tree, v1_with_edits()); !diff.empty())
                findings_.fail(where, "status 3 (no change made) but the tree is not v1 with the edits", diff);
            if (fs::exists(receipt_path()) && read_file(receipt_path()) != old_receipt)
                findings_.fail(where, "status 3 but the receipt is not the old one");
            if (v1.status != 4) findings_.fail(where, "v2 says 3 but v1's --status is not 4 (v1, edited)", v1.text);
            break;
        case 5:
            if (v2.text.find("Status: incomplete\n") == std::string::npos)
                findings_.fail(where, "status 5 without \"Status: incomplete\"", v2.text);
            if (v2.state != "incomplete") findings_.fail(where, "status 5 but JSON state is not incomplete", v2.json);
            if (v1.status != 5) findings_.fail(where, "v2 says 5 (incomplete) but v1 does not", v1.text);
            if (std::includes(RECEIPT_DIR_FILES.begin(), RECEIPT_DIR_FILES.end(), kept.begin(), kept.end()))
                findings_.fail(where, "status 5 but no journal in .kvinstall/", joined(kept));
            break;
        default:
            findings_.fail(where, "v2's --status is neither 0, 3 nor 5", v2.text);
        }
    }

    // Checks 3 and 4: the rerun of v2 and what it leaves.
    void check_rerun(const std::string &where) {
        RunResult rerun = run(package("2"), {"--target", target()});
        if (rerun.exit_status != 0) findings_.fail(where, "the rerun fails", rerun.describe());
        const StatusReport after = status_of("2", false);
        if (after.status != 0) findings_.fail(where, "--status after the rerun is not 0", after.text);
        const Tree tree = tree_of(target());
        if (std::string diff = difference(tree, v2_with_edits()); !diff.empty())
            findings_.fail(where, "after the rerun the tree is not v2 with the administrator's things", diff);
        if (const auto saved = package_content_saved(tree); !saved.empty())
            findings_.fail(where, "the package's own content saved as .kvsave", joined(saved));
        if (const auto temporaries = temporaries_below(target()); !temporaries.empty())
            findings_.fail(where, "temporaries left after the rerun", joined(temporaries));
        if (const auto names = receipt_dir_names(target()); names != RECEIPT_DIR_FILES)
            findings_.fail(where, ".kvinstall/ after the rerun holds other than receipt, undo and uninstaller",
                           joined(names));
    }

    // Check 5: the uninstallation leaves only the administrator's things.
    void check_uninstall(const std::string &where) {
        RunResult gone = run(package("2"), {"--uninstall", target()});
        if (gone.exit_status != 0) findings_.fail(where, "the uninstallation fails", gone.describe());
        if (std::string diff = difference(tree_of(target()), with_directories(administrators_own())); !diff.empty())
            findings_.fail(where, "the uninstallation leaves other than the administrator's things", diff);
        if (fs::exists(fs::symlink_status(target() + "/" + RECEIPT_DIR)))
            findings_.fail(where, ".kvinstall/ is left after the uninstallation",
                           joined(receipt_dir_names(target())));
    }

    Findings findings_;
    std::string new_listing_;  // what a whole new receipt lists
};

TEST_F(LifecycleKill, AnUpgradeKilledAnywhereIsFinishedByItsRerunAndUninstalledCleanly) {
    // An upgrade left alone, a few times: how long it takes, and the new
    // receipt it writes. It must pass the checks of a rerun and an
    // uninstallation as they are.
    const std::string log = path("run.log");
    std::vector<milliseconds> took, rounds;
    for (int round = 0; round < 3; ++round) {
        const auto round_start = steady_clock::now();
        ASSERT_NO_FATAL_FAILURE(install_v1_with_edits());
        const StoppedRun whole = run_stopped(package("2"), {"--target", target()}, std::nullopt, log);
        ASSERT_EQ(whole.exit_status, 0) << read_file(log);
        took.push_back(whole.took);
        new_listing_ = receipt_listing(read_file(receipt_path()));
        const std::string where = "upgrade not stopped, round " + std::to_string(round + 1);
        ASSERT_EQ(difference(tree_of(target()), v2_with_edits()), "") << where;
        check_rerun(where);
        check_uninstall(where);
        rounds.push_back(std::chrono::duration_cast<milliseconds>(steady_clock::now() - round_start));
    }
    ASSERT_TRUE(findings_.empty()) << "an upgrade that was not stopped already fails:\n" << findings_.summary();
    // The fastest run is the closest to the upgrade's own duration: other
    // work on the machine only ever adds to it. A point's cost is judged by
    // the typical round.
    std::sort(took.begin(), took.end());
    std::sort(rounds.begin(), rounds.end());
    milliseconds duration = took.front();

    int points = DEFAULT_POINTS;
    if (const char *wanted = std::getenv("KV_LIFECYCLE_KILL_POINTS")) points = std::max(1, std::atoi(wanted));
    points = std::min<int>(points, std::max<int>(1, static_cast<int>(duration / MIN_STEP)));
    // A point costs a round and about one more upgrade: the stopped run and
    // the looks at what it left.
    const milliseconds point_cost = rounds[rounds.size() / 2] + duration;
    if (point_cost * points > POINTS_BUDGET && points > MIN_POINTS)
        points = std::max<int>(MIN_POINTS, static_cast<int>(POINTS_BUDGET / point_cost));
    std::printf("upgrade takes %lld ms (slowest of %zu: %lld ms); a round %lld ms; %d kill points\n",
                static_cast<long long>(duration.count()), took.size(), static_cast<long long>(took.back().count()),
                static_cast<long long>(rounds[rounds.size() / 2].count()), points);

    int stopped = 0;
    for (int i = 1; i <= points; ++i) {
        const auto stop_after = std::chrono::duration_cast<std::chrono::microseconds>(duration) * i / points;
        std::ostringstream label;
        label << "kill point " << i << "/" << points << " at " << stop_after.count() / 1000.0 << " ms";
        const std::string where = label.str();

        ASSERT_NO_FATAL_FAILURE(install_v1_with_edits()) << where;
        const std::string old_receipt = read_file(receipt_path());
        const StoppedRun killed = run_stopped(package("2"), {"--target", target()}, stop_after, log);
        if (killed.killed) {
            ++stopped;
        } else if (killed.exit_status != 0) {
            findings_.fail(where, "the upgrade, not stopped in time, fails", read_file(log));
        } else {
            // Measured while the machine was busier: the points still to come
            // are spread over the shorter run.
            duration = std::min(duration, killed.took);
        }

        check_unfinished(where, old_receipt);
        check_rerun(where);
        check_uninstall(where);
    }
    std::printf("%d of %d runs were stopped before they ended\n", stopped, points);
    // A machine that got much faster since the measurement would leave the
    // later points after the end, testing nothing.
    EXPECT_GT(stopped, points / 4) << "too few kill points fell inside the upgrade";
    EXPECT_TRUE(findings_.empty()) << "summary:\n" << findings_.summary();
}

TEST_F(LifecycleKill, AnUpgradeThatFailsOnItsOwnIsFinishedByTheRerunOfAGoodPackage) {
    // v2 with a byte near the end of its archive's compressed data inverted
    // (the package's CRC updated): the files of the last block are not
    // installed, those before are.
    const std::string damaged = path("v2-damaged.run");
    fs::copy_file(package("2"), damaged);
    const PackageLayout layout = read_package_layout(damaged);
    std::optional<PackageRecord> archive;
    for (const PackageRecord &record : layout.records)
        if (record.type == 2) archive = record;
    ASSERT_TRUE(archive.has_value()) << "v2 holds no bzip2 archive";
    ASSERT_GT(archive->length, 1000000u) << "the archive must hold several blocks";
    const uint64_t at = archive->body_offset() + archive->length - 40;
    std::string byte = read_file(damaged).substr(at, 1);
    byte[0] = static_cast<char>(~byte[0]);
    patch_file(damaged, at, byte);
    update_package_crc(damaged);

    ASSERT_NO_FATAL_FAILURE(install_v1_with_edits());
    const std::string old_receipt = read_file(receipt_path());
    RunResult failed = run(damaged, {"--target", target()});
    EXPECT_TRUE(failed.exited() && failed.exit_status != 0) << failed.describe();
    const std::string where = "after the damaged upgrade";
    check_unfinished(where, old_receipt, false);
    EXPECT_EQ(status_of("2").status, 5) << "a failed upgrade that changed files is incomplete";
    check_rerun(where);
    check_uninstall(where);
    EXPECT_TRUE(findings_.empty()) << "summary:\n" << findings_.summary();
}

}  // namespace
