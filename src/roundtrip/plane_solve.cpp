#include "roundtrip/plane_solve.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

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

// Row-major columns are taken a block at a time: whole cache lines of each row. Even, so that
// chunks of blocks keep column pairs whole. Contiguous columns go a pair at a time.
constexpr std::size_t chunk_columns = 16;
constexpr std::size_t columns_per_chunk(column_layout layout) {
  return layout == column_layout::row_blocks ? chunk_columns : 2;
}

std::size_t row_pairs(std::size_t rows) { return (rows + 1) / 2; }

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

divergence_window solve_row_window(double* scratch, const solve_row_scratch& layout,
                                   std::size_t width) {
  auto* f = reinterpret_cast<float*>(scratch + layout.window);
  return {f, f + 2 * width};
}

float* solve_row_extra(double* scratch, const solve_row_scratch& layout) {
  return reinterpret_cast<float*>(scratch + layout.extra);
}

// The screened solve's data term: row k of the right-hand side less screen times the data's row,
// in double. Nothing for the Poisson solve (screen 0).
void subtract_screened_data(const divergence_source& source, std::size_t k, const float* extra,
                            std::size_t w, double* row) {
  if (source.screen <= 0.0) return;
  const float* d = source.data(k, extra);
  for (std::size_t l = 0; l < w; ++l) row[l] -= source.screen * static_cast<double>(d[l]);
}

// One worker's share of pass 1: rows [first, last), row first at rows.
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
      double* row = rows + (k - first) * w;
      if (source.gx_plane != nullptr) {
        divergence_row(source.gx_plane, source.gy_plane, w, h, k, row);
        subtract_screened_data(source, k, extra, w, row);
        continue;
      }
      if (source.gx_plane64 != nullptr) {
        divergence_row(source.gx_plane64, source.gy_plane64, w, h, k, row);
        continue;
      }
      source.row(k, window, extra);
      // divergence_row reads gx's row k and gy's rows k - 1 and k; in the window they are
      // rows 1 and 0 and 1 (row 0 and 0 for k = 0), and the field's last row is the window's
      // own last row exactly when k is the last row.
      const std::size_t at = k == 0 ? 0 : 1;
      const std::size_t window_rows = at + (k + 1 == h ? 1 : 2);
      divergence_row(window.gx, window.gy, w, window_rows, at, row);
      subtract_screened_data(source, k, extra, w, row);
      if (k > 0 && k + 1 < h) std::copy_n(gy_slot(window, k, w), w, gy_above_slot(window));
    }
    forward_rows(plan, k0, lines, batch_rows_at, w, batch_rows_at, w, scratch);
    stages.advance(lines);
  }
}

// One worker's share of pass 3: rows [first, last) from rows (row first at rows) into out.
template <class T>
void backward_into(const solve_plan& plan, std::size_t first, std::size_t last, const double* rows,
                   T* out, std::size_t out_stride, double* scratch, const stage_hooks& stages) {
  const std::size_t w = plan.width;
  // A piece at a time, so that progress moves on a wide plane; rows are independent.
  for (std::size_t k = first; k < last; k += progress_rows) {
    const std::size_t count = std::min(progress_rows, last - k);
    backward_rows(plan, k, count, rows + (k - first) * w, w, out + (k - first) * out_stride,
                  out_stride, scratch);
    stages.advance(count);
  }
}

// Calls body(chunk, first, last) for each worker's rows of [first, last), in pairs.
template <class Body>
void for_row_pairs(int threads, std::size_t first, std::size_t last, const Body& body) {
  parallel_for(threads, row_pairs(last - first),
               [&](std::size_t chunk, std::size_t begin, std::size_t end) {
                 body(chunk, first + 2 * begin, std::min(first + 2 * end, last));
               });
}

}  // namespace

std::size_t solve_row_workers(int threads, std::size_t rows) {
  return chunk_count(threads, row_pairs(rows));
}

std::size_t solve_column_workers(int threads, std::size_t count, std::size_t height,
                                 column_layout layout) {
  if (height == 1) return 0;
  const std::size_t unit = columns_per_chunk(layout);
  return chunk_count(threads, (count + unit - 1) / unit);
}

