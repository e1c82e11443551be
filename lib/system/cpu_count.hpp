// How many CPUs this process may keep busy, for the default number of
// decoding and compressing threads. The processors online are not the answer
// where the process is pinned to some of them (taskset, a cpuset) or its
// cgroup has a CPU quota (containers): threads beyond those only wait their
// turn and hold memory.
#pragma once

namespace kv {

// The CPUs of the process's affinity mask, lowered to its cgroups' CPU quota
// (rounded up to whole CPUs) where one is set; at least 1.
int usable_cpu_count();

// The CPUs of the calling thread's affinity mask, or 0 when it cannot be
// read. The first mask tried holds `first_guess` CPUs; a larger one follows
// while the kernel's mask does not fit.
int affinity_cpu_count(unsigned first_guess);

// The lowest CPU quota, in whole CPUs rounded up, of the cgroup the process
// is in and of every cgroup above it, for the cgroup v2 controller (cpu.max)
// and the v1 cpu controller (cpu.cfs_quota_us over cpu.cfs_period_us); 0 when
// none is set or none can be read. The process's cgroups are read from
// PROC_ROOT/self/cgroup and their files below CGROUP_ROOT (v2 there or in
// CGROUP_ROOT/unified, v1 in the controller's own directory).
int cgroup_cpu_quota(const char *proc_root, const char *cgroup_root);

}  // namespace kv
