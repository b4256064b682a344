#include "cluster/collective.h"

#include <ctime>
#include <vector>

#include "cluster/pieces.h"

namespace {

template <class T>
MPI_Datatype type_of();
template <>
MPI_Datatype type_of<float>() {
  return MPI_FLOAT;
}
template <>
MPI_Datatype type_of<double>() {
  return MPI_DOUBLE;
}

// Sleeps until a request is done, so that the wait that completes it returns at once: the
// chain's ranks wait most of its length, beside other work of theirs (a program's writes), which
// a wait's busy poll would slow. The wakeups are a fraction of a fold's part apart, so the chain
// is hardly any longer. The request is only looked at, not completed.
void sleep_until_done(MPI_Request request) {
  constexpr timespec pause{0, 50'000};
  int done = 0;
  while (MPI_Request_get_status(request, &done, MPI_STATUS_IGNORE) == MPI_SUCCESS && done == 0) {
    nanosleep(&pause, nullptr);
  }
}

template <class T>
T chain(MPI_Comm comm, T start, const std::function<T(T)>& fold_part) {
  int rank = 0;
  int ranks = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &ranks);
  // One tag for the chain's messages: they are matched by sender, and a rank receives once.
  constexpr int chain_tag = 18;
  T partial = start;
  if (rank > 0) {
    MPI_Request received = MPI_REQUEST_NULL;
    MPI_Irecv(&partial, 1, type_of<T>(), rank - 1, chain_tag, comm, &received);
    sleep_until_done(received);
    MPI_Wait(&received, MPI_STATUS_IGNORE);
  }
  partial = fold_part(partial);
  if (rank + 1 < ranks) MPI_Send(&partial, 1, type_of<T>(), rank + 1, chain_tag, comm);
  MPI_Request result = MPI_REQUEST_NULL;
  MPI_Ibcast(&partial, 1, type_of<T>(), ranks - 1, comm, &result);
  sleep_until_done(result);
  MPI_Wait(&result, MPI_STATUS_IGNORE);
  return partial;
}

}  // namespace

agreed_status agree_status(MPI_Comm comm, int code) {
  int ranks = 1;
  MPI_Comm_size(comm, &ranks);
  std::vector<int> codes(static_cast<std::size_t>(ranks));
  MPI_Allgather(&code, 1, MPI_INT, codes.data(), 1, MPI_INT, comm);
  for (int r = 0; r < ranks; ++r) {
    if (codes[static_cast<std::size_t>(r)] != 0) return {codes[static_cast<std::size_t>(r)], r};
  }
  return {};
}

void broadcast_bytes(MPI_Comm comm, void* data, std::size_t bytes) {
  auto* p = static_cast<unsigned char*>(data);
  for_each_piece(bytes,
                 [&](std::size_t done, int n) { MPI_Bcast(p + done, n, MPI_BYTE, 0, comm); });
}

float running_minimum(const float* values, std::size_t count, float start) {
  float m = start;
  for (std::size_t i = 0; i < count; ++i) {
    if (values[i] <= m) m = values[i];
  }
  return m;
}

float combine_minima(MPI_Comm comm, float local_minimum, float start) {
  int ranks = 1;
  MPI_Comm_size(comm, &ranks);
  std::vector<float> minima(static_cast<std::size_t>(ranks));
  MPI_Allgather(&local_minimum, 1, MPI_FLOAT, minima.data(), 1, MPI_FLOAT, comm);
  return running_minimum(minima.data(), minima.size(), start);
}

float chained_fold(MPI_Comm comm, float start, const std::function<float(float)>& fold_part) {
  return chain(comm, start, fold_part);
}

double chained_fold(MPI_Comm comm, double start, const std::function<double(double)>& fold_part) {
  return chain(comm, start, fold_part);
}
