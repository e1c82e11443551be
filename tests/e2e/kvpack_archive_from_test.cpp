// kvpack build --archive-from: archives as vendors have them (git archive,
// pax and GNU tar, zip) re-packed exactly as --archive packs the tree they
// unpack to, and everything the installer could not reproduce refused.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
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

using namespace kvtest::e2e;
using kvtest::read_file;
using kvtest::write_file;
namespace fs = std::filesystem;

// Names to data as they lie below root (directories end in "/"), with modes.
struct tree_view {
    std::map<std::string, std::string> content;
    std::map<std::string, unsigned> modes;
    bool operator==(const tree_view &) const = default;
};

tree_view view_of(const std::string &root) {
    tree_view view;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        std::string name = fs::relative(entry.path(), root).string();
        struct stat status;
        EXPECT_EQ(::lstat(entry.path().c_str(), &status), 0) << name;
        if (entry.is_directory()) name += "/";
        view.content[name] = entry.is_directory() ? "" : read_file(entry.path().string());
        view.modes[name] = status.st_mode & 07777;
    }
    return view;
}

// One pax extended-header record: "LENGTH key=value\n", LENGTH counting itself.
std::string pax_record(const std::string &key, const std::string &value) {
    size_t body = key.size() + value.size() + 3;
    size_t length = body + std::to_string(body).size();
    if (std::to_string(length).size() != std::to_string(body).size()) ++length;
    return std::to_string(length) + " " + key + "=" + value + "\n";
}

// A member of any type whose link name is target (symbolic or hard links).
std::string tar_link(const std::string &name, const std::string &target, char type) {
    std::string block = tar_header_block(name, "0000777", tar_octal_size(0), type);
    block.replace(157, target.size(), target);
    tar_reseal(block, 0);
    return block;
}

// A file member after a pax extended header of these records.
std::string tar_pax_member(const std::string &records, const std::string &name, const std::string &data) {
    std::string header = tar_header_block("PaxHeaders/x", "0000644", tar_octal_size(records.size()), 'x');
    header += records + std::string((512 - records.size() % 512) % 512, '\0');
    return header + tar_file(name, data);
}

// A member named by a pax extended header, so that the name may be long.
std::string tar_pax_file(const std::string &name, const std::string &data) {
    return tar_pax_member(pax_record("path", name), "placeholder", data);
}

class KvpackArchiveFrom : public InstallScratchTest {
  protected:
    RunResult kvpack_build(const std::string &output, const std::vector<std::string> &records) const {
        std::vector<std::string> args = {"build", "-o", output};
        args.insert(args.end(), records.begin(), records.end());
        return run_kvpack(args);
    }

    // Runs a helper program and expects it to succeed.
    void run_tool(const std::string &program, const std::vector<std::string> &args, const std::string &cwd) const {
        RunOptions options;
        options.args = args;
        options.cwd = cwd;
        options.set_env["HOME"] = dir_.path();
        options.set_env["GIT_CONFIG_NOSYSTEM"] = "1";
        RunResult result = run_program(program, options);
        ASSERT_EQ(result.exit_status, 0) << program << " " << args.at(0) << ": " << result.describe();
    }

    // A small tree as vendors ship one: nested directories, an executable,
    // an empty file, a file larger than one read, a name that only fits
    // split into the ustar prefix, a UTF-8 name and names whose order
    // depends on the directory coming before its contents ("a/" and "a-b").
    std::string make_tree() const {
        const std::string root = path("tree");
        file("tree/README", "read me\n");
        file("tree/bin/run.sh", "#!/bin/sh\necho installed\n", 0755);
        file("tree/lib/data.bin", bytes_of(300000, 7));
        file("tree/lib/empty", "");
        file("tree/a/inner.txt", "inner\n");
        file("tree/a-b", "dash\n");
        file("tree/docs/h\xc3\xa9llo.txt", "utf-8\n");
        file("tree/" + std::string(90, 'd') + "/" + std::string(60, 'e') + "/long-name.txt", "long\n");
        for (const auto &entry : fs::recursive_directory_iterator(root))
            if (entry.is_directory()) fs::permissions(entry.path(), static_cast<fs::perms>(0755));
        return root;
    }

