// Where the control groups are found, and what the CPU quota and the memory limits read there.

#include "platform/cgroup.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cpu_quota.h"
#include "platform/memory.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

// A machine with cgroup v2 alone, as systemd sets it up.
const std::string v2_mounts =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";

// cgroup v1, one mount a hierarchy, as Docker's hosts had it.
const std::string v1_mounts =
    "32 23 0:29 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/systemd rw master:11 - cgroup cgroup rw,xattr,name=systemd\n"
    "34 32 0:31 / /sys/fs/cgroup/cpu,cpuacct rw master:12 - cgroup cgroup rw,cpu,cpuacct\n"
    "35 32 0:32 / /sys/fs/cgroup/cpuset rw master:13 - cgroup cgroup rw,cpuset\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw master:14 - cgroup cgroup rw,memory\n";
// The fields are a hierarchy's number, its controllers joined by commas, and the group's path.
// There is no "0::" line, the form a v2 group takes, so this text set against v2_mounts has to
// yield no directory.
const std::string v1_self =
    "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n3:cpuset:/docker/abc\n"
    "1:name=systemd:/docker/abc\n";

// Hybrid: the controllers on v1, an empty cgroup2 hierarchy beside them.
const std::string hybrid_mounts =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

// A container's mounts show the hierarchy from its own group down.
const std::string container_mounts =
    "50 40 0:30 /kubepods/pod1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
    "51 40 0:31 /docker/abc /mnt/with\\040space rw shared:5 - cgroup cgroup rw,cpu,memory\n";

// Inside a cgroup namespace a mount made outside it shows a root above the namespace's.
const std::string above_namespace_mounts =
    "60 40 0:30 /.. /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";

// Flattens a result to strings such as "v2 /sys/fs/cgroup", so one EXPECT_EQ checks version, path
// and order together and a failure prints readable text.
std::vector<std::string> described(const std::vector<cgroup_dir>& dirs) {
  std::vector<std::string> out;
  out.reserve(dirs.size());
  for (const cgroup_dir& d : dirs) out.push_back((d.v2 ? "v2 " : "v1 ") + d.dir);
  return out;
}

