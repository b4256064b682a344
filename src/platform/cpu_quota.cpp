/*
 * Turns quota and period texts into a CPU count, and takes the smallest count over a group's
 * directories. Both file formats end in cpus_from_quota, where an absent, zero or non-decimal
 * number becomes nullopt; quota_cpus skips such a directory and goes on to the next.
 */
#include "platform/cpu_quota.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/kernel_files.h"

namespace {

std::optional<int> cpus_from_quota(std::optional<std::uint64_t> quota,
                                   std::optional<std::uint64_t> period) {
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  // Adding the remainder test, rather than period - 1 before the division, cannot wrap near
  // UINT64_MAX: 150000 over 100000 is 1 plus 1, so 2.
  const std::uint64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<int>(std::min<std::uint64_t>(cpus, std::numeric_limits<int>::max()));
}

}  // namespace

std::optional<int> cpus_from_cpu_max(std::string_view cpu_max) {
  const std::vector<std::string_view> fields = split(trim_white(cpu_max), ' ');
  if (fields.size() != 2) return std::nullopt;
  // "max" is no decimal, so the quota without limit gives nullopt as it should.
  return cpus_from_quota(kernel_decimal(fields[0]), kernel_decimal(fields[1]));
}

std::optional<int> cpus_from_cfs(std::string_view quota_us, std::string_view period_us) {
  // "-1", the quota without limit, is no decimal either.
  return cpus_from_quota(kernel_decimal(quota_us), kernel_decimal(period_us));
}

std::optional<int> quota_cpus(const std::vector<cgroup_dir>& dirs) {
  std::optional<int> tightest;
  for (const cgroup_dir& d : dirs) {
    std::optional<int> cpus;
    if (d.v2) {
      if (const auto max = read_kernel_file(d.dir + "/cpu.max")) cpus = cpus_from_cpu_max(*max);
    } else {
      const auto quota = read_kernel_file(d.dir + "/cpu.cfs_quota_us");
      const auto period = read_kernel_file(d.dir + "/cpu.cfs_period_us");
      if (quota && period) cpus = cpus_from_cfs(*quota, *period);
    }
    // Without the test of tightest first, the dereference would read an empty optional.
    if (cpus && (!tightest || *cpus < *tightest)) tightest = cpus;
  }
  return tightest;
}
