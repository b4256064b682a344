#include "solver/line_loops.h"

// AVX2 exists on x86 alone; elsewhere the AVX2 set runs the scalar loops.
#if defined(__x86_64__) || defined(__i386__)
#define GRADSOLVE_X86 1
#include <immintrin.h>
#else
#define GRADSOLVE_X86 0
#endif

#include <utility>

// Every loop is written once per element, as the scalar functions of the first section, which
// are the arithmetic; the AVX2 loops of the second section run the interior of a line four
// elements at a time with the same operations lane by lane, and hand the ends (and whatever does
// not fill four lanes) to the scalar functions. An element's partner at n - k (the cosine
// transforms and the split of a pair's spectrum read both ends of a line at once) is loaded
// reversed, so that lane i holds k + i on one side and n - k - i on the other.

namespace {

// ---- One element: the arithmetic ---------------------------------------------------------

struct complex_value {
  double re;
  double im;
};

// A value stored into a float plane: rounded to single precision at that store (as
// round_to_float of solver/gradients.h), here kept in a double.
double round_to_float_value(double v) { return static_cast<float>(v); }

// Z[k] = work[k] chirp[k], the outer chirp of Bluestein's algorithm.
complex_value chirped(const double* work, const double* chirp, std::size_t k) {
  const double re = work[2 * k];
  const double im = work[2 * k + 1];
  return {re * chirp[2 * k] - im * chirp[2 * k + 1], re * chirp[2 * k + 1] + im * chirp[2 * k]};
}

// (v0 + i v1) chirp[j], and v0 chirp[j] for a line alone.
void store_chirped_pair(double* work, const double* chirp, std::size_t j, double v0, double v1) {
  work[2 * j] = v0 * chirp[2 * j] - v1 * chirp[2 * j + 1];
  work[2 * j + 1] = v0 * chirp[2 * j + 1] + v1 * chirp[2 * j];
}

void store_chirped_single(double* work, const double* chirp, std::size_t j, double v0) {
  work[2 * j] = v0 * chirp[2 * j];
  work[2 * j + 1] = v0 * chirp[2 * j + 1];
}

// (zr + i zi) conj(chirp[k]): the backward transform's input (the inverse DFT of Z is the
// conjugate of the DFT of conj Z).
void store_conjugate_chirped(double* work, const double* chirp, std::size_t k, double zr,
                             double zi) {
  work[2 * k] = zr * chirp[2 * k] + zi * chirp[2 * k + 1];
  work[2 * k + 1] = zr * chirp[2 * k + 1] - zi * chirp[2 * k];
}

// The half spectra X0[k] and X1[k] of a pair z = x0 + i x1, from Z[k] and Z[n - k] (Z[0] for
// k = 0): X0[k] = (Z[k] + conj Z[n - k]) / 2, X1[k] = (Z[k] - conj Z[n - k]) / 2i. For a line
// alone X0 = Z.
struct spectra {
  complex_value x0;
  complex_value x1;
};

spectra spectra_from_convolution(const double* work, const double* chirp, std::size_t k,
                                 std::size_t n, bool pair) {
  const complex_value z = chirped(work, chirp, k);
  if (!pair) return {z, {0.0, 0.0}};
  const complex_value r = chirped(work, chirp, k == 0 ? 0 : n - k);
  return {{(z.re + r.re) * 0.5, (z.im - r.im) * 0.5}, {(z.im + r.im) * 0.5, (r.re - z.re) * 0.5}};
}

// Loads the backward transform of the half spectra at k into work[k] and, where it lies in the
// upper half, work[n - k], from the whole period the half spectra stand for.
void store_backward(double* work, const double* chirp, std::size_t k, std::size_t n,
                    const spectra& s, bool pair) {
  const bool upper = k >= 1 && n - k >= n / 2 + 1;
  if (pair) {
    store_conjugate_chirped(work, chirp, k, s.x0.re - s.x1.im, s.x0.im + s.x1.re);
    if (upper) store_conjugate_chirped(work, chirp, n - k, s.x0.re + s.x1.im, s.x1.re - s.x0.im);
  } else {
    store_conjugate_chirped(work, chirp, k, s.x0.re, s.x0.im);
    if (upper) store_conjugate_chirped(work, chirp, n - k, s.x0.re, -s.x0.im);
  }
}

// REDFT10 coefficients x[k] and x[n - k] from the real FFT's value v at k:
//   X[k] = 2 Re(w_k V[k]),  X[n - k] = -2 Im(w_k V[k]),  w_k = exp(-i pi k / 2n).
void coefficients_at(complex_value v, const double* twiddles, std::size_t k, std::size_t n,
                     double* x) {
  const double c = twiddles[k];
  const double s = twiddles[n / 2 + 1 + k];
  if (k == 0) {
    x[0] = 2.0 * v.re;
  } else if (2 * k < n) {
    x[k] = 2.0 * (c * v.re + s * v.im);
    x[n - k] = -2.0 * (c * v.im - s * v.re);
  } else {
    x[k] = 2.0 * (c * v.re + s * v.im);
  }
}

// The real FFT's value at k whose inverse, un-permuted, is the REDFT01 of x:
//   U[k] = conj(w_k) (X[k] - i X[n - k]), X[n] = 0.
complex_value spectrum_at(const double* x, const double* twiddles, std::size_t k, std::size_t n) {
  const double c = twiddles[k];
  const double s = twiddles[n / 2 + 1 + k];
  if (k == 0) return {x[0], 0.0};
  if (2 * k < n) {
    const double a = x[k];
    const double b = x[n - k];
    return {c * a + s * b, s * a - c * b};
  }
  return {(c + s) * x[k], 0.0};
}

// The eigenvalue of coefficient [k][l] is (row_terms[k] + column_terms[l]) - 2: the same
// expression, in the same order, as evaluating it whole for every coefficient.
double eigenvalue(double row_term, double column_term) { return (row_term + column_term) - 2.0; }

// A column's value at k: its coefficients at k and n - k divided by their eigenvalues (the
// coefficient [0][0], the free additive constant, dropped, which gives the zero-mean solution),
// turned back into the backward transform's value at k.
complex_value divided_at(complex_value v, const double* twiddles, const double* row_terms,
                         double column_term, bool first_column, std::size_t k, std::size_t n) {
  const double c = twiddles[k];
  const double s = twiddles[n / 2 + 1 + k];
  if (k == 0)
    return {first_column ? 0.0 : (2.0 * v.re) / eigenvalue(row_terms[0], column_term), 0.0};
  const double a = (2.0 * (c * v.re + s * v.im)) / eigenvalue(row_terms[k], column_term);
  if (2 * k == n) return {(c + s) * a, 0.0};
  const double b = (-2.0 * (c * v.im - s * v.re)) / eigenvalue(row_terms[n - k], column_term);
  return {c * a + s * b, s * a - c * b};
}

// ---- The scalar loops ----------------------------------------------------------------------

// Loops over both halves of a permuted line (j < (n + 1) / 2 and j < n / 2) start at `from`;
// loops over a half spectrum run over k in [from, to). The AVX2 loops leave them the rest.

void permute_line_from(const double* x, double* v, std::size_t n, std::size_t from) {
  for (std::size_t j = from; j < (n + 1) / 2; ++j) v[j] = x[2 * j];
  for (std::size_t j = from; j < n / 2; ++j) v[n - 1 - j] = x[2 * j + 1];
}

void coefficients_from_spectrum_range(const double* spectrum, const double* twiddles, double* x,
                                      std::size_t n, std::size_t from, std::size_t to) {
  for (std::size_t k = from; k < to; ++k) {
    coefficients_at({spectrum[2 * k], spectrum[2 * k + 1]}, twiddles, k, n, x);
  }
}

void spectrum_from_coefficients_range(const double* x, const double* twiddles, double* spectrum,
                                      std::size_t n, std::size_t from, std::size_t to) {
  for (std::size_t k = from; k < to; ++k) {
    const complex_value u = spectrum_at(x, twiddles, k, n);
    spectrum[2 * k] = u.re;
    spectrum[2 * k + 1] = u.im;
  }
}

void divide_column_spectrum_range(double* spectrum, const double* twiddles, const double* row_terms,
                                  double column_term, bool first_column, std::size_t n,
                                  std::size_t from, std::size_t to) {
  for (std::size_t k = from; k < to; ++k) {
    const complex_value u = divided_at({spectrum[2 * k], spectrum[2 * k + 1]}, twiddles, row_terms,
                                       column_term, first_column, k, n);
    spectrum[2 * k] = u.re;
    spectrum[2 * k + 1] = u.im;
  }
}

template <typename T>
void unpermute_scaled_from(const double* row, double d, T* out, std::size_t n, std::size_t from) {
  for (std::size_t e = from; e < (n + 1) / 2; ++e) out[2 * e] = static_cast<T>(row[e] / d);
  for (std::size_t e = from; e < n / 2; ++e) out[2 * e + 1] = static_cast<T>(row[n - 1 - e] / d);
}

void chirp_rows_from(const double* chirp, const double* in0, const double* in1, double* work,
                     std::size_t n, std::size_t from) {
  if (in1 != nullptr) {
    for (std::size_t j = from; j < (n + 1) / 2; ++j) {
      store_chirped_pair(work, chirp, j, in0[2 * j], in1[2 * j]);
    }
    for (std::size_t j = from; j < n / 2; ++j) {
      store_chirped_pair(work, chirp, n - 1 - j, in0[2 * j + 1], in1[2 * j + 1]);
    }
    return;
  }
  for (std::size_t j = from; j < (n + 1) / 2; ++j) store_chirped_single(work, chirp, j, in0[2 * j]);
  for (std::size_t j = from; j < n / 2; ++j) {
    store_chirped_single(work, chirp, n - 1 - j, in0[2 * j + 1]);
  }
}

void coefficients_from_convolution_range(const double* chirp, const double* twiddles,
                                         const double* work, double* out0, double* out1,
                                         std::size_t n, std::size_t from, std::size_t to) {
  const bool pair = out1 != nullptr;
  for (std::size_t k = from; k < to; ++k) {
    const spectra v = spectra_from_convolution(work, chirp, k, n, pair);
    coefficients_at(v.x0, twiddles, k, n, out0);
    if (pair) coefficients_at(v.x1, twiddles, k, n, out1);
  }
}

void chirp_coefficients_range(const double* chirp, const double* twiddles, const double* in0,
                              const double* in1, double* work, std::size_t n, std::size_t from,
                              std::size_t to) {
  const bool pair = in1 != nullptr;
  for (std::size_t k = from; k < to; ++k) {
    spectra s{spectrum_at(in0, twiddles, k, n), {0.0, 0.0}};
    if (pair) s.x1 = spectrum_at(in1, twiddles, k, n);
    store_backward(work, chirp, k, n, s, pair);
  }
}

// The inverse DFT of z0 + i z1 is conj(DFT(conj z)): y0 its real part, y1 minus its imaginary
// part, in permuted order.
template <typename T>
void rows_from_convolution_from(const double* chirp, const double* work, double d, T* out0, T* out1,
                                std::size_t n, std::size_t from) {
  const auto put = [&](std::size_t at, std::size_t j) {
    const complex_value y = chirped(work, chirp, j);
    out0[at] = static_cast<T>(y.re / d);
    if (out1 != nullptr) out1[at] = static_cast<T>(-y.im / d);
  };
  for (std::size_t e = from; e < (n + 1) / 2; ++e) put(2 * e, e);
  for (std::size_t e = from; e < n / 2; ++e) put(2 * e + 1, n - 1 - e);
}

void chirp_columns_from(const double* chirp, const double* x0, const double* x1, double* work,
                        std::size_t n, std::size_t from) {
  if (x1 != nullptr) {
    for (std::size_t j = from; j < n; ++j) store_chirped_pair(work, chirp, j, x0[j], x1[j]);
    return;
  }
  for (std::size_t j = from; j < n; ++j) store_chirped_single(work, chirp, j, x0[j]);
}

// Each k reads and writes only work[k] and work[n - k].
void divide_convolution_range(const double* chirp, const double* twiddles, const double* row_terms,
                              double column_term0, double column_term1, bool first_column,
                              bool pair, double* work, std::size_t n, std::size_t from,
                              std::size_t to) {
  for (std::size_t k = from; k < to; ++k) {
    spectra s = spectra_from_convolution(work, chirp, k, n, pair);
    s.x0 = divided_at(s.x0, twiddles, row_terms, column_term0, first_column, k, n);
    if (pair) s.x1 = divided_at(s.x1, twiddles, row_terms, column_term1, false, k, n);
    store_backward(work, chirp, k, n, s, pair);
  }
}

void columns_from_convolution_from(const double* chirp, const double* work, double* x0, double* x1,
                                   std::size_t n, std::size_t from) {
  for (std::size_t j = from; j < n; ++j) {
    const complex_value y = chirped(work, chirp, j);
    x0[j] = y.re;
    if (x1 != nullptr) x1[j] = -y.im;
  }
}

void multiply_by_kernel_from(const double* kernel, double* spectrum, std::size_t m,
                             std::size_t from) {
  for (std::size_t k = from; k < m; ++k) {
    const double re = spectrum[2 * k];
    const double im = spectrum[2 * k + 1];
    spectrum[2 * k] = re * kernel[2 * k] - im * kernel[2 * k + 1];
    spectrum[2 * k + 1] = re * kernel[2 * k + 1] + im * kernel[2 * k];
  }
}

// The divergence of row k as accumulating into a zeroed float plane in four passes would form
// it: the gy difference added to 0 first, then the gx difference added to that, each sum rounded
// to float. The value each accumulator starts from, and every gradient value outside the field,
// is spelt as the same float 0, so the sums and their signed zeros are that plane's. Columns
// [from, to) of the row's inside, 1 <= from, to <= w - 1.
struct divergence_rows {
  const float* gx;     // row k of gx
  const float* below;  // row k of gy, or null for the last row (outside the field)
  const float* above;  // row k - 1 of gy, or null for the first row
};

constexpr float outside = 0.0f;

double gy_difference(const divergence_rows& r, std::size_t l) {
  const float below = r.below == nullptr ? outside : r.below[l];
  if (r.above == nullptr) return round_to_float_value(static_cast<double>(below) + outside);
  return round_to_float_value((static_cast<double>(below) - r.above[l]) + outside);
}

void divergence_inside(const divergence_rows& r, double* div_row, std::size_t from,
                       std::size_t to) {
  for (std::size_t l = from; l < to; ++l) {
    div_row[l] =
        round_to_float_value((static_cast<double>(r.gx[l]) - r.gx[l - 1]) + gy_difference(r, l));
  }
}

void divergence_edges(const divergence_rows& r, std::size_t w, double* div_row) {
  const std::size_t last = w - 1;
  div_row[0] = round_to_float_value(static_cast<double>(last == 0 ? outside : r.gx[0]) +
                                    gy_difference(r, 0));
  if (last > 0) {
    div_row[last] = round_to_float_value((static_cast<double>(outside) - r.gx[last - 1]) +
                                         gy_difference(r, last));
  }
}

// ---- The AVX2 loops --------------------------------------------------------------------------

#if GRADSOLVE_X86

#define GRADSOLVE_AVX2 __attribute__((target("avx2")))

using lanes = __m256d;
constexpr std::size_t width = 4;

struct complex_lanes {
  lanes re;
  lanes im;
};

GRADSOLVE_AVX2 inline lanes load(const double* p) { return _mm256_loadu_pd(p); }
GRADSOLVE_AVX2 inline void store(double* p, lanes v) { _mm256_storeu_pd(p, v); }
GRADSOLVE_AVX2 inline lanes splat(double v) { return _mm256_set1_pd(v); }
GRADSOLVE_AVX2 inline lanes reversed(lanes v) { return _mm256_permute4x64_pd(v, 0x1B); }
// Lanes 0, 2, 1, 3: the order an unpack across two registers leaves, and undoes.
GRADSOLVE_AVX2 inline lanes swap_middle(lanes v) { return _mm256_permute4x64_pd(v, 0xD8); }

// Complex values p[0 .. 3] split into their real and imaginary parts; equally, samples p[0],
// p[2], p[4], p[6] and p[1], p[3], p[5], p[7].
GRADSOLVE_AVX2 inline complex_lanes load_complex(const double* p) {
  const lanes a = load(p);
  const lanes b = load(p + 4);
  return {swap_middle(_mm256_unpacklo_pd(a, b)), swap_middle(_mm256_unpackhi_pd(a, b))};
}

GRADSOLVE_AVX2 inline void store_complex(double* p, complex_lanes z) {
  const lanes re = swap_middle(z.re);
  const lanes im = swap_middle(z.im);
  store(p, _mm256_unpacklo_pd(re, im));
  store(p + 4, _mm256_unpackhi_pd(re, im));
}

// Complex values p[3], p[2], p[1], p[0] in lanes 0 .. 3, and their store back.
GRADSOLVE_AVX2 inline complex_lanes load_complex_reversed(const double* p) {
  const complex_lanes z = load_complex(p);
  return {reversed(z.re), reversed(z.im)};
}

GRADSOLVE_AVX2 inline void store_complex_reversed(double* p, complex_lanes z) {
  store_complex(p, {reversed(z.re), reversed(z.im)});
}

// even[i] at p[2i] and odd[i] at p[2i + 1], each rounded to the output's type as static_cast
// rounds it.
GRADSOLVE_AVX2 inline void store_interleaved(double* p, lanes even, lanes odd) {
  store_complex(p, {even, odd});
}

GRADSOLVE_AVX2 inline void store_interleaved(float* p, lanes even, lanes odd) {
  const __m128 e = _mm256_cvtpd_ps(even);
  const __m128 o = _mm256_cvtpd_ps(odd);
  _mm_storeu_ps(p, _mm_unpacklo_ps(e, o));
  _mm_storeu_ps(p + 4, _mm_unpackhi_ps(e, o));
}

GRADSOLVE_AVX2 inline complex_lanes times_chirp(complex_lanes w, complex_lanes c) {
  return {w.re * c.re - w.im * c.im, w.re * c.im + w.im * c.re};
}

GRADSOLVE_AVX2 inline complex_lanes times_conjugate_chirp(lanes zr, lanes zi, complex_lanes c) {
  return {zr * c.re + zi * c.im, zr * c.im - zi * c.re};
}

// (v0 + i v1) chirp, lane by lane.
GRADSOLVE_AVX2 inline complex_lanes chirped_pair(lanes v0, lanes v1, complex_lanes c) {
  return {v0 * c.re - v1 * c.im, v0 * c.im + v1 * c.re};
}

// The spectrum loops take elements k .. k + 3 with their partners n - k .. n - k - 3 (loaded
// reversed from n - k - 3 on): k from 1 while k + 3 <= (n - 1) / 2, so that no lane reaches a
// partner's. They return the first k they leave to the scalar loop.

GRADSOLVE_AVX2 void permute_line_avx2(const double* x, double* v, std::size_t n) {
  std::size_t j = 0;
  for (; j + width <= n / 2; j += width) {
    const complex_lanes s = load_complex(x + 2 * j);
    store(v + j, s.re);
    store(v + (n - width - j), reversed(s.im));
  }
  permute_line_from(x, v, n, j);
}

GRADSOLVE_AVX2 std::size_t coefficients_from_spectrum_lanes(const double* spectrum,
                                                            const double* twiddles, double* x,
                                                            std::size_t n) {
  const std::size_t half = n / 2 + 1;
  const lanes two = splat(2.0);
  const lanes minus_two = splat(-2.0);
  std::size_t k = 1;
  for (; k + width - 1 <= (n - 1) / 2; k += width) {
    const complex_lanes v = load_complex(spectrum + 2 * k);
    const lanes c = load(twiddles + k);
    const lanes s = load(twiddles + half + k);
    store(x + k, two * (c * v.re + s * v.im));
    store(x + (n - k - 3), reversed(minus_two * (c * v.im - s * v.re)));
  }
  return k;
}

GRADSOLVE_AVX2 std::size_t spectrum_from_coefficients_lanes(const double* x, const double* twiddles,
                                                            double* spectrum, std::size_t n) {
  const std::size_t half = n / 2 + 1;
  std::size_t k = 1;
  for (; k + width - 1 <= (n - 1) / 2; k += width) {
    const lanes a = load(x + k);
    const lanes b = reversed(load(x + (n - k - 3)));
    const lanes c = load(twiddles + k);
    const lanes s = load(twiddles + half + k);
    store_complex(spectrum + 2 * k, {c * a + s * b, s * a - c * b});
  }
  return k;
}

// The column's values at k .. k + 3 divided by their eigenvalues (divided_at, lane by lane).
GRADSOLVE_AVX2 inline complex_lanes divided_lanes(complex_lanes v, lanes c, lanes s,
                                                  lanes row_terms_k, lanes row_terms_n,
                                                  lanes column_term) {
  const lanes two = splat(2.0);
  const lanes a = (two * (c * v.re + s * v.im)) / ((row_terms_k + column_term) - two);
  const lanes b = (splat(-2.0) * (c * v.im - s * v.re)) / ((row_terms_n + column_term) - two);
  return {c * a + s * b, s * a - c * b};
}

GRADSOLVE_AVX2 std::size_t divide_column_spectrum_lanes(double* spectrum, const double* twiddles,
                                                        const double* row_terms, double column_term,
                                                        std::size_t n) {
  const std::size_t half = n / 2 + 1;
  const lanes t = splat(column_term);
  std::size_t k = 1;
  for (; k + width - 1 <= (n - 1) / 2; k += width) {
    const complex_lanes v = load_complex(spectrum + 2 * k);
    const lanes rk = load(row_terms + k);
    const lanes rn = reversed(load(row_terms + (n - k - 3)));
    store_complex(spectrum + 2 * k,
                  divided_lanes(v, load(twiddles + k), load(twiddles + half + k), rk, rn, t));
  }
  return k;
}

template <typename T>
GRADSOLVE_AVX2 void unpermute_scaled_avx2(const double* row, double d, T* out, std::size_t n) {
  const lanes dv = splat(d);
  std::size_t e = 0;
  for (; e + width <= n / 2; e += width) {
    store_interleaved(out + 2 * e, load(row + e) / dv, reversed(load(row + (n - width - e))) / dv);
  }
  unpermute_scaled_from(row, d, out, n, e);
}

GRADSOLVE_AVX2 void chirp_rows_avx2(const double* chirp, const double* in0, const double* in1,
                                    double* work, std::size_t n) {
  std::size_t j = 0;
  for (; j + width <= n / 2; j += width) {
    const complex_lanes a = load_complex(in0 + 2 * j);
    const complex_lanes b = load_complex(in1 + 2 * j);
    const std::size_t r = n - width - j;
    store_complex(work + 2 * j, chirped_pair(a.re, b.re, load_complex(chirp + 2 * j)));
    store_complex_reversed(work + 2 * r,
                           chirped_pair(a.im, b.im, load_complex_reversed(chirp + 2 * r)));
  }
  chirp_rows_from(chirp, in0, in1, work, n, j);
}

// The half spectra of a pair at k .. k + 3 from the convolution (spectra_from_convolution).
GRADSOLVE_AVX2 inline void split_lanes(const double* work, const double* chirp, std::size_t k,
                                       std::size_t n, complex_lanes& x0, complex_lanes& x1) {
  const std::size_t r = n - k - 3;
  const complex_lanes z = times_chirp(load_complex(work + 2 * k), load_complex(chirp + 2 * k));
  const complex_lanes w =
      times_chirp(load_complex_reversed(work + 2 * r), load_complex_reversed(chirp + 2 * r));
  const lanes h = splat(0.5);
  x0 = {(z.re + w.re) * h, (z.im - w.im) * h};
  x1 = {(z.im + w.im) * h, (w.re - z.re) * h};
}

// The coefficients at k .. k + 3 and n - k .. n - k - 3 of v (coefficients_at, lane by lane).
GRADSOLVE_AVX2 inline void store_coefficients(complex_lanes v, lanes c, lanes s, std::size_t k,
                                              std::size_t n, double* x) {
  store(x + k, splat(2.0) * (c * v.re + s * v.im));
  store(x + (n - k - 3), reversed(splat(-2.0) * (c * v.im - s * v.re)));
}

GRADSOLVE_AVX2 std::size_t coefficients_from_convolution_lanes(const double* chirp,
                                                               const double* twiddles,
                                                               const double* work, double* out0,
                                                               double* out1, std::size_t n) {
  const std::size_t half = n / 2 + 1;
  std::size_t k = 1;
  for (; k + width - 1 <= (n - 1) / 2; k += width) {
    complex_lanes x0;
    complex_lanes x1;
    split_lanes(work, chirp, k, n, x0, x1);
    const lanes c = load(twiddles + k);
    const lanes s = load(twiddles + half + k);
    store_coefficients(x0, c, s, k, n, out0);
    store_coefficients(x1, c, s, k, n, out1);
  }
  return k;
}

// work[k .. k + 3] and work[n - k .. n - k - 3] from a pair's half spectra (store_backward).
GRADSOLVE_AVX2 inline void store_backward_lanes(double* work, const double* chirp, std::size_t k,
                                                std::size_t n, complex_lanes x0, complex_lanes x1) {
  const std::size_t r = n - k - 3;
  store_complex(work + 2 * k,
                times_conjugate_chirp(x0.re - x1.im, x0.im + x1.re, load_complex(chirp + 2 * k)));
  store_complex_reversed(work + 2 * r, times_conjugate_chirp(x0.re + x1.im, x1.re - x0.im,
                                                             load_complex_reversed(chirp + 2 * r)));
}

// The real FFT's values at k .. k + 3 for the coefficients x (spectrum_at, lane by lane).
GRADSOLVE_AVX2 inline complex_lanes spectrum_lanes(const double* x, lanes c, lanes s, std::size_t k,
                                                   std::size_t n) {
  const lanes a = load(x + k);
  const lanes b = reversed(load(x + (n - k - 3)));
  return {c * a + s * b, s * a - c * b};
}

GRADSOLVE_AVX2 std::size_t chirp_coefficients_lanes(const double* chirp, const double* twiddles,
                                                    const double* in0, const double* in1,
                                                    double* work, std::size_t n) {
  const std::size_t half = n / 2 + 1;
  std::size_t k = 1;
  for (; k + width - 1 <= (n - 1) / 2; k += width) {
    const lanes c = load(twiddles + k);
    const lanes s = load(twiddles + half + k);
    store_backward_lanes(work, chirp, k, n, spectrum_lanes(in0, c, s, k, n),
                         spectrum_lanes(in1, c, s, k, n));
  }
  return k;
}

template <typename T>
GRADSOLVE_AVX2 void rows_from_convolution_avx2(const double* chirp, const double* work, double d,
                                               T* out0, T* out1, std::size_t n) {
  const lanes dv = splat(d);
  std::size_t e = 0;
  for (; e + width <= n / 2; e += width) {
    const std::size_t r = n - width - e;
    const complex_lanes ye = times_chirp(load_complex(work + 2 * e), load_complex(chirp + 2 * e));
    const complex_lanes yo =
        times_chirp(load_complex_reversed(work + 2 * r), load_complex_reversed(chirp + 2 * r));
    store_interleaved(out0 + 2 * e, ye.re / dv, yo.re / dv);
    store_interleaved(out1 + 2 * e, -ye.im / dv, -yo.im / dv);
  }
  rows_from_convolution_from(chirp, work, d, out0, out1, n, e);
}

GRADSOLVE_AVX2 void chirp_columns_avx2(const double* chirp, const double* x0, const double* x1,
                                       double* work, std::size_t n) {
  std::size_t j = 0;
  for (; j + width <= n; j += width) {
    store_complex(work + 2 * j,
                  chirped_pair(load(x0 + j), load(x1 + j), load_complex(chirp + 2 * j)));
  }
  chirp_columns_from(chirp, x0, x1, work, n, j);
}

GRADSOLVE_AVX2 std::size_t divide_convolution_lanes(const double* chirp, const double* twiddles,
                                                    const double* row_terms, double column_term0,
                                                    double column_term1, double* work,
                                                    std::size_t n) {
  const std::size_t half = n / 2 + 1;
  const lanes t0 = splat(column_term0);
  const lanes t1 = splat(column_term1);
  std::size_t k = 1;
  for (; k + width - 1 <= (n - 1) / 2; k += width) {
    complex_lanes x0;
    complex_lanes x1;
    split_lanes(work, chirp, k, n, x0, x1);
    const lanes c = load(twiddles + k);
    const lanes s = load(twiddles + half + k);
    const lanes rk = load(row_terms + k);
    const lanes rn = reversed(load(row_terms + (n - k - 3)));
    store_backward_lanes(work, chirp, k, n, divided_lanes(x0, c, s, rk, rn, t0),
                         divided_lanes(x1, c, s, rk, rn, t1));
  }
  return k;
}

GRADSOLVE_AVX2 void columns_from_convolution_avx2(const double* chirp, const double* work,
                                                  double* x0, double* x1, std::size_t n) {
  std::size_t j = 0;
  for (; j + width <= n; j += width) {
    const complex_lanes y = times_chirp(load_complex(work + 2 * j), load_complex(chirp + 2 * j));
    store(x0 + j, y.re);
    store(x1 + j, -y.im);
  }
  columns_from_convolution_from(chirp, work, x0, x1, n, j);
}

// Two complex products a time with the values left interleaved: (re b0 - im b1, im b0 + re b1),
// the second sum the scalar one with its terms swapped, which changes no bit.
GRADSOLVE_AVX2 void multiply_by_kernel_avx2(const double* kernel, double* spectrum, std::size_t m) {
  std::size_t k = 0;
  for (; 2 * (k + 2) <= 2 * m; k += 2) {
    const lanes x = load(spectrum + 2 * k);
    const lanes b = load(kernel + 2 * k);
    const lanes straight = x * _mm256_movedup_pd(b);
    const lanes crossed = _mm256_permute_pd(x, 0x5) * _mm256_permute_pd(b, 0xF);
    store(spectrum + 2 * k, _mm256_addsub_pd(straight, crossed));
  }
  multiply_by_kernel_from(kernel, spectrum, m, k);
}

// Four floats widened to doubles, and four doubles rounded to float and widened back.
GRADSOLVE_AVX2 inline lanes load_widened(const float* p) {
  return _mm256_cvtps_pd(_mm_loadu_ps(p));
}
GRADSOLVE_AVX2 inline lanes rounded_to_float(lanes v) {
  return _mm256_cvtps_pd(_mm256_cvtpd_ps(v));
}

GRADSOLVE_AVX2 std::size_t divergence_inside_lanes(const divergence_rows& r, double* div_row,
                                                   std::size_t w) {
  const lanes zero = _mm256_setzero_pd();
  std::size_t l = 1;
  for (; l + width <= w - 1; l += width) {
    const lanes below = r.below == nullptr ? zero : load_widened(r.below + l);
    const lanes gy = r.above == nullptr
                         ? rounded_to_float(below + zero)
                         : rounded_to_float((below - load_widened(r.above + l)) + zero);
    store(div_row + l,
          rounded_to_float((load_widened(r.gx + l) - load_widened(r.gx + l - 1)) + gy));
  }
  return l;
}

// The 4 x 4 transpose of a, b, c, d (rows in, columns out).
GRADSOLVE_AVX2 inline void transpose(lanes& a, lanes& b, lanes& c, lanes& d) {
  const lanes t0 = _mm256_unpacklo_pd(a, b);
  const lanes t1 = _mm256_unpackhi_pd(a, b);
  const lanes t2 = _mm256_unpacklo_pd(c, d);
  const lanes t3 = _mm256_unpackhi_pd(c, d);
  a = _mm256_permute2f128_pd(t0, t2, 0x20);
  b = _mm256_permute2f128_pd(t1, t3, 0x20);
  c = _mm256_permute2f128_pd(t0, t2, 0x31);
  d = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// In a tile of rows k .. k + 7 (k even) the even rows k, k + 2, k + 4, k + 6 land at permuted
// positions k / 2 .. k / 2 + 3, and the odd rows k + 7, k + 5, k + 3, k + 1 at h - 4 - k / 2 .. on:
// four rows a group, each group four positions in a row of every column.
constexpr std::size_t tile_rows = 8;
constexpr std::size_t even_rows[] = {0, 2, 4, 6};
constexpr std::size_t odd_rows[] = {7, 5, 3, 1};

GRADSOLVE_AVX2 std::size_t gather_block_tiles_avx2(const double* columns, std::size_t row_step,
                                                   std::size_t h, double* block, std::size_t stride,
                                                   std::size_t ahead) {
  std::size_t k = 0;
  for (; k + tile_rows <= h; k += tile_rows) {
    for (std::size_t r = 0; r < tile_rows && k + ahead + r < h; ++r) {
      const double* next = columns + (k + ahead + r) * row_step;
      __builtin_prefetch(next);
      __builtin_prefetch(next + 15);
    }
    for (const auto& [rows, at] :
         {std::pair{even_rows, k / 2}, std::pair{odd_rows, h - 4 - k / 2}}) {
      for (std::size_t q = 0; q < 4; ++q) {
        lanes v[4];
        for (std::size_t i = 0; i < 4; ++i) v[i] = load(columns + (k + rows[i]) * row_step + 4 * q);
        transpose(v[0], v[1], v[2], v[3]);
        for (std::size_t j = 0; j < 4; ++j) store(block + (4 * q + j) * stride + at, v[j]);
      }
    }
  }
  return k;
}

GRADSOLVE_AVX2 std::size_t scatter_block_tiles_avx2(double* columns, std::size_t row_step,
                                                    std::size_t h, const double* block,
                                                    std::size_t stride, bool streaming,
                                                    std::size_t ahead) {
  std::size_t k = 0;
  for (; k + tile_rows <= h; k += tile_rows) {
    if (!streaming) {
      for (std::size_t r = 0; r < tile_rows && k + ahead + r < h; ++r) {
        double* next = columns + (k + ahead + r) * row_step;
        __builtin_prefetch(next, 1);
        __builtin_prefetch(next + 15, 1);
      }
    }
    for (const auto& [rows, at] :
         {std::pair{even_rows, k / 2}, std::pair{odd_rows, h - 4 - k / 2}}) {
      // Eight columns at a time, one cache line of each row, stored line by line.
      for (std::size_t half = 0; half < 2; ++half) {
        lanes v[2][4];
        for (std::size_t g = 0; g < 2; ++g) {
          const std::size_t q = 2 * half + g;
          for (std::size_t j = 0; j < 4; ++j) v[g][j] = load(block + (4 * q + j) * stride + at);
          transpose(v[g][0], v[g][1], v[g][2], v[g][3]);
        }
        for (std::size_t i = 0; i < 4; ++i) {
          double* segment = columns + (k + rows[i]) * row_step + 8 * half;
          if (streaming) {
            _mm256_stream_pd(segment, v[0][i]);
            _mm256_stream_pd(segment + 4, v[1][i]);
          } else {
            store(segment, v[0][i]);
            store(segment + 4, v[1][i]);
          }
        }
      }
    }
  }
  return k;
}

#else

// The scalar loops in the AVX2 loops' places, lanes handling nothing.
void permute_line_avx2(const double* x, double* v, std::size_t n) { permute_line_from(x, v, n, 0); }
std::size_t coefficients_from_spectrum_lanes(const double*, const double*, double*, std::size_t) {
  return 1;
}
std::size_t spectrum_from_coefficients_lanes(const double*, const double*, double*, std::size_t) {
  return 1;
}
std::size_t divide_column_spectrum_lanes(double*, const double*, const double*, double,
                                         std::size_t) {
  return 1;
}
template <typename T>
void unpermute_scaled_avx2(const double* row, double d, T* out, std::size_t n) {
  unpermute_scaled_from(row, d, out, n, 0);
}
void chirp_rows_avx2(const double* chirp, const double* in0, const double* in1, double* work,
                     std::size_t n) {
  chirp_rows_from(chirp, in0, in1, work, n, 0);
}
std::size_t coefficients_from_convolution_lanes(const double*, const double*, const double*,
                                                double*, double*, std::size_t) {
  return 1;
}
std::size_t chirp_coefficients_lanes(const double*, const double*, const double*, const double*,
                                     double*, std::size_t) {
  return 1;
}
template <typename T>
void rows_from_convolution_avx2(const double* chirp, const double* work, double d, T* out0, T* out1,
                                std::size_t n) {
  rows_from_convolution_from(chirp, work, d, out0, out1, n, 0);
}
void chirp_columns_avx2(const double* chirp, const double* x0, const double* x1, double* work,
                        std::size_t n) {
  chirp_columns_from(chirp, x0, x1, work, n, 0);
}
std::size_t divide_convolution_lanes(const double*, const double*, const double*, double, double,
                                     double*, std::size_t) {
  return 1;
}
void columns_from_convolution_avx2(const double* chirp, const double* work, double* x0, double* x1,
                                   std::size_t n) {
  columns_from_convolution_from(chirp, work, x0, x1, n, 0);
}
void multiply_by_kernel_avx2(const double* kernel, double* spectrum, std::size_t m) {
  multiply_by_kernel_from(kernel, spectrum, m, 0);
}
std::size_t divergence_inside_lanes(const divergence_rows&, double*, std::size_t) { return 1; }
std::size_t gather_block_tiles_avx2(const double*, std::size_t, std::size_t, double*, std::size_t,
                                    std::size_t) {
  return 0;
}
std::size_t scatter_block_tiles_avx2(double*, std::size_t, std::size_t, const double*, std::size_t,
                                     bool, std::size_t) {
  return 0;
}

#endif

bool avx2(loop_set loops) { return loops == loop_set::avx2; }

}  // namespace

loop_set best_loop_set() {
#if GRADSOLVE_X86
  static const loop_set best = __builtin_cpu_supports("avx2") ? loop_set::avx2 : loop_set::scalar;
  return best;
#else
  return loop_set::scalar;
#endif
}

void permute_line(loop_set loops, const double* x, double* v, std::size_t n) {
  if (avx2(loops)) {
    permute_line_avx2(x, v, n);
  } else {
    permute_line_from(x, v, n, 0);
  }
}

void coefficients_from_spectrum(loop_set loops, const double* spectrum, const double* twiddles,
                                double* x, std::size_t n) {
  const std::size_t half = n / 2 + 1;
  coefficients_from_spectrum_range(spectrum, twiddles, x, n, 0, 1);
  const std::size_t k =
      avx2(loops) ? coefficients_from_spectrum_lanes(spectrum, twiddles, x, n) : 1;
  coefficients_from_spectrum_range(spectrum, twiddles, x, n, k, half);
}

void spectrum_from_coefficients(loop_set loops, const double* x, const double* twiddles,
                                double* spectrum, std::size_t n) {
  const std::size_t half = n / 2 + 1;
  spectrum_from_coefficients_range(x, twiddles, spectrum, n, 0, 1);
  const std::size_t k =
      avx2(loops) ? spectrum_from_coefficients_lanes(x, twiddles, spectrum, n) : 1;
  spectrum_from_coefficients_range(x, twiddles, spectrum, n, k, half);
}

void divide_column_spectrum(loop_set loops, double* spectrum, const double* twiddles,
                            const double* row_terms, double column_term, bool first_column,
                            std::size_t n) {
  const std::size_t half = n / 2 + 1;
  divide_column_spectrum_range(spectrum, twiddles, row_terms, column_term, first_column, n, 0, 1);
  const std::size_t k =
      avx2(loops) ? divide_column_spectrum_lanes(spectrum, twiddles, row_terms, column_term, n) : 1;
  divide_column_spectrum_range(spectrum, twiddles, row_terms, column_term, first_column, n, k,
                               half);
}

void unpermute_scaled(loop_set loops, const double* row, double d, float* out, std::size_t n) {
  if (avx2(loops)) {
    unpermute_scaled_avx2(row, d, out, n);
  } else {
    unpermute_scaled_from(row, d, out, n, 0);
  }
}

void unpermute_scaled(loop_set loops, const double* row, double d, double* out, std::size_t n) {
  if (avx2(loops)) {
    unpermute_scaled_avx2(row, d, out, n);
  } else {
    unpermute_scaled_from(row, d, out, n, 0);
  }
}

void chirp_rows(loop_set loops, const double* chirp, const double* in0, const double* in1,
                double* work, std::size_t n) {
  if (avx2(loops) && in1 != nullptr) {
    chirp_rows_avx2(chirp, in0, in1, work, n);
  } else {
    chirp_rows_from(chirp, in0, in1, work, n, 0);
  }
}

void coefficients_from_convolution(loop_set loops, const double* chirp, const double* twiddles,
                                   const double* work, double* out0, double* out1, std::size_t n) {
  const std::size_t half = n / 2 + 1;
  coefficients_from_convolution_range(chirp, twiddles, work, out0, out1, n, 0, 1);
  const std::size_t k = avx2(loops) && out1 != nullptr ? coefficients_from_convolution_lanes(
                                                             chirp, twiddles, work, out0, out1, n)
                                                       : 1;
  coefficients_from_convolution_range(chirp, twiddles, work, out0, out1, n, k, half);
}

void chirp_coefficients(loop_set loops, const double* chirp, const double* twiddles,
                        const double* in0, const double* in1, double* work, std::size_t n) {
  const std::size_t half = n / 2 + 1;
  chirp_coefficients_range(chirp, twiddles, in0, in1, work, n, 0, 1);
  const std::size_t k = avx2(loops) && in1 != nullptr
                            ? chirp_coefficients_lanes(chirp, twiddles, in0, in1, work, n)
                            : 1;
  chirp_coefficients_range(chirp, twiddles, in0, in1, work, n, k, half);
}

void rows_from_convolution(loop_set loops, const double* chirp, const double* work, double d,
                           float* out0, float* out1, std::size_t n) {
  if (avx2(loops) && out1 != nullptr) {
    rows_from_convolution_avx2(chirp, work, d, out0, out1, n);
  } else {
    rows_from_convolution_from(chirp, work, d, out0, out1, n, 0);
  }
}

void rows_from_convolution(loop_set loops, const double* chirp, const double* work, double d,
                           double* out0, double* out1, std::size_t n) {
  if (avx2(loops) && out1 != nullptr) {
    rows_from_convolution_avx2(chirp, work, d, out0, out1, n);
  } else {
    rows_from_convolution_from(chirp, work, d, out0, out1, n, 0);
  }
}

void chirp_columns(loop_set loops, const double* chirp, const double* x0, const double* x1,
                   double* work, std::size_t n) {
  if (avx2(loops) && x1 != nullptr) {
    chirp_columns_avx2(chirp, x0, x1, work, n);
  } else {
    chirp_columns_from(chirp, x0, x1, work, n, 0);
  }
}

void divide_convolution(loop_set loops, const double* chirp, const double* twiddles,
                        const double* row_terms, double column_term0, double column_term1,
                        bool first_column, bool pair, double* work, std::size_t n) {
  const std::size_t half = n / 2 + 1;
  divide_convolution_range(chirp, twiddles, row_terms, column_term0, column_term1, first_column,
                           pair, work, n, 0, 1);
  const std::size_t k = avx2(loops) && pair
                            ? divide_convolution_lanes(chirp, twiddles, row_terms, column_term0,
                                                       column_term1, work, n)
                            : 1;
  divide_convolution_range(chirp, twiddles, row_terms, column_term0, column_term1, first_column,
                           pair, work, n, k, half);
}

void columns_from_convolution(loop_set loops, const double* chirp, const double* work, double* x0,
                              double* x1, std::size_t n) {
  if (avx2(loops) && x1 != nullptr) {
    columns_from_convolution_avx2(chirp, work, x0, x1, n);
  } else {
    columns_from_convolution_from(chirp, work, x0, x1, n, 0);
  }
}

void multiply_by_kernel(loop_set loops, const double* kernel, double* spectrum, std::size_t m) {
  if (avx2(loops)) {
    multiply_by_kernel_avx2(kernel, spectrum, m);
  } else {
    multiply_by_kernel_from(kernel, spectrum, m, 0);
  }
}

void divergence_line(loop_set loops, const float* gx, const float* gy, std::size_t w, std::size_t h,
                     std::size_t k, double* div_row) {
  const divergence_rows r{gx + k * w, k + 1 == h ? nullptr : gy + k * w,
                          k == 0 ? nullptr : gy + (k - 1) * w};
  divergence_edges(r, w, div_row);
  if (w < 3) return;
  const std::size_t l = avx2(loops) ? divergence_inside_lanes(r, div_row, w) : 1;
  divergence_inside(r, div_row, l, w - 1);
}

std::size_t gather_block_tiles(loop_set loops, const double* columns, std::size_t row_step,
                               std::size_t h, double* block, std::size_t stride,
                               std::size_t ahead) {
  return avx2(loops) ? gather_block_tiles_avx2(columns, row_step, h, block, stride, ahead) : 0;
}

std::size_t scatter_block_tiles(loop_set loops, double* columns, std::size_t row_step,
                                std::size_t h, const double* block, std::size_t stride,
                                bool streaming, std::size_t ahead) {
  return avx2(loops)
             ? scatter_block_tiles_avx2(columns, row_step, h, block, stride, streaming, ahead)
             : 0;
}
