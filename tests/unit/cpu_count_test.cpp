#include "lib/system/cpu_count.hpp"

#include <sched.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;

struct CgroupCase {
    const char *name;
    const char *proc_self_cgroup;  // nullptr: no such file
    std::vector<std::pair<std::string, std::string>> files;  // below the cgroup root
    int cpus;
};

// A v2 line alone, as on a system with the unified hierarchy only.
constexpr const char *V2_ONLY = "0::/user.slice/app\n";
// The v1 cpu controller beside the v2 hierarchy, as a systemd host in hybrid mode has it.
constexpr const char *HYBRID = "12:memory:/app\n4:cpu,cpuacct:/app\n0::/app\n";

const CgroupCase CGROUP_CASES[] = {
    {"v2 without a quota", V2_ONLY, {{"user.slice/app/cpu.max", "max 100000\n"}}, 0},
    {"v2 one and a half CPUs round up", V2_ONLY, {{"user.slice/app/cpu.max", "150000 100000\n"}}, 2},
    {"v2 half a CPU is one", V2_ONLY, {{"user.slice/app/cpu.max", "50000 100000\n"}}, 1},
    {"v2 whole CPUs stay", V2_ONLY, {{"user.slice/app/cpu.max", "400000 100000\n"}}, 4},
    {"v2 without a newline", V2_ONLY, {{"user.slice/app/cpu.max", "300000 100000"}}, 3},
    {"v2 quota of an ancestor", V2_ONLY,
     {{"user.slice/app/cpu.max", "max 100000\n"}, {"user.slice/cpu.max", "300000 100000\n"}}, 3},
    {"v2 the lowest level wins", V2_ONLY,
     {{"user.slice/app/cpu.max", "500000 100000\n"},
      {"user.slice/cpu.max", "200000 100000\n"},
      {"cpu.max", "700000 100000\n"}},
     2},
    {"v2 container at the root of its namespace", "0::/\n", {{"cpu.max", "200000 100000\n"}}, 2},
    {"v2 in the unified directory of a hybrid host", HYBRID, {{"unified/app/cpu.max", "100000 100000\n"}}, 1},
    {"v2 no period", V2_ONLY, {{"user.slice/app/cpu.max", "150000\n"}}, 0},
    {"v2 words", V2_ONLY, {{"user.slice/app/cpu.max", "lots 100000\n"}}, 0},
    {"v2 negative", V2_ONLY, {{"user.slice/app/cpu.max", "-1 100000\n"}}, 0},
    {"v2 zero period", V2_ONLY, {{"user.slice/app/cpu.max", "150000 0\n"}}, 0},
    {"v2 two spaces", V2_ONLY, {{"user.slice/app/cpu.max", "150000  100000\n"}}, 0},
    {"v2 empty file", V2_ONLY, {{"user.slice/app/cpu.max", ""}}, 0},
    {"v2 no file", V2_ONLY, {}, 0},
    {"v1 without a quota", HYBRID,
     {{"cpu,cpuacct/app/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"}}, 0},
    {"v1 quota rounded up", HYBRID,
     {{"cpu,cpuacct/app/cpu.cfs_quota_us", "250000\n"}, {"cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"}}, 3},
    {"v1 through the cpu directory", "3:cpuacct,cpu:/app\n",
     {{"cpu/app/cpu.cfs_quota_us", "50000\n"}, {"cpu/app/cpu.cfs_period_us", "100000\n"}}, 1},
    {"v1 quota without a period", HYBRID, {{"cpu,cpuacct/app/cpu.cfs_quota_us", "250000\n"}}, 0},
    {"v1 malformed quota", HYBRID,
     {{"cpu,cpuacct/app/cpu.cfs_quota_us", "2.5\n"}, {"cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"}}, 0},
    // A container's own cgroup mounted as the hierarchy's root, while
    // /proc/self/cgroup still names it by its path on the host.
    {"v1 own cgroup mounted as the root", "5:cpu:/docker/0123abcd\n",
     {{"cpu/cpu.cfs_quota_us", "200000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}}, 2},
    {"v1 and v2 the lower of both", HYBRID,
     {{"cpu,cpuacct/app/cpu.cfs_quota_us", "600000\n"},
      {"cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"},
      {"unified/app/cpu.max", "200000 100000\n"}},
     2},
    {"a controller named like cpu is not it", "6:cpuset:/app\n7:cpuacct:/app\n",
     {{"cpuset/app/cpu.cfs_quota_us", "100000\n"}, {"cpuset/app/cpu.cfs_period_us", "100000\n"},
      {"cpuacct/app/cpu.cfs_quota_us", "100000\n"}, {"cpuacct/app/cpu.cfs_period_us", "100000\n"}},
     0},
    // A process outside the reader's cgroup namespace: its path climbs out of
    // the hierarchy, so only the hierarchy's root is read.
    {"a path climbing out reads the root alone", "0::/../../outside/app\n",
     {{"cpu.max", "300000 100000\n"}, {"../../outside/app/cpu.max", "100000 100000\n"}}, 3},
    {"dots inside a name are a name", "0::/..app..\n", {{"..app../cpu.max", "100000 100000\n"}}, 1},
    {"no /proc/self/cgroup", nullptr, {{"cpu.max", "100000 100000\n"}}, 0},
    {"a line without its fields", "garbage\n0::/app\n", {{"app/cpu.max", "100000 100000\n"}}, 1},
};

TEST(CgroupCpuQuota, QuotaFilesAsTheKernelWritesThem) {
    for (const CgroupCase &c : CGROUP_CASES) {
        kvtest::TempDir dir;
        const std::string proc = dir / "proc", cgroup = dir / "sys/fs/cgroup";
        fs::create_directories(proc + "/self");
        fs::create_directories(cgroup);
        if (c.proc_self_cgroup) kvtest::write_file(proc + "/self/cgroup", c.proc_self_cgroup);
        for (const auto &[name, text] : c.files) {
            const fs::path file = fs::path(cgroup) / name;
            fs::create_directories(file.parent_path());
            kvtest::write_file(file.string(), text);
        }
        EXPECT_EQ(kv::cgroup_cpu_quota(proc.c_str(), cgroup.c_str()), c.cpus) << c.name;
    }
}

// Restricts the calling thread to some of the CPUs it may use now, and gives
// it its whole mask back at the end.
class PinnedThread : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(::sched_getaffinity(0, sizeof saved_, &saved_), 0); }
    void TearDown() override { EXPECT_EQ(::sched_setaffinity(0, sizeof saved_, &saved_), 0); }

    // The first `count` CPUs of the saved mask; false when it has fewer.
    bool pin_to(int count) {
        cpu_set_t set;
        CPU_ZERO(&set);
        int taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &set);
                ++taken;
            }
        return taken == count && ::sched_setaffinity(0, sizeof set, &set) == 0;
    }

    cpu_set_t saved_;
};

TEST_F(PinnedThread, CountsTheCpusOfTheAffinityMask) {
    const int quota = kv::cgroup_cpu_quota("/proc", "/sys/fs/cgroup");
    for (int count : {1, 2, 3}) {
        if (!pin_to(count)) {
            if (count == 1) FAIL() << "cannot pin this thread to one CPU";
            break;
        }
        EXPECT_EQ(kv::affinity_cpu_count(CPU_SETSIZE), count);
        // A first mask of one CPU is too small wherever the kernel has more
        // than a word's worth; the count is the same.
        EXPECT_EQ(kv::affinity_cpu_count(1), count);
        EXPECT_EQ(kv::usable_cpu_count(), quota > 0 && quota < count ? quota : count);
    }
}

}  // namespace
