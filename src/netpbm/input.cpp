/*
 * Opens a path or a block of memory as a stdio stream, and reads a file by offset through the
 * descriptor beneath the stream.
 */
#include "netpbm/input.h"

#include <sys/stat.h>
#include <unistd.h>

input_file open_input(const char* path, int* error) {
  input_file f(std::fopen(path, "rb"));
  if (!f) *error = errno;
  return f;
}

input_file open_bytes(const void* data, std::size_t size) {
  // fmemopen refuses a null buffer, which an empty input may come with; it reads nothing anyway.
  static char none = 0;
  void* buffer = size == 0 ? &none : const_cast<void*>(data);
  return input_file(fmemopen(buffer, size, "rb"));
}

bool is_regular_file(std::FILE* f) {
  const int fd = ::fileno(f);
  struct stat s {};
  // A stream over memory has no descriptor: fileno gives -1, and it counts as not regular.
  return fd >= 0 && ::fstat(fd, &s) == 0 && S_ISREG(s.st_mode);
}

std::size_t pread_full(std::FILE* f, std::size_t offset, void* dst, std::size_t size, int* error) {
  *error = 0;
  const int fd = ::fileno(f);
  char* p = static_cast<char*>(dst);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, p + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno;
      break;
    }
    // End of file: the count falls short while *error stays 0, which tells it from a failed read.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}
