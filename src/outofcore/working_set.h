#pragma once

// What a run out of core holds in memory and what it keeps on disk. Out of core, the W x H
// double plane of the solve lives in a scratch file (files/scratch.h), and the run holds only
// slabs of rows (the row passes, the input read and the outputs written) or blocks of columns
// (the column pass), a pipeline's three slots of them (one read ahead, one worked, one written
// behind), beside the solve's plan and each thread's scratch (solver/passes.h). All of it is one
// workspace table (roundtrip/workspace.h): the size check sums the very table the driver
// allocates from, so a cap given as --memory holds whatever the slabs and blocks come to. A cap
// below out_of_core_least_bytes cannot be met by any slab or block: the run is refused with a
// line naming that least (app/messages.h).
//
// Pure functions of their arguments, safe from any thread; the sums saturate at SIZE_MAX
// instead of wrapping. Sizes 1 <= width, height <= INT_MAX, 1 <= threads <= max_threads
// (parallel/parallel_for.h); a size below 1 gives 0.

#include <cstddef>
#include <cstdint>

#include "roundtrip/workspace.h"

namespace buffer_name {
// The slabs of rows and blocks of columns read, worked and written.
inline constexpr buffer_tag stream_slots{"stream slots"};
}  // namespace buffer_name

struct out_of_core_shape {
  int width = 0;
  int height = 0;
  int threads = 1;
  // Bytes of input a pixel takes: 1 or 2 for an image's samples, 8 for a gradient field (a float
  // of each of its two files).
  int input_bytes = 1;
  bool field = false;        // a gradient field: the only output is the reconstruction's floats
  bool write_float = false;  // an image run that also writes both PFMs (they take no more memory)
  // The input cannot be read again (a pipe, or a plain raster, which has no offsets): it is kept
  // in the scratch file as it is first read.
  bool kept = false;
};

// How a run out of core works: its threads, the rows of a slab and the columns of a block.
struct out_of_core_layout {
  int threads = 0;                // 0: not even one thread's least fits
  std::size_t slab_rows = 0;      // even, or the whole height
  std::size_t block_columns = 0;  // even, or the whole width
};

// The pipeline's slots: one read ahead, one being worked, one written behind.
constexpr std::size_t pipeline_slots = 3;

// Rows a slab holds at least: a pair, since rows 2p and 2p + 1 share a transform (a one-row
// image has just the one).
constexpr std::size_t least_slab_rows = 2;

// Columns a block holds at least: a pair, since columns 2q and 2q + 1 share a transform (a
// one-column image has just the one).
constexpr std::size_t least_block_columns = 2;

// A slab or block larger than an eighth of the plane gains nothing but keeps the pipeline's
// stages from overlapping; a block's row segments stay at least 64 KiB where the memory allows,
// since a disk reads short, scattered segments slowly.
constexpr std::size_t least_items = 8;
constexpr std::size_t segment_columns = (std::size_t{64} << 10) / sizeof(double);

// The run's table at this layout: the pipeline's slots (stream_slots), each thread's row and
// column scratch (row_scratch, column_scratch), the solve's plan (solve_plan, counted) and a
// float a thread for each slab's minima (chunk_minima). Every row is made by the driver.
workspace out_of_core_workspace(const out_of_core_shape& shape, const out_of_core_layout& layout);

// Bytes a pixel of a slab takes in a pipeline slot: the plane's double and, for an image, its
// samples and the difference's.
std::size_t slab_pixel_bytes(const out_of_core_shape& shape);

// Bytes of scratch space the run needs: the W x H double plane, and the input when it is kept
// (a field's two float planes, or an image's samples). The reconstruction and the difference
// are later held in the plane's space. Saturates at UINT64_MAX.
std::uint64_t out_of_core_scratch_bytes(int width, int height);
std::uint64_t out_of_core_scratch_bytes(const out_of_core_shape& shape);

// The least memory a run out of core works in with shape.threads threads: its table with slabs
// of least_slab_rows rows and blocks of least_block_columns columns.
std::size_t out_of_core_least_bytes(const out_of_core_shape& shape);

// The most threads, at most shape.threads, whose least working set fits in cap bytes; 0 when
// not even one thread's does. Threads cost memory out of core, each its own scratch, and never
// change a result, so a tight cap is met with fewer of them.
int out_of_core_threads(const out_of_core_shape& shape, std::size_t cap);

// The layout for a cap: out_of_core_threads' threads, and the largest slabs and blocks whose
// table fits in cap (at most an eighth of the plane each, but blocks of at least segment_columns
// where the memory allows). threads is 0 when not even one thread's least fits.
out_of_core_layout out_of_core_layout_for(const out_of_core_shape& shape, std::size_t cap);
