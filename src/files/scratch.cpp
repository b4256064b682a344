#include "files/scratch.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <stdexcept>

#include "files/fresh_names.h"
#include "files/signals.h"

struct scratch_state {
  int fd = -1;
  std::uint64_t size = 0;
};

void scratch_closer::operator()(scratch_state* state) const {
  // Nothing written here is ever read again once the file is closed: a failing close loses
  // nothing.
  if (state->fd >= 0) static_cast<void>(::close(state->fd));
  delete state;
}

namespace {

constexpr const char* default_directory = "/tmp";

// Mode of the named file during its moment under a name: nobody else may open it.
constexpr mode_t private_mode = 0600;

scratch_status failure(scratch_step step, int error) { return {step, error}; }

// O_TMPFILE fails so on a file system or kernel without it; anything else would fail for a
// named file too.
bool lacks_tmpfile(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

int create_unnamed(const char* dir) {
  // O_EXCL: the file can never be given a name, not even by linkat through /proc.
  return ::open(dir, O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, private_mode);
}

// ".GradSolve-scratch-" and 64 random bits in hex.
std::string random_name() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    bits = static_cast<std::uint64_t>(now.tv_nsec) * 0x9e3779b97f4a7c15u ^
           static_cast<std::uint64_t>(::getpid());
  }
  constexpr char hex[] = "0123456789abcdef";
  std::string name = ".GradSolve-scratch-";
  for (int i = 0; i < 16; ++i, bits >>= 4) name.push_back(hex[bits & 15]);
  return name;
}

// Creates a file under a fresh name in dir and unlinks it at once, with the signals that would
// end the process held off in between, so that only SIGKILL or a crash at that moment could
// leave the name behind.
int create_then_unlink(const char* dir) {
  const int dir_fd = ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return -1;
  int fd = -1;
  int error = EEXIST;
  for (int attempt = 0; attempt < fresh_name_attempts && fd < 0 && error == EEXIST; ++attempt) {
    const std::string name = random_name();
    sigset_t mask;
    block_cleanup_signals(&mask);
    fd = ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  private_mode);
    error = errno;
    if (fd >= 0 && ::unlinkat(dir_fd, name.c_str(), 0) != 0) {
      error = errno;
      ::close(fd);
      fd = -1;
    }
    restore_signal_mask(&mask);
  }
  ::close(dir_fd);
  errno = error;
  return fd;
}

// Gives the file its size, reserved where the file system can.
scratch_status give_size(int fd, std::uint64_t bytes, bool reserve) {
  if (bytes == 0) return {};
  const auto length = static_cast<off_t>(bytes);
  if (!reserve)
    return ::ftruncate(fd, length) == 0 ? scratch_status{} : failure(scratch_step::reserve, errno);
  int result = 0;
  do {
    result = ::fallocate(fd, 0, 0, length);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return {};
  if (errno != EOPNOTSUPP && errno != ENOSYS) return failure(scratch_step::reserve, errno);
  if (::ftruncate(fd, length) != 0) return failure(scratch_step::reserve, errno);
  return {};
}

void check_range(const scratch_file& file, std::uint64_t offset, std::size_t size) {
  if (!file || offset > file->size || size > file->size - offset) {
    throw std::out_of_range("a scratch range beyond the file");
  }
}

// The whole range moved by call (pread or pwrite), retrying EINTR and short transfers; a call
// that moves nothing fails with none_moved, one that fails with its errno.
template <class Call>
scratch_status transfer(int fd, std::uint64_t offset, void* data, std::size_t size,
                        scratch_step step, int none_moved, const Call& call) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t moved = call(fd, at, size, static_cast<off_t>(offset));
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0) return failure(step, errno);
    if (moved == 0) return failure(step, none_moved);
    at += moved;
    offset += static_cast<std::uint64_t>(moved);
    size -= static_cast<std::size_t>(moved);
  }
  return {};
}

}  // namespace

std::string scratch_directory(const char* option, const char* tmpdir) {
  if (option != nullptr && *option != '\0') return option;
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return default_directory;
}

scratch_status scratch_free_bytes(const char* dir, std::uint64_t* bytes) {
  struct statvfs fs {};
  if (::statvfs(dir, &fs) != 0) return failure(scratch_step::measure, errno);
  const std::uint64_t blocks = fs.f_bavail;
  const std::uint64_t block = fs.f_frsize;
  *bytes = block != 0 && blocks > UINT64_MAX / block ? UINT64_MAX : blocks * block;
  return {};
}