void forward_rows_split(const solve_plan& plan, int threads, const divergence_source& source,
                        std::size_t first, std::size_t last, double* rows, double* row_scratch,
                        const solve_row_scratch& layout, const stage_hooks& stages) {
  const std::size_t w = plan.width;
  const auto scratch_of = [&](std::size_t chunk) { return row_scratch + chunk * layout.total; };
  if (source.starts_anywhere) {
    // Pieces of progress_rows (even, so batches and pairs stay whole), each started where it
    // begins, to whichever worker is free.
    parallel_pieces(threads, last - first, progress_rows,
                    [&](std::size_t worker, std::size_t begin, std::size_t end) {
                      double* scratch = scratch_of(worker);
                      if (source.start) {
                        source.start(first + begin, solve_row_window(scratch, layout, w),
                                     solve_row_extra(scratch, layout));
                      }
                      form_forward_rows(plan, source, first + begin, first + end, rows + begin * w,
                                        scratch, layout, stages);
                    });
    return;
  }
  if (source.start) {
    for_row_pairs(threads, first, last, [&](std::size_t chunk, std::size_t k0, std::size_t) {
      double* scratch = scratch_of(chunk);
      source.start(k0, solve_row_window(scratch, layout, w), solve_row_extra(scratch, layout));
    });
  }
  for_row_pairs(threads, first, last, [&](std::size_t chunk, std::size_t k0, std::size_t k1) {
    form_forward_rows(plan, source, k0, k1, rows + (k0 - first) * w, scratch_of(chunk), layout,
                      stages);
  });
}

void solve_columns_split(const solve_plan& plan, int threads, column_layout layout,
                         std::size_t first, std::size_t count, double* lines, std::size_t row_step,
                         std::size_t column_step, double* worker_scratch,
                         std::size_t scratch_stride, const stage_hooks& stages) {
  const std::size_t unit = columns_per_chunk(layout);
  // Pieces of progress_columns are handed out as workers free up: far more pieces than workers,
  // so that one slowed by other work on the machine does not hold up the pass.
  parallel_pieces(
      threads, (count + unit - 1) / unit, progress_columns / unit,
      [&](std::size_t worker, std::size_t begin, std::size_t end) {
        const std::size_t j = begin * unit;
        const std::size_t n = std::min(end * unit, count) - j;
        double* own = plan.height == 1 ? nullptr : worker_scratch + worker * scratch_stride;
        solve_columns(plan, first + j, n, lines + j * column_step, row_step, column_step, own);
        stages.advance(n);
      });
}

float backward_rows_split(const solve_plan& plan, int threads, std::size_t first, std::size_t last,
                          double* rows, double* row_scratch, std::size_t scratch_stride,
                          float* /*minima*/, const stage_hooks& stages) {
  const std::size_t w = plan.width;
  // Each row narrowed into the first half of its own place, so that no worker's output reaches
  // another's input. Pieces of progress_rows (even: pairs stay whole) go to the workers as they
  // free up; each piece's minimum is scanned while its rows are fresh in cache.
  const std::size_t rows_count = last - first;
  const std::size_t pieces = (rows_count + progress_rows - 1) / progress_rows;
  std::vector<float> piece_minima(pieces);
  parallel_pieces(threads, rows_count, progress_rows,
                  [&](std::size_t worker, std::size_t begin, std::size_t end) {
                    double* own = rows + begin * w;
                    const float_rows out = first_float_plane(own, w);
                    backward_into(plan, first + begin, first + end, own, out.data, out.stride,
                                  row_scratch + worker * scratch_stride, stages);
                    float m = reconstruction_minimum_start;
                    for (std::size_t i = 0; i < end - begin; ++i)
                      m = plane_minimum(out.row(i), w, m);
                    piece_minima[begin / progress_rows] = m;
                  });
  // The pieces' minima joined in index order: the running-minimum rule's result over the rows
  // in index order, whichever worker took which piece.
  float m = reconstruction_minimum_start;
  for (const float piece_minimum : piece_minima) m = running_minimum(m, piece_minimum);
  return m;
}

