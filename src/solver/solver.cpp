#include "solver/solver.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

#include "parallel/parallel_for.h"
#include "solver/aligned_buffer.h"
#include "solver/gradients.h"
#include "solver/real_fft.h"

// The cosine transforms are FFTW's unnormalised REDFT10 (DCT-II) and REDFT01 (DCT-III), computed
// through a real FFT of the same length (Makhoul's method): FFTW runs its real FFTs with SIMD,
// its r2r kinds without. For a length-n sequence x, let v be its even-indexed samples in order
// followed by its odd-indexed samples reversed, V the real FFT of v and w_m = exp(-i pi m / 2n):
//   REDFT10: X[m] = 2 Re(w_m V[m]),  X[n - m] = -2 Im(w_m V[m]),  m = 0 .. n/2;
//   REDFT01: U[m] = conj(w_m) (X[m] - i X[n - m]) with X[n] = 0, then the inverse real FFT of U,
//            un-permuted the same way, is the transform.
// The rows are transformed two at a time in cache (a pair shares one complex transform when the
// length takes Bluestein's path); the columns a block at a time, gathered into a small scratch,
// transformed forward, divided by the eigenvalues and transformed back there before being
// scattered. Row pairs and column blocks are split over the threads; which pair or block a
// thread takes never changes the arithmetic done on it.

