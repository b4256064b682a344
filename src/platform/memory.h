#pragma once

// How much memory a run may use: the smallest of the machine's physical memory, the headroom
// of every memory control group the process sits in (cgroup v2 and v1, the group and its
// ancestors, as own_cgroup_dirs("memory") finds them), RLIMIT_AS less the address space already
// mapped, and RLIMIT_DATA less the data already in use. A limit that cannot be read is left
// out: it never refuses a run.
//
// The parsers below are pure functions over file contents (nullopt: the file was missing or
// unreadable), so that each rule can be checked on sample contents; cgroup_memory_headroom and
// usable_memory read the files, afresh on every call, since usage changes. Nothing keeps
// state: all are safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cgroup.h"

// The machine's physical memory in bytes (sysconf), or SIZE_MAX when it cannot be told.
std::size_t physical_memory_bytes();

// What the limits leave, in two kinds: memory that may become resident (physical memory, the
// control groups) and address space (RLIMIT_AS, RLIMIT_DATA), which also counts mappings that
// are never touched, such as threads' stacks. SIZE_MAX where no limit of that kind can be read.
// Reads /proc/self/cgroup, mountinfo, statm and the groups' memory files.
struct memory_headroom {
  std::size_t resident;
  std::size_t address_space;
};
memory_headroom usable_memory();

// The smaller of the two: the bytes this process may still allocate.
std::size_t usable_memory_bytes();

// The value of "key value" in a memory.stat file; nullopt when no line has that key or its
// value is not a decimal.
std::optional<std::uint64_t> parse_stat_field(std::string_view stat, std::string_view key);

// What a group still lets its members allocate: limit minus usage, where usage leaves out
// the page cache the kernel reclaims before it refuses memory (the stat field cache_key).
// Saturates at 0 and at the limit. nullopt when there is no limit ("max") or the limit or
// usage cannot be read; a missing stat counts no cache as reclaimable.
std::optional<std::uint64_t> cgroup_headroom(const std::optional<std::string>& limit,
                                             const std::optional<std::string>& usage,
                                             const std::optional<std::string>& stat,
                                             std::string_view cache_key);

// The tightest headroom over dirs (cgroup_dirs for "memory"): from memory.max, memory.current
// and memory.stat's "file" where a dir is v2's; memory.limit_in_bytes, memory.usage_in_bytes
// and memory.stat's "total_cache" where v1's. nullopt when no directory limits.
std::optional<std::uint64_t> cgroup_memory_headroom(const std::vector<cgroup_dir>& dirs);

// The directories of the process's memory groups: cgroup_dirs for "memory".
using memory_group = cgroup_dir;
std::vector<memory_group> memory_groups(std::string_view proc_self_cgroup,
                                        std::string_view mountinfo);

// limit minus the pages that field (1-based) of /proc/self/statm counts, in bytes, at least 0;
// nullopt when the statm contents lack that field or it is not a decimal, or page_size is 0.
std::optional<std::uint64_t> rlimit_headroom(std::uint64_t limit,
                                             const std::optional<std::string>& statm, int field,
                                             std::uint64_t page_size);
