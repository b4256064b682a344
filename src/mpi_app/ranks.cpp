#include "mpi_app/ranks.h"

#include <cstdint>
#include <system_error>
#include <thread>

#include "app/messages.h"
#include "app/run_planning.h"
#include "cluster/collective.h"

void print_on_root(const ranks& r, const std::string& text) {
  if (r.root()) print_text(text);
}

std::string broadcast_string(const ranks& r, const std::string& on_root) {
  std::uint64_t length = on_root.size();
  broadcast_bytes(r.comm, &length, sizeof length);
  std::string s = r.root() ? on_root : std::string(length, '\0');
  broadcast_bytes(r.comm, s.data(), s.size());
  return s;
}

bool all_ranks(const ranks& r, bool ok) {
  int mine = ok ? 1 : 0;
  int all = 0;
  MPI_Allreduce(&mine, &all, 1, MPI_INT, MPI_MIN, r.comm);
  return all == 1;
}

memory_verdict weigh_on_every_rank(const ranks& r, const workspace& table, int threads,
                                   std::uint64_t cap) {
  const memory_verdict v =
      capped_verdict(weigh_workspace(table, threads), workspace_bytes(table), cap);
  const agreed_status refused = agree_status(r.comm, v.fits ? 0 : 1);
  if (refused.code == 0) return v;
  // The refusing rank's figures, on every rank.
  std::uint64_t figures[2] = {v.needed, v.available};
  MPI_Bcast(figures, 2, MPI_UINT64_T, refused.rank, r.comm);
  return {false, static_cast<std::size_t>(figures[0]), static_cast<std::size_t>(figures[1])};
}

void sums_beside_writes(const ranks& r, const std::function<void(MPI_Comm)>& sums,
                        const std::function<void()>& writes) {
  MPI_Comm own = MPI_COMM_NULL;
  MPI_Comm_dup(r.comm, &own);
  std::thread beside;
  if (r.concurrent_calls) {
    try {
      beside = std::thread([&] { sums(own); });
    } catch (const std::system_error&) {
      // No thread: the sums follow the writes, on the same communicator, which every rank's
      // sums use whichever thread runs them.
    }
  }
  // The sums' thread is joined on every way out, an exception from the writes included.
  struct joiner {
    std::thread* t;
    ~joiner() {
      if (t->joinable()) t->join();
    }
  } join{&beside};
  writes();
  if (beside.joinable()) {
    beside.join();
  } else {
    sums(own);
  }
  MPI_Comm_free(&own);
}