    // An archive of the tree as one vendor tool makes it.
    struct vendor_archive {
        std::string title;
        std::string program;  // the tool it is made with
        std::function<void(const std::string &program, const std::string &tree, const std::string &archive)> make;
        std::string file_name;
    };
};

TEST_F(KvpackArchiveFrom, VendorArchivesGiveTheBytesOfTheTreeTheyUnpackTo) {
    const std::string tree = make_tree();
    const std::string reference = path("reference.pkg");
    ASSERT_TRUE(build_package(reference, {"--archive", tree}));
    const std::string reference_bytes = read_file(reference);

    const std::vector<vendor_archive> archives = {
        {"git archive, gzip", "git", [this](const std::string &git,
                                        const std::string &source, const std::string &archive) {
             // The repository lies beside the tree, so that .git is not part of it.
             const std::string repo = path("repo");
             fs::copy(source, repo, fs::copy_options::recursive);
             run_tool(git, {"init", "-q"}, repo);
             run_tool(git, {"add", "-A"}, repo);
             run_tool(git, {"-c", "user.name=Vendor", "-c", "user.email=vendor@example.org", "commit", "-qm",
                                  "release"},
                            repo);
             run_tool(git, {"-c", "tar.umask=0022", "archive", "--format=tar.gz", "-o", archive, "HEAD"}, repo);
         },
         "release.tar.gz"},
        {"GNU tar, pax format, names from \"./\"", "tar",
         [this](const std::string &tar, const std::string &source,
            const std::string &archive) {
             run_tool(tar, {"--format=posix", "-cf", archive, "-C", source, "."}, source);
         },
         "posix.tar"},
        {"GNU tar, GNU format (long-name headers)", "tar",
         [this](const std::string &tar, const std::string &source,
            const std::string &archive) { run_tool(tar, {"--format=gnu", "-cf", archive, "."}, source); },
         "gnu.tar"},
        {"Python tarfile, pax (its default), xz", "python3",
         [this](const std::string &python, const std::string &source,
            const std::string &archive) {
             run_tool(python,
                            {"-c",
                             "import os, sys, tarfile\n"
                             "with tarfile.open(sys.argv[1], 'w:xz') as t:\n"
                             "    for name in os.listdir('.'): t.add(name)\n",
                             archive},
                            source);
         },
         "tarfile.tar.xz"},
        {"Python zipfile", "python3",
         [this](const std::string &python, const std::string &source,
            const std::string &archive) { run_tool(python, {"-m", "zipfile", "-c", archive, "."}, source); },
         "release.zip"},
    };
    int compared = 0;
    std::string missing;
    for (const vendor_archive &vendor : archives) {
        SCOPED_TRACE(vendor.title);
        std::string program = installed_program(vendor.program);
        if (program.empty()) {
            missing += " " + vendor.program;
            continue;
        }
        const std::string archive = path(vendor.file_name);
        vendor.make(program, tree, archive);
        if (HasFatalFailure()) return;
        const std::string package = path(vendor.file_name + ".pkg");
        ASSERT_TRUE(build_package(package, {"--archive-from", archive}));
        EXPECT_TRUE(read_file(package) == reference_bytes) << "the package differs from --archive of the tree";
        ++compared;
    }
    if (compared == 0) GTEST_SKIP() << "none of the archiving programs is installed:" << missing;

    // The one package they all are installs the tree itself, modes and all.
    RunResult result = run_program(reference, [&] {
        RunOptions options;
        options.cwd = install_dir();
        options.set_env["TEMP"] = temp_dir();
        return options;
    }());
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_TRUE(view_of(install_dir()) == view_of(tree));
    if (!missing.empty()) std::printf("not compared, programs missing:%s\n", missing.c_str());
}

