// The Ansible role of examples/ansible run by ansible-playbook against this
// machine (local connection): it installs only where needed, so a second run
// changes nothing, and a damaged package or one signed with another key fails
// the play before anything is installed. ansible-playbook starts slowly, so
// each case is one run of it (two for the repeat).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "e2e/harness.hpp"
#include "e2e/scratch_fixture.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace kvtest::e2e;
using kvtest::read_file;
namespace fs = std::filesystem;

const std::string PLAYBOOK = std::string(KV_EXAMPLES_DIR) + "/ansible/site.yml";

// A number of the play recap's line for localhost ("changed", "failed"), or
// -1 when there is no recap.
int recap_count(const std::string &out, const std::string &what) {
    std::smatch match;
    const std::regex line("\\nlocalhost +:[^\\n]*\\b" + what + "=([0-9]+)");
    return std::regex_search(out, match, line) ? std::stoi(match[1]) : -1;
}

class AnsibleRole : public ScratchTest {
  protected:
    void SetUp() override {
        ansible_playbook_ = installed_program("ansible-playbook");
        if (ansible_playbook_.empty())
            GTEST_SKIP() << "ansible-playbook is not installed (Debian package ansible-core)";
        file("hosts", "localhost ansible_connection=local ansible_python_interpreter=" +
                          (installed_program("python3").empty() ? std::string("auto_silent")
                                                                : installed_program("python3")) +
                          "\n");
        file("tree/bin/app", "#!/bin/sh\necho app\n", 0755);
        file("tree/etc/app.conf", "setting = 1\n");
        ASSERT_TRUE(run_kvpack({"keygen", path("vendor")}).exit_status == 0);
        ASSERT_TRUE(run_kvpack({"keygen", path("stranger")}).exit_status == 0);
    }

    std::string target() const { return path("opt/app"); }

    void build(const std::string &package, const std::string &key) {
        ASSERT_TRUE(build_package(path(package), {"--quiet", "--name", "app", "--version", "1.0", "--sign", path(key),
                                                  "--archive", path("tree")}));
    }

    // One run of the playbook for PACKAGE, trusting vendor.pub or no key.
    RunResult play(const std::string &package, bool trust_vendor_key, bool repair = false) const {
        std::string vars = "{\"kvinstall_package\": \"" + path(package) + "\", \"kvinstall_target_dir\": \"" +
                           target() + "\", \"kvinstall_stage_dir\": \"" + path("stage") +
                           "\", \"kvinstall_kvpack\": \"" + kvpack_path() + "\", \"kvinstall_public_key\": \"" +
                           (trust_vendor_key ? path("vendor.pub") : "") + "\", \"kvinstall_repair\": " +
                           (repair ? "true" : "false") + "}";
        file("vars.json", vars);
        RunOptions options;
        options.args = {"-i", path("hosts"), PLAYBOOK, "-e", "@" + path("vars.json")};
        options.cwd = dir_.path();
        // Ansible's own files and temporary files stay in the scratch
        // directory; no configuration of the machine's is read.
        options.set_env = {{"HOME", path("home")},
                           {"ANSIBLE_HOME", path("home/.ansible")},
                           {"ANSIBLE_LOCAL_TEMP", path("ansible-tmp")},
                           {"ANSIBLE_REMOTE_TEMP", path("ansible-tmp")},
                           {"ANSIBLE_PIPELINING", "1"},
                           {"ANSIBLE_NOCOLOR", "1"},
                           {"ANSIBLE_RETRY_FILES_ENABLED", "0"}};
        options.unset_env = {"ANSIBLE_CONFIG", "ANSIBLE_STDOUT_CALLBACK", "ANSIBLE_FORCE_COLOR"};
        options.timeout_seconds = 240;
        return run_program(ansible_playbook_, options);
    }

    std::string ansible_playbook_;
};

TEST_F(AnsibleRole, InstallsOnceAndTheSecondRunChangesNothing) {
    build("app.run", "vendor.key");

    RunResult first = play("app.run", true);
    ASSERT_EQ(first.exit_status, 0) << first.describe();
    EXPECT_EQ(recap_count(first.out, "changed"), 1) << first.out;
    EXPECT_EQ(read_file(target() + "/etc/app.conf"), "setting = 1\n");
    EXPECT_TRUE(fs::exists(target() + "/.kvinstall/app.receipt"));

    RunResult second = play("app.run", true);
    ASSERT_EQ(second.exit_status, 0) << second.describe();
    EXPECT_EQ(recap_count(second.out, "changed"), 0) << second.out;
    EXPECT_EQ(recap_count(second.out, "failed"), 0) << second.out;
}

// Each package is refused by a different check: the host's --check for the
// damaged one, the controller's kvpack for the other signer.
TEST_F(AnsibleRole, ADamagedPackageFailsThePlayAndInstallsNothing) {
    build("app.run", "vendor.key");
    const PackageLayout layout = read_package_layout(path("app.run"));
    ASSERT_FALSE(layout.records.empty());
    const PackageRecord &last = layout.records.back();
    patch_file(path("app.run"), last.body_offset() + last.length / 2, std::string("\xff\x00\xff", 3));

    RunResult run = play("app.run", false);
    EXPECT_NE(run.exit_status, 0) << run.describe();
    EXPECT_EQ(recap_count(run.out, "failed"), 1) << run.out;
    EXPECT_NE(run.out.find("--check"), std::string::npos) << run.out;
    EXPECT_FALSE(fs::exists(target()));
}

TEST_F(AnsibleRole, APackageSignedWithAnotherKeyFailsThePlayAndInstallsNothing) {
    build("app.run", "stranger.key");

    RunResult run = play("app.run", true);
    EXPECT_NE(run.exit_status, 0) << run.describe();
    EXPECT_EQ(recap_count(run.out, "failed"), 1) << run.out;
    EXPECT_NE(run.out.find("ANOTHER key"), std::string::npos) << run.out;
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_FALSE(fs::exists(path("stage/app.run"))) << "nothing is sent to a host before the signature is checked";
}

// A run that did not finish (here: the disk filled as its receipt was
// written) is reported and left alone, as a changed installation is: it may
// still be running, or what made it fail may still hold. Repair reruns it.
TEST_F(AnsibleRole, AnIncompleteInstallationIsReportedAndLeftAloneUnlessRepairIsAsked) {
    build("app.run", "vendor.key");
    RunOptions options;
    options.args = {"--target", target()};
    options.cwd = dir_.path();
    options.file_size_limit = 64 * 1024;  // the uninstaller, the installer program itself, does not fit
    RunResult failed = run_program(path("app.run"), options);
    ASSERT_NE(failed.exit_status, 0) << failed.describe();
    ASSERT_TRUE(fs::exists(target() + "/.kvinstall/app.journal")) << failed.describe();

    RunResult left = play("app.run", true);
    ASSERT_EQ(left.exit_status, 0) << left.describe();
    EXPECT_EQ(recap_count(left.out, "changed"), 0) << left.out;
    EXPECT_NE(left.out.find("files_put_in_place"), std::string::npos) << left.out;
    EXPECT_TRUE(fs::exists(target() + "/.kvinstall/app.journal"));

    RunResult repaired = play("app.run", true, true);
    ASSERT_EQ(repaired.exit_status, 0) << repaired.describe();
    EXPECT_EQ(recap_count(repaired.out, "changed"), 1) << repaired.out;
    EXPECT_FALSE(fs::exists(target() + "/.kvinstall/app.journal"));
    EXPECT_TRUE(fs::exists(target() + "/.kvinstall/app.receipt"));
}

}  // namespace
