/*
 * Checks how a range of indices is divided among threads and how a CPU count is worked out. The
 * parallel tests pass a body that records its calls in locals, guarded by a mutex or atomics, and
 * read those locals once the call has returned or thrown, so they rely on it blocking until the
 * bodies have ended. Where bodies wait for one another in a spin loop, lost concurrency shows as a
 * hang and not as a failed expectation. The quota tests are plain tables from file text to an
 * expected count.
 */
#include "parallel/parallel_for.h"
#include "platform/cpus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/cpu_quota.h"

namespace {

using range = std::pair<std::size_t, std::size_t>;

// Sizing the result with chunk_count first ties the two functions together: a chunk number beyond
// it makes at() throw, and a chunk that is not run leaves {0, 0}, which the caller's begin < end
// check rejects.
std::vector<range> ranges_of(int threads, std::size_t count) {
  std::vector<range> ranges(chunk_count(threads, count));
  std::mutex m;
  parallel_for(threads, count, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    const std::lock_guard<std::mutex> lock(m);
    ranges.at(chunk) = {begin, end};
  });
  return ranges;
}

TEST(ParallelFor, CoversEveryIndexOnceInContiguousRangesFixedByTheCounts) {
  const std::pair<int, std::size_t> cases[] = {
      {1, 10}, {2, 10}, {3, 10}, {8, 3}, {8, 1}, {4, 4}, {7, 100}, {16, 17}, {max_threads, 5000}};
  for (const auto& [threads, count] : cases) {
    SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(count) + " indices");
    const std::vector<range> ranges = ranges_of(threads, count);
    // More threads than indices must not yield empty chunks: 8 threads over 3 indices gives 3
    // ranges.
    ASSERT_EQ(ranges.size(), std::min<std::size_t>(static_cast<std::size_t>(threads), count));
    std::size_t next = 0;
    std::size_t smallest = count;
    std::size_t largest = 0;
    for (const auto& [begin, end] : ranges) {
      // Each range has to start where the previous one stopped, which rules out gaps and overlaps;
      // the final next == count rules out a short tail.
      EXPECT_EQ(begin, next);
      EXPECT_LT(begin, end);
      smallest = std::min(smallest, end - begin);
      largest = std::max(largest, end - begin);
      next = end;
    }
    EXPECT_EQ(next, count);
    // Sizes may differ by one at most, so 10 indices over 3 threads means two ranges of 3 and one
    // of 4.
    EXPECT_LE(largest - smallest, 1U);
    // A second run has to give the same split, whatever order the threads ran in.
    EXPECT_EQ(ranges_of(threads, count), ranges);
  }
}

TEST(ParallelFor, NothingToDoCallsNothing) {
  EXPECT_EQ(chunk_count(4, 0), 0U);
  bool called = false;
  parallel_for(4, 0, [&](std::size_t, std::size_t, std::size_t) { called = true; });
  EXPECT_FALSE(called);
}

TEST(ParallelFor, ThreadCountsOutsideTheRangeAreClamped) {
  EXPECT_EQ(chunk_count(0, 10), 1U);
  EXPECT_EQ(chunk_count(-3, 10), 1U);
  // The count is made large so that the thread cap, not the number of indices, decides the result.
  EXPECT_EQ(chunk_count(max_threads + 1, 1 << 20), static_cast<std::size_t>(max_threads));
}

TEST(ParallelFor, RunsChunksConcurrently) {
  // Each chunk waits until all have started: this only finishes if they run at once.
  constexpr int threads = 4;
  std::atomic<int> started{0};
  parallel_for(threads, threads, [&](std::size_t, std::size_t, std::size_t) {
    started.fetch_add(1);
    while (started.load() < threads) {
    }
  });
  EXPECT_EQ(started.load(), threads);
}

TEST(ParallelFor, AWorkersExceptionReachesTheCallerAfterEveryChunkEnded) {
  for (const std::size_t failing : {std::size_t{0}, std::size_t{2}}) {
    std::atomic<int> finished{0};
    const auto body = [&](std::size_t chunk, std::size_t, std::size_t) {
      if (chunk == failing) throw std::bad_alloc();
      finished.fetch_add(1);
    };
    EXPECT_THROW(parallel_for(4, 4, body), std::bad_alloc);
    // Three of the four chunks finish even though one threw. The body refers to locals of this
    // loop, so a chunk still running after the throw would use dead objects.
    EXPECT_EQ(finished.load(), 3);
  }
  // Of several failures, the lowest chunk's is the one reported.
  EXPECT_THROW(parallel_for(3, 3,
                            [](std::size_t chunk, std::size_t, std::size_t) {
                              // The two failures have different types, so the type caught tells
                              // which chunk's exception was passed on.
                              if (chunk == 1) throw std::runtime_error("first");
                              if (chunk == 2) throw std::bad_alloc();
                            }),
               std::runtime_error);
}

struct piece_call {
  std::size_t worker;
  std::size_t begin;
  std::size_t end;
};

