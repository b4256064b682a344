#pragma once

// The CPUs this process may run on, for choosing a thread count.

// The CPUs in the process's affinity mask (sched_getaffinity, sets of up to 65536 CPUs), lowered
// to the tightest CPU quota of its control group and the group's ancestors (quota_cpus over
// own_cgroup_dirs("cpu")), then clamped to [1, most]. Reads /proc/self/cgroup, mountinfo and the
// groups' quota files on every call, so a move to another group is seen. A mask that cannot be
// read counts as one CPU; a quota that cannot be read is left out. Safe from any thread.
int available_cpus(int most);
