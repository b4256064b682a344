#include "editing/team.h"

#include <algorithm>
#include <system_error>

#include "parallel/parallel_for.h"

namespace {

std::size_t range_start(std::size_t count, std::size_t chunks, std::size_t c) {
  return count / chunks * c + std::min(c, count % chunks);
}

}  // namespace

team::team(int threads) {
  const int wanted = std::clamp(threads, 1, max_threads);
  workers_.reserve(static_cast<std::size_t>(wanted - 1));
  for (int i = 1; i < wanted; ++i) {
    try {
      workers_.emplace_back([this, i] { work(static_cast<std::size_t>(i)); });
    } catch (const std::system_error&) {
      break;  // the caller's thread runs the ranges the missing workers would have
    }
  }
  size_ = wanted;
}

team::~team() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  start_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void team::work(std::size_t index) {
  std::size_t seen = 0;
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    const std::size_t chunks = chunks_;
    const std::size_t count = count_;
    const auto* body = body_;
    lock.unlock();
    if (index < chunks)
      (*body)(range_start(count, chunks, index), range_start(count, chunks, index + 1));
    lock.lock();
    if (--pending_ == 0) done_.notify_one();
  }
}

void team::run(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
  if (count == 0) return;
  const std::size_t chunks = std::min(static_cast<std::size_t>(size_), count);
  const std::size_t started = workers_.size() + 1;
  if (chunks == 1 || started == 1) {
    for (std::size_t c = 0; c < chunks; ++c) {
      body(range_start(count, chunks, c), range_start(count, chunks, c + 1));
    }
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    body_ = &body;
    count_ = count;
    chunks_ = chunks;
    pending_ = workers_.size();
    ++generation_;
  }
  start_.notify_all();
  body(range_start(count, chunks, 0), range_start(count, chunks, 1));
  // Ranges whose worker could not be started.
  for (std::size_t c = started; c < chunks; ++c) {
    body(range_start(count, chunks, c), range_start(count, chunks, c + 1));
  }
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return pending_ == 0; });
}
