#include "solver/gradients.h"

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
  // The value each element of the zeroed accumulator starts from, and every gradient value
  // outside the field: spelt as the same float, so the sums and their signed zeros are those of
  // a plane whose outside entries were set to 0.
  constexpr float zero = 0.0f;
  const float* gx_row = gx + k * w;
  const float* gy_row = gy + k * w;
  const bool last_row = k + 1 == h;
  if (k == 0) {
    for (std::size_t l = 0; l < w; ++l) {
      const float below = last_row ? zero : gy_row[l];
      div_row[l] = round_to_float(static_cast<double>(below) + zero);
    }
  } else {
    const float* gy_above = gy_row - w;
    for (std::size_t l = 0; l < w; ++l) {
      const float below = last_row ? zero : gy_row[l];
      div_row[l] = round_to_float((static_cast<double>(below) - gy_above[l]) + zero);
    }
  }
  const std::size_t last = w - 1;
  div_row[0] = round_to_float(static_cast<double>(last == 0 ? zero : gx_row[0]) + div_row[0]);
  for (std::size_t l = 1; l < last; ++l) {
    div_row[l] = round_to_float((static_cast<double>(gx_row[l]) - gx_row[l - 1]) + div_row[l]);
  }
  if (last > 0) {
    div_row[last] = round_to_float((static_cast<double>(zero) - gx_row[last - 1]) + div_row[last]);
  }
}
