// Named packages in a directory that is not as the package left it: links
// the administrator laid out, files another package shares, names that
// change from file to directory between versions, the administrator's own
// things at names a package manages, and the shapes uninstall has to undo.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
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

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class ReceiptShapes : public LifecycleScratchTest {
  protected:
    // A package NAME VERSION of the tree below SOURCE.
    std::string package(const std::string &name, const std::string &version, const std::string &source) const {
        const std::string out = path(name + "-" + version + ".run");
        EXPECT_TRUE(build_package(out, {"--name", name, "--version", version, "--archive", path(source)}));
        return out;
    }

    RunResult install(const std::string &package) const {
        RunResult r = run(package, {"--target", target()});
        EXPECT_EQ(r.exit_status, 0) << r.describe();
        return r;
    }

    int status_of(const std::string &package) const { return run(package, {"--status", target()}).exit_status; }
};

// A directory link the administrator made before the installation is part
// of the layout: the writer goes through it, the receipt records it with its
// target, and the lifecycle follows it while it leads there and no longer.
TEST_F(ReceiptShapes, ARecordedDirectoryLinkIsFollowedWhileItLeadsWhereItLed) {
    file("v1/data/db.conf", "db 1\n");
    file("v1/bin/app", "app 1\n", 0755);
    file("v2/data/db.conf", "db 2\n");
    file("v2/bin/app", "app 2\n", 0755);
    const std::string v1 = package("app", "1", "v1"), v2 = package("app", "2", "v2");
    fs::create_directories(path("srv/data"));
    fs::create_directories(target());
    fs::create_directory_symlink(path("srv/data"), target() + "/data");

    install(v1);
    EXPECT_EQ(read_file(path("srv/data/db.conf")), "db 1\n");
    EXPECT_TRUE(contains(read_file(target() + "/.kvinstall/app.receipt"), "\nlink data " + path("srv/data") + "\n"));
    RunResult clean = run(v1, {"--status", target()});
    EXPECT_EQ(clean.exit_status, 0) << clean.describe();

    // An edit at the link's target is seen, and kept by the upgrade.
    write_file(path("srv/data/db.conf"), "db 1 edited\n");
    RunResult edited = run(v1, {"--status", target()});
    EXPECT_EQ(edited.exit_status, 4) << edited.describe();
    EXPECT_TRUE(contains(edited.out, "Changed: data/db.conf\n")) << edited.out;
    RunResult upgrade = install(v2);
    EXPECT_TRUE(contains(upgrade.out, "Saved data/db.conf as data/db.conf.kvsave")) << upgrade.out;
    EXPECT_EQ(read_file(path("srv/data/db.conf.kvsave")), "db 1 edited\n");
    EXPECT_EQ(read_file(path("srv/data/db.conf")), "db 2\n");
    EXPECT_EQ(status_of(v2), 0);

    // Pointed elsewhere, at a copy of the very files listed, the link leads
    // nowhere: the files are missing, and uninstall leaves the copy alone.
    file("elsewhere/db.conf", "db 2\n");
    fs::remove(target() + "/data");
    fs::create_directory_symlink(path("elsewhere"), target() + "/data");
    RunResult moved = run(v2, {"--status", target()});
    EXPECT_EQ(moved.exit_status, 4) << moved.describe();
    EXPECT_TRUE(contains(moved.out, "Missing: data/db.conf\n")) << moved.out;

    // Back where it led, uninstall removes the file through it and leaves
    // the link, its target and the administrator's saved copy.
    fs::remove(target() + "/data");
    fs::create_directory_symlink(path("srv/data"), target() + "/data");
    RunResult gone = run(v2, {"--uninstall", target()});
    EXPECT_EQ(gone.exit_status, 0) << gone.describe();
    EXPECT_FALSE(fs::exists(path("srv/data/db.conf")));
    EXPECT_EQ(read_file(path("srv/data/db.conf.kvsave")), "db 1 edited\n");
    EXPECT_TRUE(fs::is_symlink(target() + "/data"));
    EXPECT_EQ(read_file(path("elsewhere/db.conf")), "db 2\n");
    EXPECT_FALSE(fs::exists(target() + "/bin"));
}

// A receipt without links is format version 1 as before; a link planted
// after the installation is not followed by --status.
TEST_F(ReceiptShapes, ALinkPlantedLaterIsALinkAndAReceiptWithoutLinksStaysVersion1) {
    file("v1/share/doc/readme", "readme\n");
    const std::string v1 = package("app", "1", "v1");
    install(v1);
    EXPECT_EQ(read_file(target() + "/.kvinstall/app.receipt").compare(0, 20, "kvinstall-receipt 1\n"), 0);
    file("copy/doc/readme", "readme\n");
    fs::rename(target() + "/share", path("moved-share"));
    fs::create_directory_symlink(path("copy"), target() + "/share");
    RunResult r = run(v1, {"--status", target()});
    EXPECT_EQ(r.exit_status, 4) << r.describe();
    EXPECT_TRUE(contains(r.out, "Changed: share\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Missing: share/doc/readme\n")) << r.out;
}