// Links resolved inside the archive as --dereference resolves them inside a
// tree: a pax archive that keeps the links gives the bytes of the tree.
TEST_F(KvpackArchiveFrom, DereferenceResolvesLinksInsideTheArchiveAsInsideATree) {
    const std::string python = installed_program("python3");
    if (python.empty()) GTEST_SKIP() << "python3 is not installed";
    const std::string tree = path("tree");
    file("tree/real/file.txt", "the file\n", 0640);
    file("tree/real/sub/tool", "#!/bin/sh\n", 0755);
    fs::create_symlink("real/file.txt", path("tree/file-link"));       // a file
    fs::create_symlink("real", path("tree/dir-link"));                 // a directory, copied whole
    fs::create_symlink("../file.txt", path("tree/real/sub/up-link"));  // through a parent
    fs::create_symlink("file-link", path("tree/link-to-link"));        // a chain
    fs::create_symlink("dir-link/sub/tool", path("tree/via-dir-link"));  // through a linked directory
    for (const std::string dir : {"tree", "tree/real", "tree/real/sub"})
        fs::permissions(path(dir), static_cast<fs::perms>(0755));
    const std::string archive = path("links.tar");
    run_tool(python,
             {"-c", "import sys, tarfile\nwith tarfile.open(sys.argv[1], 'w') as t: t.add('.', arcname='.')\n",
              archive},
             tree);
    ASSERT_FALSE(HasFatalFailure());

    RunResult without = kvpack_build(path("pkg"), {"--archive-from", archive});
    EXPECT_EQ(without.exit_status, 1) << without.describe();
    EXPECT_NE(without.err.find("kvpack: cannot pack 5 names:\n"), std::string::npos) << without.err;
    EXPECT_NE(without.err.find("  " + archive + ": dir-link is a symbolic link; "), std::string::npos) << without.err;
    EXPECT_FALSE(fs::exists(path("pkg")));

    ASSERT_TRUE(build_package(path("tree.pkg"), {"--dereference", "--archive", tree}));
    ASSERT_TRUE(build_package(path("pkg"), {"--dereference", "--archive-from", archive}));
    EXPECT_TRUE(read_file(path("pkg")) == read_file(path("tree.pkg")));
}

// What only an archive can hold: hard links (copies of the earlier member
// under --dereference), directories named only by their members, and the
// same directory given twice.
TEST_F(KvpackArchiveFrom, HardLinksAndImpliedDirectoriesBecomeWhatUnpackingMakes) {
    const std::string archive = path("vendor.tar");
    write_file(archive, tar_file("pkg/bin/tool", "#!/bin/sh\n", "0000755") + tar_directory("pkg/", "0000700") +
                            tar_link("pkg/bin/tool-alias", "pkg/bin/tool", '1') +
                            tar_directory("pkg/", "0000750") + tar_end());
    RunResult without = kvpack_build(path("pkg"), {"--archive-from", archive});
    EXPECT_EQ(without.exit_status, 1) << without.describe();
    EXPECT_NE(without.err.find(archive + ": pkg/bin/tool-alias is a hard link to pkg/bin/tool; "), std::string::npos)
        << without.err;

    ASSERT_TRUE(build_package(path("pkg"), {"--dereference", "--archive-from", archive}));
    PackageRecord record = read_package_layout(path("pkg")).records.at(0);
    std::vector<TarEntry> entries =
        parse_tar(bunzip2(read_file(path("pkg")).substr(record.body_offset(), record.length)));
    struct expected_entry {
        std::string name;
        char type;
        uint32_t mode;
        std::string data;
    };
    const std::vector<expected_entry> expected = {
        {"pkg/", '5', 0750, ""},      // the last of its two entries
        {"pkg/bin/", '5', 0755, ""},  // implied by its members
        {"pkg/bin/tool", '0', 0755, "#!/bin/sh\n"},
        {"pkg/bin/tool-alias", '0', 0755, "#!/bin/sh\n"},
    };
    ASSERT_EQ(entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i].path(), expected[i].name);
        EXPECT_EQ(entries[i].type, expected[i].type) << expected[i].name;
        EXPECT_EQ(entries[i].mode & 07777, expected[i].mode) << expected[i].name;
        EXPECT_EQ(entries[i].data, expected[i].data) << expected[i].name;
        EXPECT_EQ(entries[i].uid + entries[i].gid + entries[i].mtime, 0u) << expected[i].name;
    }

    // A hard link to a later member, or to one that is not there, stays refused.
    write_file(archive, tar_link("early", "late", '1') + tar_file("late", "x") + tar_end());
    RunResult forward = kvpack_build(path("pkg2"), {"--dereference", "--archive-from", archive});
    EXPECT_EQ(forward.exit_status, 1) << forward.describe();
    EXPECT_NE(forward.err.find(": early is a hard link to late, which is not a file earlier in the archive"),
              std::string::npos)
        << forward.err;
}

