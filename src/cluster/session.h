#pragma once

// One MPI process's set-up for the distributed run: MPI itself and FFTW's MPI library, started
// in that order and ended in the reverse order.
//
// MPI is asked for MPI_THREAD_MULTIPLE and must give at least MPI_THREAD_FUNNELED: the worker
// threads of parallel_for transform lines but never call MPI. Where MPI gives MPI_THREAD_MULTIPLE
// (concurrent_calls), a second thread may take part in MPI on a communicator of its own while
// the first goes on with its own (the MPI program runs the index-order sums beside the writes);
// otherwise only the thread that made the session calls MPI. FFTW's planner is made thread-safe
// for the process first (make_fftw_planner_thread_safe, solver/real_fft.h), so that the
// transposes' plans are made and destroyed under the same lock as every other FFTW plan.
//
// MPI-IO goes through ROMIO, not Open MPI's OMPIO (see session.cpp), unless OMPI_MCA_io says
// otherwise. A job that Open MPI's mpirun started wholly on one host communicates through the ob1
// layer over shared memory, without probing the network fabrics first, its ranks yield their
// cores while they wait for each other, and hwloc leaves the host's I/O devices out of the
// topology each rank reads, unless OMPI_MCA_pml, OMPI_MCA_mpi_yield_when_idle and
// HWLOC_COMPONENTS say otherwise.
//
// Every other function of src/cluster needs a live session. Plans made with a session's
// communicators must be destroyed before it ends.

#include <mpi.h>

struct cluster_session {
  // Collective over MPI_COMM_WORLD. Ends the process (through MPI) when MPI cannot start or does
  // not offer at least MPI_THREAD_FUNNELED.
  cluster_session(int* argc, char*** argv);
  ~cluster_session();
  cluster_session(const cluster_session&) = delete;
  cluster_session& operator=(const cluster_session&) = delete;

  MPI_Comm comm = MPI_COMM_WORLD;
  int rank = 0;
  int ranks = 1;
  bool concurrent_calls = false;  // MPI_THREAD_MULTIPLE: threads may call MPI at once
};