// A file two packages in DIR list belongs to both: neither the uninstall nor
// an upgrade of one removes it while the other's receipt lists it.
TEST_F(ReceiptShapes, AFileAnotherPackageListsIsKeptAsShared) {
    file("a1/lib/common.so", "common\n");
    file("a1/bin/a", "a\n");
    file("a2/bin/a", "a 2\n");
    file("b1/lib/common.so", "common\n");
    file("b1/bin/b", "b\n");
    const std::string a1 = package("alpha", "1", "a1"), a2 = package("alpha", "2", "a2");
    const std::string b1 = package("beta", "1", "b1");
    install(a1);
    install(b1);

    RunResult upgrade = install(a2);  // drops the shared library
    EXPECT_TRUE(contains(upgrade.out, "Kept lib/common.so: shared, another package in " + target() + " lists it\n"))
        << upgrade.out;
    EXPECT_TRUE(contains(upgrade.out, "0 removed, 1 kept")) << upgrade.out;
    EXPECT_EQ(status_of(b1), 0);

    install(a1);  // and back: alpha lists it again
    RunResult gone = run(a1, {"--uninstall", target()});
    EXPECT_EQ(gone.exit_status, 0) << gone.describe();
    EXPECT_TRUE(contains(gone.out, "Kept lib/common.so: shared")) << gone.out;
    EXPECT_EQ(read_file(target() + "/lib/common.so"), "common\n");
    EXPECT_FALSE(fs::exists(target() + "/bin/a"));
    EXPECT_EQ(status_of(b1), 0);

    RunResult last = run(b1, {"--uninstall", target()});
    EXPECT_EQ(last.exit_status, 0) << last.describe();
    EXPECT_FALSE(fs::exists(target() + "/lib/common.so"));
    EXPECT_FALSE(fs::exists(target() + "/bin/b"));
}

// A name that is a file in one version and a directory in the next (and
// back): replaced when the old one is unchanged, saved first when edited,
// and the upgrade can be run again.
TEST_F(ReceiptShapes, AFileThatBecomesADirectoryAndBackIsReplaced) {
    file("v1/plugins", "one plugin\n");
    file("v1/doc/a", "a\n");
    file("v1/doc/sub/b", "b\n");
    file("v2/plugins/x", "x\n");
    file("v2/doc", "doc in one file\n");
    const std::string v1 = package("app", "1", "v1"), v2 = package("app", "2", "v2");
    struct variant {
        const char *what;
        bool edit_plugins;
    };
    for (const variant v : {variant{"unchanged", false}, variant{"plugins edited", true}}) {
        SCOPED_TRACE(v.what);
        fs::remove_all(target());
        install(v1);
        if (v.edit_plugins) write_file(target() + "/plugins", "edited plugin\n");
        RunResult up = install(v2);
        EXPECT_EQ(read_file(target() + "/plugins/x"), "x\n");
        EXPECT_EQ(read_file(target() + "/doc"), "doc in one file\n");
        EXPECT_EQ(status_of(v2), 0);
        if (v.edit_plugins) {
            EXPECT_TRUE(contains(up.out, "Saved plugins as plugins.kvsave")) << up.out;
            EXPECT_EQ(read_file(target() + "/plugins.kvsave"), "edited plugin\n");
        } else {
            EXPECT_TRUE(contains(up.out, "2 added, 1 replaced, 2 removed, 0 kept, 0 saved")) << up.out;
        }
        EXPECT_EQ(install(v2).exit_status, 0);  // a rerun
        RunResult back = install(v1);
        EXPECT_EQ(read_file(target() + "/plugins"), "one plugin\n");
        EXPECT_EQ(read_file(target() + "/doc/sub/b"), "b\n");
        EXPECT_EQ(status_of(v1), 0);
    }
}