// A name the archive gives as a file (or link) and also uses as a directory
// would unpack to whichever the unpacking tool lets win: it is refused,
// whichever comes first, and nothing below it is dropped silently.
TEST_F(KvpackArchiveFrom, ANameGivenAsAFileAndAsADirectoryIsRefused) {
    const struct {
        const char *what;
        std::string tar;
        std::string refusal;
    } cases[] = {
        {"a file, then a directory entry", tar_file("x", "file") + tar_directory("x/"),
         "x occurs 2 times in the archive; kvpack packs each name once"},
        {"a directory entry, then a file", tar_directory("x/") + tar_file("x", "file"),
         "x occurs 2 times in the archive; kvpack packs each name once"},
        {"a file, then a file below it", tar_file("x", "file") + tar_file("x/y", "below"),
         "x is a file in the archive and also the directory of x/y; kvpack packs each name once"},
        {"a file below, then the file", tar_file("x/d/y", "below") + tar_file("x", "file"),
         "x is a file in the archive and also the directory of x/d/y; kvpack packs each name once"},
        {"a link to a directory, then a file below the link",
         tar_directory("d/") + tar_link("x", "d", '2') + tar_file("x/y", "below"),
         "x is a symbolic link in the archive and also the directory of x/y; kvpack packs each name once"},
    };
    fs::create_directories(path("out"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path("both.tar"), tar_file("fine", "fine") + c.tar + tar_end());
        RunResult result = kvpack_build(path("out/pkg"), {"--dereference", "--archive-from", path("both.tar")});
        EXPECT_EQ(result.exit_status, 1) << result.describe();
        EXPECT_NE(result.err.find("kvpack: cannot pack 1 name:\n  " + path("both.tar") + ": " + c.refusal + "\n"),
                  std::string::npos)
            << result.err;
        EXPECT_TRUE(fs::is_empty(path("out")));
    }
}

// --codec zstd re-packs an archive into a Zstandard record (type 20), the
// very bytes --codec zstd --archive makes of the tree it unpacks to.
TEST_F(KvpackArchiveFrom, CodecZstdAppliesToArchivesReadFromFiles) {
    const std::string tree = make_tree();
    RunOptions tar;
    tar.args = {"--format=posix", "-cf", path("tree.tar"), "-C", tree, "."};
    ASSERT_EQ(run_program(installed_program("tar"), tar).exit_status, 0);
    ASSERT_TRUE(build_package(path("tree.pkg"), {"--codec", "zstd", "--archive", tree}));
    ASSERT_TRUE(build_package(path("from.pkg"), {"--codec", "zstd", "--archive-from", path("tree.tar")}));
    const PackageLayout layout = read_package_layout(path("from.pkg"));
    ASSERT_EQ(layout.records.size(), 1u);
    EXPECT_EQ(layout.records[0].type, 20);
    EXPECT_TRUE(read_file(path("from.pkg")) == read_file(path("tree.pkg")));
    const PackageRecord &record = layout.records[0];
    const std::string body = read_file(path("from.pkg")).substr(record.body_offset(), record.length);
    EXPECT_EQ(parse_tar(unzstd(body)).size(), 14u);
}

