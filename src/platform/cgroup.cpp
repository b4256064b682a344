#include "platform/cgroup.h"

#include <algorithm>
#include <optional>

#include "platform/kernel_files.h"

namespace {

// mountinfo writes space, tab, newline and backslash in paths as three octal digits.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t k) { return field[k] >= '0' && field[k] <= '7'; };
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

struct hierarchy_mount {
  std::string root;   // the group the mount shows as its top, as /proc/self/cgroup names groups
  std::string point;  // where it is mounted
  bool v2;
};

// "id parent major:minor root point options [optional fields] - type source super-options":
// the optional fields end at "-", which cannot stand among the six fields before them.
std::vector<hierarchy_mount> mounts_for(std::string_view mountinfo, std::string_view controller) {
  constexpr std::ptrdiff_t fields_before_optional = 6;
  std::vector<hierarchy_mount> found;
  for (const std::string_view line : split(mountinfo, '\n')) {
    const std::vector<std::string_view> f = split(line, ' ');
    if (static_cast<std::ptrdiff_t>(f.size()) <= fields_before_optional) continue;
    const auto dash = std::find(f.begin() + fields_before_optional, f.end(), "-");
    if (f.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    const bool v2 = type == "cgroup2";
    if (!v2 && !(type == "cgroup" && names_item(dash[3], controller))) continue;
    found.push_back({unescape(f[3]), unescape(f[4]), v2});
  }
  return found;
}

// The group /proc/self/cgroup names for the hierarchy: "0::path" for cgroup2, for v1 the
// "id:controllers:path" line whose list names controller.
std::optional<std::string_view> group_path(std::string_view proc_self_cgroup,
                                           std::string_view controller, bool v2) {
  for (const std::string_view line : split(proc_self_cgroup, '\n')) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    if (v2 ? id == "0" && controllers.empty() : names_item(controllers, controller)) {
      return line.substr(second + 1);
    }
  }
  return std::nullopt;
}

// The names from root down to group, when group is root or below it; nullopt otherwise. Both
// are absolute paths in the same namespace's terms, so a root shown as "/.." still matches a
// group named "/../sibling". Empty names ("//", a trailing "/") are passed over.
std::optional<std::vector<std::string_view>> names_below(std::string_view group,
                                                         std::string_view root) {
  if (group.empty() || group.front() != '/' || root.empty() || root.front() != '/') {
    return std::nullopt;
  }
  std::vector<std::string_view> names;
  for (const std::string_view name : split(group, '/')) {
    if (!name.empty()) names.push_back(name);
  }
  std::size_t depth = 0;
  for (const std::string_view name : split(root, '/')) {
    if (name.empty()) continue;
    if (depth == names.size() || names[depth] != name) return std::nullopt;
    ++depth;
  }
  names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(depth));
  // Below the mount, "." or ".." would name a directory the group is not.
  for (const std::string_view name : names) {
    if (name == "." || name == "..") return std::nullopt;
  }
  return names;
}

}  // namespace

std::vector<cgroup_dir> cgroup_dirs(std::string_view proc_self_cgroup, std::string_view mountinfo,
                                    std::string_view controller) {
  std::vector<cgroup_dir> dirs;
  for (const hierarchy_mount& m : mounts_for(mountinfo, controller)) {
    const std::optional<std::string_view> group = group_path(proc_self_cgroup, controller, m.v2);
    if (!group) continue;
    const std::optional<std::vector<std::string_view>> names = names_below(*group, m.root);
    if (!names) continue;
    std::string dir = m.point;
    std::vector<std::string> chain{dir};
    for (const std::string_view name : *names) {
      if (dir.empty() || dir.back() != '/') dir += '/';
      dir += name;
      chain.push_back(dir);
    }
    for (auto level = chain.rbegin(); level != chain.rend(); ++level) {
      dirs.push_back({std::move(*level), m.v2});
    }
  }
  return dirs;
}

std::vector<cgroup_dir> own_cgroup_dirs(std::string_view controller) {
  const std::optional<std::string> cgroup = read_kernel_file("/proc/self/cgroup");
  const std::optional<std::string> mountinfo = read_kernel_file("/proc/self/mountinfo");
  if (!cgroup || !mountinfo) return {};
  return cgroup_dirs(*cgroup, *mountinfo, controller);
}
