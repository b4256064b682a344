#include "solver.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>
#include <numbers>
#include <type_traits>

#include "gradients.h"

// The cosine transforms are FFTW's unnormalised REDFT10 (DCT-II) and REDFT01 (DCT-III), computed
// through a real FFT of the same length (Makhoul's method): FFTW runs its real FFTs with SIMD,
// its r2r kinds without. For a length-n sequence x, let v be its even-indexed samples in order
// followed by its odd-indexed samples reversed, V the real FFT of v and w_m = exp(-i pi m / 2n):
//   REDFT10: X[m] = 2 Re(w_m V[m]),  X[n - m] = -2 Im(w_m V[m]),  m = 0 .. n/2;
//   REDFT01: U[m] = conj(w_m) (X[m] - i X[n - m]) with X[n] = 0, then the inverse real FFT of U,
//            un-permuted the same way, is the transform.
// The rows are transformed one at a time in cache; the columns a block at a time, gathered
// into a small scratch, transformed forward, divided by the eigenvalues and transformed back
// there before being scattered.

namespace {

struct plan_destroyer {
  void operator()(fftw_plan p) const { fftw_destroy_plan(p); }
};
using plan_ptr = std::unique_ptr<std::remove_pointer_t<fftw_plan>, plan_destroyer>;

// 64 bytes: a cache line, and enough for any of FFTW's SIMD code paths.
constexpr std::align_val_t buffer_alignment{64};
constexpr std::size_t doubles_per_line = 8;

struct aligned_deleter {
  void operator()(double* p) const { ::operator delete[](p, buffer_alignment); }
};
using double_buffer = std::unique_ptr<double[], aligned_deleter>;

// Uninitialised on purpose: every element is written before it is read, and pages not yet
// written stay out of the resident set.
double_buffer allocate_doubles(std::size_t count) {
  return double_buffer(
      static_cast<double*>(::operator new[](count * sizeof(double), buffer_alignment)));
}

std::size_t round_to_line(std::size_t count) {
  return (count + doubles_per_line - 1) / doubles_per_line * doubles_per_line;
}

// Not the full-precision pi: the eigenvalues are defined with this constant.
constexpr double pi_approx = 3.14159265;

// Columns gathered per block: two cache lines of every row.
constexpr int block_columns = 16;

// The scratch of one call, carved out of one allocation. Every piece starts on a cache line,
// so all the block's columns share one alignment and FFTW may run one plan on any of them.
struct scratch_layout {
  std::size_t row;           // W doubles: a row's divergence, later its backward transform
  std::size_t permuted;      // W doubles: the row's samples in the real FFT's order
  std::size_t spectrum;      // max(W, H) / 2 + 1 complex values
  std::size_t block;         // block_columns columns of block_stride doubles
  std::size_t block_stride;  // H rounded up to a cache line
  std::size_t row_twiddles;  // W / 2 + 1 cosines, then as many sines
  std::size_t col_twiddles;  // H / 2 + 1 cosines, then as many sines
  std::size_t column_terms;  // W eigenvalue terms
  std::size_t row_terms;     // H eigenvalue terms
  std::size_t total;
};

scratch_layout layout_for(int width, int height) {
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t h = static_cast<std::size_t>(height);
  const std::size_t block = static_cast<std::size_t>(std::min(block_columns, width));
  scratch_layout s{};
  std::size_t at = 0;
  const auto take = [&at](std::size_t count) {
    const std::size_t start = at;
    at += round_to_line(count);
    return start;
  };
  s.block_stride = round_to_line(h);
  s.row = take(w);
  s.permuted = take(w);
  s.spectrum = take(2 * (std::max(w, h) / 2 + 1));
  s.block = take(block * s.block_stride);
  s.row_twiddles = take(2 * (w / 2 + 1));
  s.col_twiddles = take(2 * (h / 2 + 1));
  s.column_terms = take(w);
  s.row_terms = take(h);
  s.total = at;
  return s;
}

fftw_complex* as_complex(double* p) { return reinterpret_cast<fftw_complex*>(p); }

plan_ptr checked(fftw_plan p) {
  if (p == nullptr) throw std::bad_alloc();
  return plan_ptr(p);
}

// cos and sin of pi m / 2n for m = 0 .. n/2: w_m = cos - i sin.
void fill_twiddles(int n, double* table) {
  const int half = n / 2 + 1;
  for (int m = 0; m < half; ++m) {
    const double angle = (std::numbers::pi * m) / (2.0 * n);
    table[m] = std::cos(angle);
    table[half + m] = std::sin(angle);
  }
}

// v: the even-indexed samples of x in order, then the odd-indexed ones reversed.
void permute(const double* x, double* v, std::size_t n) {
  const std::size_t evens = (n + 1) / 2;
  for (std::size_t j = 0; j < evens; ++j) v[j] = x[2 * j];
  for (std::size_t j = 0; j < n / 2; ++j) v[n - 1 - j] = x[2 * j + 1];
}

// REDFT10 coefficients from the real FFT of the permuted sequence.
void coefficients_from_spectrum(const double* spectrum, const double* twiddles, double* x,
                                std::size_t n) {
  const std::size_t half = n / 2 + 1;
  const double* c = twiddles;
  const double* s = twiddles + half;
  x[0] = 2.0 * spectrum[0];
  std::size_t m = 1;
  for (; 2 * m < n; ++m) {
    const double re = spectrum[2 * m];
    const double im = spectrum[2 * m + 1];
    x[m] = 2.0 * (c[m] * re + s[m] * im);
    x[n - m] = -2.0 * (c[m] * im - s[m] * re);
  }
  if (2 * m == n) x[m] = 2.0 * (c[m] * spectrum[2 * m] + s[m] * spectrum[2 * m + 1]);
}

// The half spectrum whose inverse real FFT, un-permuted, is the REDFT01 of x.
void spectrum_from_coefficients(const double* x, const double* twiddles, double* spectrum,
                                std::size_t n) {
  const std::size_t half = n / 2 + 1;
  const double* c = twiddles;
  const double* s = twiddles + half;
  spectrum[0] = x[0];
  spectrum[1] = 0.0;
  std::size_t m = 1;
  for (; 2 * m < n; ++m) {
    const double a = x[m];
    const double b = x[n - m];
    spectrum[2 * m] = c[m] * a + s[m] * b;
    spectrum[2 * m + 1] = s[m] * a - c[m] * b;
  }
  if (2 * m == n) {
    spectrum[2 * m] = (c[m] + s[m]) * x[m];
    spectrum[2 * m + 1] = 0.0;
  }
}

// One column, from the real FFT of its permuted samples, in place: forms the REDFT10
// coefficients, divides each by its eigenvalue (dropping coefficient [0][0], the free additive
// constant, which gives the zero-mean solution) and turns them into the half spectrum of the
// backward transform.
void divide_column_spectrum(double* spectrum, const double* twiddles, const double* row_terms,
                            double column_term, bool first_column, std::size_t n) {
  const std::size_t half = n / 2 + 1;
  const double* c = twiddles;
  const double* s = twiddles + half;
  const auto eigen = [&](std::size_t m) { return (row_terms[m] + column_term) - 2.0; };
  spectrum[0] = first_column ? 0.0 : (2.0 * spectrum[0]) / eigen(0);
  spectrum[1] = 0.0;
  std::size_t m = 1;
  for (; 2 * m < n; ++m) {
    const double re = spectrum[2 * m];
    const double im = spectrum[2 * m + 1];
    const double a = (2.0 * (c[m] * re + s[m] * im)) / eigen(m);
    const double b = (-2.0 * (c[m] * im - s[m] * re)) / eigen(n - m);
    spectrum[2 * m] = c[m] * a + s[m] * b;
    spectrum[2 * m + 1] = s[m] * a - c[m] * b;
  }
  if (2 * m == n) {
    const double a = (2.0 * (c[m] * spectrum[2 * m] + s[m] * spectrum[2 * m + 1])) / eigen(m);
    spectrum[2 * m] = (c[m] + s[m]) * a;
    spectrum[2 * m + 1] = 0.0;
  }
}

// Everything before the backward row transforms: leaves in buf (W x H) the coefficients
// divided by the eigenvalues and transformed back along the columns.
void solve_to_row_coefficients(float* gx, float* gy, double* buf, double* scratch,
                               const scratch_layout& s, fftw_plan row_forward,
                               fftw_plan column_forward, fftw_plan column_backward) {
  const int W = image_width;
  const int H = image_height;
  const std::size_t w = static_cast<std::size_t>(W);
  const std::size_t h = static_cast<std::size_t>(H);
  double* row = scratch + s.row;
  double* permuted = scratch + s.permuted;
  double* spectrum = scratch + s.spectrum;
  double* block = scratch + s.block;
  const double* row_twiddles = scratch + s.row_twiddles;
  const double* col_twiddles = scratch + s.col_twiddles;
  const double* column_terms = scratch + s.column_terms;
  const double* row_terms = scratch + s.row_terms;

  for (std::size_t k = 0; k < h; ++k) gx[k * w + (w - 1)] = 0.0f;
  std::fill_n(gy + (h - 1) * w, w, 0.0f);

  // Rows: the divergence, then the forward transform, one row at a time in cache.
  for (int k = 0; k < H; ++k) {
    divergence_row(gx, gy, w, static_cast<std::size_t>(k), row);
    permute(row, permuted, w);
    fftw_execute(row_forward);
    coefficients_from_spectrum(spectrum, row_twiddles, buf + static_cast<std::size_t>(k) * w, w);
  }

  // Columns, a block at a time; the permutation of the real FFT's order and its inverse are
  // folded into the gather and the scatter.
  const std::size_t stride = s.block_stride;
  for (std::size_t l0 = 0; l0 < w; l0 += static_cast<std::size_t>(block_columns)) {
    const std::size_t count = std::min(static_cast<std::size_t>(block_columns), w - l0);
    for (std::size_t k = 0; k < h; ++k) {
      const std::size_t p = k % 2 == 0 ? k / 2 : h - 1 - k / 2;
      const double* src = buf + k * w + l0;
      for (std::size_t j = 0; j < count; ++j) block[j * stride + p] = src[j];
    }
    for (std::size_t j = 0; j < count; ++j) {
      double* column = block + j * stride;
      fftw_execute_dft_r2c(column_forward, column, as_complex(spectrum));
      divide_column_spectrum(spectrum, col_twiddles, row_terms, column_terms[l0 + j], l0 + j == 0,
                             h);
      fftw_execute_dft_c2r(column_backward, as_complex(spectrum), column);
    }
    for (std::size_t k = 0; k < h; ++k) {
      const std::size_t p = k % 2 == 0 ? k / 2 : h - 1 - k / 2;
      double* dst = buf + k * w + l0;
      for (std::size_t j = 0; j < count; ++j) dst[j] = block[j * stride + p];
    }
  }
}

// A forward and a backward unnormalised transform multiply each dimension by twice its length.
double scale_of_solve() {
  return (static_cast<double>(image_height) * static_cast<double>(image_width)) * 4.0;
}

// The whole solve; the backward row transforms write the scaled result straight into out.
template <typename T>
void solve_into(float* gx, float* gy, T* out) {
  const int W = image_width;
  const int H = image_height;
  const std::size_t w = static_cast<std::size_t>(W);
  const scratch_layout s = layout_for(W, H);
  const double_buffer buf = allocate_doubles(w * static_cast<std::size_t>(H));
  const double_buffer scratch_buffer = allocate_doubles(s.total);
  double* scratch = scratch_buffer.get();
  double* row = scratch + s.row;
  fftw_complex* spectrum = as_complex(scratch + s.spectrum);
  double* block = scratch + s.block;

  const plan_ptr row_forward =
      checked(fftw_plan_dft_r2c_1d(W, scratch + s.permuted, spectrum, FFTW_ESTIMATE));
  const plan_ptr row_backward = checked(fftw_plan_dft_c2r_1d(W, spectrum, row, FFTW_ESTIMATE));
  const plan_ptr column_forward = checked(fftw_plan_dft_r2c_1d(H, block, spectrum, FFTW_ESTIMATE));
  const plan_ptr column_backward = checked(fftw_plan_dft_c2r_1d(H, spectrum, block, FFTW_ESTIMATE));

  fill_twiddles(W, scratch + s.row_twiddles);
  fill_twiddles(H, scratch + s.col_twiddles);
  // The eigenvalue of coefficient [k][l] is (row_terms[k] + column_terms[l]) - 2: the same
  // expression, in the same order, as evaluating it whole for every coefficient.
  double* column_terms = scratch + s.column_terms;
  for (int l = 0; l < W; ++l) column_terms[l] = 2.0 * std::cos((l * pi_approx) / W) - 2.0;
  double* row_terms = scratch + s.row_terms;
  for (int k = 0; k < H; ++k) row_terms[k] = 2.0 * std::cos((k * pi_approx) / H);

  solve_to_row_coefficients(gx, gy, buf.get(), scratch, s, row_forward.get(), column_forward.get(),
                            column_backward.get());

  const double d = scale_of_solve();
  const double* row_twiddles = scratch + s.row_twiddles;
  const std::size_t evens = (w + 1) / 2;
  for (std::size_t k = 0; k < static_cast<std::size_t>(H); ++k) {
    spectrum_from_coefficients(buf.get() + k * w, row_twiddles, scratch + s.spectrum, w);
    fftw_execute(row_backward.get());
    T* dst = out + k * w;
    for (std::size_t j = 0; j < evens; ++j) dst[2 * j] = static_cast<T>(row[j] / d);
    for (std::size_t j = 0; j < w / 2; ++j) dst[2 * j + 1] = static_cast<T>(row[w - 1 - j] / d);
  }
}

}  // namespace

std::size_t solver_work_bytes(int width, int height, int /*threads*/) {
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  return sizeof(double) * (n + layout_for(width, height).total);
}

void reconstruct_from_gradients(float* gx, float* gy, float* out, int /*threads*/) {
  solve_into(gx, gy, out);
}

void reconstruct_from_gradients_exact(float* gx, float* gy, double* out, int /*threads*/) {
  solve_into(gx, gy, out);
}
