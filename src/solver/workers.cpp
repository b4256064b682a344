#include "workers.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cpu_quota.h"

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

// [begin, end) of chunk c out of chunks over count indices: sizes differ by at most one.
std::size_t chunk_begin(std::size_t c, std::size_t chunks, std::size_t count) {
  return c * (count / chunks) + std::min(c, count % chunks);
}

}  // namespace

int available_cpus() {
  int cpus = cpus_in_affinity_mask();
  if (const auto quota = cgroup_cpus()) cpus = std::min(cpus, *quota);
  return std::clamp(cpus, 1, max_threads);
}

std::size_t chunk_count(int threads, std::size_t count) {
  return std::min(static_cast<std::size_t>(std::clamp(threads, 1, max_threads)), count);
}

std::size_t worker_address_space_bytes(int threads) {
  // What a std::thread gets: the process's default thread attributes.
  std::size_t stack = 0;
  std::size_t guard = 0;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    if (pthread_attr_getstacksize(&attr, &stack) != 0) stack = 0;
    if (pthread_attr_getguardsize(&attr, &guard) != 0) guard = 0;
    pthread_attr_destroy(&attr);
  }
  // Unknown: glibc's default on an unlimited stack rlimit, and one page of guard.
  constexpr std::size_t fallback_stack = std::size_t{8} << 20;
  if (stack == 0) stack = fallback_stack;
  if (guard == 0) guard = 4096;
  const auto workers = static_cast<std::size_t>(std::clamp(threads, 1, max_threads) - 1);
  return workers * (stack + guard);
}

void parallel_for(
    int threads, std::size_t count,
    const std::function<void(std::size_t chunk, std::size_t begin, std::size_t end)>& body) {
  const std::size_t chunks = chunk_count(threads, count);
  if (chunks == 0) return;
  if (chunks == 1) {
    body(0, 0, count);
    return;
  }
  std::vector<std::exception_ptr> errors(chunks);
  const auto run = [&](std::size_t c) noexcept {
    try {
      body(c, chunk_begin(c, chunks, count), chunk_begin(c + 1, chunks, count));
    } catch (...) {
      errors[c] = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(chunks - 1);
  std::size_t started = 1;
  try {
    for (; started < chunks; ++started) pool.emplace_back(run, started);
  } catch (const std::system_error&) {
    // No more threads to be had: the caller runs the chunks not started. Each chunk's result
    // is the same on any thread.
  }
  run(0);
  for (std::size_t c = started; c < chunks; ++c) run(c);
  for (std::thread& t : pool) t.join();
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}