scratch_status create_scratch(const char* dir, std::uint64_t bytes, scratch_file* file,
                              scratch_naming naming, bool reserve) {
  if (bytes > static_cast<std::uint64_t>(INT64_MAX)) return failure(scratch_step::reserve, EFBIG);
  int fd = naming == scratch_naming::unnamed ? create_unnamed(dir) : -1;
  if (fd < 0 && (naming == scratch_naming::named_then_unlinked || lacks_tmpfile(errno))) {
    fd = create_then_unlink(dir);
  }
  if (fd < 0) return failure(scratch_step::create, errno);
  scratch_file made(new scratch_state{fd, bytes});
  if (const scratch_status s = give_size(fd, bytes, reserve); !s.ok()) return s;
  *file = std::move(made);
  return {};
}

std::uint64_t scratch_size(const scratch_file& file) { return file ? file->size : 0; }

scratch_status write_scratch(const scratch_file& file, std::uint64_t offset, const void* data,
                             std::size_t size) {
  check_range(file, offset, size);
  // Nothing written for a request of something: no room, and no errno to say so. The data is
  // only read, by pwrite.
  return transfer(file->fd, offset, const_cast<void*>(data), size, scratch_step::write, ENOSPC,
                  [](int fd, void* p, std::size_t n, off_t at) { return ::pwrite(fd, p, n, at); });
}

scratch_status read_scratch(const scratch_file& file, std::uint64_t offset, void* data,
                            std::size_t size) {
  check_range(file, offset, size);
  // The file was made at its full size and nobody else can reach it: an end inside it is the
  // device's fault.
  return transfer(file->fd, offset, data, size, scratch_step::read, EIO,
                  [](int fd, void* p, std::size_t n, off_t at) { return ::pread(fd, p, n, at); });
}

namespace {

// Vectored calls take at most this many pieces (Linux's IOV_MAX is 1024).
constexpr std::size_t pieces_per_call = 256;

// count pieces between the file from offset and memory, piece i at data + i x stride, call
// after call (preadv or pwritev through move), each going on where the last one stopped.
template <class Move>
scratch_status transfer_pieces(int fd, std::uint64_t offset, char* data, std::size_t piece,
                               std::size_t stride, std::size_t count, scratch_step step,
                               int none_moved, const Move& move) {
  std::size_t i = 0;     // the first piece not wholly moved
  std::size_t done = 0;  // bytes of it moved
  while (i < count && piece > 0) {
    iovec v[pieces_per_call];
    int n = 0;
    for (std::size_t k = i; k < count && static_cast<std::size_t>(n) < pieces_per_call; ++k) {
      const std::size_t skip = k == i ? done : 0;
      v[n].iov_base = data + k * stride + skip;
      v[n].iov_len = piece - skip;
      ++n;
    }
    const ssize_t moved = move(fd, v, n, static_cast<off_t>(offset));
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0) return failure(step, errno);
    if (moved == 0) return failure(step, none_moved);
    offset += static_cast<std::uint64_t>(moved);
    for (auto left = static_cast<std::size_t>(moved); left > 0;) {
      const std::size_t take = std::min(left, piece - done);
      left -= take;
      done += take;
      if (done == piece) {
        ++i;
        done = 0;
      }
    }
  }
  return {};
}

}  // namespace

scratch_status write_scratch_pieces(const scratch_file& file, std::uint64_t offset,
                                    const void* data, std::size_t piece_bytes, std::size_t stride,
                                    std::size_t count) {
  check_range(file, offset, piece_bytes * count);
  // Only read, by pwritev.
  return transfer_pieces(
      file->fd, offset, static_cast<char*>(const_cast<void*>(data)), piece_bytes, stride, count,
      scratch_step::write, ENOSPC,
      [](int fd, const iovec* v, int n, off_t at) { return ::pwritev(fd, v, n, at); });
}

scratch_status read_scratch_pieces(const scratch_file& file, std::uint64_t offset, void* data,
                                   std::size_t piece_bytes, std::size_t stride, std::size_t count) {
  check_range(file, offset, piece_bytes * count);
  return transfer_pieces(
      file->fd, offset, static_cast<char*>(data), piece_bytes, stride, count, scratch_step::read,
      EIO, [](int fd, const iovec* v, int n, off_t at) { return ::preadv(fd, v, n, at); });
}
