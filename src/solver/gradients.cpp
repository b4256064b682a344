#include "solver/gradients.h"

#include <cmath>

#include "solver/line_loops.h"

void horizontal_differences(const float* row, float* gx_row, std::size_t w) {
  for (std::size_t l = 0; l + 1 < w; ++l) {
    gx_row[l] = round_to_float(static_cast<double>(row[l + 1]) - row[l]);
  }
  gx_row[w - 1] = 0.0f;
}

void vertical_differences(const float* row, const float* below, float* gy_row, std::size_t w) {
  for (std::size_t l = 0; l < w; ++l) {
    gy_row[l] = round_to_float(static_cast<double>(below[l]) - row[l]);
  }
}

void divergence_row(const float* gx, const float* gy, std::size_t w, std::size_t h, std::size_t k,
                    double* div_row) {
  divergence_line(best_loop_set(), gx, gy, w, h, k, div_row);
}

double integrability_residual(const float* f, const float* gx, const float* gy, std::size_t w,
                              std::size_t h) {
  double sum = 0.0;
  for (std::size_t k = 0; k < h; ++k) {
    const float* row = f + k * w;
    for (std::size_t l = 0; l + 1 < w; ++l) {
      const double d = (static_cast<double>(row[l + 1]) - row[l]) - gx[k * w + l];
      sum += d * d;
    }
  }
  for (std::size_t k = 0; k + 1 < h; ++k) {
    const float* row = f + k * w;
    for (std::size_t l = 0; l < w; ++l) {
      const double d = (static_cast<double>(row[w + l]) - row[l]) - gy[k * w + l];
      sum += d * d;
    }
  }
  const auto wd = static_cast<double>(w);
  const auto hd = static_cast<double>(h);
  const double count = (wd - 1.0) * hd + wd * (hd - 1.0);
  return count == 0.0 ? 0.0 : std::sqrt(sum / count);
}
