#pragma once

// How much memory a run may use: the smallest of the machine's physical memory, the headroom
// of every memory control group the process sits in (cgroup v2 and v1, the group and its
// ancestors), RLIMIT_AS less the address space already mapped, and RLIMIT_DATA less the data
// already in use. A limit that cannot be read is left out: it never refuses a run.
//
// The parsers below are pure functions over file contents (nullopt: the file was missing or
// unreadable), so that each rule can be checked on sample contents. None of them allocate
// beyond their results; all are thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The machine's physical memory in bytes, or SIZE_MAX when it cannot be told.
std::size_t physical_memory_bytes();

// What the limits leave, in two kinds: memory that may become resident (physical memory, the
// control groups) and address space (RLIMIT_AS, RLIMIT_DATA), which also counts mappings that
// are never touched, such as threads' stacks. SIZE_MAX where no limit of that kind can be read.
// Reads a few small files under /proc and /sys/fs/cgroup.
struct memory_headroom {
  std::size_t resident;
  std::size_t address_space;
};
memory_headroom usable_memory();

// The smaller of the two: the bytes this process may still allocate.
std::size_t usable_memory_bytes();

// A decimal byte count as the kernel writes one (digits, then an optional line end).
std::optional<std::uint64_t> parse_byte_count(std::string_view text);

// The value of "key value" in a memory.stat file.
std::optional<std::uint64_t> parse_stat_field(std::string_view stat, std::string_view key);

// What a group still lets its members allocate: limit minus usage, where usage leaves out
// the page cache the kernel reclaims before it refuses memory (the stat field cache_key).
// nullopt when there is no limit ("max") or the limit or usage cannot be read; a missing stat
// counts no cache as reclaimable.
std::optional<std::uint64_t> cgroup_headroom(const std::optional<std::string>& limit,
                                             const std::optional<std::string>& usage,
                                             const std::optional<std::string>& stat,
                                             std::string_view cache_key);

// A memory control group directory and the files its limit is read from.
struct memory_group {
  std::string dir;
  bool v2;  // memory.max, memory.current, "file"; else memory.limit_in_bytes, ... "total_cache"
};

// The directories of the process's memory groups, each group followed by its ancestors up to
// its hierarchy's mount point, from /proc/self/cgroup and /proc/self/mountinfo.
std::vector<memory_group> memory_groups(std::string_view proc_self_cgroup,
                                        std::string_view mountinfo);

// limit minus the pages given by field (1-based) of /proc/self/statm; nullopt when the
// statm contents cannot be read.
std::optional<std::uint64_t> rlimit_headroom(std::uint64_t limit,
                                             const std::optional<std::string>& statm, int field,
                                             std::uint64_t page_size);
