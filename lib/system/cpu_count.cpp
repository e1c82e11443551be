#include "lib/system/cpu_count.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/io/fd_io.hpp"

namespace kv {

namespace {

// Affinity masks of more CPUs than any machine has: past this, the failure
// is not about the mask's size.
constexpr unsigned MAX_MASK_CPUS = 1u << 22;

// cgroup files are a line or a few; /proc/self/cgroup is a line per hierarchy.
constexpr size_t MAX_CGROUP_FILE = 64 * 1024;

struct cpu_set_deleter {
    void operator()(cpu_set_t *set) const { CPU_FREE(set); }
};

// The whole file at path, or false when it cannot be read or is larger than
// this code has any use for.
bool read_small_file(const std::string &path, std::string *text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text->resize(MAX_CGROUP_FILE + 1);
    const size_t got = read_fully(fd, text->data(), text->size());
    ::close(fd);
    if (got > MAX_CGROUP_FILE) return false;
    text->resize(got);
    return true;
}

std::string_view without_newline(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

// A whole number of decimal digits, small enough to stay clear of overflow.
bool parse_count(std::string_view text, uint64_t *value) {
    if (text.empty() || text.size() > 18) return false;
    uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    *value = number;
    return true;
}

// A quota of `quota` microseconds each `period` as whole CPUs, rounded up
// (1.5 CPUs keep two threads busy part of the time); 0 for no quota.
int quota_cpus(uint64_t quota, uint64_t period) {
    if (quota == 0 || period == 0) return 0;
    const uint64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
    return cpus > INT_MAX ? INT_MAX : static_cast<int>(cpus);
}

// cgroup v2: "QUOTA PERIOD", or "max PERIOD" for none.
int cpu_max_cpus(std::string_view text) {
    text = without_newline(text);
    const size_t space = text.find(' ');
    if (space == std::string_view::npos) return 0;
    uint64_t quota = 0, period = 0;
    if (!parse_count(text.substr(0, space), &quota) || !parse_count(text.substr(space + 1), &period)) return 0;
    return quota_cpus(quota, period);
}

// cgroup v1: the quota is -1 when none is set.
int cfs_quota_cpus(std::string_view quota_text, std::string_view period_text) {
    uint64_t quota = 0, period = 0;
    if (!parse_count(without_newline(quota_text), &quota) || !parse_count(without_newline(period_text), &period))
        return 0;
    return quota_cpus(quota, period);
}

void lower_to(int *limit, int cpus) {
    if (cpus > 0 && (*limit == 0 || cpus < *limit)) *limit = cpus;
}

bool has_parent_component(std::string_view path) {
    for (size_t at = 0; at <= path.size();) {
        const size_t end = std::min(path.find('/', at), path.size());
        if (path.substr(at, end - at) == "..") return true;
        at = end + 1;
    }
    return false;
}

// A process's cgroup path and every one above it, the hierarchy's root ("")
// last. A path that climbs out of the hierarchy (the cgroup of a process
// outside this cgroup namespace) leaves the root alone.
template <typename Visit>
void for_each_level(std::string_view path, Visit visit) {
    if (has_parent_component(path)) path = "";
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    for (;;) {
        visit(path);
        if (path.empty()) return;
        path = path.substr(0, path.rfind('/'));
    }
}

int v2_quota(const std::string &cgroup_root, std::string_view path) {
    int limit = 0;
    for (const char *mount : {"", "/unified"}) {
        for_each_level(path, [&](std::string_view level) {
            std::string text;
            if (read_small_file(cgroup_root + mount + std::string(level) + "/cpu.max", &text))
                lower_to(&limit, cpu_max_cpus(text));
        });
    }
    return limit;
}

// `controllers` names the hierarchy as it is mounted ("cpu,cpuacct"); most
// systems also have it as "cpu".
int v1_quota(const std::string &cgroup_root, std::string_view controllers, std::string_view path) {
    int limit = 0;
    auto read_mount = [&](const std::string &mount) {
        for_each_level(path, [&](std::string_view level) {
            const std::string dir = mount + std::string(level);
            std::string quota, period;
            if (read_small_file(dir + "/cpu.cfs_quota_us", &quota) && read_small_file(dir + "/cpu.cfs_period_us", &period))
                lower_to(&limit, cfs_quota_cpus(quota, period));
        });
    };
    read_mount(cgroup_root + "/" + std::string(controllers));
    if (controllers != "cpu") read_mount(cgroup_root + "/cpu");
    return limit;
}

bool names_cpu_controller(std::string_view controllers) {
    while (!controllers.empty()) {
        const size_t comma = controllers.find(',');
        if (controllers.substr(0, comma) == "cpu") return true;
        if (comma == std::string_view::npos) break;
        controllers.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

int affinity_cpu_count(unsigned first_guess) {
    for (unsigned cpus = first_guess < 1 ? 1 : first_guess; cpus <= MAX_MASK_CPUS; cpus *= 2) {
        std::unique_ptr<cpu_set_t, cpu_set_deleter> set(CPU_ALLOC(cpus));
        if (!set) return 0;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        if (::sched_getaffinity(0, size, set.get()) == 0) return CPU_COUNT_S(size, set.get());
        // EINVAL: the kernel's mask has more CPUs than this one.
        if (errno != EINVAL) return 0;
    }
    return 0;
}

int cgroup_cpu_quota(const char *proc_root, const char *cgroup_root) {
    std::string text;
    if (!read_small_file(std::string(proc_root) + "/self/cgroup", &text)) return 0;
    const std::string root = cgroup_root;
    int limit = 0;
    std::string_view lines = text;
    // Each line is "ID:CONTROLLERS:PATH"; the v2 hierarchy's is "0::PATH".
    while (!lines.empty()) {
        const size_t end = lines.find('\n');
        std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
        const size_t first = line.find(':');
        const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (id == "0" && controllers.empty()) lower_to(&limit, v2_quota(root, path));
        else if (names_cpu_controller(controllers)) lower_to(&limit, v1_quota(root, controllers, path));
    }
    return limit;
}

int usable_cpu_count() {
    long cpus = affinity_cpu_count(CPU_SETSIZE);
    if (cpus < 1) cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (cpus < 1) cpus = 1;
    const int quota = cgroup_cpu_quota("/proc", "/sys/fs/cgroup");
    if (quota > 0 && quota < cpus) cpus = quota;
    return static_cast<int>(cpus > INT_MAX ? INT_MAX : cpus);
}

}  // namespace kv
