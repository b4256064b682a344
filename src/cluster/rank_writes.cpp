#include "cluster/rank_writes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// A write call moves at most this much: Linux moves at most 0x7ffff000 bytes a call.
constexpr std::size_t max_call_bytes = std::size_t{1} << 30;

// A mapping of the file spans at most this many bytes of rows: a mapped page of the file counts
// in the process's resident set while it is mapped (a peak that /usr/bin/time reports and a
// limit on address space counts), so little of it a writer, and few enough mappings that making
// them costs nothing to speak of (four to a 32 MiB stretch).
constexpr std::size_t map_piece_bytes = std::size_t{8} << 20;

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

// The rank's rows as they lie in the file: the file's row j of them (0 <= j < count) at start +
// j x row_bytes, from the caller's row k = j (top-down) or count - 1 - j (bottom-up), stride bytes
// apart in src.
struct file_rows {
  const char* src;
  std::size_t row_bytes;
  std::size_t stride;
  std::size_t count;
  bool bottom_up;
  off_t start;

  const char* row(std::size_t j) const { return src + (bottom_up ? count - 1 - j : j) * stride; }
  off_t at(std::size_t j) const {
    return start + static_cast<off_t>(j) * static_cast<off_t>(row_bytes);
  }
};

file_rows file_rows_of(const raster_layout& layout, line_range rows, const char* src) {
  const std::size_t row_bytes = layout.row_bytes;
  const auto count = static_cast<std::size_t>(rows.count);
  const bool bottom_up = layout.order == row_order::bottom_up;
  const std::ptrdiff_t first_in_file =
      bottom_up ? layout.height - rows.first - rows.count : rows.first;
  return {src,
          row_bytes,
          layout.memory_stride == 0 ? row_bytes : layout.memory_stride,
          count,
          bottom_up,
          static_cast<off_t>(layout.data_offset) +
              static_cast<off_t>(first_in_file) * static_cast<off_t>(row_bytes)};
}

// File rows [j0, j1) by write calls, in file order. 0 or an errno.
int write_by_calls(int fd, const file_rows& f, std::size_t j0, std::size_t j1) {
  // Rows back to back in memory as in the file: one stretch.
  if ((!f.bottom_up || f.count <= 1) && f.stride == f.row_bytes) {
    return write_all(fd, f.row(j0), (j1 - j0) * f.row_bytes, f.at(j0));
  }
  for (std::size_t j = j0; j < j1; ++j) {
    const int e = write_all(fd, f.row(j), f.row_bytes, f.at(j));
    if (e != 0) return e;
  }
  return 0;
}

// The file's bytes [from, to) of the rows (within the rows' stretch) as the rows' pieces that
// hold them: put(offset in the file, bytes, count) for each, in file order; stops at the first
// nonzero return, which it returns.
template <class Put>
int for_each_part(const file_rows& f, off_t from, off_t to, const Put& put) {
  const auto row_bytes = static_cast<off_t>(f.row_bytes);
  while (from < to) {
    const auto j = static_cast<std::size_t>((from - f.start) / row_bytes);
    const off_t within = (from - f.start) % row_bytes;
    const off_t n = std::min(row_bytes - within, to - from);
    const int e = put(from, f.row(j) + within, static_cast<std::size_t>(n));
    if (e != 0) return e;
    from += n;
  }
  return 0;
}

