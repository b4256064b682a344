/*
 * Rebuilds an image from its gradient field by solving a discrete Poisson equation with cosine
 * transforms. Both entry points run one shared solve, which forms the divergence in float,
 * transforms it in double, divides by the eigenvalues and transforms back. They differ only in
 * whether the scaled result is narrowed to float.
 */
#include "reference_solver.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace {

struct plan_destroyer {
  void operator()(fftw_plan p) const { fftw_destroy_plan(p); }
};
using plan_ptr = std::unique_ptr<std::remove_pointer_t<fftw_plan>, plan_destroyer>;

constexpr double pi_approx = 3.14159265;

// Runs the whole solve and leaves the unscaled solution in spatial (W x H).
void solve_unscaled(int W, int H, float* gx, float* gy, float* out, std::vector<double>& spatial) {
  const std::size_t n = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
  const auto at = [W](int k, int l) {
    return static_cast<std::size_t>(k) * static_cast<std::size_t>(W) + static_cast<std::size_t>(l);
  };

  std::vector<double> eigen(n);
  std::vector<double> coef(n);
  spatial.assign(n, 0.0);
  // The plans keep these pointers, so neither vector may be resized before the last execute.
  // FFTW_ESTIMATE leaves the arrays untouched while planning.
  const plan_ptr forward(fftw_plan_r2r_2d(H, W, spatial.data(), coef.data(), FFTW_REDFT10,
                                          FFTW_REDFT10, FFTW_ESTIMATE));
  const plan_ptr backward(fftw_plan_r2r_2d(H, W, coef.data(), spatial.data(), FFTW_REDFT01,
                                           FFTW_REDFT01, FFTW_ESTIMATE));
  if (!forward || !backward) throw std::bad_alloc();

  std::fill(out, out + n, 0.0f);

  // Must precede the divergence loops: with zeros here each row's differences telescope to 0, up
  // to rounding, as a solution requires.
  for (int k = 0; k < H; ++k) gx[at(k, W - 1)] = 0.0f;
  for (int l = 0; l < W; ++l) gy[at(H - 1, l)] = 0.0f;

  for (int l = 0; l < W; ++l) {
    out[at(0, l)] = static_cast<float>(static_cast<double>(gy[at(0, l)]) + out[at(0, l)]);
  }
  for (int k = 1; k < H; ++k) {
    for (int l = 0; l < W; ++l) {
      // Subtracts and adds in double, then rounds once to float per store.
      out[at(k, l)] = static_cast<float>((static_cast<double>(gy[at(k, l)]) - gy[at(k - 1, l)]) +
                                         out[at(k, l)]);
    }
  }
  for (int k = 0; k < H; ++k) {
    out[at(k, 0)] = static_cast<float>(static_cast<double>(gx[at(k, 0)]) + out[at(k, 0)]);
  }
  for (int k = 0; k < H; ++k) {
    for (int l = 1; l < W; ++l) {
      out[at(k, l)] = static_cast<float>((static_cast<double>(gx[at(k, l)]) - gx[at(k, l - 1)]) +
                                         out[at(k, l)]);
    }
  }

  std::copy(out, out + n, spatial.begin());
  fftw_execute(forward.get());

  for (int k = 0; k < H; ++k) {
    for (int l = 0; l < W; ++l) {
      const double a = 2.0 * std::cos((l * pi_approx) / W) - 2.0;
      // For W = H = 2, k = 0, l = 1: a is -2 and the eigenvalue 2 - 2 - 2 = -2.
      eigen[at(k, l)] = (2.0 * std::cos((k * pi_approx) / H) + a) - 2.0;
    }
  }

  // The eigenvalue at index 0 is 0, so the mean is undetermined; it is set to 0 and the division
  // skipped.
  coef[0] = 0.0;
  for (std::size_t i = 1; i < n; ++i) coef[i] /= eigen[i];

  fftw_execute(backward.get());
}

double scale_of_solve(int W, int H) {
  // FFTW's unnormalised REDFT10 and REDFT01 pair multiplies by 2H and 2W, so 3 x 2 gives 24.
  return (static_cast<double>(H) * static_cast<double>(W)) * 4.0;
}

}  // namespace

void reference_reconstruct(int w, int h, float* gx, float* gy, float* out) {
  std::vector<double> spatial;
  solve_unscaled(w, h, gx, gy, out, spatial);
  const double d = scale_of_solve(w, h);
  for (std::size_t i = 0; i < spatial.size(); ++i) out[i] = static_cast<float>(spatial[i] / d);
}

void reference_reconstruct_exact(int w, int h, float* gx, float* gy, double* out) {
  std::vector<double> spatial;
  // The divergence is still rounded to float here, so both functions transform identical input.
  std::vector<float> divergence(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  solve_unscaled(w, h, gx, gy, divergence.data(), spatial);
  const double d = scale_of_solve(w, h);
  for (std::size_t i = 0; i < spatial.size(); ++i) out[i] = spatial[i] / d;
}
