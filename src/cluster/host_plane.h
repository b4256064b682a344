#pragma once

// An array of doubles that every rank of a communicator maps, where all of them run on one host:
// each rank reads and writes what its peers put there directly (mpi_app/slab_solve.h moves its
// columns through one). The memory is an unnamed shared-memory file (memfd_create) that rank 0
// makes and the others open through /proc/<pid>/fd of rank 0, each mapping it whole; no name is
// ever made in a file system, so a run that is killed leaves nothing behind, and the pages go
// once the last rank unmaps them. Linux only (the build is Debian's).
//
// Memory: nothing is allocated when it is mapped; a page is allocated (and charged to the memory
// of the rank that does it) at its first touch. The mapping is advised onto transparent huge
// pages, which the kernel gives a shared mapping only where
// /sys/kernel/mm/transparent_hugepage/shmem_enabled allows (advise, within_size or always);
// elsewhere a page is 4 KiB, whose first touch and release cost some four times an anonymous
// huge page's a byte here: fine for a window of a few pieces, not for a whole plane.
//
// Thread safety: the mapping is plain memory; callers order their own accesses (every rank's
// writes finished before a barrier, read after it: host_barrier). Unmapping is local to a rank.

#include <mpi.h>

#include <cstddef>

// Owns one rank's mapping.
struct host_plane {
  host_plane() = default;
  host_plane(double* plane, std::size_t bytes) : data(plane), mapped_bytes(bytes) {}
  host_plane(host_plane&& o) noexcept;
  host_plane& operator=(host_plane&& o) noexcept;
  host_plane(const host_plane&) = delete;
  host_plane& operator=(const host_plane&) = delete;
  ~host_plane();

  double* get() const { return data; }
  explicit operator bool() const { return data != nullptr; }

 private:
  double* data = nullptr;
  std::size_t mapped_bytes = 0;
};

// Whether every rank of comm runs on one host (MPI_COMM_TYPE_SHARED), the same answer on every
// rank. Collective.
bool ranks_share_one_host(MPI_Comm comm);

// Maps doubles (at least 1) on every rank of comm, the same memory on each, or
// returns an empty one on every rank when the ranks are not all on one host or any rank could
// not make, open or map it (too little memory or address space, no /proc, a system that refuses
// to let one rank open another's file, a /proc of another PID namespace, where rank 0's file is
// not found). Its contents start as zeros. Collective.
host_plane map_host_plane(MPI_Comm comm, std::size_t doubles);

// A barrier over comm after which every rank sees what every rank wrote into a host_plane before
// it. Collective.
void host_barrier(MPI_Comm comm);