solve_row_scratch solve_row_scratch_layout(std::size_t w, std::size_t h, std::size_t extra_floats) {
  solve_row_scratch r{};
  r.window = round_to_line(row_scratch_doubles(static_cast<int>(w), static_cast<int>(h)));
  // Two pieces of 2 x W floats: 2 x W doubles.
  r.extra = r.window + round_to_line(2 * w);
  r.total = r.extra + round_to_line((extra_floats + 1) / 2);
  return r;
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

divergence_source field_source(const float_rows& gx, const float_rows& gy, std::size_t w,
                               std::size_t h, std::size_t first, const float* above) {
  divergence_source s;
  s.start = [=](std::size_t k, const divergence_window& window, float* /*extra*/) {
    if (k > 0) std::copy_n(k == first ? above : gy.row(k - 1 - first), w, gy_above_slot(window));
  };
  s.row = [=](std::size_t k, const divergence_window& window, float* /*extra*/) {
    std::copy_n(gx.row(k - first), w, gx_slot(window, k, w));
    if (k + 1 < h) std::copy_n(gy.row(k - first), w, gy_slot(window, k, w));
  };
  return s;
}

void append_solve_buffers(workspace* table, int width, int height, int threads,
                          std::size_t extra_floats) {
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  table->push_back(table_row<double>(
      buffer_name::row_scratch, made_by::driver,
      solve_row_workers(threads, h) * solve_row_scratch_layout(w, h, extra_floats).total));
  table->push_back(
      table_row<double>(buffer_name::column_scratch, made_by::driver,
                        solve_column_workers(threads, w, h, column_layout::row_blocks) *
                            column_scratch_doubles(width, height)));
  table->push_back(table_row<std::byte>(buffer_name::solve_plan, made_by::solver,
                                        solve_plan_bytes(width, height)));
}

std::size_t solve_minimum_chunks(int threads, std::size_t height) {
  return solve_row_workers(threads, height);
}

namespace {

// The plan and the workers' scratch of a solve over the whole plane, all allocated before the
// plane is written.
struct in_plane_work {
  in_plane_work(int width, int height, const workspace& table, std::size_t extra_floats,
                double screen = 0.0, eigenvalue_pi pi = eigenvalue_pi::command)
      : plan(make_solve_plan(width, height, screen, pi)),
        layout(solve_row_scratch_layout(plan.width, plan.height, extra_floats)),
        column_stride(column_scratch_doubles(width, height)),
        row_scratch(allocate<double>(table, buffer_name::row_scratch, made_by::driver)),
        column_scratch(allocate<double>(table, buffer_name::column_scratch, made_by::driver)) {}

  solve_plan plan;
  solve_row_scratch layout;
  std::size_t column_stride;
  std::unique_ptr<double[]> row_scratch;
  std::unique_ptr<double[]> column_scratch;
};

// Passes 1 and 2 over the whole plane.
void forward_and_columns(const in_plane_work& m, int threads, double* plane,
                         const divergence_source& source, const stage_hooks& stages) {
  const std::size_t w = m.plan.width;
  const std::size_t h = m.plan.height;
  stages.begin(trip_stage::row_transforms, h);
  forward_rows_split(m.plan, threads, source, 0, h, plane, m.row_scratch.get(), m.layout, stages);
  stages.begin(trip_stage::column_transforms, w);
  solve_columns_split(m.plan, threads, column_layout::row_blocks, 0, w, plane, w, 1,
                      m.column_scratch.get(), m.column_stride, stages);
}

// Pass 3 over the whole plane into a packed plane of the caller's.
template <class T>
void backward_packed(const in_plane_work& m, int threads, const double* plane, T* out) {
  const std::size_t w = m.plan.width;
  for_row_pairs(threads, 0, m.plan.height, [&](std::size_t chunk, std::size_t k0, std::size_t k1) {
    backward_into(m.plan, k0, k1, plane + k0 * w, out + k0 * w, w,
                  m.row_scratch.get() + chunk * m.layout.total, {});
  });
}

}  // namespace

float solve_in_plane(int width, int height, int threads, double* plane, const workspace& table,
                     const divergence_source& source, float* minima, const stage_hooks& stages) {
  const in_plane_work m(width, height, table, source.extra_floats, source.screen);
  forward_and_columns(m, threads, plane, source, stages);
  stages.begin(trip_stage::inverse_row_transforms, m.plan.height);
  return backward_rows_split(m.plan, threads, 0, m.plan.height, plane, m.row_scratch.get(),
                             m.layout.total, minima, stages);
}

void solve_in_plane_packed(int width, int height, int threads, double* plane,
                           const workspace& table, const divergence_source& source, float* out) {
  const in_plane_work m(width, height, table, source.extra_floats, source.screen);
  forward_and_columns(m, threads, plane, source, {});
  backward_packed(m, threads, plane, out);
}

void solve_in_plane_packed(int width, int height, int threads, double* plane,
                           const workspace& table, const divergence_source& source, double* out,
                           eigenvalue_pi pi) {
  const in_plane_work m(width, height, table, source.extra_floats, source.screen, pi);
  forward_and_columns(m, threads, plane, source, {});
  backward_packed(m, threads, plane, out);
}
