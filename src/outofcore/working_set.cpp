#include "outofcore/working_set.h"

#include <algorithm>

#include "outofcore/geometry.h"
#include "solver/passes.h"

namespace {

std::size_t multiply_saturating(std::size_t a, std::size_t b) {
  return a != 0 && b > SIZE_MAX / a ? SIZE_MAX : a * b;
}

std::uint64_t multiply_saturating_64(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

bool valid(const out_of_core_shape& s) { return s.width >= 1 && s.height >= 1; }

out_of_core_layout least_layout(const out_of_core_shape& s, int threads) {
  return {threads, std::min(static_cast<std::size_t>(s.height), least_slab_rows),
          std::min(static_cast<std::size_t>(s.width), least_block_columns)};
}

// The largest of [least, most] for which fits holds, fits being monotone and true at least;
// steps of two, or most itself.
template <class Fits>
std::size_t largest_fitting(std::size_t least, std::size_t most, const Fits& fits) {
  if (fits(most)) return most;
  std::size_t lo = least;  // fits
  std::size_t hi = most;   // does not
  for (;;) {
    // Half way, in steps of two from lo, and at least one step.
    const std::size_t mid = lo + std::max<std::size_t>((hi - lo) / 4, 1) * 2;
    if (mid >= hi) return lo;
    (fits(mid) ? lo : hi) = mid;
  }
}

// The even count at least a part'th of n, or n itself.
std::size_t even_share(std::size_t n, std::size_t parts) {
  const std::size_t share = (n + parts - 1) / parts;
  return std::min(n, share + share % 2);
}

}  // namespace

std::size_t slab_pixel_bytes(const out_of_core_shape& s) {
  if (s.field) return sizeof(double);
  return sizeof(double) + 2 * static_cast<std::size_t>(std::max(s.input_bytes, 0));
}

std::uint64_t out_of_core_scratch_bytes(int width, int height) {
  if (width < 1 || height < 1) return 0;
  return multiply_saturating_64(
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height), sizeof(double));
}

std::uint64_t out_of_core_scratch_bytes(const out_of_core_shape& s) {
  const std::uint64_t plane = out_of_core_scratch_bytes(s.width, s.height);
  if (!s.kept || plane == 0) return plane;
  const std::uint64_t pixels = plane / sizeof(double);
  const std::uint64_t kept = multiply_saturating_64(
      pixels, s.field ? sizeof(double) : static_cast<std::uint64_t>(std::max(s.input_bytes, 0)));
  return kept > UINT64_MAX - plane ? UINT64_MAX : plane + kept;
}

workspace out_of_core_workspace(const out_of_core_shape& s, const out_of_core_layout& layout) {
  workspace t;
  if (!valid(s)) return t;
  const auto threads = static_cast<std::size_t>(std::max(layout.threads, 1));
  const slot_layout slot = slot_of(s, layout.slab_rows, layout.block_columns);
  t.push_back(table_row<std::byte>(buffer_name::stream_slots, made_by::driver,
                                   multiply_saturating(pipeline_slots, slot.bytes)));
  t.push_back(table_row<double>(buffer_name::row_scratch, made_by::driver,
                                multiply_saturating(threads, row_worker_of(s).total)));
  t.push_back(table_row<double>(
      buffer_name::column_scratch, made_by::driver,
      multiply_saturating(threads, round_to_line(column_scratch_doubles(s.width, s.height)))));
  t.push_back(table_row<std::byte>(buffer_name::solve_plan, made_by::solver,
                                   solve_plan_bytes(s.width, s.height)));
  t.push_back(table_row<float>(buffer_name::chunk_minima, made_by::driver, threads));
  return t;
}

std::size_t out_of_core_least_bytes(const out_of_core_shape& s) {
  if (!valid(s)) return 0;
  return workspace_bytes(out_of_core_workspace(s, least_layout(s, std::max(s.threads, 1))));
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

out_of_core_layout out_of_core_layout_for(const out_of_core_shape& s, std::size_t cap) {
  const int threads = out_of_core_threads(s, cap);
  if (threads == 0 || !valid(s)) return {};
  const out_of_core_layout least = least_layout(s, threads);
  const auto w = static_cast<std::size_t>(s.width);
  const auto h = static_cast<std::size_t>(s.height);
  const auto fits = [&](std::size_t rows, std::size_t columns) {
    return workspace_bytes(out_of_core_workspace(s, {threads, rows, columns})) <= cap;
  };
  out_of_core_layout layout = least;
  layout.slab_rows =
      largest_fitting(least.slab_rows, even_share(h, least_items),
                      [&](std::size_t rows) { return fits(rows, least.block_columns); });
  const std::size_t most_columns =
      std::max(even_share(w, least_items), std::min(w, segment_columns));
  layout.block_columns =
      largest_fitting(least.block_columns, most_columns,
                      [&](std::size_t columns) { return fits(least.slab_rows, columns); });
  // Each fits beside the least of the other; a slot holds whichever of the two is larger, so both
  // at once take no more than the larger alone.
  return layout;
}
