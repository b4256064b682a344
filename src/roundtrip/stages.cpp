#include "roundtrip/stages.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "netpbm/samples.h"
#include "roundtrip/convert.h"
#include "solver/gradients.h"

namespace {

// The smallest sample of a piece; a whole-number scan vectorises where the float rule would not.
template <int Bytes>
unsigned smallest_sample(const std::uint8_t* samples, std::size_t count) {
  unsigned m = Bytes == 2 ? 0xffffu : 0xffu;
  for (std::size_t i = 0; i < count; ++i) m = std::min(m, load_sample<Bytes>(samples, i));
  return m;
}

// image_value's arithmetic where the loops can inline it: image_value itself is an exported
// function, which a shared library's callers may interpose, so the compiler calls it once a
// sample instead of vectorising the loops around it.
float value_of(unsigned sample, float input_minimum) {
  return round_to_float(static_cast<double>(static_cast<float>(sample)) - input_minimum);
}

template <int Bytes>
float value_at(const std::uint8_t* samples, std::size_t i, float input_minimum) {
  return value_of(load_sample<Bytes>(samples, i), input_minimum);
}

// The forward differences of rows [0, rows), row k's floats at row_at(k), which may reuse the
// memory of row k - 2: rows are asked for in order, each once, and two are in use at a time.
template <class RowAt>
void gradients_of_rows(const RowAt& row_at, std::size_t w, std::size_t rows, bool row_below,
                       float* gx, float* gy) {
  const float* row = row_at(0);
  for (std::size_t k = 0; k < rows; ++k) {
    horizontal_differences(row, gx + k * w, w);
    if (k + 1 == rows && !row_below) {
      std::fill_n(gy + k * w, w, 0.0f);
      break;
    }
    const float* below = row_at(k + 1);
    vertical_differences(row, below, gy + k * w, w);
    row = below;
  }
}

// The float image's rows formed from the samples, alternating between the two scratch rows.
template <int Bytes>
void sample_gradients(const std::uint8_t* samples, float input_minimum, std::size_t w,
                      std::size_t rows, bool row_below, float* gx, float* gy, float* scratch) {
  const auto row_at = [&](std::size_t k) {
    float* dst = scratch + (k % 2) * w;
    for (std::size_t l = 0; l < w; ++l) dst[l] = value_at<Bytes>(samples, k * w + l, input_minimum);
    return static_cast<const float*>(dst);
  };
  gradients_of_rows(row_at, w, rows, row_below, gx, gy);
}

template <int Bytes>
void store_wrapped(std::uint8_t* samples, std::size_t i, float v) {
  if constexpr (Bytes == 1) {
    samples[i] = wrap_to_byte(v);
  } else {
    store_sample16(samples + 2 * i, wrap_to_sample16(v));
  }
}

template <int Bytes>
void shift_and_compare_samples(std::uint8_t* __restrict samples, float input_minimum,
                               float* __restrict reconstruction, float reconstruction_minimum,
                               float* __restrict difference, std::uint8_t* __restrict errors,
                               std::size_t count) {
  // Four distinct buffers: saying so lets the loop vectorise.
  for (std::size_t i = 0; i < count; ++i) {
    const float v = value_at<Bytes>(samples, i, input_minimum);
    const float x = round_to_float(static_cast<double>(reconstruction[i]) - reconstruction_minimum);
    reconstruction[i] = x;
    store_wrapped<Bytes>(samples, i, x);
    const float d = round_to_float(static_cast<double>(v) - x);
    difference[i] = d;
    store_wrapped<Bytes>(errors, i, d);
  }
}

}  // namespace

float input_minimum(const std::uint8_t* samples, int sample_bytes, std::size_t count, float start) {
  if (count == 0) return start;
  const unsigned m =
      sample_bytes == 2 ? smallest_sample<2>(samples, count) : smallest_sample<1>(samples, count);
  return running_minimum(start, static_cast<float>(m));
}

float plane_minimum(const float* values, std::size_t count, float start) {
  // The rule's result is the least value (NaNs never win; a NaN start always does), and of
  // several equal ones the last: equal floats have equal bits except +0 and -0. So the least
  // value is found in independent lanes, which vectorise, and a least value of zero is then
  // given the sign of the last zero (or left as the start when no value is zero).
  constexpr std::size_t lanes = 16;
  if (count < 4 * lanes || std::isnan(start)) {
    float m = start;
    for (std::size_t i = 0; i < count; ++i) m = running_minimum(m, values[i]);
    return m;
  }
  // GCC's and Clang's vector types: the select below is the rule, four lanes at a time.
  using four = float __attribute__((vector_size(16)));
  four lane[lanes / 4];
  for (four& l : lane) l = four{start, start, start, start};
  std::size_t i = 0;
  for (; i + lanes <= count; i += lanes) {
    for (std::size_t j = 0; j < lanes / 4; ++j) {
      four v;
      std::memcpy(&v, values + i + 4 * j, sizeof v);
      lane[j] = v <= lane[j] ? v : lane[j];
    }
  }
  float m = start;
  for (; i < count; ++i) m = running_minimum(m, values[i]);
  for (const four& l : lane) {
    for (int j = 0; j < 4; ++j) m = running_minimum(m, l[j]);
  }
  if (m != 0.0f) return m;
  for (std::size_t k = count; k > 0; --k) {
    if (values[k - 1] == 0.0f) return values[k - 1];
  }
  return start;
}

