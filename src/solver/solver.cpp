#include "solver/solver.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "parallel/parallel_for.h"
#include "solver/aligned_buffer.h"
#include "solver/gradients.h"
#include "solver/passes.h"

// The in-memory driver: the double plane whole, rows two at a time with their divergence formed
// just before their transform while it is in cache, columns a block at a time straight from the
// plane. Row pairs and column blocks are split over the threads; which thread takes a line never
// changes its arithmetic.

namespace {

// Columns a worker takes at a time: the column pass's block, whole cache lines of each row.
// Even, so that chunks of blocks keep column pairs whole.
constexpr std::size_t chunk_columns = 16;

std::size_t row_pairs(std::size_t h) { return (h + 1) / 2; }
std::size_t column_chunks(std::size_t w) { return (w + chunk_columns - 1) / chunk_columns; }

// A row worker forms the divergence of a batch of rows before transforming them: a pair, or
// for narrow planes as many pairs as fill 64 KiB (an eighth of an L2 cache), so that the rows are
// still in cache when they are transformed and a narrow plane's rows cost few calls.
constexpr std::size_t divergence_batch_doubles = 8192;
std::size_t divergence_rows(std::size_t w, std::size_t h) {
  // w >= 1, so the stride is at least a line.
  const std::size_t stride = std::max(round_to_line(w), doubles_per_line);
  const std::size_t pairs = divergence_batch_doubles / stride / 2;
  return std::min(h, 2 * std::max<std::size_t>(pairs, 1));
}

std::size_t row_workers(int threads, std::size_t h) { return chunk_count(threads, row_pairs(h)); }
// A one-row image's column pass needs no scratch.
std::size_t column_workers(int threads, std::size_t w, std::size_t h) {
  return h == 1 ? 0 : chunk_count(threads, column_chunks(w));
}

// One call's memory, every piece allocated before anything is written.
struct in_memory_work {
  solve_plan plan;
  std::size_t divergence_stride;  // W rounded up to a cache line
  std::size_t batch_rows;         // rows of divergence formed at a time
  std::size_t row_scratch;        // doubles of pass scratch, then the divergence rows
  std::vector<double_buffer> rows;
  std::vector<double_buffer> columns;
  double_buffer plane;
};

std::size_t row_worker_doubles(int width, int height) {
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  return row_scratch_doubles(width, height) + divergence_rows(w, h) * round_to_line(w);
}

in_memory_work allocate_work(int width, int height, int threads,
                             eigenvalue_pi pi = eigenvalue_pi::command) {
  in_memory_work m{make_solve_plan(width, height, pi), 0, 0, 0, {}, {}, nullptr};
  const std::size_t w = m.plan.width;
  const std::size_t h = m.plan.height;
  m.divergence_stride = round_to_line(w);
  m.batch_rows = divergence_rows(w, h);
  m.row_scratch = row_scratch_doubles(width, height);
  m.rows.resize(row_workers(threads, h));
  for (double_buffer& b : m.rows) b = allocate_doubles(row_worker_doubles(width, height));
  m.columns.resize(column_workers(threads, w, h));
  for (double_buffer& b : m.columns) b = allocate_doubles(column_scratch_doubles(width, height));
  m.plane = allocate_doubles(w * h);
  return m;
}

template <typename G, typename T>
void solve(const in_memory_work& m, const G* gx, const G* gy, T* out, int threads) {
  const solve_plan& plan = m.plan;
  const std::size_t w = plan.width;
  const std::size_t h = plan.height;
  double* const plane = m.plane.get();
  parallel_for(threads, row_pairs(h), [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    double* scratch = m.rows[chunk].get();
    double* divergence = scratch + m.row_scratch;
    // Batches start at even rows: the chunk does, and a batch is an even count of rows unless it
    // ends at the last row.
    const std::size_t last = std::min(2 * end, h);
    for (std::size_t k0 = 2 * begin; k0 < last; k0 += m.batch_rows) {
      const std::size_t lines = std::min(m.batch_rows, last - k0);
      for (std::size_t i = 0; i < lines; ++i) {
        divergence_row(gx, gy, w, h, k0 + i, divergence + i * m.divergence_stride);
      }
      forward_rows(plan, k0, lines, divergence, m.divergence_stride, plane + k0 * w, w, scratch);
    }
  });
  parallel_for(threads, column_chunks(w),
               [&](std::size_t chunk, std::size_t begin, std::size_t end) {
                 const std::size_t first = begin * chunk_columns;
                 const std::size_t last = std::min(end * chunk_columns, w);
                 double* scratch = m.columns.empty() ? nullptr : m.columns[chunk].get();
                 solve_columns(plan, first, last - first, plane + first, w, 1, scratch);
               });
  parallel_for(threads, row_pairs(h), [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    const std::size_t first = 2 * begin;
    const std::size_t last = std::min(2 * end, h);
    backward_rows(plan, first, last - first, plane + first * w, w, out + first * w, w,
                  m.rows[chunk].get());
  });
}

std::size_t add_saturating(std::size_t a, std::size_t b) {
  return b > SIZE_MAX - a ? SIZE_MAX : a + b;
}

std::size_t multiply_saturating(std::size_t a, std::size_t b) {
  return a != 0 && b > SIZE_MAX / a ? SIZE_MAX : a * b;
}

}  // namespace

std::size_t solver_work_bytes(int width, int height, int threads) {
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  constexpr std::size_t d = sizeof(double);
  std::size_t bytes = multiply_saturating(multiply_saturating(w, h), d);
  bytes = add_saturating(bytes, solve_plan_bytes(width, height));
  bytes = add_saturating(bytes, row_workers(threads, h) * d * row_worker_doubles(width, height));
  return add_saturating(bytes,
                        column_workers(threads, w, h) * d * column_scratch_doubles(width, height));
}

void reconstruct_from_gradients(int width, int height, const float* gx, const float* gy, float* out,
                                int threads) {
  solve(allocate_work(width, height, threads), gx, gy, out, threads);
}

void reconstruct_from_gradients_exact(int width, int height, const float* gx, const float* gy,
                                      double* out, int threads) {
  solve(allocate_work(width, height, threads), gx, gy, out, threads);
}

void reconstruct_from_gradients(int width, int height, const double* gx, const double* gy,
                                double* out, int threads) {
  solve(allocate_work(width, height, threads, eigenvalue_pi::exact), gx, gy, out, threads);
}

void reconstruct_from_gradients_zeroing_outside(int width, int height, float* gx, float* gy,
                                                float* out, int threads) {
  const in_memory_work m = allocate_work(width, height, threads);
  const std::size_t w = m.plan.width;
  const std::size_t h = m.plan.height;
  for (std::size_t k = 0; k < h; ++k) gx[k * w + (w - 1)] = 0.0f;
  std::fill_n(gy + (h - 1) * w, w, 0.0f);
  solve(m, gx, gy, out, threads);
}
