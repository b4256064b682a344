/*
 * Turns a run's shape and layout into slab and block sizes, the division of a pipeline slot, and
 * byte offsets in the scratch file, all computed from the arguments alone.
 */
#include "outofcore/geometry.h"

#include <algorithm>

#include "solver/aligned_buffer.h"
#include "solver/passes.h"

slab_geometry geometry_of(const out_of_core_shape& shape, const out_of_core_layout& layout) {
  slab_geometry g;
  g.w = static_cast<std::size_t>(std::max(shape.width, 0));
  g.h = static_cast<std::size_t>(std::max(shape.height, 0));
  // At least 1, because slabs() and reconstruction_offset divide by it.
  g.slab_rows = std::max<std::size_t>(layout.slab_rows, 1);
  g.block_columns = std::max<std::size_t>(layout.block_columns, 1);
  return g;
}

slot_layout slot_of(const out_of_core_shape& shape, std::size_t slab_rows,
                    std::size_t block_columns) {
  const auto w = static_cast<std::size_t>(std::max(shape.width, 0));
  const auto h = static_cast<std::size_t>(std::max(shape.height, 0));
  const auto b = static_cast<std::size_t>(std::max(shape.input_bytes, 0));
  slot_layout s;
  s.samples = round_to_line_bytes(slab_rows * w * sizeof(double));
  std::size_t rows_end = 0;
  if (shape.field) {
    // A field has no difference samples, so errors takes no room of its own and shares its offset
    // with the side row.
    s.errors = s.samples;
    rows_end = s.samples + round_to_line_bytes(w * sizeof(float));
  } else {
    s.errors = s.samples + round_to_line_bytes((slab_rows + 2) * w * b);
    rows_end = s.errors + round_to_line_bytes(slab_rows * w * b);
  }
  const std::size_t block = round_to_line_bytes(h * block_columns * sizeof(double));
  // Row and column passes use the same slot, so the larger need wins: a field with W 100, H 1000
  // and 16 rows or columns takes max(13248, 128000) bytes.
  s.bytes = std::max(rows_end, block);
  return s;
}

std::size_t source_extra_floats(const out_of_core_shape& shape) {
  return shape.field ? 0 : 2 * static_cast<std::size_t>(std::max(shape.width, 0));
}

solve_row_scratch row_worker_of(const out_of_core_shape& shape) {
  return solve_row_scratch_layout(static_cast<std::size_t>(std::max(shape.width, 0)),
                                  static_cast<std::size_t>(std::max(shape.height, 0)),
                                  source_extra_floats(shape));
}

std::uint64_t plane_bytes(std::size_t w, std::size_t h) {
  // Widened before multiplying, so the product is formed in 64 bits.
  return static_cast<std::uint64_t>(w) * h * sizeof(double);
}

std::uint64_t kept_offset(std::size_t w, std::size_t h) { return plane_bytes(w, h); }

std::uint64_t reconstruction_offset(const slab_geometry& g, std::size_t k) {
  // Rounds k down to its slab's first row: with W 10 and slab_rows 4, row 6 gives first 4, hence
  // 320 + 80 = 400.
  const std::size_t first = k / g.slab_rows * g.slab_rows;
  return plane_bytes(g.w, first) + static_cast<std::uint64_t>(k - first) * g.w * sizeof(float);
}
