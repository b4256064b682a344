#pragma once

// Where things lie in a run out of core, shared by the workspace table (working_set.h) that
// counts them and the drivers that use them, so that the two cannot drift apart: the slabs of
// rows and blocks of columns, the pieces of a pipeline slot, each worker's scratch, and the
// places of the plane, the kept input and the narrowed reconstruction in the scratch file.
// Pure functions and plain values; safe from any thread. Internal to this library.

#include <cstddef>
#include <cstdint>

#include "outofcore/working_set.h"
#include "roundtrip/plane_solve.h"

// A run's slabs of slab_rows rows (even, so that every slab starts at an even row, as the row
// passes' pairs need; the last one may be shorter) and blocks of block_columns columns (even
// likewise). The scratch file's plane holds rows [first_row, first_row + h) of the image: all of
// them (first_row 0), or one rank's slab (mpi_app/rank_file_store.h), first_row even; slab s's
// rows are the file's rows [slab_first(s), slab_end(s)), image rows first_row + those.
struct slab_geometry {
  std::size_t w = 0;
  std::size_t h = 0;
  std::size_t first_row = 0;
  std::size_t slab_rows = 0;
  std::size_t block_columns = 0;

  std::size_t slabs() const { return (h + slab_rows - 1) / slab_rows; }
  std::size_t slab_first(std::size_t s) const { return s * slab_rows; }
  std::size_t slab_end(std::size_t s) const {
    return slab_first(s) + slab_rows < h ? slab_first(s) + slab_rows : h;
  }
  std::size_t blocks() const { return (w + block_columns - 1) / block_columns; }
  std::size_t block_first(std::size_t b) const { return b * block_columns; }
  std::size_t block_end(std::size_t b) const {
    return block_first(b) + block_columns < w ? block_first(b) + block_columns : w;
  }
};

slab_geometry geometry_of(const out_of_core_shape& shape, const out_of_core_layout& layout);

// Bytes rounded up to a cache line, so that every piece of a slot starts on one (FFTW runs a
// plan on arrays of the alignment it was made for: solver/aligned_buffer.h).
constexpr std::size_t line_bytes = 64;
constexpr std::size_t round_to_line_bytes(std::size_t bytes) {
  return (bytes + line_bytes - 1) / line_bytes * line_bytes;
}

// One slot of the pipeline, in bytes from its start. The row passes use
//   plane (at 0): slab_rows x W doubles: the slab's plane rows (for a field, first its gx and
//            gy rows side by side as floats); later the narrowed reconstruction (slab_rows x W
//            floats) and, after it, the difference (image) or gx's or gy's rows (field);
//   samples: image: slab_rows + 2 rows of samples (a row either side, for the differences);
//            field: one row of W floats, gy's row above the slab, or for the residual's gy
//            terms the reconstruction's row below it;
//   errors:  image: slab_rows rows of the difference's samples.
// The column pass uses the slot from its start for a block: H x block_columns doubles.
struct slot_layout {
  std::size_t samples = 0;
  std::size_t errors = 0;
  std::size_t bytes = 0;
};

slot_layout slot_of(const out_of_core_shape& shape, std::size_t slab_rows,
                    std::size_t block_columns);

// One worker's row scratch, laid out as the in-memory solve's (roundtrip/plane_solve.h): the
// solver's, the divergence's window of 2 x 2W floats, and for an image two rows of its values.
solve_row_scratch row_worker_of(const out_of_core_shape& shape);

// Floats of extra scratch the divergence's source takes: an image's two rows of values.
std::size_t source_extra_floats(const out_of_core_shape& shape);

// The scratch file: the W x H double plane from offset 0, then the input kept when it cannot be
// read again: an image's samples, or a field's gx and gy rows side by side, row k's at
// kept_offset + 8 W k bytes.
std::uint64_t plane_bytes(std::size_t w, std::size_t h);
std::uint64_t kept_offset(std::size_t w, std::size_t h);

// Where the narrowed reconstruction's row k lies: packed at the start of its slab's place in the
// plane, since the backward pass writes each slab's floats where it read the slab.
std::uint64_t reconstruction_offset(const slab_geometry& g, std::size_t k);
