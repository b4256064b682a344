#include "output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Permissions for the new file: those of the file it replaces, or what a plain open would
// give under the umask.
mode_t output_mode(const struct stat* existing) {
  if (existing != nullptr) return existing->st_mode & 0777;
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// The temporary sits in the output's own directory, so that rename replaces the output in
// one step and never crosses a file system.
std::string temp_pattern(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, base) + "." + path.substr(base) + ".XXXXXX";
}

// Where the bytes for path end up: through a symbolic link to the file it names, as a plain
// open would write them, rather than over the link itself.
std::string target_of(const char* path) {
  struct stat link {};
  if (::lstat(path, &link) != 0 || !S_ISLNK(link.st_mode)) return path;
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path, nullptr), &std::free);
  return real ? std::string(real.get()) : std::string(path);
}

bool write_whole_file(const char* path, const output_piece* pieces, std::size_t count) {
  const std::string target = target_of(path);
  struct stat existing {};
  const bool replaces = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  // A file a plain open could not write stays as it is.
  if (replaces && ::access(target.c_str(), W_OK) != 0) return false;

  std::string temp = temp_pattern(target);
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    ::close(fd);
    ::unlink(temp.c_str());
    return false;
  }
  bool ok = ::fchmod(fd, output_mode(replaces ? &existing : nullptr)) == 0;
  for (std::size_t i = 0; ok && i < count; ++i) {
    ok = std::fwrite(pieces[i].data, 1, pieces[i].size, f) == pieces[i].size;
  }
  ok = ok && std::fflush(f) == 0;
  // Some file systems cannot sync; the data has still reached the kernel.
  ok = ok && (::fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP);
  ok = std::fclose(f) == 0 && ok;
  ok = ok && std::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

bool write_output(const char* path, const output_piece* pieces, std::size_t count) {
  const bool ok = write_whole_file(path, pieces, count);
  if (!ok) std::printf("Cannot write output file %s\n", path);
  return ok;
}
