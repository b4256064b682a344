#include "platform/cpu_quota.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace {

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

std::optional<std::int64_t> parse_integer(std::string_view s) {
  s = trim(s);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int> cpus_from_quota(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  // Rounded up: a quota of 1.5 CPUs still lets two threads make progress.
  const std::int64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<int>(std::min<std::int64_t>(cpus, std::numeric_limits<int>::max()));
}

// Calls line(hierarchy id, controllers, path) for each "id:controllers:path" line.
template <typename F>
void for_each_cgroup_line(std::string_view contents, F line) {
  while (!contents.empty()) {
    const auto newline = contents.find('\n');
    const std::string_view text = contents.substr(0, newline);
    contents =
        newline == std::string_view::npos ? std::string_view{} : contents.substr(newline + 1);
    const auto first = text.find(':');
    if (first == std::string_view::npos) continue;
    const auto second = text.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    line(text.substr(0, first), text.substr(first + 1, second - first - 1),
         trim(text.substr(second + 1)));
  }
}

}  // namespace

std::optional<std::string> cgroup_v2_group(std::string_view proc_self_cgroup) {
  std::optional<std::string> group;
  for_each_cgroup_line(proc_self_cgroup, [&](std::string_view id, std::string_view controllers,
                                             std::string_view path) {
    if (id == "0" && controllers.empty() && !path.empty() && path[0] == '/') {
      group = std::string(path);
    }
  });
  return group;
}

std::optional<std::string> cgroup_v1_cpu_group(std::string_view proc_self_cgroup) {
  std::optional<std::string> group;
  for_each_cgroup_line(proc_self_cgroup, [&](std::string_view /*id*/, std::string_view controllers,
                                             std::string_view path) {
    if (path.empty() || path[0] != '/') return;
    while (!controllers.empty()) {
      const auto comma = controllers.find(',');
      if (controllers.substr(0, comma) == "cpu") {
        group = std::string(path);
        return;
      }
      if (comma == std::string_view::npos) break;
      controllers.remove_prefix(comma + 1);
    }
  });
  return group;
}

std::optional<int> cpus_from_cpu_max(std::string_view cpu_max) {
  cpu_max = trim(cpu_max);
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = parse_integer(cpu_max.substr(0, space));
  const auto period = parse_integer(cpu_max.substr(space + 1));
  if (!quota || !period) return std::nullopt;
  return cpus_from_quota(*quota, *period);
}

std::optional<int> cpus_from_cfs(std::string_view quota_us, std::string_view period_us) {
  const auto quota = parse_integer(quota_us);
  const auto period = parse_integer(period_us);
  if (!quota || !period) return std::nullopt;
  return cpus_from_quota(*quota, *period);
}

std::vector<std::string> group_and_ancestors(std::string_view group) {
  std::vector<std::string> levels;
  std::string path(trim(group));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path[0] != '/') return {"/"};
  while (path != "/") {
    levels.push_back(path);
    const auto slash = path.rfind('/');
    path.resize(slash == 0 ? 1 : slash);
  }
  levels.emplace_back("/");
  return levels;
}
