#include "solver/gradients.h"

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
