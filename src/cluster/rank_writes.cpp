#include "cluster/rank_writes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

// A write call moves at most this much: Linux moves at most 0x7ffff000 bytes a call.
constexpr std::size_t max_call_bytes = std::size_t{1} << 30;

// Writes bytes at offset, call after call until all are written. 0 or an errno.
int write_all(int fd, const char* from, std::size_t bytes, off_t offset) {
  while (bytes > 0) {
    const ssize_t put = ::pwrite(fd, from, std::min(bytes, max_call_bytes), offset);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    if (put == 0) return EIO;
    const auto n = static_cast<std::size_t>(put);
    from += n;
    bytes -= n;
    offset += static_cast<off_t>(n);
  }
  return 0;
}

// The rank's rows into the open file, in file order.
int write_rank_rows(int fd, const raster_layout& layout, line_range rows, const char* src) {
  const std::size_t row_bytes = layout.row_bytes;
  const std::size_t stride = layout.memory_stride == 0 ? row_bytes : layout.memory_stride;
  const auto count = static_cast<std::size_t>(rows.count);
  const bool bottom_up = layout.order == row_order::bottom_up;
  const std::ptrdiff_t first_in_file =
      bottom_up ? layout.height - rows.first - rows.count : rows.first;
  const off_t start = static_cast<off_t>(layout.data_offset) +
                      static_cast<off_t>(first_in_file) * static_cast<off_t>(row_bytes);
  // Rows back to back in memory as in the file: one stretch.
  if ((!bottom_up || count <= 1) && stride == row_bytes) {
    return write_all(fd, src, count * row_bytes, start);
  }
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t k = bottom_up ? count - 1 - j : j;
    const int e = write_all(fd, src + k * stride, row_bytes,
                            start + static_cast<off_t>(j) * static_cast<off_t>(row_bytes));
    if (e != 0) return e;
  }
  return 0;
}

}  // namespace

int write_rows_here(const char* path, const void* header, std::size_t header_bytes, bool sizes_file,
                    const raster_layout& layout, line_range rows, const void* src) {
  int fd = -1;
  do {
    fd = ::open(path, O_WRONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  int error = 0;
  if (sizes_file) {
    // The final size first: the rows then fill what the header does not.
    const off_t size = static_cast<off_t>(layout.data_offset) +
                       static_cast<off_t>(layout.height) * static_cast<off_t>(layout.row_bytes);
    if (::ftruncate(fd, size) != 0) error = errno;
    if (error == 0) error = write_all(fd, static_cast<const char*>(header), header_bytes, 0);
  }
  if (error == 0) error = write_rank_rows(fd, layout, rows, static_cast<const char*>(src));
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // A close's EINTR leaves the descriptor closed on Linux: it is not retried.
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}

rank_write_error agree_write_errors(MPI_Comm comm, int error) {
  int ranks = 1;
  MPI_Comm_size(comm, &ranks);
  std::vector<int> errors(static_cast<std::size_t>(ranks));
  MPI_Allgather(&error, 1, MPI_INT, errors.data(), 1, MPI_INT, comm);
  for (int r = 0; r < ranks; ++r) {
    if (errors[static_cast<std::size_t>(r)] != 0) return {errors[static_cast<std::size_t>(r)], r};
  }
  return {};
}

int open_rows_file(const char* path, const void* header, std::size_t header_bytes, bool sizes_file,
                   const raster_layout& layout, int* error) {
  int fd = -1;
  do {
    fd = ::open(path, O_WRONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  *error = fd < 0 ? errno : 0;
  if (fd < 0 || !sizes_file) return fd;
  // The final size first, as write_rows_here sets it.
  const off_t size = static_cast<off_t>(layout.data_offset) +
                     static_cast<off_t>(layout.height) * static_cast<off_t>(layout.row_bytes);
  if (::ftruncate(fd, size) != 0) *error = errno;
  if (*error == 0) *error = write_all(fd, static_cast<const char*>(header), header_bytes, 0);
  return fd;
}

int write_rows_at(int fd, const raster_layout& layout, line_range rows, const void* src) {
  return write_rank_rows(fd, layout, rows, static_cast<const char*>(src));
}

int close_rows_file(int fd, int error) {
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // A close's EINTR leaves the descriptor closed on Linux: it is not retried.
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}
