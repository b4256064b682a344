/*
 * Solves for an image from its gradient planes, allocating the double work plane that the solve
 * runs in. Each public function describes its input as a divergence_source and passes it to one
 * shared template, which checks the size, builds the table, allocates the plane and lets
 * solve_in_plane_packed write out. The type of out selects the precision of the result, and the
 * plane is released on return.
 */
#include "roundtrip/gradient_solve.h"

#include <algorithm>
#include <stdexcept>
#include <type_traits>

#include "roundtrip/plane_solve.h"

namespace {

// Has to run before the table is built, since gradient_solve_workspace turns a side below 1 into 0
// instead of refusing it.
void check_size(int width, int height) {
  if (width < 1 || height < 1) throw std::invalid_argument("a plane below 1 x 1");
}

// One solve over a plane of its own: a float field's rows straight from its planes, or a double
// field's, whose eigenvalues take pi itself (pi is only read for a double result).
template <class T>
void solve(int width, int height, const divergence_source& source, T* out, int threads,
           eigenvalue_pi pi = eigenvalue_pi::command) {
  check_size(width, height);
  const workspace table = gradient_solve_workspace(width, height, threads);
  const auto plane = allocate<double>(table, buffer_name::work_plane, made_by::driver);
  if constexpr (std::is_same_v<T, double>) {
    solve_in_plane_packed(width, height, threads, plane.get(), table, source, out, pi);
  } else {
    solve_in_plane_packed(width, height, threads, plane.get(), table, source, out);
  }
}

// The source borrows the planes, so they must stay alive until the solve returns.
divergence_source planes_source(const float* gx, const float* gy) {
  divergence_source source;
  source.gx_plane = gx;
  source.gy_plane = gy;
  return source;
}

}  // namespace

workspace gradient_solve_workspace(int width, int height, int threads) {
  const std::size_t w = width < 1 ? 0 : static_cast<std::size_t>(width);
  const std::size_t h = height < 1 ? 0 : static_cast<std::size_t>(height);
  workspace t;
  t.push_back(table_row<double>(buffer_name::work_plane, made_by::driver, w * h));
  if (w * h > 0) append_solve_buffers(&t, width, height, threads, 0);
  return t;
}

std::size_t solver_work_bytes(int width, int height, int threads) {
  return workspace_bytes(gradient_solve_workspace(width, height, threads));
}

void reconstruct_from_gradients(int width, int height, const float* gx, const float* gy, float* out,
                                int threads) {
  solve(width, height, planes_source(gx, gy), out, threads);
}

// Keeps the default eigenvalue_pi::command, as the float solve does; passing exact here would
// break the match between the two results.
void reconstruct_from_gradients_exact(int width, int height, const float* gx, const float* gy,
                                      double* out, int threads) {
  solve(width, height, planes_source(gx, gy), out, threads);
}

void reconstruct_from_gradients(int width, int height, const double* gx, const double* gy,
                                double* out, int threads) {
  divergence_source source;
  source.gx_plane64 = gx;
  source.gy_plane64 = gy;
  solve(width, height, source, out, threads, eigenvalue_pi::exact);
}

void reconstruct_from_gradients_zeroing_outside(int width, int height, float* gx, float* gy,
                                                float* out, int threads) {
  // Comes before the zeroing so that a solve that throws leaves gx and gy untouched.
  solve(width, height, planes_source(gx, gy), out, threads);
  // The solve reads neither outside; where out is gx or gy, it holds the result.
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  if (out != gx) {
    // One element a row, the last: for a 3 x 2 field this clears gx[2] and gx[5], and the fill
    // below clears gy[3] to gy[5].
    for (std::size_t k = 0; k < h; ++k) gx[k * w + (w - 1)] = 0.0f;
  }
  if (out != gy) std::fill_n(gy + (h - 1) * w, w, 0.0f);
}