// Every member the installer could not reproduce is listed in one run, and
// an archive that cannot be read at all is refused with what is wrong; no
// package is left behind either way.
TEST_F(KvpackArchiveFrom, WhatCannotBePackedIsRefusedWithTheReason) {
    const std::string too_long = std::string(50, 'p') + "/" + std::string(120, 'n');  // a part over 100
    const std::string hostile = tar_file("fine.txt", "fine") + tar_link("out", "../../etc/passwd", '2') +
                                tar_header_block("dev", "0000644", tar_octal_size(0), '3') +
                                tar_file("../x", "climbs") + tar_file("/abs", "absolute") +
                                tar_pax_file(too_long, "long") + tar_end();
    write_file(path("hostile.tar"), hostile);
    fs::create_directories(path("out"));
    RunResult result = kvpack_build(path("out/pkg"), {"--dereference", "--archive-from", path("hostile.tar")});
    EXPECT_EQ(result.exit_status, 1) << result.describe();
    EXPECT_NE(result.err.find("kvpack: cannot pack 5 names:\n"), std::string::npos) << result.err;
    const std::string label = "  " + path("hostile.tar") + ": ";
    for (const std::string &line : {
             label + "out is a symbolic link to ../../etc/passwd, outside the archive\n",
             label + "dev is a special file; archives hold only regular files and directories\n",
             label + "../x has a '..' in its name; archives hold only names below the install directory\n",
             label + "/abs is an absolute name; archives hold only names below the install directory\n",
             label + too_long + " its archive name is 171 bytes long and cannot be stored: ",
         })
        EXPECT_NE(result.err.find(line), std::string::npos) << line << "\nnot in:\n" << result.err;
    EXPECT_EQ(result.err.find("fine.txt"), std::string::npos) << result.err;
    EXPECT_TRUE(fs::is_empty(path("out")));

    // Whole files that cannot be read as an archive.
    const std::string tarball = tar_file("a.txt", bytes_of(20000, 3)) + tar_file("b.txt", "b") + tar_end();
    std::string bad_checksum = tarball;
    bad_checksum[512 + 20480 + 148] ^= 0x01;  // the second member's header checksum
    const std::string compressed = bzip2_compress(tarball);
    struct unreadable {
        std::string name;
        std::string bytes;
        std::string message;
    };
    const std::vector<unreadable> cases = {
        {"damaged.tar", bad_checksum, " (--archive-from) is damaged or cut short: "},
        {"cut.tar.bz2", compressed.substr(0, compressed.size() / 2), " (--archive-from) is damaged or cut short: "},
        {"cut.tar", tarball.substr(0, 5000), " (--archive-from) is damaged or cut short: "},
        // Read by the archive library only with a warning; GNU tar calls the
        // offset out of range.
        {"sparse-map.tar",
         tar_pax_member(pax_record("GNU.sparse.map", "99999999999999999999999,1"), "f", "x") + tar_end(),
         " (--archive-from) is damaged or cut short: member f: "},
        {"cut.zip", "PK\x03\x04" + std::string(200, 'z'),
         " (--archive-from) is damaged or cut short: a zip archive without its central directory\n"},
        {"notes.txt", "just some text\n", " (--archive-from) is not an archive kvpack reads (tar (ustar, pax, GNU) or "
                                          "zip, compressed with gzip, bzip2, xz or zstd, or not at all): "},
    };
    for (const unreadable &bad : cases) {
        SCOPED_TRACE(bad.name);
        write_file(path(bad.name), bad.bytes);
        RunResult refused = kvpack_build(path("out/pkg"), {"--archive-from", path(bad.name)});
        EXPECT_EQ(refused.exit_status, 1) << refused.describe();
        EXPECT_NE(refused.err.find("kvpack: " + path(bad.name) + bad.message), std::string::npos) << refused.err;
        EXPECT_TRUE(fs::is_empty(path("out")));
    }
}

}  // namespace

