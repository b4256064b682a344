#include "parallel/parallel_for.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// [begin, end) of chunk c out of chunks over count indices: sizes differ by at most one.
std::size_t chunk_begin(std::size_t c, std::size_t chunks, std::size_t count) {
  return c * (count / chunks) + std::min(c, count % chunks);
}

}  // namespace

std::size_t chunk_count(int threads, std::size_t count) {
  return std::min(static_cast<std::size_t>(std::clamp(threads, 1, max_threads)), count);
}

std::size_t chunk_start(int threads, std::size_t count, std::size_t c) {
  const std::size_t chunks = chunk_count(threads, count);
  return chunks == 0 ? 0 : chunk_begin(c, chunks, count);
}

std::size_t worker_address_space_bytes(int threads) {
  // What a std::thread gets: the process's default thread attributes.
  std::size_t stack = 0;
  std::size_t guard = 0;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    if (pthread_attr_getstacksize(&attr, &stack) != 0) stack = 0;
    if (pthread_attr_getguardsize(&attr, &guard) != 0) guard = 0;
    pthread_attr_destroy(&attr);
  }
  // Unknown: glibc's default on an unlimited stack rlimit, and one page of guard.
  constexpr std::size_t fallback_stack = std::size_t{8} << 20;
  if (stack == 0) stack = fallback_stack;
  if (guard == 0) guard = 4096;
  const auto workers = static_cast<std::size_t>(std::clamp(threads, 1, max_threads) - 1);
  return workers * (stack + guard);
}

void parallel_for(
    int threads, std::size_t count,
    const std::function<void(std::size_t chunk, std::size_t begin, std::size_t end)>& body) {
  const std::size_t chunks = chunk_count(threads, count);
  if (chunks == 0) return;
  if (chunks == 1) {
    body(0, 0, count);
    return;
  }
  std::vector<std::exception_ptr> errors(chunks);
  const auto run = [&](std::size_t c) noexcept {
    try {
      body(c, chunk_begin(c, chunks, count), chunk_begin(c + 1, chunks, count));
    } catch (...) {
      errors[c] = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(chunks - 1);
  std::size_t started = 1;
  try {
    for (; started < chunks; ++started) pool.emplace_back(run, started);
  } catch (const std::system_error&) {
    // No more threads to be had: the caller runs the chunks not started. Each chunk's result
    // is the same on any thread.
  }
  run(0);
  for (std::size_t c = started; c < chunks; ++c) run(c);
  for (std::thread& t : pool) t.join();
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

void parallel_pieces(
    int threads, std::size_t count, std::size_t piece,
    const std::function<void(std::size_t worker, std::size_t begin, std::size_t end)>& body) {
  const std::size_t size = std::max<std::size_t>(piece, 1);
  const std::size_t pieces = count / size + (count % size != 0 ? 1 : 0);
  const std::size_t workers = chunk_count(threads, pieces);
  if (workers == 0) return;
  if (workers == 1) {
    for (std::size_t p = 0; p < pieces; ++p) body(0, p * size, std::min(count, (p + 1) * size));
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  // The lowest failed piece's exception, in each worker's slot: a worker stops at its first.
  std::vector<std::exception_ptr> errors(workers);
  std::vector<std::size_t> failed_piece(workers, pieces);
  const auto run = [&](std::size_t w) noexcept {
    while (!failed.load(std::memory_order_relaxed)) {
      const std::size_t p = next.fetch_add(1, std::memory_order_relaxed);
      if (p >= pieces) return;
      try {
        body(w, p * size, std::min(count, (p + 1) * size));
      } catch (...) {
        errors[w] = std::current_exception();
        failed_piece[w] = p;
        failed.store(true, std::memory_order_relaxed);
        return;
      }
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  try {
    for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(run, w);
  } catch (const std::system_error&) {
    // Fewer workers: those running take every piece, to the same results.
  }
  run(0);
  for (std::thread& t : pool) t.join();
  std::size_t lowest = workers;
  for (std::size_t w = 0; w < workers; ++w) {
    if (errors[w] && (lowest == workers || failed_piece[w] < failed_piece[lowest])) lowest = w;
  }
  if (lowest < workers) std::rethrow_exception(errors[lowest]);
}
