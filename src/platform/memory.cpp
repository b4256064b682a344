#include "platform/memory.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sstream>

namespace {

// The files read here are a few kilobytes; mountinfo grows with the mounts. Anything longer
// is not what it should be and is left out.
constexpr std::size_t max_file_bytes = std::size_t{1} << 22;

std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || text.size() + static_cast<std::size_t>(got) > max_file_bytes) ok = false;
    if (got <= 0 || !ok) break;
    text.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t end = text.find(at);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

bool has_item(std::string_view list, std::string_view item) {
  const std::vector<std::string_view> items = split(list, ',');
  return std::find(items.begin(), items.end(), item) != items.end();
}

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

struct hierarchy {
  std::string root;   // the part of the hierarchy the mount shows
  std::string mount;  // where it is mounted
  bool v2;
};

std::vector<hierarchy> memory_hierarchies(std::string_view mountinfo) {
  std::vector<hierarchy> found;
  for (const std::string_view line : split(mountinfo, '\n')) {
    const std::vector<std::string_view> f = split(line, ' ');
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    const bool v2 = type == "cgroup2";
    if (!v2 && !(type == "cgroup" && has_item(dash[3], "memory"))) continue;
    found.push_back({unescape(f[3]), unescape(f[4]), v2});
  }
  return found;
}

// The group path /proc/self/cgroup gives for a hierarchy: v2's "0::", v1's memory line.
std::optional<std::string> group_path(std::string_view proc_self_cgroup, bool v2) {
  for (const std::string_view line : split(proc_self_cgroup, '\n')) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const bool match = v2 ? id == "0" && controllers.empty() : has_item(controllers, "memory");
    if (match) return std::string(line.substr(second + 1));
  }
  return std::nullopt;
}

std::optional<std::uint64_t> group_headroom(const memory_group& g) {
  const auto file = [&g](const char* name) { return read_small_file(g.dir + "/" + name); };
  if (g.v2) {
    return cgroup_headroom(file("memory.max"), file("memory.current"), file("memory.stat"), "file");
  }
  return cgroup_headroom(file("memory.limit_in_bytes"), file("memory.usage_in_bytes"),
                         file("memory.stat"), "total_cache");
}

std::uint64_t page_bytes() {
  const long size = sysconf(_SC_PAGE_SIZE);
  return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
}

// Address space a run maps beyond the bytes it counts: FFTW's plans and twiddles, stdio's
// buffers, the page rounding of each large block. Without it a run that just passes the check
// fails inside FFTW, which cannot report it.
constexpr std::uint64_t address_space_reserve = std::uint64_t{16} << 20;

// RLIMIT_AS counts every mapping (statm's size, field 1); RLIMIT_DATA the private writable
// ones, which statm's data field (6) holds together with the stack, a slight overcount.
std::optional<std::uint64_t> resource_headroom(int resource, int statm_field) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const std::optional<std::uint64_t> headroom = rlimit_headroom(
      limit.rlim_cur, read_small_file("/proc/self/statm"), statm_field, page_bytes());
  if (!headroom) return std::nullopt;
  return saturating_sub(*headroom, address_space_reserve);
}

}  // namespace

std::size_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  // Unknown: leave the decision to the allocations.
  if (pages <= 0 || page_size <= 0) return SIZE_MAX;
  const auto p = static_cast<std::size_t>(pages);
  const auto s = static_cast<std::size_t>(page_size);
  return p > SIZE_MAX / s ? SIZE_MAX : p * s;
}

std::optional<std::uint64_t> parse_byte_count(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> parse_stat_field(std::string_view stat, std::string_view key) {
  for (const std::string_view line : split(stat, '\n')) {
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ' ') {
      return parse_byte_count(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> cgroup_headroom(const std::optional<std::string>& limit,
                                             const std::optional<std::string>& usage,
                                             const std::optional<std::string>& stat,
                                             std::string_view cache_key) {
  if (!limit || !usage) return std::nullopt;
  const std::optional<std::uint64_t> max = parse_byte_count(*limit);
  const std::optional<std::uint64_t> used = parse_byte_count(*usage);
  if (!max || !used) return std::nullopt;
  const std::uint64_t cache = stat ? parse_stat_field(*stat, cache_key).value_or(0) : 0;
  return saturating_sub(*max, saturating_sub(*used, cache));
}

std::vector<memory_group> memory_groups(std::string_view proc_self_cgroup,
                                        std::string_view mountinfo) {
  std::vector<memory_group> groups;
  for (const hierarchy& h : memory_hierarchies(mountinfo)) {
    const std::optional<std::string> path = group_path(proc_self_cgroup, h.v2);
    if (!path || path->empty() || path->front() != '/') continue;
    // The mount shows the hierarchy from h.root down; a group outside it cannot be reached.
    std::string relative = *path;
    if (h.root != "/") {
      if (relative.compare(0, h.root.size(), h.root) != 0 ||
          (relative.size() > h.root.size() && relative[h.root.size()] != '/')) {
        continue;
      }
      relative.erase(0, h.root.size());
    }
    while (!relative.empty() && relative.back() == '/') relative.pop_back();
    for (;;) {
      groups.push_back({h.mount + relative, h.v2});
      if (relative.empty()) break;
      relative.erase(relative.rfind('/'));
    }
  }
  return groups;
}

std::optional<std::uint64_t> rlimit_headroom(std::uint64_t limit,
                                             const std::optional<std::string>& statm, int field,
                                             std::uint64_t page_size) {
  if (!statm || field < 1) return std::nullopt;
  std::istringstream in(*statm);
  std::string word;
  for (int i = 0; i < field; ++i) {
    if (!(in >> word)) return std::nullopt;
  }
  const std::optional<std::uint64_t> pages = parse_byte_count(word);
  if (!pages || *pages > UINT64_MAX / page_size) return std::nullopt;
  return saturating_sub(limit, *pages * page_size);
}

memory_headroom usable_memory() {
  std::uint64_t resident = physical_memory_bytes();
  std::uint64_t address_space = UINT64_MAX;
  const auto lower = [](std::uint64_t* room, std::optional<std::uint64_t> limit) {
    if (limit) *room = std::min(*room, *limit);
  };
  const std::optional<std::string> cgroup = read_small_file("/proc/self/cgroup");
  const std::optional<std::string> mountinfo = read_small_file("/proc/self/mountinfo");
  if (cgroup && mountinfo) {
    for (const memory_group& g : memory_groups(*cgroup, *mountinfo)) {
      lower(&resident, group_headroom(g));
    }
  }
  lower(&address_space, resource_headroom(RLIMIT_AS, 1));
  lower(&address_space, resource_headroom(RLIMIT_DATA, 6));
  return {static_cast<std::size_t>(std::min<std::uint64_t>(resident, SIZE_MAX)),
          static_cast<std::size_t>(std::min<std::uint64_t>(address_space, SIZE_MAX))};
}

std::size_t usable_memory_bytes() {
  const memory_headroom room = usable_memory();
  return std::min(room.resident, room.address_space);
}
