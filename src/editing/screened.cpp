#include <cstddef>

#include "editing/poisson.h"
#include "roundtrip/gradient_solve.h"
#include "roundtrip/plane_solve.h"
#include "roundtrip/workspace.h"

// The screened solve over the shared pass driver (roundtrip/plane_solve.h): (Laplacian - lambda)
// f = div g - lambda d, each row's right-hand side formed straight from the gx, gy and data
// planes in double precision just before its transform, the columns divided by
// (eigenvalue - lambda). Its work memory is the Poisson solve's table (gradient_solve_workspace),
// which editing_work_bytes gives for this path.

namespace {

void screened(int width, int height, const float* gx, const float* gy, const float* data,
              double screen, float* out, int threads) {
  const auto w = static_cast<std::size_t>(width);
  const workspace table = gradient_solve_workspace(width, height, threads);
  const auto plane = allocate<double>(table, buffer_name::work_plane, made_by::driver);
  divergence_source source;
  source.gx_plane = gx;
  source.gy_plane = gy;
  source.screen = screen;
  source.data = [=](std::size_t k, const float* /*extra*/) { return data + k * w; };
  solve_in_plane_packed(width, height, threads, plane.get(), table, source, out);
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