float image_value(unsigned sample, float input_minimum) { return value_of(sample, input_minimum); }

void image_values(const std::uint8_t* samples, int sample_bytes, float input_minimum,
                  std::size_t count, float* values) {
  if (sample_bytes == 2) {
    for (std::size_t i = 0; i < count; ++i) values[i] = value_at<2>(samples, i, input_minimum);
  } else {
    for (std::size_t i = 0; i < count; ++i) values[i] = value_at<1>(samples, i, input_minimum);
  }
}

void image_gradients(const std::uint8_t* samples, int sample_bytes, float input_minimum,
                     std::size_t width, std::size_t rows, bool row_below, float* gx, float* gy,
                     float* scratch) {
  if (rows == 0) return;
  if (sample_bytes == 2) {
    sample_gradients<2>(samples, input_minimum, width, rows, row_below, gx, gy, scratch);
  } else {
    sample_gradients<1>(samples, input_minimum, width, rows, row_below, gx, gy, scratch);
  }
}

void plane_gradients(const float* plane, std::size_t width, std::size_t rows, bool row_below,
                     float* gx, float* gy) {
  if (rows == 0) return;
  gradients_of_rows([=](std::size_t k) { return plane + k * width; }, width, rows, row_below, gx,
                    gy);
}

void shift_and_compare(std::uint8_t* samples, int sample_bytes, float input_minimum,
                       float* reconstruction, float reconstruction_minimum, float* difference,
                       std::uint8_t* error_samples, std::size_t count) {
  if (sample_bytes == 2) {
    shift_and_compare_samples<2>(samples, input_minimum, reconstruction, reconstruction_minimum,
                                 difference, error_samples, count);
  } else {
    shift_and_compare_samples<1>(samples, input_minimum, reconstruction, reconstruction_minimum,
                                 difference, error_samples, count);
  }
}

// Differences come in runs of exact zeros where the reconstruction is exact to the last bit,
// which is most of an image: a zero adds +0, which leaves every sum as it is but -0 (which
// becomes +0) and NaN (which a conversion may quieten), so a run of them is skipped. Runs are
// checked a vector at a time, without a branch per value.
constexpr std::size_t zero_run = 16;

bool all_zero(const float* d) {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < zero_run; ++i) {
    bits |= std::bit_cast<std::uint32_t>(d[i]) & 0x7fffffffu;
  }
  return bits == 0;
}

float squared_error_sum(const float* difference, std::size_t count, float partial) {
  float sum = partial;
  const auto add = [&sum](float d) {
    sum = round_to_float(static_cast<double>(sum) + static_cast<double>(d) * d);
  };
  std::size_t i = 0;
  for (; i + zero_run <= count; i += zero_run) {
    const bool kept_by_zero = !std::isnan(sum) && !(sum == 0.0f && std::signbit(sum));
    if (kept_by_zero && all_zero(difference + i)) continue;
    for (std::size_t j = i; j < i + zero_run; ++j) add(difference[j]);
  }
  for (; i < count; ++i) add(difference[i]);
  return sum;
}

float mean_square_error(float squared_error_sum, std::size_t pixels) {
  return squared_error_sum / static_cast<float>(pixels);
}

void shift_to_minimum(float* values, std::size_t count, float minimum) {
  for (std::size_t i = 0; i < count; ++i) {
    values[i] = round_to_float(static_cast<double>(values[i]) - minimum);
  }
}

double row_residual_sum(const float* f, const float* gx, std::size_t width, std::size_t rows,
                        double partial) {
  double sum = partial;
  for (std::size_t k = 0; k < rows; ++k) {
    const float* row = f + k * width;
    const float* g = gx + k * width;
    for (std::size_t l = 0; l + 1 < width; ++l) {
      const double d = (static_cast<double>(row[l + 1]) - row[l]) - g[l];
      sum += d * d;
    }
  }
  return sum;
}

double column_residual_row(const float* row, const float* below, const float* gy_row,
                           std::size_t width, double partial) {
  double sum = partial;
  for (std::size_t l = 0; l < width; ++l) {
    const double d = (static_cast<double>(below[l]) - row[l]) - gy_row[l];
    sum += d * d;
  }
  return sum;
}

double column_residual_sum(const float* f, const float* gy, std::size_t width, std::size_t rows,
                           double partial) {
  double sum = partial;
  for (std::size_t k = 0; k < rows; ++k) {
    const float* row = f + k * width;
    sum = column_residual_row(row, row + width, gy + k * width, width, sum);
  }
  return sum;
}

double integrability_residual_of_sum(double sum, std::size_t width, std::size_t height) {
  const auto w = static_cast<double>(width);
  const auto h = static_cast<double>(height);
  const double count = (w - 1.0) * h + w * (h - 1.0);
  return count == 0.0 ? 0.0 : std::sqrt(sum / count);
}

double field_residual(const float* f, const float* gx, const float* gy, std::size_t width,
                      std::size_t height) {
  if (height == 0) return 0.0;
  const double rows = row_residual_sum(f, gx, width, height, 0.0);
  return integrability_residual_of_sum(column_residual_sum(f, gy, width, height - 1, rows), width,
                                       height);
}
