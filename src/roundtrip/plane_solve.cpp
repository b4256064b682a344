#include "roundtrip/plane_solve.h"

#include <algorithm>
#include <cstdint>

#include "parallel/parallel_for.h"
#include "roundtrip/stages.h"
#include "solver/aligned_buffer.h"
#include "solver/gradients.h"
#include "solver/passes.h"

// Rows two at a time with their divergence formed straight into the plane just before their
// transform, while it is in cache; columns a block at a time straight from the plane; the
// backward rows narrowed into the first halves of their own rows, so that no chunk's output
// reaches another chunk's input. Which thread takes a line never changes its arithmetic.

namespace {

// Columns a worker takes at a time: the column pass's block, whole cache lines of each row.
// Even, so that chunks of blocks keep column pairs whole.
constexpr std::size_t chunk_columns = 16;

std::size_t row_pairs(std::size_t h) { return (h + 1) / 2; }
std::size_t column_chunks(std::size_t w) { return (w + chunk_columns - 1) / chunk_columns; }

// Rows are formed and transformed a pair at a time, or for narrow planes as many pairs as fill
// 64 KiB (an eighth of an L2 cache), so that a narrow plane's rows cost few calls.
constexpr std::size_t batch_doubles = 8192;
std::size_t batch_rows(std::size_t w) {
  const std::size_t pairs = batch_doubles / std::max(w, doubles_per_line) / 2;
  return 2 * std::max<std::size_t>(pairs, 1);
}

// A worker's columns and rows are told done this many at a time: often enough for a smooth
// progress line, seldom enough to cost nothing. Even, so that pairs stay whole.
constexpr std::size_t progress_columns = 256;
constexpr std::size_t progress_rows = 64;

std::size_t row_workers(int threads, std::size_t h) { return chunk_count(threads, row_pairs(h)); }
// A one-row plane's column pass needs no scratch.
std::size_t column_workers(int threads, std::size_t w, std::size_t h) {
  return h == 1 ? 0 : chunk_count(threads, column_chunks(w));
}

}  // namespace

solve_row_scratch solve_row_scratch_layout(std::size_t w, std::size_t h, std::size_t extra_floats) {
  solve_row_scratch r{};
  r.window = round_to_line(row_scratch_doubles(static_cast<int>(w), static_cast<int>(h)));
  // Two pieces of 2 x W floats: 2 x W doubles.
  r.extra = r.window + round_to_line(2 * w);
  r.total = r.extra + round_to_line((extra_floats + 1) / 2);
  return r;
}

divergence_window solve_row_window(double* scratch, const solve_row_scratch& layout,
                                   std::size_t width) {
  auto* f = reinterpret_cast<float*>(scratch + layout.window);
  return {f, f + 2 * width};
}

float* solve_row_extra(double* scratch, const solve_row_scratch& layout) {
  return reinterpret_cast<float*>(scratch + layout.extra);
}

void form_forward_rows(const solve_plan& plan, const divergence_source& source, std::size_t first,
                       std::size_t last, double* rows, double* scratch,
                       const solve_row_scratch& layout, const stage_hooks& stages) {
  const std::size_t w = plan.width;
  const std::size_t h = plan.height;
  const divergence_window window = solve_row_window(scratch, layout, w);
  float* extra = solve_row_extra(scratch, layout);
  // Batches start at even rows: the range does, and a batch is an even count of rows unless it
  // ends at the last row.
  const std::size_t batch = batch_rows(w);
  for (std::size_t k0 = first; k0 < last; k0 += batch) {
    const std::size_t lines = std::min(batch, last - k0);
    double* batch_rows_at = rows + (k0 - first) * w;
    for (std::size_t k = k0; k < k0 + lines; ++k) {
      source.row(k, window, extra);
      // divergence_row reads gx's row k and gy's rows k - 1 and k; in the window they are
      // rows 1 and 0 and 1 (row 0 and 0 for k = 0), and the field's last row is the window's
      // own last row exactly when k is the last row.
      const std::size_t at = k == 0 ? 0 : 1;
      const std::size_t window_rows = at + (k + 1 == h ? 1 : 2);
      divergence_row(window.gx, window.gy, w, window_rows, at, rows + (k - first) * w);
      if (k > 0 && k + 1 < h) std::copy_n(gy_slot(window, k, w), w, gy_above_slot(window));
    }
    forward_rows(plan, k0, lines, batch_rows_at, w, batch_rows_at, w, scratch);
    stages.advance(lines);
  }
}

