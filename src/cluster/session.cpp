#include "cluster/session.h"

#include <fftw3-mpi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "solver/real_fft.h"

namespace {

// Whether Open MPI's launcher started every rank of this job on this host.
bool one_host_job() {
  const char* size = std::getenv("OMPI_COMM_WORLD_SIZE");
  const char* local = std::getenv("OMPI_COMM_WORLD_LOCAL_SIZE");
  return size != nullptr && local != nullptr && *size != '\0' && std::strcmp(size, local) == 0;
}

}  // namespace

cluster_session::cluster_session(int* argc, char*** argv) {
  // Open MPI's own MPI-IO layer (OMPIO, 4.1) loses a rank's read or write error in a collective
  // call and then waits for ever in the next one; ROMIO returns the error on that rank, which
  // the calls of raster_io.h then agree on. Excluding OMPIO selects ROMIO, whatever its version
  // is named; a choice the user made in the environment stands. Other MPIs ignore the variable.
  setenv("OMPI_MCA_io", "^ompio", 0);
  // A job whose ranks all run on this host needs no network: Open MPI's default choice of
  // point-to-point layer probes the fabric libraries (PSM, PSM2, OFI) first, 0.2 s of every
  // start here, where ob1 over shared memory is what it picks in the end. mpirun tells each rank
  // how many ranks the job has and how many run on its host; across hosts, and where the user
  // chose a layer, nothing is changed.
  // Such ranks also share the host's cores with each other's worker threads (and, on a shared
  // machine, with other work): a rank waiting in a barrier for the others yields its core
  // between polls rather than spinning on it, which halved the user time of 8 ranks at 16384^2
  // here (9 s against 13-20 s) for the same or a shorter wall time.
  // Each rank also reads the host's topology through hwloc as MPI_Init starts; its I/O devices,
  // which only a network's transports consult, take it a PCI configuration read at a time under
  // one kernel lock that the host's ranks share: 0.2 s of every 8-rank start here, 0.03 s of
  // one rank's.
  if (one_host_job()) {
    setenv("OMPI_MCA_pml", "ob1", 0);
    setenv("OMPI_MCA_mpi_yield_when_idle", "1", 0);
    setenv("HWLOC_COMPONENTS", "-pci,-linuxio", 0);
  }
  int provided = MPI_THREAD_SINGLE;
  // MPI's default error handler on communicators ends every rank on a failed call, which is what
  // a lost rank must do; file operations return their errors and are checked.
  MPI_Init_thread(argc, argv, MPI_THREAD_MULTIPLE, &provided);
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &ranks);
  concurrent_calls = provided == MPI_THREAD_MULTIPLE;
  if (provided < MPI_THREAD_FUNNELED) {
    if (rank == 0) std::fprintf(stderr, "MPI offers no thread support for worker threads\n");
    MPI_Abort(comm, 1);
  }
  make_fftw_planner_thread_safe();
  fftw_mpi_init();
}

cluster_session::~cluster_session() {
  fftw_mpi_cleanup();
  MPI_Finalize();
}
