/*
 * Loads a kernel text file whole and cuts it into trimmed pieces, list items and numbers. The
 * cutting functions copy no text, so the string read must outlive the views made from it.
 */
#include "platform/kernel_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "text/decimal.h"

std::optional<std::string> read_kernel_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Tested before the append, so text stays within the limit; a read error also discards what
    // came earlier, and the caller never sees part of a file.
    if (got < 0 || text.size() + static_cast<std::size_t>(got) > max_kernel_file_bytes) ok = false;
    if (got <= 0 || !ok) break;
    text.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

std::string_view trim_white(std::string_view text) {
  constexpr std::string_view white = " \t\r\n";
  const std::size_t first = text.find_first_not_of(white);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(white) - first + 1);
}

std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t end = text.find(at);
    // Separators in a row give empty parts: "a,,b" gives "a", "" and "b".
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

bool names_item(std::string_view list, std::string_view item) {
  const std::vector<std::string_view> items = split(list, ',');
  return std::find(items.begin(), items.end(), item) != items.end();
}

std::optional<std::uint64_t> kernel_decimal(std::string_view text) {
  return parse_decimal(trim_white(text));
}
