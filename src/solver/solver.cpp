#include "solver.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace {

struct plan_destroyer {
  void operator()(fftw_plan p) const { fftw_destroy_plan(p); }
};
using plan_ptr = std::unique_ptr<std::remove_pointer_t<fftw_plan>, plan_destroyer>;

// Cache-line (and AVX-512) alignment, so FFTW may pick its SIMD code paths.
constexpr std::align_val_t buffer_alignment{64};

struct aligned_deleter {
  void operator()(double* p) const { ::operator delete[](p, buffer_alignment); }
};
using double_buffer = std::unique_ptr<double[], aligned_deleter>;

// Uninitialised on purpose: every element is written before it is read, and untouched pages
// stay out of the resident set.
double_buffer allocate_doubles(std::size_t count) {
  return double_buffer(
      static_cast<double*>(::operator new[](count * sizeof(double), buffer_alignment)));
}

// Not the full-precision pi: the eigenvalues are defined with this constant.
constexpr double pi_approx = 3.14159265;

int column_block_width() {
  static const int b = [] {
    const char* e = std::getenv("GRADSOLVE_BLOCK");
    return e != nullptr ? std::atoi(e) : 16;
  }();
  return b;
}

std::size_t scratch_doubles(int width, int height) {
  return static_cast<std::size_t>(std::min(column_block_width(), width)) *
         static_cast<std::size_t>(height);
}

// count transforms of length n, each contiguous, one after the other, in place.
plan_ptr make_rows_plan(int n, int count, double* data, fftw_r2r_kind kind) {
  plan_ptr p(fftw_plan_many_r2r(1, &n, count, data, nullptr, 1, n, data, nullptr, 1, n, &kind,
                                FFTW_ESTIMATE));
  if (!p) throw std::bad_alloc();
  return p;
}

// Divergence of the gradient field by backward differences, widened into buf. Each value goes
// through the same float stores as four separate accumulation passes into a zeroed float
// plane would: the gy difference first, then the gx difference added to it.
void divergence_into(float* gx, float* gy, double* buf, int W, int H) {
  const std::size_t w = static_cast<std::size_t>(W);
  for (int k = 0; k < H; ++k) gx[static_cast<std::size_t>(k) * w + (w - 1)] = 0.0f;
  std::fill_n(gy + static_cast<std::size_t>(H - 1) * w, w, 0.0f);

  // Both loops run over one row held in cache; the double row holds each float exactly.
  constexpr float zero = 0.0f;
  for (int k = 0; k < H; ++k) {
    const float* gx_row = gx + static_cast<std::size_t>(k) * w;
    const float* gy_row = gy + static_cast<std::size_t>(k) * w;
    double* row = buf + static_cast<std::size_t>(k) * w;
    if (k == 0) {
      for (std::size_t l = 0; l < w; ++l) {
        row[l] = static_cast<float>(static_cast<double>(gy_row[l]) + zero);
      }
    } else {
      const float* gy_above = gy_row - w;
      for (std::size_t l = 0; l < w; ++l) {
        row[l] = static_cast<float>((static_cast<double>(gy_row[l]) - gy_above[l]) + zero);
      }
    }
    row[0] = static_cast<float>(static_cast<double>(gx_row[0]) + row[0]);
    for (std::size_t l = 1; l < w; ++l) {
      row[l] = static_cast<float>((static_cast<double>(gx_row[l]) - gx_row[l - 1]) + row[l]);
    }
  }
}

// Column pass for columns [l0, l0 + count): gathers them into scratch as contiguous rows,
// runs the forward transform, divides by the eigenvalues, runs the backward transform and
// scatters them back.
void solve_columns(double* buf, double* scratch, int W, int H, int l0, int count,
                   const fftw_plan forward, const fftw_plan backward, const double* row_terms,
                   const double* column_terms) {
  const std::size_t w = static_cast<std::size_t>(W);
  const std::size_t h = static_cast<std::size_t>(H);
  const std::size_t c = static_cast<std::size_t>(count);
  for (std::size_t k = 0; k < h; ++k) {
    const double* src = buf + k * w + static_cast<std::size_t>(l0);
    for (std::size_t j = 0; j < c; ++j) scratch[j * h + k] = src[j];
  }
  fftw_execute(forward);
  for (std::size_t j = 0; j < c; ++j) {
    double* col = scratch + j * h;
    const double a = column_terms[static_cast<std::size_t>(l0) + j];
    for (std::size_t k = 0; k < h; ++k) col[k] /= (row_terms[k] + a) - 2.0;
  }
  // Coefficient 0 is the free additive constant; dropping it gives the zero-mean solution.
  if (l0 == 0) scratch[0] = 0.0;
  fftw_execute(backward);
  for (std::size_t k = 0; k < h; ++k) {
    double* dst = buf + k * w + static_cast<std::size_t>(l0);
    for (std::size_t j = 0; j < c; ++j) dst[j] = scratch[j * h + k];
  }
}

