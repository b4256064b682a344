/*
 * Forms forward differences of float rows and the backward-difference divergence of a field,
 * handing float fields to the shared line loops and summing double fields here.
 */
#include "solver/gradients.h"

#include "solver/line_loops.h"

void horizontal_differences(const float* row, float* gx_row, std::size_t w) {
  for (std::size_t l = 0; l + 1 < w; ++l) {
    // Widening one operand makes the subtraction run in double, so the store is the only
    // deliberate rounding to float.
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

void divergence_row(const double* gx, const double* gy, std::size_t w, std::size_t h, std::size_t k,
                    double* div_row) {
  const double* x = gx + k * w;
  // Null marks a neighbour row outside the field, so gy's last row is never read.
  const double* below = k + 1 == h ? nullptr : gy + k * w;
  const double* above = k == 0 ? nullptr : gy + (k - 1) * w;
  for (std::size_t l = 0; l < w; ++l) {
    const double y = (below == nullptr ? 0.0 : below[l]) - (above == nullptr ? 0.0 : above[l]);
    // With w = 3, gy all zero and x = {1, 2, 9}, the row becomes 1, 1, -2; the 9 is never used.
    const double right = l + 1 == w ? 0.0 : x[l];
    const double left = l == 0 ? 0.0 : x[l - 1];
    div_row[l] = y + (right - left);
  }
}