// Hands cgroup_dirs the texts of /proc/self/cgroup and mountinfo, so the result does not depend on
// the machine running the test. The group's path is taken relative to the mount's root, then put
// under the mount point: /kubepods/pod1/app under the root /kubepods/pod1 leaves /app, hence
// /sys/fs/cgroup/app and then /sys/fs/cgroup. The root has to match whole path components, or
// /kubepods/pod10 would pass for a group below /kubepods/pod1.
TEST(CgroupDirs, EachControllersGroupThenItsAncestorsUpToTheMount) {
  struct row {
    const char* what;
    std::string self;
    std::string mounts;
    const char* controller;
    // Order counts: the group itself comes first, then its parents up to the mount point. In the
    // hybrid rows the v1 directories precede the v2 ones. An empty list means that no directory
    // could be told, which is an ordinary answer and not a failure.
    std::vector<std::string> want;
  };
  // The two rows with the mount root /.. differ in what can be worked out. The group
  // /../sibling/job lies below that root, which leaves /sibling/job. The group / is the
  // namespace's own root, one level below the mount's, and nothing in the text gives that level's
  // name, so the list is empty.
  const row rows[] = {
      {"v2",
       "0::/user.slice/session-2.scope\n",
       v2_mounts,
       "cpu",
       {"v2 /sys/fs/cgroup/user.slice/session-2.scope", "v2 /sys/fs/cgroup/user.slice",
        "v2 /sys/fs/cgroup"}},
      {"v2, the root group", "0::/\n", v2_mounts, "memory", {"v2 /sys/fs/cgroup"}},
      {"v2, a trailing slash",
       "0::/a/b/\n",
       v2_mounts,
       "cpu",
       {"v2 /sys/fs/cgroup/a/b", "v2 /sys/fs/cgroup/a", "v2 /sys/fs/cgroup"}},
      {"v1 cpu shares a hierarchy with cpuacct",
       v1_self,
       v1_mounts,
       "cpu",
       {"v1 /sys/fs/cgroup/cpu,cpuacct/docker/abc", "v1 /sys/fs/cgroup/cpu,cpuacct/docker",
        "v1 /sys/fs/cgroup/cpu,cpuacct"}},
      {"v1 memory",
       v1_self,
       v1_mounts,
       "memory",
       {"v1 /sys/fs/cgroup/memory/docker/abc", "v1 /sys/fs/cgroup/memory/docker",
        "v1 /sys/fs/cgroup/memory"}},
      {"v1, the list in either order",
       "2:cpuacct,cpu:/c",
       "34 32 0:31 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpuacct,cpu\n",
       "cpu",
       {"v1 /sys/fs/cgroup/cpu,cpuacct/c", "v1 /sys/fs/cgroup/cpu,cpuacct"}},
      {"v1 lines alone name no v2 group", v1_self, v2_mounts, "cpu", {}},
      {"v1, cpuset and cpuacct are not cpu", "3:cpuset:/a\n5:cpuacct:/b\n", v1_mounts, "cpu", {}},
      {"hybrid memory: v1's and the empty v2's",
       "4:memory:/ci/job7\n1:cpu:/\n0::/user.slice/run\n",
       hybrid_mounts,
       "memory",
       {"v1 /sys/fs/cgroup/memory/ci/job7", "v1 /sys/fs/cgroup/memory/ci",
        "v1 /sys/fs/cgroup/memory", "v2 /sys/fs/cgroup/unified/user.slice/run",
        "v2 /sys/fs/cgroup/unified/user.slice", "v2 /sys/fs/cgroup/unified"}},
      {"hybrid cpu",
       "4:memory:/ci/job7\n1:cpu:/\n0::/user.slice/run\n",
       hybrid_mounts,
       "cpu",
       {"v1 /sys/fs/cgroup/cpu", "v2 /sys/fs/cgroup/unified/user.slice/run",
        "v2 /sys/fs/cgroup/unified/user.slice", "v2 /sys/fs/cgroup/unified"}},
      {"container v2: the mount's root is the group's ancestor",
       "0::/kubepods/pod1/app\n",
       container_mounts,
       "memory",
       {"v2 /sys/fs/cgroup/app", "v2 /sys/fs/cgroup"}},
      {"container v1: the mount's root is the group, the point escaped",
       "3:cpu,memory:/docker/abc\n",
       container_mounts,
       "cpu",
       {"v1 /mnt/with space"}},
      {"container v1 memory",
       "3:cpu,memory:/docker/abc\n",
       container_mounts,
       "memory",
       {"v1 /mnt/with space"}},
      {"outside what the mount shows", "0::/other\n", container_mounts, "cpu", {}},
      {"a sibling sharing the root's prefix", "0::/kubepods/pod10\n", container_mounts, "cpu", {}},
      {"namespaced, a mount from above it: the group's names below it are not told",
       "0::/\n",
       above_namespace_mounts,
       "cpu",
       {}},
      {"namespaced, a group beside the namespace's root",
       "0::/../sibling/job\n",
       above_namespace_mounts,
       "memory",
       {"v2 /sys/fs/cgroup/sibling/job", "v2 /sys/fs/cgroup/sibling", "v2 /sys/fs/cgroup"}},
      {"a path that climbs out of the mount", "0::/../etc\n", v2_mounts, "cpu", {}},
      {"a relative path", "0::relative\n", v2_mounts, "cpu", {}},
      {"no /proc/self/cgroup lines", "", hybrid_mounts, "memory", {}},
      {"no mounts", "4:memory:/ci\n0::/\n", "", "memory", {}},
      {"only another controller's v1 hierarchy",
       "1:cpu:/ci\n",
       "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       "memory",
       {}},
      {"garbage", "garbage", "garbage - cgroup2", "cpu", {}},
  };
  for (const row& r : rows) {
    EXPECT_EQ(described(cgroup_dirs(r.self, r.mounts, r.controller)), r.want) << r.what;
  }
}

// mountinfo writes a space in a path as \040.
std::string escaped(const std::string& path) {
  std::string out;
  // Fields in mountinfo are split at spaces, so a temporary path holding one would shift the
  // fields after it. Both arms build a std::string because the two sides of ?: need a common type.
  for (const char c : path) out += c == ' ' ? std::string("\\040") : std::string(1, c);
  return out;
}

