#pragma once

// What the ranks of a communicator settle together: whether a stage went well everywhere, values
// that rank 0 alone computes, minima, and sums in index order. Each function is collective over
// comm: every rank calls it, in the same order, from the thread that made the session. The
// results are the same on every rank and are exactly what one process scanning the whole plane
// in index order computes, whatever the number of ranks.

#include <mpi.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <type_traits>

// A stage's outcome on one rank: 0 when it went well, any other value a failure whose meaning
// the caller gives.
struct agreed_status {
  int code = 0;   // 0 when every rank passed 0; else the code of the lowest rank that failed
  int rank = -1;  // that rank, or -1
};

// Every rank learns the first failure in rank order, so that a failure anywhere stops all ranks
// at the same point and the lowest failing rank's message can be printed once.
agreed_status agree_status(MPI_Comm comm, int code);

// The bytes at data on rank 0 copied to data on every rank.
void broadcast_bytes(MPI_Comm comm, void* data, std::size_t bytes);

// A value that rank 0 computes (a parsed header, a size check's verdict) on every rank: compute
// runs on rank 0 only, and its result is sent to the others.
template <class T, class Compute>
T computed_on_root(MPI_Comm comm, const Compute& compute) {
  static_assert(std::is_trivially_copyable_v<T>, "sent as bytes");
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  T value{};
  if (rank == 0) value = compute();
  broadcast_bytes(comm, &value, sizeof value);
  return value;
}

// The running minimum: v replaces the minimum m when v <= m, so an equal value replaces it too
// (-0.0 after 0.0 wins) and NaN never does. A scan of a range from start.
float running_minimum(const float* values, std::size_t count, float start);

// Each rank's own running minimum (of its part, scanned from start; start for a rank with
// nothing) combined in rank order by the same rule from start: the serial scan's result over
// the ranks' parts laid end to end in rank order.
float combine_minima(MPI_Comm comm, float local_minimum, float start);

// A fold that must run in index order (a float sum rounded at every addition, whose rounding is
// part of a printed figure), continued from rank to rank: rank r waits for the partial result of
// ranks 0 .. r - 1 (start on rank 0), folds its own part with fold_part and passes the result
// on. Every rank returns the value after the last rank's part. The ranks run one after another:
// the chain costs what the serial fold does, plus one message per rank. A rank waiting for its
// turn or for the result sleeps between looks, leaving its core to whatever else it runs beside
// the chain. fold_part is called exactly once on every rank, also one with nothing to add (it
// then returns its argument).
float chained_fold(MPI_Comm comm, float start, const std::function<float(float)>& fold_part);
double chained_fold(MPI_Comm comm, double start, const std::function<double(double)>& fold_part);
