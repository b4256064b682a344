#pragma once

// The kernel's small text files under /proc and /sys, and the pieces they are made of. A file
// that cannot be read, or a value that is not what the kernel writes, gives nullopt: the
// callers then leave that limit out, never fail a run on it. No function keeps state, so all
// are safe from any thread; the views returned point into the text passed in.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The files read are a few kilobytes; mountinfo grows with the mounts. Anything longer is not
// what it should be and is left out rather than read without end.
constexpr std::size_t max_kernel_file_bytes = std::size_t{1} << 22;

// The whole of the file at path, or nullopt when it cannot be opened or read, or holds more
// than max_kernel_file_bytes. Reads at most that many bytes plus one buffer.
std::optional<std::string> read_kernel_file(const std::string& path);

// text without the spaces, tabs and line ends around it.
std::string_view trim_white(std::string_view text);

// The parts of text between the separators at, in order: "a,b" gives "a", "b"; "" gives "".
std::vector<std::string_view> split(std::string_view text, char at);

// Whether the comma-separated list holds item itself: "rw,cpu,cpuacct" holds "cpu", and
// "cpuset,cpuacct" does not.
bool names_item(std::string_view list, std::string_view item);

// A decimal as the kernel writes one: digits alone, white space around them allowed, at most
// UINT64_MAX (read by parse_decimal). A sign, "max" or any other word gives nullopt.
std::optional<std::uint64_t> kernel_decimal(std::string_view text);