// The limits read from a tree of group files: a v2 hierarchy with the group /a/b and a v1 one
// holding both controllers with the group /x, found as cgroup_dirs finds them.
TEST(CgroupLimits, TheTightestOverTheGroupsAndTheirAncestorsFiles) {
  constexpr std::uint64_t mb = 1 << 20;
  struct row {
    const char* what;
    // Names are relative to the temporary tree and have to lie in v2, v2/a, v2/a/b, v1 or v1/x,
    // the directories made before the files are written.
    std::vector<std::pair<std::string, std::string>> files;
    // Quota divided by period, rounded up to whole CPUs: 150000 / 100000 is 1.5 and gives 2, and
    // 50000 / 100000 gives 1, not 0. nullopt means no limit was found.
    std::optional<int> cpus;
    // The room left, not the limit itself: limit less usage, plus the file cache named in
    // memory.stat. The first limited row has 200 MiB - 50 MiB + 30 MiB = 180 MiB. On v1 the cache
    // is total_cache, not cache: 64 - 8 + 4 = 60 MiB.
    std::optional<std::uint64_t> memory;
  };
  // In the ancestor row the group allows 4 CPUs but the mount's top directory 1, and only /a
  // bounds memory, at 100 - 4 = 96 MiB. In the last row a quota lacks its period, a memory limit
  // its usage and a usage its limit, and "2OO" is spelt with letters, so none of them may count as
  // a limit.
  const row rows[] = {
      {"no files", {}, std::nullopt, std::nullopt},
      {"the group's own limits",
       {{"v2/a/b/cpu.max", "150000 100000\n"},
        {"v2/a/b/memory.max", "209715200\n"},
        {"v2/a/b/memory.current", "52428800\n"},
        {"v2/a/b/memory.stat", "anon 20971520\nfile 31457280\n"}},
       2,
       180 * mb},
      {"an ancestor's tighter",
       {{"v2/a/b/cpu.max", "400000 100000\n"},
        {"v2/cpu.max", "100000 100000\n"},
        {"v2/a/b/memory.max", "max\n"},
        {"v2/a/b/memory.current", "1048576\n"},
        {"v2/a/memory.max", "104857600\n"},
        {"v2/a/memory.current", "4194304\n"}},
       1,
       96 * mb},
      {"v1's tighter than v2's",
       {{"v2/a/b/cpu.max", "max 100000\n"},
        {"v1/x/cpu.cfs_quota_us", "50000\n"},
        {"v1/x/cpu.cfs_period_us", "100000\n"},
        {"v2/a/memory.max", "1073741824\n"},
        {"v2/a/memory.current", "0\n"},
        {"v1/x/memory.limit_in_bytes", "67108864\n"},
        {"v1/x/memory.usage_in_bytes", "8388608\n"},
        {"v1/x/memory.stat", "cache 1\ntotal_cache 4194304\n"}},
       1,
       60 * mb},
      {"no limit, in each way it is written",
       {{"v2/a/b/cpu.max", "max 100000\n"},
        {"v1/cpu.cfs_quota_us", "-1\n"},
        {"v1/cpu.cfs_period_us", "100000\n"},
        {"v2/a/b/memory.max", "max\n"},
        {"v2/a/b/memory.current", "1048576\n"}},
       std::nullopt,
       std::nullopt},
      {"half a limit, or garbage",
       {{"v1/x/cpu.cfs_quota_us", "50000\n"},
        {"v2/a/cpu.max", "fast\n"},
        {"v2/a/b/memory.max", "209715200\n"},
        {"v1/memory.usage_in_bytes", "1\n"},
        {"v2/memory.max", "2OO\n"},
        {"v2/memory.current", "1\n"}},
       std::nullopt,
       std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Declared inside the loop so that a row has its own tree; a file left by an earlier row would
    // give the later ones a limit they do not expect.
    const temp_dir tree;
    // Made even for the row without files, so that row tests missing files in groups that exist,
    // not missing groups.
    fs::create_directories(tree.path / "v2" / "a" / "b");
    fs::create_directories(tree.path / "v1" / "x");
    for (const auto& [name, text] : r.files) write_file(tree.path / name, text);
    // Both mounts have the root /, so a group's path is appended whole to the mount point. The v1
    // line lists cpu and memory together, which lets one directory, v1/x, serve both lookups
    // below.
    const std::string mounts = "30 23 0:26 / " + escaped((tree.path / "v2").string()) +
                               " rw - cgroup2 cgroup2 rw\n" + "31 23 0:27 / " +
                               escaped((tree.path / "v1").string()) +
                               " rw - cgroup cgroup rw,cpu,memory\n";
    const std::string self = "1:cpu,memory:/x\n0::/a/b\n";
    // The directories come from cgroup_dirs instead of a list written by hand, so the search and
    // the reading of limits are tested joined, v1 and v2 groups at once.
    EXPECT_EQ(quota_cpus(cgroup_dirs(self, mounts, "cpu")), r.cpus);
    EXPECT_EQ(cgroup_memory_headroom(cgroup_dirs(self, mounts, "memory")), r.memory);
  }
}

// Runs against the real system, so it can only check what holds on any machine. Where no group is
// found the inner loop has nothing to do and the test passes.
TEST(CgroupDirs, ThisProcessGroupsAreDirectoriesThatExist) {
  for (const char* controller : {"cpu", "memory"}) {
    for (const cgroup_dir& d : own_cgroup_dirs(controller)) {
      EXPECT_TRUE(fs::is_directory(d.dir)) << controller << ": " << d.dir;
    }
  }
}

}  // namespace
