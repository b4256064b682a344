#include "cluster/host_plane.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <utility>

#include "solver/aligned_buffer.h"

host_plane::host_plane(host_plane&& o) noexcept
    : data(std::exchange(o.data, nullptr)), mapped_bytes(std::exchange(o.mapped_bytes, 0)) {}

host_plane& host_plane::operator=(host_plane&& o) noexcept {
  if (this != &o) {
    host_plane old(std::move(*this));
    data = std::exchange(o.data, nullptr);
    mapped_bytes = std::exchange(o.mapped_bytes, 0);
  }
  return *this;
}

host_plane::~host_plane() {
  if (data != nullptr) ::munmap(data, mapped_bytes);
}

namespace {

bool on_every_rank(MPI_Comm comm, bool mine) {
  int here = mine ? 1 : 0;
  int all = 0;
  MPI_Allreduce(&here, &all, 1, MPI_INT, MPI_MIN, comm);
  return all == 1;
}

// What rank 0 tells the others: where its file is open, and which file it is, so that a rank
// whose /proc shows other processes (another PID namespace on the same host) opens no other one.
struct plane_file {
  int pid = 0;
  int fd = -1;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

bool same_file(int fd, const plane_file& file) {
  struct stat s {};
  return ::fstat(fd, &s) == 0 && static_cast<std::uint64_t>(s.st_dev) == file.device &&
         static_cast<std::uint64_t>(s.st_ino) == file.inode;
}

int open_retrying(const char* path) {
  int fd = -1;
  do {
    fd = ::open(path, O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

bool ranks_share_one_host(MPI_Comm comm) {
  int ranks = 1;
  MPI_Comm_size(comm, &ranks);
  if (ranks == 1) return true;
  MPI_Comm host = MPI_COMM_NULL;
  MPI_Comm_split_type(comm, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &host);
  int host_ranks = 0;
  MPI_Comm_size(host, &host_ranks);
  MPI_Comm_free(&host);
  return on_every_rank(comm, host_ranks == ranks);
}

host_plane map_host_plane(MPI_Comm comm, std::size_t doubles) {
  if (!ranks_share_one_host(comm)) return {};
  doubles = doubles == 0 ? 1 : doubles;
  const bool fits =
      doubles <= static_cast<std::size_t>(std::numeric_limits<off_t>::max()) / sizeof(double);
  const std::size_t bytes = doubles * sizeof(double);
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  plane_file file;
  if (rank == 0 && fits) {
    file.fd = ::memfd_create("GradSolve-mpi plane", MFD_CLOEXEC);
    if (file.fd >= 0 && ::ftruncate(file.fd, static_cast<off_t>(bytes)) != 0) {
      ::close(file.fd);
      file.fd = -1;
    }
    file.pid = static_cast<int>(::getpid());
    struct stat st {};
    if (file.fd >= 0 && ::fstat(file.fd, &st) == 0) {
      file.device = static_cast<std::uint64_t>(st.st_dev);
      file.inode = static_cast<std::uint64_t>(st.st_ino);
    }
  }
  MPI_Bcast(&file, sizeof file, MPI_BYTE, 0, comm);
  if (file.fd < 0) return {};
  int fd = file.fd;
  if (rank != 0) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%d", file.pid, file.fd);
    fd = open_retrying(path);
    if (fd >= 0 && !same_file(fd, file)) {
      ::close(fd);
      fd = -1;
    }
  }
  void* p = fd < 0 ? MAP_FAILED : ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  host_plane plane;
  if (p != MAP_FAILED) {
    plane = host_plane(static_cast<double*>(p), bytes);
    advise_huge_pages(p, bytes);
  }
  // Every other rank has opened the file (or failed to) before rank 0 closes it; a mapping keeps
  // the memory once every descriptor is closed.
  const bool mapped = on_every_rank(comm, static_cast<bool>(plane));
  if (fd >= 0) ::close(fd);
  if (!mapped) return {};
  return plane;
}

void host_barrier(MPI_Comm comm) {
  // MPI_Barrier orders the processes; the fences keep this thread's loads and stores of the
  // shared plane on their side of it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  MPI_Barrier(comm);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}