namespace {

// Directories l0 to lN, l0 holding one file of data and each later one two
// links to the one before it: a few KiB that unpack, with the links copied,
// to 2^N copies of the file.
std::string doubling_links(int levels, const std::string &data) {
    std::string tar = tar_directory("l0/") + tar_file("l0/f", data);
    for (int level = 1; level <= levels; ++level) {
        const std::string dir = "l" + std::to_string(level) + "/";
        const std::string below = "../l" + std::to_string(level - 1);
        tar += tar_directory(dir) + tar_link(dir + "a", below, '2') + tar_link(dir + "b", below, '2');
    }
    return tar + tar_end();
}

// Archives of a few KiB that unpack to far more than any vendor tree are
// refused at the default limits, by the header that declares too much before
// a byte of it is spooled: kvpack runs here with a file-size limit of a few
// MiB, which any spooling of the content would hit.
TEST_F(KvpackArchiveFrom, ArchivesThatUnpackToTooMuchAreRefusedBeforeTheyAreSpooled) {
    const std::string sparse_records =
        pax_record("GNU.sparse.size", std::to_string(uint64_t{100} << 30)) + pax_record("GNU.sparse.map", "0,1");
    const struct {
        const char *what;
        std::string tar;
        bool dereference;
        std::string refusal;
    } cases[] = {
        {"a sparse member of 100 GiB", tar_pax_member(sparse_records, "disk.img", "x") + tar_end(), false,
         " (--archive-from) unpacks to more than 68719476736 bytes of content with member disk.img, the most kvpack "
         "takes from one archive (--archive-from-max-bytes raises it)\n"},
        {"20 levels of doubled links", doubling_links(20, "x"), true,
         " (--archive-from) unpacks to more than 1000000 members, the most kvpack takes from one archive "
         "(--archive-from-max-members raises it)\n"},
        {"17 levels of doubled links to 1 MiB", doubling_links(17, bytes_of(1 << 20, 5)), true,
         " (--archive-from) unpacks to more than 68719476736 bytes of content, the most kvpack takes from one "
         "archive (--archive-from-max-bytes raises it)\n"},
    };
    fs::create_directories(path("out"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string archive = path("hostile.tar");
        write_file(archive, c.tar);
        RunOptions options;
        options.args = {"-c", "ulimit -f 8192 && exec \"$0\" \"$@\"", kvpack_path(), "build", "-o", path("out/pkg")};
        if (c.dereference) options.args.push_back("--dereference");
        options.args.insert(options.args.end(), {"--archive-from", archive});
        RunResult result = run_program("/bin/sh", options);
        EXPECT_EQ(result.exit_status, 1) << result.describe();
        EXPECT_EQ(result.err, "kvpack: " + archive + c.refusal) << result.describe();
        EXPECT_TRUE(fs::is_empty(path("out")));
    }
}

// The limits are counted over what the archive unpacks to, implied
// directories and copies made by --dereference included, and can be raised
// (or lowered) on the command line.
TEST_F(KvpackArchiveFrom, TheLimitsOnWhatAnArchiveUnpacksToCanBeSet) {
    write_file(path("three.tar"), tar_file("a", std::string(1500, 'a')) + tar_file("b", "b") + tar_file("c", "c") +
                                      tar_end());
    write_file(path("implied.tar"), tar_file("d/e/f", "f") + tar_end());  // one member, three entries
    write_file(path("linked.tar"), doubling_links(2, std::string(1000, 'x')));  // 4 copies in l2
    // Counted as they are read, although none of them would be packed.
    write_file(path("absolute.tar"), tar_file("/a", "a") + tar_file("/b", "b") + tar_file("/c", "c") + tar_end());
    const struct {
        std::vector<std::string> options;
        std::string archive;
        std::string refusal;  // empty: packed
    } cases[] = {
        {{"--archive-from-max-members", "3"}, "three.tar", ""},
        {{"--archive-from-max-members", "2"}, "three.tar", "unpacks to more than 2 members"},
        {{"--archive-from-max-members", "2"}, "implied.tar", "unpacks to more than 2 members"},
        {{"--archive-from-max-members", "3"}, "implied.tar", ""},
        {{"--archive-from-max-members", "2"}, "absolute.tar", "unpacks to more than 2 members"},
        {{"--archive-from-max-bytes", "1501"}, "three.tar", "unpacks to more than 1501 bytes of content with member c"},
        {{"--archive-from-max-bytes", "1502"}, "three.tar", ""},
        {{"--archive-from-max-bytes", "2K"}, "three.tar", ""},
        {{"--archive-from-max-bytes", "1K"}, "three.tar", "unpacks to more than 1024 bytes of content with member a"},
        {{"--dereference", "--archive-from-max-bytes", "6999"}, "linked.tar",
         "unpacks to more than 6999 bytes of content, the most"},
        {{"--dereference", "--archive-from-max-bytes", "7000"}, "linked.tar", ""},
        {{"--dereference", "--archive-from-max-members", "12"}, "linked.tar", "unpacks to more than 12 members"},
    };
    fs::create_directories(path("out"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.archive + " " + c.options.back());
        std::vector<std::string> records = c.options;
        records.insert(records.end(), {"--archive-from", path(c.archive)});
        fs::remove(path("out/pkg"));
        RunResult result = kvpack_build(path("out/pkg"), records);
        if (c.refusal.empty()) {
            EXPECT_EQ(result.exit_status, 0) << result.describe();
            continue;
        }
        EXPECT_EQ(result.exit_status, 1) << result.describe();
        EXPECT_NE(result.err.find("kvpack: " + path(c.archive) + " (--archive-from) " + c.refusal), std::string::npos)
            << result.err;
        EXPECT_TRUE(fs::is_empty(path("out")));
    }
}

}  // namespace