// File rows [j0, j1) stored through shared mappings of the file, a piece at a time, or by write
// calls where the blocks cannot be reserved first or a piece cannot be mapped. Buffered writes
// to one file take its inode's lock one call at a time, so the ranks' and writers' calls on a
// file run one after another, each at the speed one thread finds fresh page-cache pages (about
// 0.25-0.35 GB/s here); stores through a mapping fault the pages in side by side. The stretch's
// blocks are reserved first (fallocate), so that a full disk is an errno here, never a signal at
// a store; a file system that reserves none is written by calls. Only whole pages of the
// stretch are mapped; the partial pages at its ends, which it shares with the stretches beside
// it, go by write calls: a network file system writes a mapped page back whole, over what
// another host wrote into the rest of it, where it writes back only the bytes a call wrote. 0 or
// an errno.
int fill_rows(int fd, const file_rows& f, std::size_t j0, std::size_t j1) {
  if (j0 >= j1) return 0;
  const off_t begin = f.at(j0);
  const off_t end = f.at(j1);
  int reserved = 0;
  do {
    reserved = ::fallocate(fd, 0, begin, end - begin) == 0 ? 0 : errno;
  } while (reserved == EINTR);
  // Not reserved by this file system (EINVAL where it knows no such call on this file: the
  // stretch itself is never empty or negative): written by calls, which report a full disk.
  if (reserved == EOPNOTSUPP || reserved == ENOSYS || reserved == EINVAL) {
    return write_by_calls(fd, f, j0, j1);
  }
  if (reserved != 0) return reserved;
  const auto by_call = [fd](off_t at, const char* from, std::size_t n) {
    return write_all(fd, from, n, at);
  };
  const auto page = static_cast<off_t>(::sysconf(_SC_PAGESIZE));
  const off_t first_page = (begin + page - 1) / page * page;
  const off_t last_page = end / page * page;
  if (first_page >= last_page) return for_each_part(f, begin, end, by_call);
  int e = for_each_part(f, begin, first_page, by_call);
  const auto piece = static_cast<off_t>(map_piece_bytes);
  for (off_t a = first_page; e == 0 && a < last_page; a += piece) {
    const off_t b = std::min(last_page, a + piece);
    const auto length = static_cast<std::size_t>(b - a);
    void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, a);
    if (mapped == MAP_FAILED) {
      e = for_each_part(f, a, b, by_call);
      continue;
    }
    char* const base = static_cast<char*>(mapped);
    e = for_each_part(f, a, b, [&](off_t at, const char* from, std::size_t n) {
      std::memcpy(base + (at - a), from, n);
      return 0;
    });
    ::munmap(mapped, length);
  }
  return e == 0 ? for_each_part(f, last_page, end, by_call) : e;
}

// File rows [0, count) over `writers` threads, each its own stretch of rows, joined before it
// returns; a writer that cannot be had leaves its stretch to this thread. The first errno in
// file order, or 0.
int fill_rows_split(int fd, const file_rows& f, int writers) {
  const std::size_t n = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(writers, 1)), 1,
                                                std::max<std::size_t>(f.count, 1));
  std::vector<int> errors(n, 0);
  const auto stretch = [&](std::size_t w) {
    errors[w] = fill_rows(fd, f, f.count * w / n, f.count * (w + 1) / n);
  };
  {
    std::vector<std::jthread> threads;
    for (std::size_t w = 1; w < n; ++w) {
      try {
        threads.emplace_back(stretch, w);
      } catch (const std::system_error&) {
        stretch(w);
      }
    }
    stretch(0);
  }
  for (const int e : errors) {
    if (e != 0) return e;
  }
  return 0;
}

}  // namespace

int write_rows_here(const char* path, const void* header, std::size_t header_bytes, bool sizes_file,
                    const raster_layout& layout, line_range rows, const void* src, int writers) {
  int error = 0;
  bool mappable = false;
  const int fd = open_rows_file(path, header, header_bytes, sizes_file, layout, &error, &mappable);
  if (fd < 0) return error;
  if (error == 0) {
    const file_rows f = file_rows_of(layout, rows, static_cast<const char*>(src));
    error = mappable ? fill_rows_split(fd, f, writers) : write_by_calls(fd, f, 0, f.count);
  }
  return close_rows_file(fd, error);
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
                   const raster_layout& layout, int* error, bool* mappable) {
  // Read and write, as a shared mapping that is written needs; a file this user may only write
  // is written by calls.
  int fd = -1;
  bool read_write = true;
  do {
    fd = ::open(path, O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == EACCES) {
    read_write = false;
    do {
      fd = ::open(path, O_WRONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
  }
  if (mappable != nullptr) *mappable = read_write;
  *error = fd < 0 ? errno : 0;
  if (fd < 0 || !sizes_file) return fd;
  // The final size first: the rows then fill what the header does not.
  const off_t size = static_cast<off_t>(layout.data_offset) +
                     static_cast<off_t>(layout.height) * static_cast<off_t>(layout.row_bytes);
  if (::ftruncate(fd, size) != 0) *error = errno;
  if (*error == 0) *error = write_all(fd, static_cast<const char*>(header), header_bytes, 0);
  return fd;
}

int write_rows_at(int fd, const raster_layout& layout, line_range rows, const void* src) {
  const file_rows f = file_rows_of(layout, rows, static_cast<const char*>(src));
  return write_by_calls(fd, f, 0, f.count);
}

int close_rows_file(int fd, int error) {
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // A close's EINTR leaves the descriptor closed on Linux: it is not retried.
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}