TEST(ParallelPieces, EveryPieceOnceFixedByTheCountsEachWorkersCallsOneAtATime) {
  struct piece_case {
    int threads;
    std::size_t count;
    std::size_t piece;
  };
  const piece_case cases[] = {{1, 10, 3},      {4, 10, 3},  {4, 12, 3},
                              {8, 3, 5},       {8, 1, 1},   {3, 100, 0},
                              {15, 4096, 256}, {16, 17, 1}, {max_threads, 5000, 7}};
  for (const auto& [threads, count, piece] : cases) {
    SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(count) + " indices, " +
                 std::to_string(piece) + " a piece");
    // A piece size of 0 is expected to behave as 1.
    const std::size_t size = std::max<std::size_t>(piece, 1);
    // Rounds up: 10 indices in pieces of 3 make (10 + 2) / 3 = 4 pieces, the last being [9, 10).
    const std::size_t pieces = (count + size - 1) / size;
    // Workers are limited by pieces, not indices: 3 indices in pieces of 5 are one piece, hence
    // one worker.
    const std::size_t workers = chunk_count(threads, pieces);
    std::vector<piece_call> calls;
    std::mutex m;
    std::vector<std::atomic<int>> inside(workers);
    bool overlapped = false;
    parallel_pieces(threads, count, piece,
                    [&](std::size_t worker, std::size_t begin, std::size_t end) {
                      // A failed ASSERT here leaves just the lambda, before inside is indexed out
                      // of bounds; the unrecorded call then also fails the size check below.
                      ASSERT_LT(worker, workers);
                      // A nonzero old value means another call with the same worker number is
                      // still running.
                      if (inside[worker].fetch_add(1) != 0) overlapped = true;
                      {
                        const std::lock_guard<std::mutex> lock(m);
                        calls.push_back({worker, begin, end});
                      }
                      inside[worker].fetch_sub(1);
                    });
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(calls.size(), pieces);
    std::vector<int> seen(count, 0);
    for (const piece_call& c : calls) {
      EXPECT_EQ(c.begin % size, 0U);
      EXPECT_EQ(c.end, std::min(count, c.begin + size));
      for (std::size_t i = c.begin; i < c.end; ++i) ++seen[i];
    }
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i], 1) << "index " << i;
  }
}

TEST(ParallelPieces, NothingToDoCallsNothing) {
  bool called = false;
  parallel_pieces(4, 0, 8, [&](std::size_t, std::size_t, std::size_t) { called = true; });
  EXPECT_FALSE(called);
}

TEST(ParallelPieces, ASlowWorkerTakesFewerPieces) {
  // Worker 0 (the calling thread) is held in its first piece until the others have taken every
  // other piece: with fixed ranges it would have had a share of them.
  constexpr std::size_t pieces = 64;
  std::atomic<std::size_t> others{0};
  std::atomic<std::size_t> first_worker_pieces{0};
  // With an even split each worker would get 16 of the 64 pieces, others would stop at 48, and
  // worker 0 would spin forever.
  parallel_pieces(4, pieces, 1, [&](std::size_t worker, std::size_t, std::size_t) {
    if (worker != 0) {
      // Only once worker 0 holds a piece, so that it has one whatever the threads' start order.
      while (first_worker_pieces.load() == 0) {
      }
      others.fetch_add(1);
      return;
    }
    // Counting the piece also releases the other workers. Just the first piece waits; a second
    // would raise the count to 2 and fail the check below.
    if (first_worker_pieces.fetch_add(1) == 0) {
      while (others.load() < pieces - 1) {
      }
    }
  });
  EXPECT_EQ(first_worker_pieces.load(), 1U);
  EXPECT_EQ(others.load(), pieces - 1);
}

TEST(ParallelPieces, TheLowestFailingPiecesExceptionReachesTheCaller) {
  for (const int threads : {1, 3, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    // Pieces begin at 0, 4, 8 and so on up to 36. The one at 8 and all later ones throw, and with
    // several threads a later one may fail earlier in time, yet the exception from 8 must win.
    EXPECT_THROW(parallel_pieces(threads, 40, 4,
                                 [&](std::size_t, std::size_t begin, std::size_t) {
                                   if (begin == 8) throw std::runtime_error("lowest");
                                   if (begin >= 12) throw std::bad_alloc();
                                 }),
                 std::runtime_error);
  }
}

// The real count depends on the machine, so the bounds are all that can be checked.
TEST(AvailableCpus, WithinOneAndTheCap) {
  const int cpus = available_cpus(max_threads);
  EXPECT_GE(cpus, 1);
  EXPECT_LE(cpus, max_threads);
}

// Quota divided by period, rounded up: 250000 / 100000 gives 3, and a quota of 1 still gives 1. No
// limit, a missing period, zero, negative or unparsable text gives nullopt. The trailing newline
// is optional.
TEST(CpuQuota, CgroupV2CpuMax) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"max 100000\n", std::nullopt},
      {"150000 100000\n", 2},
      {"100000 100000", 1},
      {"400000 100000\n", 4},
      {"1 100000\n", 1},
      {"250000 100000", 3},
      {"", std::nullopt},
      {"abc 100000", std::nullopt},
      {"0 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"100000", std::nullopt},
      {"-5 100000", std::nullopt},
  };
  for (const auto& [contents, cpus] : cases) {
    EXPECT_EQ(cpus_from_cpu_max(contents), cpus) << '"' << contents << '"';
  }
}

// Same rounding with quota and period as separate texts; a quota of -1 means no limit and gives
// nullopt.
TEST(CpuQuota, CgroupV1Cfs) {
  EXPECT_EQ(cpus_from_cfs("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(cpus_from_cfs("150000\n", "100000\n"), 2);
  EXPECT_EQ(cpus_from_cfs("50000\n", "100000\n"), 1);
  EXPECT_EQ(cpus_from_cfs("800000", "100000"), 8);
  EXPECT_EQ(cpus_from_cfs("", "100000"), std::nullopt);
  EXPECT_EQ(cpus_from_cfs("100000", "x"), std::nullopt);
}

}  // namespace
