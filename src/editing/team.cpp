#include "editing/team.h"

#include <algorithm>
#include <system_error>

#include "parallel/parallel_for.h"

namespace {

// Blocks a thread's share of a pass is cut into: enough that the threads finish a pass together
// when one of them is held up, few enough that taking a block (one atomic step) stays a small
// part of its work. With max_threads threads the count fits the 16 bits next_ gives it.
constexpr std::size_t blocks_a_thread = 8;
static_assert(blocks_a_thread * max_threads < 0x10000);
// Polls of an idle worker, or of a caller waiting for the last blocks, before it sleeps: some
// tens of microseconds, beyond the gap between two passes.
constexpr int polls = 4000;

std::size_t block_start(std::size_t count, std::size_t blocks, std::size_t b) {
  return count / blocks * b + std::min(b, count % blocks);
}

void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

team::team(int threads) {
  const int wanted = std::clamp(threads, 1, max_threads);
  workers_.reserve(static_cast<std::size_t>(wanted - 1));
  for (int i = 1; i < wanted; ++i) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // the other threads take the blocks the missing workers would have
    }
  }
  size_ = wanted;
}

team::~team() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_.store(true);
  }
  start_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void team::take_blocks(std::uint64_t generation) {
  std::uint64_t next = next_.load();
  for (;;) {
    const std::uint64_t blocks = next & 0xffff;
    const std::uint64_t b = (next >> 16) & 0xffff;
    if ((next >> 32) != (generation & 0xffffffffULL) || b >= blocks) return;
    if (!next_.compare_exchange_weak(next, next + 0x10000)) continue;
    // A block taken under this pass's tag keeps the pass open, so its fields stay as run() set
    // them until the block has returned.
    (*body_)(block_start(count_, blocks, b), block_start(count_, blocks, b + 1));
    if (finished_.fetch_add(1) + 1 == blocks) {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (sleeping_) done_.notify_one();
    }
    next = next_.load();
  }
}

void team::work() {
  std::uint64_t seen = 0;
  for (;;) {
    std::uint64_t g = generation_.load();
    for (int i = 0; i < polls && g == seen && !stopping_.load(); ++i) {
      cpu_pause();
      g = generation_.load();
    }
    if (g == seen && !stopping_.load()) {
      std::unique_lock<std::mutex> lock(mutex_);
      start_.wait(lock, [&] { return stopping_.load() || generation_.load() != seen; });
      g = generation_.load();
    }
    if (stopping_.load()) return;
    seen = g;
    // A worker that wakes late finds a later tag in next_, or no block left, and takes nothing.
    take_blocks(g);
  }
}

void team::run(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
  if (count == 0) return;
  const std::size_t blocks = std::min(count, static_cast<std::size_t>(size_) * blocks_a_thread);
  if (workers_.empty() || blocks == 1) {
    for (std::size_t b = 0; b < blocks; ++b) {
      body(block_start(count, blocks, b), block_start(count, blocks, b + 1));
    }
    return;
  }
  std::uint64_t g = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    body_ = &body;
    count_ = count;
    finished_.store(0);
    g = generation_.load() + 1;
    next_.store((g << 32) | blocks);
    generation_.store(g);
  }
  start_.notify_all();
  take_blocks(g);
  for (int i = 0; i < polls && finished_.load() != blocks; ++i) cpu_pause();
  if (finished_.load() != blocks) {
    std::unique_lock<std::mutex> lock(mutex_);
    sleeping_ = true;
    done_.wait(lock, [&] { return finished_.load() == blocks; });
    sleeping_ = false;
  }
}