// The whole solve on buf (W x H): divergence, forward transform, division by the eigenvalues,
// backward transform. Leaves the unscaled solution in buf.
void solve_unscaled(float* gx, float* gy, double* buf) {
  const int W = image_width;
  const int H = image_height;
  const int block = std::min(column_block_width(), W);
  const double_buffer scratch = allocate_doubles(scratch_doubles(W, H));

  const plan_ptr rows_forward = make_rows_plan(W, H, buf, FFTW_REDFT10);
  const plan_ptr rows_backward = make_rows_plan(W, H, buf, FFTW_REDFT01);
  const plan_ptr block_forward = make_rows_plan(H, block, scratch.get(), FFTW_REDFT10);
  const plan_ptr block_backward = make_rows_plan(H, block, scratch.get(), FFTW_REDFT01);
  const int rest = W % block;
  plan_ptr rest_forward;
  plan_ptr rest_backward;
  if (rest != 0) {
    rest_forward = make_rows_plan(H, rest, scratch.get(), FFTW_REDFT10);
    rest_backward = make_rows_plan(H, rest, scratch.get(), FFTW_REDFT01);
  }

  // The eigenvalue of coefficient [k][l] is (row_terms[k] + column_terms[l]) - 2, the same
  // expression, evaluated in the same order, as computing it whole for every coefficient.
  std::vector<double> column_terms(static_cast<std::size_t>(W));
  for (int l = 0; l < W; ++l) {
    column_terms[static_cast<std::size_t>(l)] = 2.0 * std::cos((l * pi_approx) / W) - 2.0;
  }
  std::vector<double> row_terms(static_cast<std::size_t>(H));
  for (int k = 0; k < H; ++k) {
    row_terms[static_cast<std::size_t>(k)] = 2.0 * std::cos((k * pi_approx) / H);
  }

  divergence_into(gx, gy, buf, W, H);
  fftw_execute(rows_forward.get());
  for (int l0 = 0; l0 + block <= W; l0 += block) {
    solve_columns(buf, scratch.get(), W, H, l0, block, block_forward.get(), block_backward.get(),
                  row_terms.data(), column_terms.data());
  }
  if (rest != 0) {
    solve_columns(buf, scratch.get(), W, H, W - rest, rest, rest_forward.get(), rest_backward.get(),
                  row_terms.data(), column_terms.data());
  }
  fftw_execute(rows_backward.get());
}

// A forward and a backward unnormalised transform multiply each dimension by twice its length.
double scale_of_solve() {
  return (static_cast<double>(image_height) * static_cast<double>(image_width)) * 4.0;
}

std::size_t pixel_count() {
  return static_cast<std::size_t>(image_width) * static_cast<std::size_t>(image_height);
}

}  // namespace

std::size_t solver_work_bytes(int width, int height) {
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const std::size_t tables = static_cast<std::size_t>(width) + static_cast<std::size_t>(height);
  return sizeof(double) * (n + scratch_doubles(width, height) + tables);
}

void reconstruct_from_gradients(float* gx, float* gy, float* out) {
  const std::size_t n = pixel_count();
  const double_buffer buf = allocate_doubles(n);
  solve_unscaled(gx, gy, buf.get());
  const double d = scale_of_solve();
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(buf[i] / d);
}

void reconstruct_from_gradients_exact(float* gx, float* gy, double* out) {
  const std::size_t n = pixel_count();
  const double_buffer buf = allocate_doubles(n);
  solve_unscaled(gx, gy, buf.get());
  const double d = scale_of_solve();
  for (std::size_t i = 0; i < n; ++i) out[i] = buf[i] / d;
}
