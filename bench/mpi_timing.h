#pragma once

// Timing shared by the MPI benchmarks: every rank runs the timed work at once, and a run counts
// as long as its slowest rank took.

#include <mpi.h>

// The slowest rank's time for f, which every rank runs at once.
template <class F>
double timed(MPI_Comm comm, const F& f) {
  MPI_Barrier(comm);
  const double start = MPI_Wtime();
  f();
  const double mine = MPI_Wtime() - start;
  double slowest = 0.0;
  MPI_Allreduce(&mine, &slowest, 1, MPI_DOUBLE, MPI_MAX, comm);
  return slowest;
}
