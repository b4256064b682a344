#pragma once

// Reading the control group's CPU quota. The parsers are pure functions over the contents of the
// files involved, so that they can be checked on sample contents; a missing or malformed value
// means "no limit from here", never an error. Safe to call from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The group paths of /proc/self/cgroup: the cgroup v2 line "0::/path", or the cgroup v1 line
// whose controller list names "cpu" ("4:cpu,cpuacct:/path").
std::optional<std::string> cgroup_v2_group(std::string_view proc_self_cgroup);
std::optional<std::string> cgroup_v1_cpu_group(std::string_view proc_self_cgroup);

// CPUs allowed by a quota, rounded up: cgroup v2 cpu.max ("150000 100000" gives 2, "max 100000"
// none), or cgroup v1 cpu.cfs_quota_us and cpu.cfs_period_us ("-1" gives none).
std::optional<int> cpus_from_cpu_max(std::string_view cpu_max);
std::optional<int> cpus_from_cfs(std::string_view quota_us, std::string_view period_us);

// A group and its ancestors up to the root, innermost first: "/a/b" gives "/a/b", "/a", "/".
// Each level's quota limits the group.
std::vector<std::string> group_and_ancestors(std::string_view group);
