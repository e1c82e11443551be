// kvpack build --manifest: a TOML file that stands for options of the command
// line. The same package comes from either, byte for byte; what a manifest
// gets wrong is reported where it stands in the file; kvpack manifest writes
// back what a package holds, so that a build from that gives the package
// again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/scratch_fixture.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace kvtest::e2e;
using kvtest::read_file;
namespace fs = std::filesystem;

class KvpackManifest : public ScratchTest {
  protected:
    // Builds from the manifest at path("vendor/manifest.toml") and from the
    // command line (paths below path("vendor")), and compares the files.
    void expect_same_package(const std::string &manifest, const std::vector<std::string> &command_line) {
        file("vendor/manifest.toml", manifest);
        RunResult from_manifest = run_kvpack({"build", "--quiet", "--manifest", path("vendor/manifest.toml")});
        ASSERT_EQ(from_manifest.exit_status, 0) << from_manifest.describe();
        std::vector<std::string> args = {"build", "--quiet", "-o", path("from-line.run")};
        for (const std::string &arg : command_line)
            args.push_back(arg.rfind("vendor/", 0) == 0 ? path(arg) : arg);
        RunResult from_line = run_kvpack(args);
        ASSERT_EQ(from_line.exit_status, 0) << from_line.describe();
        const std::string built = read_file(path("vendor/from-manifest.run"));
        EXPECT_FALSE(built.empty());
        EXPECT_TRUE(built == read_file(path("from-line.run"))) << "the two packages differ";
    }

    void write_tool_inputs() {
        file("vendor/LICENSE", "Permission is granted.\n");
        file("vendor/welcome.txt", "Welcome to the tool.\n");
        file("vendor/stage/bin/tool", "#!/bin/sh\necho tool\n", 0755);
        file("vendor/stage/share/doc/README", "read me\n");
        file("vendor/extras/etc/tool.conf", "level=1\n");
        file("vendor/setup.sh", "echo set up in \"$INSTALL_ROOT\"\n");
        file("vendor/undo.sh", "echo undone\n");
    }
};

// Three real packages, each from a manifest and from its command line. The
// manifests mix record kinds, so that an order by kind instead of by place in
// the file shows.
TEST_F(KvpackManifest, ManifestAndCommandLineGiveTheSameBytes) {
    write_tool_inputs();
    SCOPED_TRACE("a small tool with a license and scripts");
    expect_same_package(R"toml([[license]]
path = "LICENSE"

[package]
output = "from-manifest.run"
default-dir = "/opt/tool"
scripts-must-succeed = true

[[welcome]]
path = "welcome.txt"

[[env]]
name = "TOOL_EDITION"
value = "pro = yes"

[[archive]]
path = "stage"

[[script]]
path = "setup.sh"

[[env]]
name = "TOOL_LATE"
value = "1"

[[archive]]
path = "extras"

[[script]]
path = "setup.sh"
)toml",
                        {"--default-dir", "/opt/tool", "--scripts-must-succeed", "--license", "vendor/LICENSE",
                         "--welcome", "vendor/welcome.txt", "--env", "TOOL_EDITION=pro = yes", "--archive",
                         "vendor/stage", "--script", "vendor/setup.sh", "--env", "TOOL_LATE=1", "--archive",
                         "vendor/extras", "--script", "vendor/setup.sh"});
}

TEST_F(KvpackManifest, ALargeZstdTreeFromTheManifestIsTheSame) {
    for (unsigned i = 0; i < 160; ++i)
        file("vendor/big/dir" + std::to_string(i % 16) + "/file" + std::to_string(i), bytes_of(96 * 1024, i, 64));
    file("vendor/welcome.txt", "Big.\n");
    expect_same_package(R"toml([package]
output = "from-manifest.run"
codec = "zstd"
level = 3
threads = 4

[[welcome]]
path = "welcome.txt"

[[archive]]
path = "big"
)toml",
                        {"--codec", "zstd", "--level", "3", "--threads", "2", "--welcome", "vendor/welcome.txt",
                         "--archive", "vendor/big"});
}

TEST_F(KvpackManifest, ASignedNamedPackageWithAnUndoScriptIsTheSame) {
    write_tool_inputs();
    ASSERT_EQ(run_kvpack({"keygen", path("vendor/vendor")}).exit_status, 0);
    expect_same_package(R"toml([package]
output = "from-manifest.run"
name = "tool"
version = "2.1 (build 7)"
sign = "vendor.key"

[[welcome]]
path = "welcome.txt"

[[archive]]
path = "stage"

[[uninstall-script]]
path = "undo.sh"

[[script]]
path = "setup.sh"
)toml",
                        {"--name", "tool", "--version", "2.1 (build 7)", "--sign", "vendor/vendor.key", "--welcome",
                         "vendor/welcome.txt", "--archive", "vendor/stage", "--uninstall-script", "vendor/undo.sh",
                         "--script", "vendor/setup.sh"});
    RunResult verified = run_kvpack({"verify", "--key", path("vendor/vendor.pub"), path("vendor/from-manifest.run")});
    EXPECT_EQ(verified.exit_status, 0) << verified.describe();
}

