#pragma once

// What a run out of core holds in memory at the least, and what it keeps on disk. Out of core,
// the W x H double plane of the solve lives in a scratch file (files/scratch.h), and the run
// holds only a slab of rows (the row passes, the input read and the outputs written) or a block
// of columns (the column pass) at a time, beside the solve's plan and each thread's scratch
// (solver/passes.h). A memory cap below out_of_core_least_bytes cannot be met by any slab or
// block: the run is refused with a line naming that least (app/messages.h).
//
// Pure functions of their arguments, safe from any thread; the sums saturate at SIZE_MAX
// instead of wrapping. Sizes 1 <= width, height <= INT_MAX, 1 <= threads <= max_threads
// (parallel/parallel_for.h); a size below 1 gives 0.

#include <cstddef>
#include <cstdint>

struct out_of_core_shape {
  int width = 0;
  int height = 0;
  int threads = 1;
  // Bytes of input a pixel takes: 1 or 2 for an image's samples, 8 for a gradient field (a float
  // of each of its two files).
  int input_bytes = 1;
  bool field = false;        // a gradient field: the only output is the reconstruction's floats
  bool write_float = false;  // an image run that also writes both PFMs
};

// Rows a slab holds at least: a pair, since rows 2p and 2p + 1 share a transform, and one row on
// either side, which the forward differences and the divergence's backward differences reach.
constexpr std::size_t least_slab_rows = 4;

// Columns a block holds at least: a pair, since columns 2q and 2q + 1 share a transform (a
// one-column image has just the one).
constexpr std::size_t least_block_columns = 2;

// Bytes a pixel of a slab takes in memory: the plane's double, the input's samples, and the
// output rows made from it (the reconstruction's and the difference's samples, with
// write_float their floats too; a field's reconstruction floats).
std::size_t slab_pixel_bytes(const out_of_core_shape& shape);

// Bytes of scratch space the run needs: the W x H double plane. The reconstruction and the
// difference, two float planes, are later held in the same space.
std::uint64_t out_of_core_scratch_bytes(int width, int height);

// The least memory a run out of core works in: the solve's plan (solve_plan_bytes), each
// thread's row and column scratch, and the larger of a least slab and a least block, since the
// row and column passes take turns and never hold both.
std::size_t out_of_core_least_bytes(const out_of_core_shape& shape);

// The most threads, at most shape.threads, whose least working set fits in cap bytes; 0 when
// not even one thread's does. Threads cost memory out of core, each its own scratch, and never
// change a result, so a tight cap is met with fewer of them.
int out_of_core_threads(const out_of_core_shape& shape, std::size_t cap);