namespace {

// Not the full-precision pi: the eigenvalues are defined with this constant.
constexpr double pi_approx = 3.14159265;

// Columns gathered per block: two cache lines of every row. Even, so that paired columns never
// straddle two blocks.
constexpr int block_columns = 16;

// Carves cache-line aligned pieces out of one allocation.
struct carver {
  std::size_t at = 0;
  std::size_t take(std::size_t count) {
    const std::size_t start = at;
    at += round_to_line(count);
    return start;
  }
};

// Tables every thread reads.
struct table_layout {
  std::size_t row_twiddles;  // W / 2 + 1 cosines, then as many sines
  std::size_t col_twiddles;  // H / 2 + 1 cosines, then as many sines
  std::size_t column_terms;  // W eigenvalue terms
  std::size_t row_terms;     // H eigenvalue terms
  std::size_t total;
};

// One thread's scratch for a pair of rows.
struct row_layout {
  std::size_t row[2];       // W doubles each: a row's divergence, later its backward transform
  std::size_t permuted[2];  // W doubles each: the row's samples in the real FFT's order
  std::size_t spectrum[2];  // W / 2 + 1 complex values each
  std::size_t work;         // the row transform's work buffer
  std::size_t total;
};

// One thread's scratch for a block of columns.
struct column_layout {
  std::size_t block;         // block_columns columns of block_stride doubles
  std::size_t block_stride;  // H rounded up to a cache line
  std::size_t spectrum[2];   // H / 2 + 1 complex values each
  std::size_t work;          // the column transform's work buffer
  std::size_t total;
};

table_layout tables_for(std::size_t w, std::size_t h) {
  carver c;
  table_layout t{};
  t.row_twiddles = c.take(2 * (w / 2 + 1));
  t.col_twiddles = c.take(2 * (h / 2 + 1));
  t.column_terms = c.take(w);
  t.row_terms = c.take(h);
  t.total = c.at;
  return t;
}

// A one-row image has no second row to pair, and a one-column image no second column: the
// second set of pieces then shares the first's place, and is never touched.
row_layout rows_for(std::size_t w, std::size_t h) {
  carver c;
  row_layout r{};
  const std::size_t lines = h > 1 ? 2 : 1;
  for (std::size_t i = 0; i < lines; ++i) r.row[i] = c.take(w);
  for (std::size_t i = 0; i < lines; ++i) r.permuted[i] = c.take(w);
  for (std::size_t i = 0; i < lines; ++i) r.spectrum[i] = c.take(2 * (w / 2 + 1));
  if (lines == 1) {
    r.row[1] = r.row[0];
    r.permuted[1] = r.permuted[0];
    r.spectrum[1] = r.spectrum[0];
  }
  r.work = c.take(real_fft_work_doubles(w, method_for_length(w)));
  r.total = c.at;
  return r;
}

column_layout columns_for(std::size_t w, std::size_t h) {
  carver c;
  column_layout s{};
  s.block_stride = round_to_line(h);
  s.block = c.take(std::min(static_cast<std::size_t>(block_columns), w) * s.block_stride);
  s.spectrum[0] = c.take(2 * (h / 2 + 1));
  s.spectrum[1] = w > 1 ? c.take(2 * (h / 2 + 1)) : s.spectrum[0];
  s.work = c.take(real_fft_work_doubles(h, method_for_length(h)));
  s.total = c.at;
  return s;
}

std::size_t row_pairs(std::size_t h) { return (h + 1) / 2; }
std::size_t column_blocks(std::size_t w) {
  return (w + static_cast<std::size_t>(block_columns) - 1) /
         static_cast<std::size_t>(block_columns);
}

// A one-row image has columns of length 1, whose transforms reduce to a scaling: no block
// scratch and no column threads are needed.
std::size_t row_workers(int threads, std::size_t h) { return chunk_count(threads, row_pairs(h)); }
std::size_t column_workers(int threads, std::size_t w, std::size_t h) {
  return h == 1 ? 0 : chunk_count(threads, column_blocks(w));
}

// Allowance for what FFTW's planner allocates: the direct plans' twiddles and buffers, or for
// Bluestein's path the two complex plans of length m. Measured with mallinfo2 around planning
// (see real_fft_plan_bytes). What FFTW's planner keeps from call to call (its table of solved
// problems) is small and inside the fixed part of that allowance.
std::size_t plan_bytes(std::size_t w, std::size_t h) {
  return real_fft_plan_bytes(w, method_for_length(w)) +
         real_fft_plan_bytes(h, method_for_length(h));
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

// Where sample k of a length-n sequence lands in that order.
std::size_t permuted_position(std::size_t k, std::size_t n) {
  return k % 2 == 0 ? k / 2 : n - 1 - k / 2;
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

struct solve_context {
  float* gx;
  float* gy;
  double* buf;  // W x H
  std::size_t w;
  std::size_t h;
  const double* tables;
  table_layout t;
  const real_fft* row_fft;
  const real_fft* column_fft;
};

// Rows 2p and 2p + 1 (when there is one): the divergence, then the forward transform, with the
// coefficients stored into buf.
void forward_row_pair(const solve_context& c, std::size_t pair, double* scratch,
                      const row_layout& r) {
  const std::size_t w = c.w;
  const std::size_t k0 = 2 * pair;
  const bool two = k0 + 1 < c.h;
  for (std::size_t i = 0; i < (two ? 2U : 1U); ++i) {
    divergence_row(c.gx, c.gy, w, k0 + i, scratch + r.row[i]);
    permute(scratch + r.row[i], scratch + r.permuted[i], w);
  }
  forward_pair(*c.row_fft, scratch + r.permuted[0], two ? scratch + r.permuted[1] : nullptr,
               scratch + r.spectrum[0], scratch + r.spectrum[1], scratch + r.work);
  for (std::size_t i = 0; i < (two ? 2U : 1U); ++i) {
    coefficients_from_spectrum(scratch + r.spectrum[i], c.tables + c.t.row_twiddles,
                               c.buf + (k0 + i) * w, w);
  }
}

// Columns [l0, l0 + count): gathered in the real FFT's order, transformed forward in pairs,
// divided by the eigenvalues, transformed back and scattered. The permutation and its inverse
// are folded into the gather and the scatter.
void solve_column_block(const solve_context& c, std::size_t l0, double* scratch,
                        const column_layout& s) {
  const std::size_t w = c.w;
  const std::size_t h = c.h;
  const std::size_t count = std::min(static_cast<std::size_t>(block_columns), w - l0);
  const std::size_t stride = s.block_stride;
  double* block = scratch + s.block;
  for (std::size_t k = 0; k < h; ++k) {
    const std::size_t p = permuted_position(k, h);
    const double* src = c.buf + k * w + l0;
    for (std::size_t j = 0; j < count; ++j) block[j * stride + p] = src[j];
  }
  const double* col_twiddles = c.tables + c.t.col_twiddles;
  const double* row_terms = c.tables + c.t.row_terms;
  const double* column_terms = c.tables + c.t.column_terms;
  double* s0 = scratch + s.spectrum[0];
  double* s1 = scratch + s.spectrum[1];
  for (std::size_t j = 0; j < count; j += 2) {
    const bool two = j + 1 < count;
    double* x0 = block + j * stride;
    double* x1 = two ? x0 + stride : nullptr;
    forward_pair(*c.column_fft, x0, x1, s0, s1, scratch + s.work);
    divide_column_spectrum(s0, col_twiddles, row_terms, column_terms[l0 + j], l0 + j == 0, h);
    if (two) {
      divide_column_spectrum(s1, col_twiddles, row_terms, column_terms[l0 + j + 1], false, h);
    }
    backward_pair(*c.column_fft, s0, two ? s1 : nullptr, x0, x1, scratch + s.work);
  }
  for (std::size_t k = 0; k < h; ++k) {
    const std::size_t p = permuted_position(k, h);
    double* dst = c.buf + k * w + l0;
    for (std::size_t j = 0; j < count; ++j) dst[j] = block[j * stride + p];
  }
}

// The column pass of a one-row image: a length-1 column's forward transform is the identity,
// its REDFT10 coefficient twice its value and its backward transform the identity again, so
// this is exactly what the general pass computes.
void solve_unit_columns(const solve_context& c, std::size_t begin, std::size_t end) {
  const double* row_terms = c.tables + c.t.row_terms;
  const double* column_terms = c.tables + c.t.column_terms;
  for (std::size_t l = begin; l < end; ++l) {
    c.buf[l] = l == 0 ? 0.0 : (2.0 * c.buf[l]) / ((row_terms[0] + column_terms[l]) - 2.0);
  }
}

// A forward and a backward unnormalised transform multiply each dimension by twice its length.
double scale_of_solve() {
  return (static_cast<double>(image_height) * static_cast<double>(image_width)) * 4.0;
}

// Rows 2p and 2p + 1: the backward transform of their coefficients, scaled and un-permuted into
// out.
template <typename T>
void backward_row_pair(const solve_context& c, std::size_t pair, T* out, double* scratch,
                       const row_layout& r) {
  const std::size_t w = c.w;
  const std::size_t k0 = 2 * pair;
  const bool two = k0 + 1 < c.h;
  const double* row_twiddles = c.tables + c.t.row_twiddles;
  for (std::size_t i = 0; i < (two ? 2U : 1U); ++i) {
    spectrum_from_coefficients(c.buf + (k0 + i) * w, row_twiddles, scratch + r.spectrum[i], w);
  }
  backward_pair(*c.row_fft, scratch + r.spectrum[0], two ? scratch + r.spectrum[1] : nullptr,
                scratch + r.row[0], scratch + r.row[1], scratch + r.work);
  const double d = scale_of_solve();
  const std::size_t evens = (w + 1) / 2;
  for (std::size_t i = 0; i < (two ? 2U : 1U); ++i) {
    const double* row = scratch + r.row[i];
    T* dst = out + (k0 + i) * w;
    for (std::size_t j = 0; j < evens; ++j) dst[2 * j] = static_cast<T>(row[j] / d);
    for (std::size_t j = 0; j < w / 2; ++j) dst[2 * j + 1] = static_cast<T>(row[w - 1 - j] / d);
  }
}

// The whole solve. Every plan is made here, before any worker starts: FFTW's planner is not
// thread-safe, its execute functions are.
template <typename T>
void solve_into(float* gx, float* gy, T* out, int threads) {
  const std::size_t w = static_cast<std::size_t>(image_width);
  const std::size_t h = static_cast<std::size_t>(image_height);
  const real_fft row_fft = make_real_fft(w, method_for_length(w));
  const real_fft column_fft = make_real_fft(h, method_for_length(h));

  const table_layout t = tables_for(w, h);
  const double_buffer tables = allocate_doubles(t.total);
  fill_twiddles(static_cast<int>(w), tables.get() + t.row_twiddles);
  fill_twiddles(static_cast<int>(h), tables.get() + t.col_twiddles);
  // The eigenvalue of coefficient [k][l] is (row_terms[k] + column_terms[l]) - 2: the same
  // expression, in the same order, as evaluating it whole for every coefficient.
  const int W = image_width;
  const int H = image_height;
  double* column_terms = tables.get() + t.column_terms;
  for (int l = 0; l < W; ++l) column_terms[l] = 2.0 * std::cos((l * pi_approx) / W) - 2.0;
  double* row_terms = tables.get() + t.row_terms;
  for (int k = 0; k < H; ++k) row_terms[k] = 2.0 * std::cos((k * pi_approx) / H);

  const row_layout r = rows_for(w, h);
  const column_layout s = columns_for(w, h);
  std::vector<double_buffer> row_scratch(row_workers(threads, h));
  for (double_buffer& b : row_scratch) b = allocate_doubles(r.total);
  std::vector<double_buffer> column_scratch(column_workers(threads, w, h));
  for (double_buffer& b : column_scratch) b = allocate_doubles(s.total);
  const double_buffer buf = allocate_doubles(w * h);

  for (std::size_t k = 0; k < h; ++k) gx[k * w + (w - 1)] = 0.0f;
  std::fill_n(gy + (h - 1) * w, w, 0.0f);

  const solve_context c{gx, gy, buf.get(), w, h, tables.get(), t, &row_fft, &column_fft};
  parallel_for(threads, row_pairs(h), [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) forward_row_pair(c, p, row_scratch[chunk].get(), r);
  });
  if (h == 1) {
    parallel_for(threads, w, [&](std::size_t /*chunk*/, std::size_t begin, std::size_t end) {
      solve_unit_columns(c, begin, end);
    });
  } else {
    parallel_for(threads, column_blocks(w),
                 [&](std::size_t chunk, std::size_t begin, std::size_t end) {
                   for (std::size_t b = begin; b < end; ++b) {
                     solve_column_block(c, b * static_cast<std::size_t>(block_columns),
                                        column_scratch[chunk].get(), s);
                   }
                 });
  }
  parallel_for(threads, row_pairs(h), [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) {
      backward_row_pair(c, p, out, row_scratch[chunk].get(), r);
    }
  });
}

}  // namespace

std::size_t solver_work_bytes(int width, int height, int threads) {
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t h = static_cast<std::size_t>(height);
  const std::size_t doubles = w * h + tables_for(w, h).total +
                              row_workers(threads, h) * rows_for(w, h).total +
                              column_workers(threads, w, h) * columns_for(w, h).total;
  return sizeof(double) * doubles + real_fft_table_bytes(w, method_for_length(w)) +
         real_fft_table_bytes(h, method_for_length(h)) + plan_bytes(w, h);
}

void reconstruct_from_gradients(float* gx, float* gy, float* out, int threads) {
  solve_into(gx, gy, out, threads);
}

void reconstruct_from_gradients_exact(float* gx, float* gy, double* out, int threads) {
  solve_into(gx, gy, out, threads);
}
