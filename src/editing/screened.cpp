#include <algorithm>
#include <cstddef>
#include <vector>

#include "editing/poisson.h"
#include "parallel/parallel_for.h"
#include "roundtrip/gradient_solve.h"
#include "roundtrip/plane_solve.h"
#include "solver/aligned_buffer.h"
#include "solver/gradients.h"
#include "solver/passes.h"

// The screened solve over the shared passes: (Laplacian - lambda) f = div g - lambda d, the
// right-hand side formed a row pair at a time in double precision just before its transform,
// the columns divided by (eigenvalue - lambda) in solve_columns, by the shared pass driver's
// column split (roundtrip/plane_solve.h). Row pairs are split over the threads as in the Poisson
// solve; a line's arithmetic never depends on which thread takes it.

namespace {

void screened(int width, int height, const float* gx, const float* gy, const float* data,
              double screen, float* out, int threads) {
  const solve_plan plan = make_solve_plan(width, height, screen);
  const std::size_t w = plan.width;
  const std::size_t h = plan.height;
  const std::size_t pairs = (h + 1) / 2;
  const std::size_t stride = round_to_line(w);
  const std::size_t row_scratch = row_scratch_doubles(width, height);
  std::vector<double_buffer> rows(chunk_count(threads, pairs));
  for (double_buffer& b : rows) b = allocate_doubles(row_scratch + 2 * stride);
  const std::size_t column_stride = column_scratch_doubles(width, height);
  const double_buffer columns = allocate_doubles(
      std::max<std::size_t>(1, solve_column_workers(threads, w, h, column_layout::row_blocks)) *
      column_stride);
  const double_buffer plane_buffer = allocate_doubles(w * h);
  double* const plane = plane_buffer.get();
  parallel_for(threads, pairs, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    double* scratch = rows[chunk].get();
    double* rhs = scratch + row_scratch;
    for (std::size_t pair = begin; pair < end; ++pair) {
      const std::size_t k0 = 2 * pair;
      const std::size_t lines = std::min<std::size_t>(2, h - k0);
      for (std::size_t i = 0; i < lines; ++i) {
        double* row = rhs + i * stride;
        divergence_row(gx, gy, w, h, k0 + i, row);
        const float* d = data + (k0 + i) * w;
        for (std::size_t l = 0; l < w; ++l) row[l] -= screen * static_cast<double>(d[l]);
      }
      forward_rows(plan, k0, lines, rhs, stride, plane + k0 * w, w, scratch);
    }
  });
  solve_columns_split(plan, threads, column_layout::row_blocks, 0, w, plane, w, 1, columns.get(),
                      column_stride);
  parallel_for(threads, pairs, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    const std::size_t first = 2 * begin;
    const std::size_t last = std::min(2 * end, h);
    backward_rows(plan, first, last - first, plane + first * w, w, out + first * w, w,
                  rows[chunk].get());
  });
}

}  // namespace

void reconstruct_screened(int width, int height, const float* gx, const float* gy,
                          const float* data, double screen, float* out, int threads) {
  if (screen == 0.0) {
    reconstruct_from_gradients(width, height, gx, gy, out, threads);
    return;
  }
  screened(width, height, gx, gy, data, screen, out, threads);
}