// What the administrator put at a name the package manages is saved, with a
// line, before it is replaced: a link at a listed name, their own file at a
// name the new version adds, their own file where it needs a directory.
TEST_F(ReceiptShapes, TheAdministratorsThingsAtManagedNamesAreSavedFirst) {
    file("v1/bin/app", "app 1\n", 0755);
    file("v2/bin/app", "app 2\n", 0755);
    file("v2/etc/new.conf", "new 2\n");
    file("v2/extra/f", "f\n");
    const std::string v1 = package("app", "1", "v1"), v2 = package("app", "2", "v2");
    install(v1);
    file("victim", "not the package's\n");
    fs::remove(target() + "/bin/app");
    fs::create_symlink(path("victim"), target() + "/bin/app");
    file("D/etc/new.conf", "the administrator's\n");
    file("D/extra", "the administrator's extra\n");

    RunResult up = install(v2);
    EXPECT_TRUE(contains(up.out, "Saved bin/app as bin/app.kvsave")) << up.out;
    EXPECT_TRUE(contains(up.out, "Saved etc/new.conf as etc/new.conf.kvsave: app did not install it\n")) << up.out;
    EXPECT_TRUE(contains(up.out, "Saved extra as extra.kvsave: app did not install it\n")) << up.out;
    EXPECT_TRUE(contains(up.out, "saved as .kvsave")) << up.out;
    EXPECT_EQ(fs::read_symlink(target() + "/bin/app.kvsave"), path("victim"));
    EXPECT_EQ(read_file(path("victim")), "not the package's\n");
    EXPECT_EQ(read_file(target() + "/bin/app"), "app 2\n");
    EXPECT_EQ(read_file(target() + "/etc/new.conf.kvsave"), "the administrator's\n");
    EXPECT_EQ(read_file(target() + "/etc/new.conf"), "new 2\n");
    EXPECT_EQ(read_file(target() + "/extra.kvsave"), "the administrator's extra\n");
    EXPECT_EQ(read_file(target() + "/extra/f"), "f\n");
    EXPECT_EQ(status_of(v2), 0);
}

// Directories the first version made stay recorded as made across an
// upgrade that finds them there, and uninstall removes nested ones children
// first.
TEST_F(ReceiptShapes, DirectoriesTheFirstVersionMadeAreRemovedByUninstallAfterUpgrades) {
    file("v1/share/a/b/c/file", "1\n");
    file("v2/share/a/b/c/file", "2\n");
    const std::string v1 = package("app", "1", "v1"), v2 = package("app", "2", "v2");
    fs::create_directories(target());
    install(v1);
    install(v2);
    EXPECT_TRUE(contains(read_file(target() + "/.kvinstall/app.receipt"), "dir 755 created share/a/b/c\n"));
    RunResult gone = run(v2, {"--uninstall", target()});
    EXPECT_EQ(gone.exit_status, 0) << gone.describe();
    EXPECT_TRUE(fs::is_empty(target())) << "left: " << fs::begin(fs::directory_iterator(target()))->path();
}

TEST_F(ReceiptShapes, AReceiptThatNamesAnotherPackageIsRefused) {
    file("v1/bin/app", "app\n");
    file("o1/bin/other", "other\n");
    const std::string v1 = package("app", "1", "v1"), other = package("other", "1", "o1");
    install(v1);
    fs::copy_file(target() + "/.kvinstall/app.receipt", target() + "/.kvinstall/other.receipt");
    for (const char *action : {"--status", "--uninstall"}) {
        RunResult r = run(other, {action, target()});
        EXPECT_EQ(r.exit_status, 1) << action << "\n" << r.describe();
        EXPECT_TRUE(contains(r.err, "it names another package")) << r.err;
    }
    RunResult upgrade = run(other, {"--target", target()});
    EXPECT_EQ(upgrade.exit_status, 1) << upgrade.describe();
    EXPECT_EQ(read_file(target() + "/bin/app"), "app\n");
    EXPECT_FALSE(fs::exists(target() + "/bin/other"));
}

TEST_F(ReceiptShapes, AListedFileWhoseDirectoryBecameAFileIsMissing) {
    file("v1/etc/app.conf", "conf\n");
    file("v1/bin/app", "app\n");
    const std::string v1 = package("app", "1", "v1");
    install(v1);
    fs::remove_all(target() + "/etc");
    write_file(target() + "/etc", "a file now\n");
    RunResult r = run(v1, {"--status", target()});
    EXPECT_EQ(r.exit_status, 4) << r.describe();
    EXPECT_TRUE(contains(r.out, "Missing: etc/app.conf\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Changed: etc\n")) << r.out;
}

// Sets or clears the immutable flag; false where the file system or the
// privileges do not allow it.
bool set_immutable(const std::string &path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

TEST_F(ReceiptShapes, AnUninstallThatCannotRemoveAListedFileKeepsTheReceiptAndFails) {
    file("v1/bin/app", "app\n");
    file("v1/bin/stuck", "stuck\n");
    const std::string v1 = package("app", "1", "v1");
    install(v1);
    if (!set_immutable(target() + "/bin/stuck", true)) GTEST_SKIP() << "no immutable files here";
    RunResult r = run(v1, {"--uninstall", target()});
    set_immutable(target() + "/bin/stuck", false);
    EXPECT_EQ(r.exit_status, 1) << r.describe();
    EXPECT_TRUE(contains(r.out, "Cannot remove bin/stuck")) << r.out;
    EXPECT_TRUE(fs::exists(target() + "/.kvinstall/app.receipt"));
    EXPECT_TRUE(fs::exists(target() + "/.kvinstall/uninstall-app"));
    RunResult again = run(v1, {"--uninstall", target()});
    EXPECT_EQ(again.exit_status, 0) << again.describe();
    EXPECT_FALSE(fs::exists(target()) && !fs::is_empty(target()));
}

}  // namespace
