#pragma once

// A team of worker threads kept for the length of one solve, for loops that run many short
// passes (an iterative solve runs hundreds): starting threads for every pass would cost more than
// the passes. run() splits [0, count) into the ranges parallel_for would (min(threads, count)
// contiguous ranges in index order), so what a caller computes from the ranges' indices alone
// does not depend on the count of threads.
//
// Memory: the threads' stacks. Where the system refuses a thread, fewer run and the caller's
// thread takes the rest: the same ranges, the same results. Thread safety: one caller at a time;
// the body runs on ranges at once and must not throw.

#include <condition_variable>
#include <cstddef>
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
  // body(begin, end) once for each range; returns when all have returned.
  void run(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body);

 private:
  void work(std::size_t index);

  int size_ = 1;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  const std::function<void(std::size_t, std::size_t)>* body_ = nullptr;
  std::size_t count_ = 0;
  std::size_t chunks_ = 0;
  std::size_t generation_ = 0;
  std::size_t pending_ = 0;
  bool stopping_ = false;
};
