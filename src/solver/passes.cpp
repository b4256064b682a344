#include "solver/passes.h"

// Streaming stores are x86's (SSE2); elsewhere the plane is written through the caches.
#if defined(__x86_64__) || defined(__i386__)
#define GRADSOLVE_STREAMS 1
#include <emmintrin.h>
#else
#define GRADSOLVE_STREAMS 0
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <string>

#include "solver/line_loops.h"

// The cosine transforms are FFTW's unnormalised REDFT10 (DCT-II) and REDFT01 (DCT-III), computed
// through a real FFT of the same length (Makhoul's method): FFTW runs its real FFTs with SIMD,
// its r2r kinds without. For a length-n sequence x, let v be its even-indexed samples in order
// followed by its odd-indexed samples reversed, V the real FFT of v and w_m = exp(-i pi m / 2n):
//   REDFT10: X[m] = 2 Re(w_m V[m]),  X[n - m] = -2 Im(w_m V[m]),  m = 0 .. n/2;
//   REDFT01: U[m] = conj(w_m) (X[m] - i X[n - m]) with X[n] = 0, then the inverse real FFT of U,
//            un-permuted the same way, is the transform.
// Rows are transformed two at a time (a pair shares one complex transform when the length takes
// Bluestein's path); columns a block at a time, gathered into the scratch in the real FFT's
// order, transformed forward in pairs, divided by the eigenvalues and transformed back there
// before being scattered.

