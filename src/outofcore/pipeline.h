#pragma once

// One pass of a run out of core as a pipeline over a ring of slots: items 0 .. count - 1 (slabs
// of rows, blocks of columns) are each read into a slot on a reader thread, worked on the
// calling thread (which may spread the work over threads of its own), and written from the slot
// on a writer thread, so that reading the next item and writing the last one overlap the work on
// this one. Each stage takes the items in order, one at a time; an item's slot is item % slots,
// reused only once its write is done. When a thread cannot be started, the calling thread does
// that stage itself: the same calls in the same order.
//
// A stage that throws ends the pass: the other stages stop at their next item, and run_pass
// rethrows the first exception once every thread has ended. An empty stage does nothing.
// Memory: the slots are the caller's; the pass allocates its two threads and nothing else.

#include <cstddef>
#include <functional>

struct pass_stages {
  std::function<void(std::size_t item, std::byte* slot)> read;   // on the reader thread
  std::function<void(std::size_t item, std::byte* slot)> work;   // on the calling thread
  std::function<void(std::size_t item, std::byte* slot)> write;  // on the writer thread
};

// slots slots of slot_bytes bytes each at slot_memory.
void run_pass(std::size_t count, std::byte* slot_memory, std::size_t slot_bytes, std::size_t slots,
              const pass_stages& stages);
