#include "platform/cpus.h"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/cpu_quota.h"

namespace {

// Large enough for any machine's CPU numbers; sched_getaffinity fails on a smaller set.
constexpr int max_cpu_numbers = 1 << 16;

int cpus_in_affinity_mask() {
  for (int size = 1024; size <= max_cpu_numbers; size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) return 1;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    const int status = sched_getaffinity(0, bytes, set);
    const int count = CPU_COUNT_S(bytes, set);
    CPU_FREE(set);
    if (status == 0) return std::max(count, 1);
  }
  return 1;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// The tightest quota over the group and its ancestors. Inside a cgroup namespace the group's
// path may not exist under the mount; the levels that do exist are read.
std::optional<int> quota_cpus(const std::string& mount, const std::string& group, bool v2) {
  std::optional<int> tightest;
  for (const std::string& level : group_and_ancestors(group)) {
    const std::string dir = mount + (level == "/" ? "" : level);
    std::optional<int> cpus;
    if (v2) {
      if (const auto max = read_file(dir + "/cpu.max")) cpus = cpus_from_cpu_max(*max);
    } else {
      const auto quota = read_file(dir + "/cpu.cfs_quota_us");
      const auto period = read_file(dir + "/cpu.cfs_period_us");
      if (quota && period) cpus = cpus_from_cfs(*quota, *period);
    }
    if (cpus && (!tightest || *cpus < *tightest)) tightest = cpus;
  }
  return tightest;
}

std::optional<int> cgroup_cpus() {
  const auto self = read_file("/proc/self/cgroup");
  if (!self) return std::nullopt;
  if (const auto group = cgroup_v2_group(*self)) {
    if (const auto cpus = quota_cpus("/sys/fs/cgroup", *group, true)) return cpus;
  }
  if (const auto group = cgroup_v1_cpu_group(*self)) {
    for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
      if (const auto cpus = quota_cpus(mount, *group, false)) return cpus;
    }
  }
  return std::nullopt;
}

}  // namespace

int available_cpus(int most) {
  int cpus = cpus_in_affinity_mask();
  if (const auto quota = cgroup_cpus()) cpus = std::min(cpus, *quota);
  return std::clamp(cpus, 1, std::max(most, 1));
}