namespace {

// Not the full-precision pi: the eigenvalues are defined with this constant.
constexpr double pi_approx = 3.14159265;

// Columns gathered per block: two cache lines of every row of a row-major plane. Even, so that
// paired columns never straddle two blocks.
constexpr std::size_t block_columns = 16;

// Carves cache-line aligned pieces out of one allocation, each an odd number of lines long
// (separate_lines), so that lines read and written side by side do not fall into the same
// cache sets.
struct carver {
  std::size_t at = 0;
  std::size_t take(std::size_t count) {
    const std::size_t start = at;
    at += separate_lines(count);
    return start;
  }
};

// A one-row plane has no second row to pair, and a one-column plane no second column: the
// second set of pieces then shares the first's place, and is never touched.
row_scratch_layout rows_for(std::size_t w, std::size_t h) {
  carver c;
  row_scratch_layout r{};
  const std::size_t lines = h > 1 ? 2 : 1;
  for (std::size_t i = 0; i < lines; ++i) r.permuted[i] = c.take(w);
  for (std::size_t i = 0; i < lines; ++i) r.spectrum[i] = c.take(2 * (w / 2 + 1));
  if (lines == 1) {
    r.permuted[1] = r.permuted[0];
    r.spectrum[1] = r.spectrum[0];
  }
  r.work = c.take(real_fft_work_doubles(w, method_for_length(w)));
  r.total = c.at;
  return r;
}

column_scratch_layout columns_for(std::size_t w, std::size_t h) {
  if (h == 1) return {};
  carver c;
  column_scratch_layout s{};
  s.block_stride = separate_lines(h);
  s.block = c.take(std::min(block_columns, w) * s.block_stride);
  s.spectrum[0] = c.take(2 * (h / 2 + 1));
  s.spectrum[1] = w > 1 ? c.take(2 * (h / 2 + 1)) : s.spectrum[0];
  s.work = c.take(real_fft_work_doubles(h, method_for_length(h)));
  s.total = c.at;
  return s;
}

// The plan's own tables, in doubles.
struct table_layout {
  std::size_t row_twiddles;
  std::size_t column_twiddles;
  std::size_t column_terms;
  std::size_t row_terms;
  std::size_t total;
};

table_layout tables_for(std::size_t w, std::size_t h) {
  carver c;
  table_layout t{};
  t.row_twiddles = c.take(2 * (w / 2 + 1));
  t.column_twiddles = c.take(2 * (h / 2 + 1));
  t.column_terms = c.take(w);
  t.row_terms = c.take(h);
  t.total = c.at;
  return t;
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

// The scratch from its first cache-line boundary on: FFTW runs a plan only on arrays aligned as
// the ones it was made on (solver/aligned_buffer.h), whatever the caller's buffer.
double* line_aligned(double* scratch) {
  const std::uintptr_t line = doubles_per_line * sizeof(double);
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(scratch);
  return scratch + ((line - at % line) % line) / sizeof(double);
}

// Where sample k of a length-n sequence lands in permuted order.
std::size_t permuted_position(std::size_t k, std::size_t n) {
  return k % 2 == 0 ? k / 2 : n - 1 - k / 2;
}

// The eigenvalue of coefficient [k][l] is (row_terms[k] + column_terms[l]) - 2: the same
// expression, in the same order, as evaluating it whole for every coefficient.
double eigenvalue(double row_term, double column_term) { return (row_term + column_term) - 2.0; }

// Column l's coefficient [0][0] is the free constant, set to 0, in the Poisson solve alone: a
// screened solve divides it by -lambda.
bool zeroes_constant(const solve_plan& plan, std::size_t l) { return l == 0 && plan.screen == 0.0; }

// ---- Bluestein's path ------------------------------------------------------------------------
//
// On Bluestein's path a pair of lines is one complex sequence x0 + i x1, and the passes fold
// their own steps into the loops on either side of each convolution (solver/line_loops.h): the
// permutation and the chirp into the loop that fills the work buffer; the outer chirp, the split
// into the two half spectra, the cosine transforms' twiddles and, on the column pass, the
// division by the eigenvalues into the loop that reads it.

// forward_rows' pair (or last row).
void forward_rows_bluestein(const solve_plan& plan, const double* in0, const double* in1,
                            double* out0, double* out1, double* work) {
  const real_fft& f = plan.row_fft;
  const double* chirp = f.chirp.get();
  chirp_rows(plan.loops, chirp, in0, in1, work, f.n);
  bluestein_convolve(f, work);
  coefficients_from_convolution(plan.loops, chirp, plan.tables.get() + plan.row_twiddles, work,
                                out0, out1, f.n);
}

// backward_rows' pair (or last row): in0 (and in1) are read whole before out0 (and out1) are
// written.
template <typename T>
void backward_rows_bluestein(const solve_plan& plan, const double* in0, const double* in1, T* out0,
                             T* out1, double* work) {
  const real_fft& f = plan.row_fft;
  const double* chirp = f.chirp.get();
  chirp_coefficients(plan.loops, chirp, plan.tables.get() + plan.row_twiddles, in0, in1, work, f.n);
  bluestein_convolve(f, work);
  rows_from_convolution(plan.loops, chirp, work, plan.scale, out0, out1, f.n);
}

// The column pair's (or last column's) division between its two convolutions.
void divide_columns_bluestein(const solve_plan& plan, std::size_t l, bool pair, double* work) {
  const real_fft& f = plan.column_fft;
  const double* column_terms = plan.tables.get() + plan.column_terms;
  bluestein_convolve(f, work);
  divide_convolution(plan.loops, f.chirp.get(), plan.tables.get() + plan.column_twiddles,
                     plan.tables.get() + plan.row_terms, column_terms[l],
                     pair ? column_terms[l + 1] : 0.0, zeroes_constant(plan, l), pair, work, f.n);
  bluestein_convolve(f, work);
}

// A pair of columns (or the last one) of the block, in place: x0 (and x1) in permuted order, l
// the first one's index in the plane.
void solve_columns_bluestein(const solve_plan& plan, std::size_t l, double* x0, double* x1,
                             double* work) {
  const real_fft& f = plan.column_fft;
  chirp_columns(plan.loops, f.chirp.get(), x0, x1, work, f.n);
  divide_columns_bluestein(plan, l, x1 != nullptr, work);
  columns_from_convolution(plan.loops, f.chirp.get(), work, x0, x1, f.n);
}

// The same for columns each contiguous in their natural order, in place without a block: the
// permutation folded into the loops as for rows (a division by 1 changes no bit).
void solve_contiguous_columns_bluestein(const solve_plan& plan, std::size_t l, double* x0,
                                        double* x1, double* work) {
  const real_fft& f = plan.column_fft;
  chirp_rows(plan.loops, f.chirp.get(), x0, x1, work, f.n);
  divide_columns_bluestein(plan, l, x1 != nullptr, work);
  rows_from_convolution(plan.loops, f.chirp.get(), work, 1.0, x0, x1, f.n);
}

[[noreturn]] void refuse_range(const char* pass, std::size_t first, std::size_t count,
                               std::size_t lines, const char* why) {
  throw std::invalid_argument(std::string(pass) + ": lines " + std::to_string(first) + " to " +
                              std::to_string(first + count) + " of " + std::to_string(lines) +
                              ": " + why);
}

// Lines 2p and 2p + 1 share a transform, so a range must keep every pair whole.
void check_range(const char* pass, std::size_t first, std::size_t count, std::size_t lines) {
  if (first > lines || count > lines - first) {
    refuse_range(pass, first, count, lines, "beyond the last line");
  }
  if (count == 0) return;
  if (first % 2 != 0) refuse_range(pass, first, count, lines, "an odd first line splits a pair");
  const std::size_t end = first + count;
  if (end % 2 != 0 && end != lines) {
    refuse_range(pass, first, count, lines, "an odd end before the last line splits a pair");
  }
}

// Rows of a row-major plane lie far apart, further than the hardware prefetchers look: the
// block's copies ask for the row this many rows ahead themselves. Measured on 4096 x 4096
// planes: 8 to 16 rows ahead halve the gather's time, beyond 32 it grows again.
constexpr std::size_t rows_ahead = 16;

// Planes from this size on are far larger than a cache, and the column pass's stores of whole
// cache lines go straight to memory (streaming stores) instead of first reading each line in:
// a third of the scatter's time on a 4096 x 4096 plane. Smaller planes stay in cache for the
// pass after.
constexpr std::size_t streaming_plane_bytes = std::size_t{32} << 20;

// Moves a block of count columns between the plane's layout and the block scratch, where column
// j lies at block + j * stride in the real FFT's order. The permutation and its inverse are
// folded into the two directions of this copy.
void gather_block(loop_set loops, const double* columns, std::size_t row_step,
                  std::size_t column_step, std::size_t count, std::size_t h, double* block,
                  std::size_t stride) {
  if (column_step == 1) {
    // Each row's segment is contiguous: whole blocks a tile of rows at a time, then one row at a
    // time.
    const std::size_t tiled =
        count == block_columns
            ? gather_block_tiles(loops, columns, row_step, h, block, stride, rows_ahead)
            : 0;
    for (std::size_t k = tiled; k < h; ++k) {
      const double* segment = columns + k * row_step;
      if (k + rows_ahead < h) {
        __builtin_prefetch(segment + rows_ahead * row_step);
        __builtin_prefetch(segment + rows_ahead * row_step + (count - 1));
      }
      const std::size_t p = permuted_position(k, h);
      for (std::size_t j = 0; j < count; ++j) block[j * stride + p] = segment[j];
    }
    return;
  }
  // Each column by itself: the even-indexed samples in order, then the odd-indexed ones reversed.
  const std::size_t evens = (h + 1) / 2;
  for (std::size_t j = 0; j < count; ++j) {
    const double* column = columns + j * column_step;
    double* v = block + j * stride;
    for (std::size_t e = 0; e < evens; ++e) v[e] = column[2 * e * row_step];
    for (std::size_t e = 0; e < h / 2; ++e) v[h - 1 - e] = column[(2 * e + 1) * row_step];
  }
}

#if GRADSOLVE_STREAMS
// Whether every row's segment of the block is whole cache lines, and the plane large enough to
// be worth streaming past the caches.
bool streams_rows(const double* columns, std::size_t row_step, std::size_t count, std::size_t h) {
  const bool whole_lines = reinterpret_cast<std::uintptr_t>(columns) % 64 == 0 &&
                           row_step % doubles_per_line == 0 && count % doubles_per_line == 0;
  return whole_lines && h * row_step * sizeof(double) >= streaming_plane_bytes;
}
#endif

void scatter_block(loop_set loops, double* columns, std::size_t row_step, std::size_t column_step,
                   std::size_t count, std::size_t h, const double* block, std::size_t stride) {
  if (column_step == 1) {
    const bool whole = count == block_columns;
#if GRADSOLVE_STREAMS
    if (streams_rows(columns, row_step, count, h)) {
      const std::size_t tiled =
          whole ? scatter_block_tiles(loops, columns, row_step, h, block, stride, true, rows_ahead)
                : 0;
      for (std::size_t k = tiled; k < h; ++k) {
        double* segment = columns + k * row_step;
        const std::size_t p = permuted_position(k, h);
        for (std::size_t j = 0; j < count; j += 2) {
          _mm_stream_pd(segment + j,
                        _mm_set_pd(block[(j + 1) * stride + p], block[j * stride + p]));
        }
      }
      // Streaming stores are weakly ordered: they must be visible before whoever reads the
      // plane next is told the pass is done.
      _mm_sfence();
      return;
    }
#endif
    const std::size_t tiled =
        whole ? scatter_block_tiles(loops, columns, row_step, h, block, stride, false, rows_ahead)
              : 0;
    for (std::size_t k = tiled; k < h; ++k) {
      double* segment = columns + k * row_step;
      if (k + rows_ahead < h) {
        __builtin_prefetch(segment + rows_ahead * row_step, 1);
        __builtin_prefetch(segment + rows_ahead * row_step + (count - 1), 1);
      }
      const std::size_t p = permuted_position(k, h);
      for (std::size_t j = 0; j < count; ++j) segment[j] = block[j * stride + p];
    }
    return;
  }
  const std::size_t evens = (h + 1) / 2;
  for (std::size_t j = 0; j < count; ++j) {
    double* column = columns + j * column_step;
    const double* v = block + j * stride;
    for (std::size_t e = 0; e < evens; ++e) column[2 * e * row_step] = v[e];
    for (std::size_t e = 0; e < h / 2; ++e) column[(2 * e + 1) * row_step] = v[h - 1 - e];
  }
}

// Columns [l0, l0 + count), count <= block_columns, l0 even.
void solve_column_block(const solve_plan& plan, std::size_t l0, std::size_t count, double* columns,
                        std::size_t row_step, std::size_t column_step, double* scratch) {
  const std::size_t h = plan.height;
  const column_scratch_layout& s = plan.columns;
  const bool bluestein = plan.column_fft.method == fft_method::bluestein;
  if (bluestein && row_step == 1) {
    for (std::size_t j = 0; j < count; j += 2) {
      double* x0 = columns + j * column_step;
      solve_contiguous_columns_bluestein(
          plan, l0 + j, x0, j + 1 < count ? x0 + column_step : nullptr, scratch + s.work);
    }
    return;
  }
  double* block = scratch + s.block;
  gather_block(plan.loops, columns, row_step, column_step, count, h, block, s.block_stride);
  const double* twiddles = plan.tables.get() + plan.column_twiddles;
  const double* row_terms = plan.tables.get() + plan.row_terms;
  const double* column_terms = plan.tables.get() + plan.column_terms;
  double* s0 = scratch + s.spectrum[0];
  double* s1 = scratch + s.spectrum[1];
  for (std::size_t j = 0; j < count; j += 2) {
    const bool two = j + 1 < count;
    double* x0 = block + j * s.block_stride;
    double* x1 = two ? x0 + s.block_stride : nullptr;
    if (bluestein) {
      solve_columns_bluestein(plan, l0 + j, x0, x1, scratch + s.work);
      continue;
    }
    forward_pair(plan.column_fft, x0, x1, s0, s1, scratch + s.work);
    divide_column_spectrum(plan.loops, s0, twiddles, row_terms, column_terms[l0 + j],
                           zeroes_constant(plan, l0 + j), h);
    if (two) {
      divide_column_spectrum(plan.loops, s1, twiddles, row_terms, column_terms[l0 + j + 1], false,
                             h);
    }
    backward_pair(plan.column_fft, s0, two ? s1 : nullptr, x0, x1, scratch + s.work);
  }
  scatter_block(plan.loops, columns, row_step, column_step, count, h, block, s.block_stride);
}

template <typename T>
void backward_rows_into(const solve_plan& plan, std::size_t first, std::size_t count,
                        const double* in, std::size_t in_stride, T* out, std::size_t out_stride,
                        double* scratch) {
  check_range("backward_rows", first, count, plan.height);
  scratch = line_aligned(scratch);
  const std::size_t w = plan.width;
  const row_scratch_layout& r = plan.rows;
  const double* twiddles = plan.tables.get() + plan.row_twiddles;
  const double d = plan.scale;
  if (w == 1) {
    // A length-1 row's backward transform is the identity: each value divided by d.
    for (std::size_t i = 0; i < count; ++i)
      out[i * out_stride] = static_cast<T>(in[i * in_stride] / d);
    return;
  }
  const bool bluestein = plan.row_fft.method == fft_method::bluestein;
  for (std::size_t i = 0; i < count; i += 2) {
    const std::size_t lines = i + 1 < count ? 2 : 1;
    if (bluestein) {
      const double* in0 = in + i * in_stride;
      T* out0 = out + i * out_stride;
      backward_rows_bluestein(plan, in0, lines == 2 ? in0 + in_stride : nullptr, out0,
                              lines == 2 ? out0 + out_stride : nullptr, scratch + r.work);
      continue;
    }
    for (std::size_t j = 0; j < lines; ++j) {
      spectrum_from_coefficients(plan.loops, in + (i + j) * in_stride, twiddles,
                                 scratch + r.spectrum[j], w);
    }
    // The inverse real FFT leaves each row in the permuted order, which the store undoes.
    backward_pair(plan.row_fft, scratch + r.spectrum[0],
                  lines == 2 ? scratch + r.spectrum[1] : nullptr, scratch + r.permuted[0],
                  scratch + r.permuted[1], scratch + r.work);
    for (std::size_t j = 0; j < lines; ++j) {
      unpermute_scaled(plan.loops, scratch + r.permuted[j], d, out + (i + j) * out_stride, w);
    }
  }
}

}  // namespace

solve_plan make_solve_plan(int width, int height, double screen, eigenvalue_pi pi) {
  if (width < 1 || height < 1) throw std::invalid_argument("solve plan: a size below 1");
  if (!(screen >= 0.0) || !std::isfinite(screen)) {
    throw std::invalid_argument("solve plan: a screen below 0 or not finite");
  }
  solve_plan plan;
  plan.screen = screen;
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  plan.width = w;
  plan.height = h;
  plan.row_fft = make_real_fft(w, method_for_length(w));
  plan.column_fft = make_real_fft(h, method_for_length(h));
  const table_layout t = tables_for(w, h);
  plan.tables = allocate_doubles(t.total);
  plan.row_twiddles = t.row_twiddles;
  plan.column_twiddles = t.column_twiddles;
  plan.column_terms = t.column_terms;
  plan.row_terms = t.row_terms;
  double* tables = plan.tables.get();
  fill_twiddles(width, tables + t.row_twiddles);
  fill_twiddles(height, tables + t.column_twiddles);
  // The index times the constant first, then divided by the length, as in the eigenvalue's
  // definition; int indices, as it is written.
  const double p = pi == eigenvalue_pi::command ? pi_approx : std::numbers::pi;
  double* column_terms = tables + t.column_terms;
  // x - 0.0 is x: an unscreened plan's terms are the Poisson solve's to the bit.
  for (int l = 0; l < width; ++l) {
    column_terms[l] = (2.0 * std::cos((l * p) / width) - 2.0) - screen;
  }
  double* row_terms = tables + t.row_terms;
  for (int k = 0; k < height; ++k) row_terms[k] = 2.0 * std::cos((k * p) / height);
  plan.scale = (static_cast<double>(height) * static_cast<double>(width)) * 4.0;
  plan.rows = rows_for(w, h);
  plan.columns = columns_for(w, h);
  plan.loops = best_loop_set();
  return plan;
}

// Measured with mallinfo2 around planning (see real_fft_plan_bytes). What FFTW's planner keeps
// from call to call (its table of solved problems) is small and inside the fixed part of that
// allowance.
std::size_t solve_plan_bytes(int width, int height) {
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  const fft_method row_method = method_for_length(w);
  const fft_method column_method = method_for_length(h);
  return sizeof(double) * tables_for(w, h).total + real_fft_table_bytes(w, row_method) +
         real_fft_table_bytes(h, column_method) + real_fft_plan_bytes(w, row_method) +
         real_fft_plan_bytes(h, column_method);
}

// A cache line of slack, for line_aligned.
std::size_t row_scratch_doubles(int width, int height) {
  return rows_for(static_cast<std::size_t>(width), static_cast<std::size_t>(height)).total +
         doubles_per_line;
}

std::size_t column_scratch_doubles(int width, int height) {
  const std::size_t total =
      columns_for(static_cast<std::size_t>(width), static_cast<std::size_t>(height)).total;
  return total == 0 ? 0 : total + doubles_per_line;
}

void forward_rows(const solve_plan& plan, std::size_t first, std::size_t count, const double* in,
                  std::size_t in_stride, double* out, std::size_t out_stride, double* scratch) {
  check_range("forward_rows", first, count, plan.height);
  scratch = line_aligned(scratch);
  const std::size_t w = plan.width;
  const row_scratch_layout& r = plan.rows;
  const double* twiddles = plan.tables.get() + plan.row_twiddles;
  if (w == 1) {
    // A length-1 row's REDFT10 coefficient is twice its value.
    for (std::size_t i = 0; i < count; ++i) out[i * out_stride] = 2.0 * in[i * in_stride];
    return;
  }
  const bool bluestein = plan.row_fft.method == fft_method::bluestein;
  for (std::size_t i = 0; i < count; i += 2) {
    const std::size_t lines = i + 1 < count ? 2 : 1;
    // Both rows are read before either is written, so the pass may run in place.
    if (bluestein) {
      const double* in0 = in + i * in_stride;
      double* out0 = out + i * out_stride;
      forward_rows_bluestein(plan, in0, lines == 2 ? in0 + in_stride : nullptr, out0,
                             lines == 2 ? out0 + out_stride : nullptr, scratch + r.work);
      continue;
    }
    for (std::size_t j = 0; j < lines; ++j) {
      permute_line(plan.loops, in + (i + j) * in_stride, scratch + r.permuted[j], w);
    }
    forward_pair(plan.row_fft, scratch + r.permuted[0],
                 lines == 2 ? scratch + r.permuted[1] : nullptr, scratch + r.spectrum[0],
                 scratch + r.spectrum[1], scratch + r.work);
    for (std::size_t j = 0; j < lines; ++j) {
      coefficients_from_spectrum(plan.loops, scratch + r.spectrum[j], twiddles,
                                 out + (i + j) * out_stride, w);
    }
  }
}

void solve_columns(const solve_plan& plan, std::size_t first, std::size_t count, double* columns,
                   std::size_t row_step, std::size_t column_step, double* scratch) {
  check_range("solve_columns", first, count, plan.width);
  if (plan.height == 1) {
    // A length-1 column's forward transform is the identity, its REDFT10 coefficient twice its
    // value and its backward transform the identity again: this is what a block computes.
    const double row_term = plan.tables[plan.row_terms];
    const double* column_terms = plan.tables.get() + plan.column_terms;
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t l = first + j;
      double& v = columns[j * column_step];
      v = zeroes_constant(plan, l) ? 0.0 : (2.0 * v) / eigenvalue(row_term, column_terms[l]);
    }
    return;
  }
  scratch = line_aligned(scratch);
  // Rows that keep one alignment (row_step whole lines) are cut into blocks on cache-line
  // boundaries: a block's row segments are then whole lines, read once and streamed out whole.
  // The first block takes the columns before the first boundary; blocks still start at even
  // columns, so pairs stay whole.
  std::size_t j = 0;
  const std::size_t past_line =
      reinterpret_cast<std::uintptr_t>(columns) / sizeof(double) % doubles_per_line;
  if (column_step == 1 && row_step % doubles_per_line == 0 && past_line % 2 == 0) {
    j = std::min((doubles_per_line - past_line) % doubles_per_line, count);
    if (j > 0) solve_column_block(plan, first, j, columns, row_step, column_step, scratch);
  }
  for (; j < count; j += block_columns) {
    solve_column_block(plan, first + j, std::min(block_columns, count - j),
                       columns + j * column_step, row_step, column_step, scratch);
  }
}

void backward_rows(const solve_plan& plan, std::size_t first, std::size_t count, const double* in,
                   std::size_t in_stride, float* out, std::size_t out_stride, double* scratch) {
  backward_rows_into(plan, first, count, in, in_stride, out, out_stride, scratch);
}

void backward_rows(const solve_plan& plan, std::size_t first, std::size_t count, const double* in,
                   std::size_t in_stride, double* out, std::size_t out_stride, double* scratch) {
  backward_rows_into(plan, first, count, in, in_stride, out, out_stride, scratch);
}