float backward_float_rows(const solve_plan& plan, std::size_t first, std::size_t last, double* rows,
                          double* scratch, const stage_hooks& stages) {
  const std::size_t w = plan.width;
  const float_rows out = first_float_plane(rows, w);
  // A piece at a time, so that progress moves on a wide plane; rows are independent.
  for (std::size_t k = first; k < last; k += progress_rows) {
    const std::size_t count = std::min(progress_rows, last - k);
    backward_rows(plan, k, count, rows + (k - first) * w, w, out.row(k - first), out.stride,
                  scratch);
    stages.advance(count);
  }
  float m = reconstruction_minimum_start;
  for (std::size_t k = 0; k < last - first; ++k) m = plane_minimum(out.row(k), w, m);
  return m;
}

float_rows first_float_plane(double* plane, std::size_t width) {
  return {reinterpret_cast<float*>(plane), 2 * width};
}

float_rows second_float_plane(double* plane, std::size_t width) {
  return {reinterpret_cast<float*>(plane) + width, 2 * width};
}

float* gx_slot(const divergence_window& window, std::size_t k, std::size_t width) {
  return k == 0 ? window.gx : window.gx + width;
}

float* gy_slot(const divergence_window& window, std::size_t k, std::size_t width) {
  return k == 0 ? window.gy : window.gy + width;
}

float* gy_above_slot(const divergence_window& window) { return window.gy; }

void append_solve_buffers(workspace* table, int width, int height, int threads,
                          std::size_t extra_floats) {
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  table->push_back(table_row<double>(
      buffer_name::row_scratch, made_by::driver,
      row_workers(threads, h) * solve_row_scratch_layout(w, h, extra_floats).total));
  table->push_back(
      table_row<double>(buffer_name::column_scratch, made_by::driver,
                        column_workers(threads, w, h) * column_scratch_doubles(width, height)));
  table->push_back(table_row<std::byte>(buffer_name::solve_plan, made_by::solver,
                                        solve_plan_bytes(width, height)));
}

std::size_t solve_minimum_chunks(int threads, std::size_t height) {
  return row_workers(threads, height);
}

float solve_in_plane(int width, int height, int threads, double* plane, const workspace& table,
                     const divergence_source& source, float* minima, const stage_hooks& stages) {
  const solve_plan plan = make_solve_plan(width, height);
  const std::size_t w = plan.width;
  const std::size_t h = plan.height;
  const solve_row_scratch layout = solve_row_scratch_layout(w, h, source.extra_floats);
  const auto row_scratch = allocate<double>(table, buffer_name::row_scratch, made_by::driver);
  const auto column_scratch = allocate<double>(table, buffer_name::column_scratch, made_by::driver);

  const auto scratch_of = [&](std::size_t chunk) {
    return row_scratch.get() + chunk * layout.total;
  };
  const std::size_t pairs = row_pairs(h);
  if (source.start) {
    parallel_for(threads, pairs, [&](std::size_t chunk, std::size_t begin, std::size_t /*end*/) {
      double* scratch = scratch_of(chunk);
      source.start(2 * begin, solve_row_window(scratch, layout, w),
                   solve_row_extra(scratch, layout));
    });
  }
  stages.begin(trip_stage::row_transforms, h);
  parallel_for(threads, pairs, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    form_forward_rows(plan, source, 2 * begin, std::min(2 * end, h), plane + 2 * begin * w,
                      scratch_of(chunk), layout, stages);
  });
  stages.begin(trip_stage::column_transforms, w);
  parallel_for(
      threads, column_chunks(w), [&](std::size_t chunk, std::size_t begin, std::size_t end) {
        const std::size_t first = begin * chunk_columns;
        const std::size_t last = std::min(end * chunk_columns, w);
        double* scratch =
            h == 1 ? nullptr : column_scratch.get() + chunk * column_scratch_doubles(width, height);
        for (std::size_t l = first; l < last; l += progress_columns) {
          const std::size_t count = std::min(progress_columns, last - l);
          solve_columns(plan, l, count, plane + l, w, 1, scratch);
          stages.advance(count);
        }
      });
  stages.begin(trip_stage::inverse_row_transforms, h);
  parallel_for(threads, pairs, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    const std::size_t first = 2 * begin;
    minima[chunk] = backward_float_rows(plan, first, std::min(2 * end, h), plane + first * w,
                                        scratch_of(chunk), stages);
  });
  float m = reconstruction_minimum_start;
  for (std::size_t c = 0; c < row_workers(threads, h); ++c) m = running_minimum(m, minima[c]);
  return m;
}
