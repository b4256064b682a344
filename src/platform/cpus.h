#pragma once

// The CPUs this process may run on: its affinity mask, lowered to the control group's CPU
// quota where one is set (cgroup v2 cpu.max, or v1 cpu.cfs_quota_us over cpu.cfs_period_us, of
// the process's group and its ancestors, rounded up). Between 1 and most. Reads
// /proc/self/cgroup and the group's files on every call; thread-safe.
int available_cpus(int most);
