#pragma once

// Where this process's control groups are, for the CPU quota and the memory limits alike:
// /proc/self/cgroup names the process's group in each hierarchy, /proc/self/mountinfo where
// each hierarchy is mounted and which part of it the mount shows (its root field). Inside a
// container the mount often shows the hierarchy from the container's own group down, and
// /proc/self/cgroup may name that group by its full path or, in a cgroup namespace, as "/";
// both resolve here, one way for every controller.
//
// cgroup_dirs is a pure function over the two files' contents; own_cgroup_dirs reads them on
// every call (a process can be moved to another group). Neither keeps state: both are safe from
// any thread. Malformed lines are passed over; a group no mount shows gives no directories.

#include <string>
#include <string_view>
#include <vector>

// A group's directory in a mounted hierarchy.
struct cgroup_dir {
  std::string dir;
  bool v2;  // of the unified hierarchy (cgroup2), whose files are v2's: memory.max, cpu.max
};

// The directories whose files hold controller's limits on the process ("cpu", "memory"): for
// each mount, in mountinfo's order, of a hierarchy that may carry controller (a cgroup2 mount, or
// a cgroup mount whose options name controller), the process's group there ("0::" for cgroup2,
// the line whose controller list names controller for cgroup v1), then each of its ancestors up
// to the mount, innermost first. A group the mount does not show (outside the mount's root, or a
// path that climbs out through "..") gives nothing for that mount. On a hybrid machine the
// cgroup2 mount comes back too; where it does not carry the controller its directories simply
// lack the controller's files.
std::vector<cgroup_dir> cgroup_dirs(std::string_view proc_self_cgroup, std::string_view mountinfo,
                                    std::string_view controller);

// cgroup_dirs from this process's /proc/self/cgroup and /proc/self/mountinfo; empty when either
// cannot be read.
std::vector<cgroup_dir> own_cgroup_dirs(std::string_view controller);