// The manifest's options stand where --manifest does: records around it keep
// their places, and a setting given later on the line wins.
TEST_F(KvpackManifest, TheManifestStandsWhereItIsOnTheLine) {
    write_tool_inputs();
    file("vendor/part.toml", "[package]\noutput = \"ignored.run\"\ncodec = \"zstd\"\n\n[[archive]]\npath = "
                             "\"stage\"\n");
    RunResult built = run_kvpack({"build", "--quiet", "--welcome", path("vendor/welcome.txt"), "--manifest",
                                  path("vendor/part.toml"), "--script", path("vendor/setup.sh"), "-o",
                                  path("mixed.run"), "--codec", "bzip2"});
    ASSERT_EQ(built.exit_status, 0) << built.describe();
    EXPECT_FALSE(fs::exists(path("vendor/ignored.run")));
    ASSERT_TRUE(build_package(path("line.run"), {"--quiet", "--welcome", path("vendor/welcome.txt"), "--archive",
                                                 path("vendor/stage"), "--script", path("vendor/setup.sh")}));
    EXPECT_TRUE(read_file(path("mixed.run")) == read_file(path("line.run"))) << "the two packages differ";
}

// Every mistake is a usage error that names the file, the line and column,
// and the key or value; nothing is written.
TEST_F(KvpackManifest, MistakesNameTheFileLineColumnAndKey) {
    file("stage/a", "a\n");
    struct mistake {
        const char *text;
        const char *reported;
    };
    const mistake cases[] = {
        {"[package]\noutput = \"p.run\"\nnmae = \"tool\"\n", ":3:1: unknown key 'nmae' in [package]"},
        {"[package]\noutput = \"p.run\"\n\n[[archive]]\npath = \"stage\"\nmode = 1\n",
         ":6:1: unknown key 'mode' in [[archive]]"},
        {"[package]\noutput = \"p.run\"\n\n[[archiv]]\npath = \"stage\"\n", ":4:3: unknown table 'archiv'"},
        {"[package]\noutput = \"p.run\"\n[[archive]]\n", ":3:1: [[archive]] needs path"},
        {"[package]\noutput = \"p.run\"\ncodec = \"lzma\"\n", ":3:1: --codec lzma is neither bzip2 nor zstd"},
        {"[package]\noutput = \"p.run\"\nlevel = 40\ncodec = \"zstd\"\n", ":3:1: --level 40 is not a number"},
        {"[package]\noutput = \"p.run\"\nquiet = \"yes\"\n", ":3:9: quiet takes true or false"},
        {"[package]\noutput = \"p.run\"\nversion = 2.5\n", ":3:11: version takes a string"},
        {"[package]\noutput = \"p.run\"\nmanifest = \"other.toml\"\n", ":3:1: unknown key 'manifest'"},
        {"[package]\noutput = \"p.run\"\nname = \n", ":3:8: "},
        {"name = \"tool\"\n", ":1:1: unknown table 'name'"},
    };
    for (const mistake &bad : cases) {
        SCOPED_TRACE(bad.text);
        file("m.toml", bad.text);
        RunResult result = run_kvpack({"build", "--quiet", "--manifest", path("m.toml")});
        EXPECT_EQ(result.exit_status, 2) << result.describe();
        EXPECT_NE(result.err.find("kvpack: " + path("m.toml") + bad.reported), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(path("p.run")));
    }
    RunResult missing = run_kvpack({"build", "--manifest", path("none.toml")});
    EXPECT_EQ(missing.exit_status, 2);
    EXPECT_NE(missing.err.find("cannot read " + path("none.toml") + ": No such file or directory"), std::string::npos)
        << missing.err;
}

// kvpack manifest writes back what a package holds, and a build from what it
// extracts gives the same package again: for each codec, with every kind of
// record kvpack makes from a file and kvpack's own settings.
TEST_F(KvpackManifest, AManifestWrittenFromAPackageBuildsItAgain) {
    write_tool_inputs();
    file("vendor/program", "#!/bin/sh\necho program\n", 0755);
    ASSERT_EQ(run_kvpack({"keygen", path("vendor")}).exit_status, 0);
    for (const CodecCase &codec : codec_cases()) {
        SCOPED_TRACE(codec.name);
        std::vector<std::string> args = {"--quiet", "--name", "tool", "--version", "1.0", "--default-dir",
                                         "/opt/tool", "--sign", path("vendor.key"), "--license",
                                         path("vendor/LICENSE"), "--welcome", path("vendor/welcome.txt"), "--env",
                                         "A=\"quoted\" \\ value", "--archive", path("vendor/stage"), "--archive10",
                                         path("vendor/extras"), "--script", path("vendor/setup.sh"),
                                         "--uninstall-script", path("vendor/undo.sh"), "--program",
                                         path("vendor/program"), "--raw-record", "40", path("vendor/welcome.txt")};
        args.insert(args.end(), codec.options.begin(), codec.options.end());
        const std::string package = path(std::string("tool-") + codec.name + ".run");
        ASSERT_TRUE(build_package(package, args));
        const std::string out = path(std::string("back-") + codec.name);
        RunResult written = run_kvpack({"manifest", package, "--extract", out});
        ASSERT_EQ(written.exit_status, 0) << written.describe();
        EXPECT_EQ(written.out, read_file(out + "/manifest.toml"));
        for (const char *line : {"name = \"tool\"\n", "version = \"1.0\"\n", "default-dir = \"/opt/tool\"\n",
                                 "# sign = \"NAME.key\"\n", "value = \"\\\"quoted\\\" \\\\ value\"\n",
                                 "[[raw-record]]\ntype = 40\n"})
            EXPECT_NE(written.out.find(line), std::string::npos) << line << "\n" << written.out;
        // The secret key is not in the package; given again, the signature
        // is the same too.
        RunResult rebuilt =
            run_kvpack({"build", "--quiet", "--manifest", out + "/manifest.toml", "--sign", path("vendor.key")});
        ASSERT_EQ(rebuilt.exit_status, 0) << rebuilt.describe();
        EXPECT_TRUE(read_file(out + "/" + fs::path(package).filename().string()) == read_file(package))
            << "the package built again differs\n"
            << written.out;
    }
}

}  // namespace
