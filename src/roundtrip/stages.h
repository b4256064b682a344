#pragma once

// The numeric stages of the round trip between the read and the write, as free functions over
// plain buffers with the sizes as parameters: the input minimum, the gradients of the image, the
// reconstruction minimum, the shift and compare pass, the squared-error sum and the
// integrability residual. No printing, no files, no threads of their own, no state: a driver
// splits the work as it likes (threads over chunks, ranks over row slabs, a library caller over
// nothing) and calls these on each piece, and gets the same bits as one call over the whole,
// provided it joins the pieces as each function says.
//
// Every value stored into a float is rounded to single precision at that store
// (round_to_float). Samples are rasters as netpbm/samples.h holds them: sample_bytes (1 or 2)
// bytes a sample, the most significant first. Pointers name the first element of the piece;
// counts are in elements. Nothing allocates; every function is safe from any thread on buffers
// no other thread writes at the time.

#include <cstddef>
#include <cstdint>
#include <limits>

// ---- Minima ----------------------------------------------------------------------------------

// The running-minimum rule: v replaces the minimum m exactly when v <= m, so an equal value
// replaces it too (-0.0 after 0.0 wins) and NaN never does. Minima of consecutive pieces join by
// the same rule in index order: for any k, the minimum of [0, n) from start is
// running_minimum(minimum of [0, k) from start, minimum of [k, n) from start), and also the
// minimum of [k, n) from the minimum of [0, k).
constexpr float running_minimum(float minimum, float v) { return v <= minimum ? v : minimum; }

// Where the scans start. A one-byte input starts from 1000.0, above every byte, so its minimum
// is the smallest sample; a two-byte input from infinity, for the same reason; the
// reconstruction from 10000000.0, which a reconstruction's minimum lies below in practice.
constexpr float byte_input_minimum_start = 1000.0f;
constexpr float wide_input_minimum_start = std::numeric_limits<float>::infinity();
constexpr float reconstruction_minimum_start = 10000000.0f;
constexpr float input_minimum_start(int sample_bytes) {
  if (sample_bytes == 2) return wide_input_minimum_start;
  return byte_input_minimum_start;
}

// The minimum by the rule above of count samples, each taken as a float, continued from start.
// Samples are whole numbers, never NaN or -0.0, so this is the smaller of start and the
// smallest sample; an empty piece gives start.
float input_minimum(const std::uint8_t* samples, int sample_bytes, std::size_t count, float start);

// The minimum by the rule above of count floats, continued from start; an empty piece gives
// start.
float plane_minimum(const float* values, std::size_t count, float start);

// ---- The image and its gradients -------------------------------------------------------------

// The float image's value of a sample: the sample, as a float, less the input minimum.
float image_value(unsigned sample, float input_minimum);

// image_value of count samples, into values.
void image_values(const std::uint8_t* samples, int sample_bytes, float input_minimum,
                  std::size_t count, float* values);

// The forward-difference gradients (solver/gradients.h) of rows [first, first + rows) of a
// width-wide image whose values are image_value of the samples. samples holds those rows and,
// when row_below, the row after them, which the last row's vertical differences need; without
// it the piece ends the image and the last row of gy is 0. gx and gy receive rows x width values
// each. scratch holds image_gradient_scratch_rows x width floats: the float image is formed a row
// at a time in it (a row and the one below), never as a plane. Pieces may start at any row.
constexpr std::size_t image_gradient_scratch_rows = 2;
void image_gradients(const std::uint8_t* samples, int sample_bytes, float input_minimum,
                     std::size_t width, std::size_t rows, bool row_below, float* gx, float* gy,
                     float* scratch);

// The same gradients of rows [first, first + rows) of a width-wide float plane whose rows are
// given whole (row k at plane + k * width; the row below them too, when row_below): the
// library's gs_gradients. No scratch: the rows are read where they are.
void plane_gradients(const float* plane, std::size_t width, std::size_t rows, bool row_below,
                     float* gx, float* gy);

// ---- Shift and compare -----------------------------------------------------------------------

// The pass after the solve, for count pixels: each reconstruction value becomes itself less the
// reconstruction minimum; samples, which hold the input, receive that value's wrapped sample
// (roundtrip/convert.h); difference receives the image value less the shifted value, and
// error_samples that difference's wrapped sample. samples and error_samples hold count samples
// of sample_bytes bytes. The four buffers must not overlap. Pieces may start anywhere.
void shift_and_compare(std::uint8_t* samples, int sample_bytes, float input_minimum,
                       float* reconstruction, float reconstruction_minimum, float* difference,
                       std::uint8_t* error_samples, std::size_t count);

// The sum of the squares of count differences, one float sum in index order continued from
// partial: each square and addition in double, the sum stored back as a float. Its rounding is
// part of the printed figure, so pieces join only in order: the sum of [0, n) is the sum of
// [k, n) continued from the sum of [0, k).
float squared_error_sum(const float* difference, std::size_t count, float partial);

// The mean square error the report prints: the sum divided by the pixel count, in float.
float mean_square_error(float squared_error_sum, std::size_t pixels);

// values[i] = values[i] - minimum for count values: the gradient run's shift to minimum 0.
void shift_to_minimum(float* values, std::size_t count, float minimum);

// ---- The integrability residual --------------------------------------------------------------

// How far the field (gx, gy) of a width x height plane f is from being f's gradient: the root
// mean square, over the (width - 1) x height entries of gx and the width x (height - 1)
// entries of gy inside the field, of f's forward differences (in double, from the float values)
// minus the given gradients. 0 when the field has no entries.
//
// The sum runs in one order, every gx term row by row, then every gy term row by row, so pieces
// join in that order: row_residual_sum over all rows (piece after piece, each continued from the
// last), then column_residual_sum over rows 0 to height - 2 the same way, then
// integrability_residual_of_sum.
double row_residual_sum(const float* f, const float* gx, std::size_t width, std::size_t rows,
                        double partial);

// The gy terms of rows rows of f: f holds those rows and the one after them.
double column_residual_sum(const float* f, const float* gy, std::size_t width, std::size_t rows,
                           double partial);

// The gy terms of one row of f, whose next row is below (anywhere in memory): the same terms, in
// the same order, as column_residual_sum's for that row.
double column_residual_row(const float* row, const float* below, const float* gy_row,
                           std::size_t width, double partial);

double integrability_residual_of_sum(double sum, std::size_t width, std::size_t height);

// The three steps over the whole field at once.
double field_residual(const float* f, const float* gx, const float* gy, std::size_t width,
                      std::size_t height);
