#include "outofcore/working_set.h"

#include <algorithm>

#include "solver/aligned_buffer.h"
#include "solver/passes.h"

namespace {

std::size_t add_saturating(std::size_t a, std::size_t b) {
  return b > SIZE_MAX - a ? SIZE_MAX : a + b;
}

std::size_t multiply_saturating(std::size_t a, std::size_t b) {
  return a != 0 && b > SIZE_MAX / a ? SIZE_MAX : a * b;
}

// One thread's scratch for the row passes and for the column pass, each allocated on its own
// 64-byte boundary (solver/aligned_buffer.h).
std::size_t thread_scratch_bytes(int width, int height) {
  const std::size_t rows = round_to_line(row_scratch_doubles(width, height));
  const std::size_t columns = round_to_line(column_scratch_doubles(width, height));
  return multiply_saturating(rows + columns, sizeof(double));
}

}  // namespace

std::size_t slab_pixel_bytes(const out_of_core_shape& s) {
  const auto input = static_cast<std::size_t>(std::max(s.input_bytes, 0));
  const std::size_t outputs =
      s.field ? sizeof(float) : 2 * input + (s.write_float ? 2 * sizeof(float) : 0);
  return sizeof(double) + input + outputs;
}

std::uint64_t out_of_core_scratch_bytes(int width, int height) {
  if (width < 1 || height < 1) return 0;
  return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * sizeof(double);
}

std::size_t out_of_core_least_bytes(const out_of_core_shape& s) {
  if (s.width < 1 || s.height < 1) return 0;
  const auto w = static_cast<std::size_t>(s.width);
  const auto h = static_cast<std::size_t>(s.height);
  const std::size_t slab =
      multiply_saturating(std::min(h, least_slab_rows) * w, slab_pixel_bytes(s));
  const std::size_t block =
      multiply_saturating(h * std::min(w, least_block_columns), sizeof(double));
  const std::size_t threads = static_cast<std::size_t>(std::max(s.threads, 1));
  std::size_t bytes = solve_plan_bytes(s.width, s.height);
  bytes =
      add_saturating(bytes, multiply_saturating(threads, thread_scratch_bytes(s.width, s.height)));
  return add_saturating(bytes, std::max(slab, block));
}

int out_of_core_threads(const out_of_core_shape& shape, std::size_t cap) {
  // The least grows with each thread by the same scratch: the first count that fails ends it.
  out_of_core_shape s = shape;
  int fits = 0;
  for (s.threads = 1; s.threads <= shape.threads; ++s.threads) {
    if (out_of_core_least_bytes(s) > cap) break;
    fits = s.threads;
  }
  return fits;
}
