/*
 * Runs three stages over numbered items, linked by three counters: a stage waits on the counter of
 * the stage before it, does its item, then raises its own. The reader waits on the writer's
 * counter instead, which closes the ring and keeps a slot from being refilled while its old item
 * is still in use. A failure wakes the waiters and makes their waits return false, so the loops
 * run out, the threads are joined and the first exception goes to the caller.
 */
#include "outofcore/pipeline.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// The items each stage has finished, and the pass's first failure, under one lock.
struct pass_state {
  std::mutex lock;
  std::condition_variable changed;
  std::size_t read = 0;
  std::size_t worked = 0;
  std::size_t written = 0;
  std::exception_ptr failure;

  // Waits until ready() holds or the pass has failed; false when it failed.
  template <class Ready>
  bool wait(const Ready& ready) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return failure != nullptr || ready(); });
    // False even when ready() holds as well, so a failed pass starts no further item that has to
    // wait here first.
    return failure == nullptr;
  }
  void done(std::size_t* stage, std::size_t items) {
    {
      const std::lock_guard<std::mutex> hold(lock);
      *stage = items;
    }
    changed.notify_all();
  }
  void fail(std::exception_ptr e) {
    {
      const std::lock_guard<std::mutex> hold(lock);
      if (failure == nullptr) failure = std::move(e);
    }
    changed.notify_all();
  }
};

}  // namespace

void run_pass(std::size_t count, std::byte* slot_memory, std::size_t slot_bytes, std::size_t slots,
              const pass_stages& stages) {
  pass_state state;
  const auto slot = [&](std::size_t item) { return slot_memory + (item % slots) * slot_bytes; };
  const auto read_one = [&](std::size_t i) {
    // With 3 slots, item 3 goes to slot 0 again: 3 < written + 3 fails until item 0 is written and
    // written becomes 1.
    if (!state.wait([&] { return i < state.written + slots; })) return false;
    if (stages.read) stages.read(i, slot(i));
    state.done(&state.read, i + 1);
    return true;
  };
  const auto write_one = [&](std::size_t i) {
    if (!state.wait([&] { return state.worked > i; })) return false;
    if (stages.write) stages.write(i, slot(i));
    state.done(&state.written, i + 1);
    return true;
  };
  const auto guarded = [&](const auto& one) {
    return [&state, &one, count] {
      try {
        for (std::size_t i = 0; i < count && one(i); ++i) {
        }
      } catch (...) {
        state.fail(std::current_exception());
      }
    };
  };
  std::jthread reader;
  std::jthread writer;
  try {
    reader = std::jthread(guarded(read_one));
  } catch (const std::system_error&) {
    // No thread to be had: this thread reads each item before working it.
  }
  try {
    writer = std::jthread(guarded(write_one));
  } catch (const std::system_error&) {
    // Likewise, and writes each item after working it.
  }
  const bool own_read = !reader.joinable();
  const bool own_write = !writer.joinable();
  try {
    for (std::size_t i = 0; i < count; ++i) {
      if (own_read && !read_one(i)) break;
      if (!state.wait([&] { return state.read > i; })) break;
      if (stages.work) stages.work(i, slot(i));
      state.done(&state.worked, i + 1);
      if (own_write && !write_one(i)) break;
    }
  } catch (...) {
    state.fail(std::current_exception());
  }
  // Both threads use state and the lambdas on this stack frame, so they must end before the
  // rethrow unwinds it; after the joins failure can be read without the lock.
  if (reader.joinable()) reader.join();
  if (writer.joinable()) writer.join();
  if (state.failure) std::rethrow_exception(state.failure);
}
