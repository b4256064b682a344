/*
 * Works out how many bytes the process can still take, as the minimum of what several limits
 * leave. usable_memory starts from physical memory for resident bytes and from no bound for
 * address space, then lowers each by the limits that could be read. The control group and rlimit
 * figures follow one path: file text is parsed, usage is subtracted with saturation at 0, and a
 * missing piece becomes nullopt, which lower ignores. A headroom of 0 therefore means an exhausted
 * limit, not an unknown one.
 */
#include "platform/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "platform/kernel_files.h"

namespace {

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Lowers *room to limit, where there is one.
void lower(std::uint64_t* room, std::optional<std::uint64_t> limit) {
  if (limit) *room = std::min(*room, *limit);
}

// A file that cannot be read is passed on as nullopt, and cgroup_headroom decides whether it
// matters: limit and usage are required, stat is not.
std::optional<std::uint64_t> group_headroom(const cgroup_dir& g) {
  const auto file = [&g](const char* name) { return read_kernel_file(g.dir + "/" + name); };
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
      limit.rlim_cur, read_kernel_file("/proc/self/statm"), statm_field, page_bytes());
  if (!headroom) return std::nullopt;
  // With a 1024 MiB limit and 200 MiB already counted, this leaves 1024 - 200 - 16 = 808 MiB.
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
  // Dividing first finds an overflow without causing one; s is known to be positive here.
  return p > SIZE_MAX / s ? SIZE_MAX : p * s;
}

std::optional<std::uint64_t> parse_stat_field(std::string_view stat, std::string_view key) {
  for (const std::string_view line : split(stat, '\n')) {
    // The size test keeps line[key.size()] in range, and the space after the key stops "file" from
    // matching a "file_mapped" line.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ' ') {
      return kernel_decimal(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> cgroup_headroom(const std::optional<std::string>& limit,
                                             const std::optional<std::string>& usage,
                                             const std::optional<std::string>& stat,
                                             std::string_view cache_key) {
  if (!limit || !usage) return std::nullopt;
  const std::optional<std::uint64_t> max = kernel_decimal(*limit);
  const std::optional<std::uint64_t> used = kernel_decimal(*usage);
  if (!max || !used) return std::nullopt;
  const std::uint64_t cache = stat ? parse_stat_field(*stat, cache_key).value_or(0) : 0;
  // Limit 1000, usage 700 and cache 200 count 500 as used and leave 500. Cache above usage counts
  // as nothing used, so the result cannot exceed the limit.
  return saturating_sub(*max, saturating_sub(*used, cache));
}

std::optional<std::uint64_t> cgroup_memory_headroom(const std::vector<cgroup_dir>& dirs) {
  std::optional<std::uint64_t> tightest;
  for (const cgroup_dir& g : dirs) {
    if (const std::optional<std::uint64_t> room = group_headroom(g)) {
      // UINT64_MAX stands in until a first group is found, so that group's room is taken as it is.
      tightest = std::min(tightest.value_or(UINT64_MAX), *room);
    }
  }
  return tightest;
}

std::vector<memory_group> memory_groups(std::string_view proc_self_cgroup,
                                        std::string_view mountinfo) {
  return cgroup_dirs(proc_self_cgroup, mountinfo, "memory");
}

std::optional<std::uint64_t> rlimit_headroom(std::uint64_t limit,
                                             const std::optional<std::string>& statm, int field,
                                             std::uint64_t page_size) {
  if (!statm || field < 1 || page_size == 0) return std::nullopt;
  const std::vector<std::string_view> fields = split(trim_white(*statm), ' ');
  if (static_cast<std::size_t>(field) > fields.size()) return std::nullopt;
  const std::optional<std::uint64_t> pages = kernel_decimal(fields[field - 1]);
  // A page count whose product would wrap is rejected, since a wrapped, small usage would
  // overstate the headroom.
  if (!pages || *pages > UINT64_MAX / page_size) return std::nullopt;
  return saturating_sub(limit, *pages * page_size);
}

memory_headroom usable_memory() {
  std::uint64_t resident = physical_memory_bytes();
  std::uint64_t address_space = UINT64_MAX;
  lower(&resident, cgroup_memory_headroom(own_cgroup_dirs("memory")));
  lower(&address_space, resource_headroom(RLIMIT_AS, 1));
  lower(&address_space, resource_headroom(RLIMIT_DATA, 6));
  // Capped before the cast, because a size_t narrower than 64 bits would drop the high bits.
  return {static_cast<std::size_t>(std::min<std::uint64_t>(resident, SIZE_MAX)),
          static_cast<std::size_t>(std::min<std::uint64_t>(address_space, SIZE_MAX))};
}

std::size_t usable_memory_bytes() {
  const memory_headroom room = usable_memory();
  return std::min(room.resident, room.address_space);
}
