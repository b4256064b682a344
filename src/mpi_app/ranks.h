#pragma once

// What every stage of the MPI program's runs shares: the ranks, rank 0 as the one that speaks,
// and the few values that travel between them beyond src/cluster's. Every function that takes a
// ranks is collective over its communicator, called by every rank in the same order from the
// thread that made the session.

#include <mpi.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "roundtrip/workspace.h"

struct ranks {
  MPI_Comm comm = MPI_COMM_WORLD;
  int rank = 0;
  int count = 1;
  bool concurrent_calls = false;  // a second thread may call MPI beside the first
  bool root() const { return rank == 0; }
};

// Prints text on rank 0 alone (app/messages.h's print_text); not collective.
void print_on_root(const ranks& r, const std::string& text);

// Rank 0's string on every rank.
std::string broadcast_string(const ranks& r, const std::string& on_root);

// Whether every rank's ok is true.
bool all_ranks(const ranks& r, bool ok);

// The size check of every rank's own table against its own limits (weigh_workspace) and against
// --memory (cap, per rank, 0 when not given): every rank learns the verdict of the lowest rank
// that does not fit, or a fitting one.
memory_verdict weigh_on_every_rank(const ranks& r, const workspace& table, int threads,
                                   std::uint64_t cap = 0);

// Runs sums(comm) beside writes(): sums, the run's index-order folds continued from rank to rank
// (cluster/collective.h's chained_fold), on a communicator of their own on a second thread, and
// writes, the outputs' writes, on this one, so that the chain's wait is spent writing.
// One after the other, writes first, where MPI lets one thread call it at a time, or where no
// thread can be started. Returns once both are done.
void sums_beside_writes(const ranks& r, const std::function<void(MPI_Comm)>& sums,
                        const std::function<void()>& writes);
