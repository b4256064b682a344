#pragma once

// A control group's CPU quota as a number of CPUs. The parsers are pure functions over the files'
// contents, so that each rule can be checked on sample contents; quota_cpus reads the files. A
// missing or malformed value means "no limit from here", never an error. Nothing keeps state:
// safe from any thread.

#include <optional>
#include <string_view>
#include <vector>

#include "platform/cgroup.h"

// CPUs allowed by a quota, rounded up, since a quota of 1.5 CPUs still lets two threads make
// progress: cgroup v2 cpu.max, "quota period" ("150000 100000" gives 2; "max 100000", no limit,
// gives nullopt), or cgroup v1 cpu.cfs_quota_us over cpu.cfs_period_us ("-1", no limit, gives
// nullopt). A quota or period of 0, or a value that is not a decimal, gives nullopt; the result
// is at most INT_MAX.
std::optional<int> cpus_from_cpu_max(std::string_view cpu_max);
std::optional<int> cpus_from_cfs(std::string_view quota_us, std::string_view period_us);

// The tightest quota over dirs (cgroup_dirs for "cpu"; each level's quota limits the group
// below it): cpu.max where a dir is v2's, cpu.cfs_quota_us and cpu.cfs_period_us where v1's. A
// directory whose files are missing, unreadable or say no limit is left out; nullopt when no
// directory limits.
std::optional<int> quota_cpus(const std::vector<cgroup_dir>& dirs);
