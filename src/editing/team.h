#pragma once

// A team of worker threads kept for the length of one solve, for loops that run many short
// passes (an iterative solve runs hundreds): starting threads for every pass would cost more than
// the passes. run() splits [0, count) into fixed blocks (their bounds depend on count alone) and
// the threads take the blocks as they come free, so a thread the system has set aside delays a
// pass by one block rather than by its share; what a caller computes from the indices alone (a
// row's values, a row's sum) therefore does not depend on the count of threads or on which thread
// ran a block. Between passes an idle worker polls for a short while before it sleeps: the gap
// between two passes of a solve is a few microseconds, a wake-up through the kernel some tens.
//
// Memory: the threads' stacks. Where the system refuses a thread, fewer run and the others take
// its blocks: the same blocks, the same results. Thread safety: one caller at a time; the body
// runs on blocks at once and must not throw.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class team {
 public:
  explicit team(int threads);
  ~team();
  team(const team&) = delete;
  team& operator=(const team&) = delete;

  int size() const { return size_; }
  // body(begin, end) once for each block; returns when all have returned.
  void run(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body);

 private:
  void work();
  // Takes and runs blocks of the pass whose generation is given until none is left.
  void take_blocks(std::uint64_t generation);

  int size_ = 1;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  // The pass: set by run() before generation_ is advanced, read by the workers after.
  const std::function<void(std::size_t, std::size_t)>* body_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::uint64_t> generation_{0};
  // The pass's generation (upper 32 bits), its next block (16 bits) and its count of blocks (the
  // lowest 16), in one word so that a block is taken only from the pass it belongs to.
  std::atomic<std::uint64_t> next_{0};
  std::atomic<std::size_t> finished_{0};  // blocks of the current pass that have returned
  std::atomic<bool> stopping_{false};
  bool sleeping_ = false;  // the caller waits on done_ (under mutex_)
};
