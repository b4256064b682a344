/*
 * Works out a thread ceiling by counting the CPUs in the affinity mask, then lowering that count
 * to the cgroup quota and the caller's limit.
 */
#include "platform/cpus.h"

#include <sched.h>

#include <algorithm>
#include <optional>

#include "platform/cgroup.h"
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

}  // namespace

int available_cpus(int most) {
  int cpus = cpus_in_affinity_mask();
  if (const std::optional<int> quota = quota_cpus(own_cgroup_dirs("cpu"))) {
    cpus = std::min(cpus, *quota);
  }
  // The inner max keeps the bounds in order, since std::clamp is undefined when the upper is below
  // the lower; most = 0 gives 1.
  return std::clamp(cpus, 1, std::max(most, 1));
}
