#include "solver/real_fft.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <numbers>
#include <stdexcept>

namespace {

// Thresholds on the largest prime factor p of a length n, measured with bench/fft_length_scan
// (FFTW 3.3.10, FFTW_ESTIMATE, a forward and a backward transform of two rows) over lengths
// 200 to 5000 and a few near 10^4, 10^5 and 10^6. Bluestein's path costs about the same per
// element at every length, four to five times a smooth length's direct plan. FFTW's direct
// plan of an odd length with p above 40 costs more than that (two to four times Bluestein's
// cost for large primes). An even length's plan runs on a complex FFT of n / 2, where even
// primes of a few thousand cost about what Bluestein does; beyond that the direct plan falls
// behind (1.2 to 1.9 times at p = 4093 and 8191).
constexpr std::size_t odd_length_prime_threshold = 40;
constexpr std::size_t even_length_prime_threshold = 3000;

fftw_complex* as_complex(double* p) { return reinterpret_cast<fftw_complex*>(p); }

// FFTW takes lengths as int.
bool fits_fftw_length(std::size_t n) {
  return n <= static_cast<std::size_t>(std::numeric_limits<int>::max());
}

plan_ptr checked(fftw_plan p) {
  if (p == nullptr) throw std::bad_alloc();
  return plan_ptr(p);
}

// exp(-i pi j^2 / n), with j^2 reduced modulo 2n exactly so that the angle stays below 2 pi
// and keeps full precision for any j; the remainder is carried from one j to the next
// (j^2 = (j - 1)^2 + 2j - 1), without a division.
void fill_chirp(std::size_t n, double* chirp) {
  const std::uint64_t period = 2 * static_cast<std::uint64_t>(n);
  std::uint64_t q = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (j > 0) {
      q += 2 * static_cast<std::uint64_t>(j) - 1;
      if (q >= period) q -= period;
    }
    const double angle = (std::numbers::pi * static_cast<double>(q)) / static_cast<double>(n);
    chirp[2 * j] = std::cos(angle);
    chirp[2 * j + 1] = -std::sin(angle);
  }
}

// The kernel of the convolution, b[j] = conj(chirp[|j|]) wrapped around m, transformed and
// divided by m so that the unnormalised backward transform finishes the convolution. time is
// where the kernel is laid out before the transform: m complex values of scratch for plans out
// of place, the chirp spectrum itself for plans in place.
void fill_chirp_spectrum(const real_fft& f, double* time) {
  const std::size_t n = f.n;
  const std::size_t m = f.m;
  const double* c = f.chirp.get();
  std::fill_n(time, 2 * m, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    time[2 * j] = c[2 * j];
    time[2 * j + 1] = -c[2 * j + 1];
  }
  for (std::size_t j = 1; j < n; ++j) {
    time[2 * (m - j)] = c[2 * j];
    time[2 * (m - j) + 1] = -c[2 * j + 1];
  }
  double* b = f.chirp_spectrum.get();
  fftw_execute_dft(f.forward.get(), as_complex(time), as_complex(b));
  const double scale = static_cast<double>(m);
  for (std::size_t k = 0; k < 2 * m; ++k) b[k] = b[k] / scale;
}

// Bluestein's transforms run out of place, between the two halves of the work buffer, up to
// this length, and in place beyond it. Measured with FFTW_ESTIMATE plans: out of place is 8 to
// 20 % faster up to m = 50000, in place 10 to 30 % faster from m = 65536 on, where two buffers
// of m complex values no longer fit in a 512 KiB L2 cache; in place also halves the buffer.
constexpr std::size_t max_out_of_place_length = 49152;

bool transforms_in_place(std::size_t m) { return m > max_out_of_place_length; }

// Where the frequency half of a Bluestein work buffer starts (the buffer's start when in place).
std::size_t frequency_offset(std::size_t m) {
  return transforms_in_place(m) ? 0 : separate_lines(2 * m);
}

}  // namespace

void bluestein_convolve(const real_fft& f, double* work) {
  std::fill(work + 2 * f.n, work + 2 * f.m, 0.0);
  const double* b = f.chirp_spectrum.get();
  double* spectrum = work + frequency_offset(f.m);
  fftw_execute_dft(f.forward.get(), as_complex(work), as_complex(spectrum));
  multiply_by_kernel(f.loops, b, spectrum, f.m);
  fftw_execute_dft(f.backward.get(), as_complex(spectrum), as_complex(work));
}

namespace {

// The middle of Bluestein's algorithm on the m complex values at the start of work: the cyclic
// convolution with the chirp kernel, then the outer chirp on the first n values.
void convolve_with_chirp(const real_fft& f, double* work) {
  bluestein_convolve(f, work);
  const double* c = f.chirp.get();
  for (std::size_t k = 0; k < f.n; ++k) {
    const double re = work[2 * k];
    const double im = work[2 * k + 1];
    work[2 * k] = re * c[2 * k] - im * c[2 * k + 1];
    work[2 * k + 1] = re * c[2 * k + 1] + im * c[2 * k];
  }
}

void bluestein_forward(const real_fft& f, const double* x0, const double* x1, double* s0,
                       double* s1, double* work) {
  const std::size_t n = f.n;
  const double* c = f.chirp.get();
  if (x1 == nullptr) {
    for (std::size_t j = 0; j < n; ++j) {
      work[2 * j] = x0[j] * c[2 * j];
      work[2 * j + 1] = x0[j] * c[2 * j + 1];
    }
  } else {
    for (std::size_t j = 0; j < n; ++j) {
      work[2 * j] = x0[j] * c[2 * j] - x1[j] * c[2 * j + 1];
      work[2 * j + 1] = x0[j] * c[2 * j + 1] + x1[j] * c[2 * j];
    }
  }
  convolve_with_chirp(f, work);
  const std::size_t half = n / 2 + 1;
  if (x1 == nullptr) {
    std::copy_n(work, 2 * half, s0);
    return;
  }
  // z = x0 + i x1 transforms to Z = X0 + i X1, and both X are Hermitian:
  //   X0[k] = (Z[k] + conj Z[n - k]) / 2,  X1[k] = (Z[k] - conj Z[n - k]) / 2i.
  for (std::size_t k = 0; k < half; ++k) {
    const std::size_t r = k == 0 ? 0 : n - k;
    const double zr = work[2 * k];
    const double zi = work[2 * k + 1];
    const double rr = work[2 * r];
    const double ri = work[2 * r + 1];
    s0[2 * k] = (zr + rr) * 0.5;
    s0[2 * k + 1] = (zi - ri) * 0.5;
    s1[2 * k] = (zi + ri) * 0.5;
    s1[2 * k + 1] = (rr - zr) * 0.5;
  }
}

void bluestein_backward(const real_fft& f, double* s0, double* s1, double* y0, double* y1,
                        double* work) {
  const std::size_t n = f.n;
  const std::size_t half = n / 2 + 1;
  const double* c = f.chirp.get();
  // A c2r transform reads no imaginary part at 0 or at the Nyquist frequency.
  s0[1] = 0.0;
  if (n % 2 == 0) s0[2 * (half - 1) + 1] = 0.0;
  if (s1 != nullptr) {
    s1[1] = 0.0;
    if (n % 2 == 0) s1[2 * (half - 1) + 1] = 0.0;
  }
  // The inverse DFT of Z is conj(DFT(conj Z)). With Z = Y0 + i Y1 over the whole period
  // (Y[n - k] = conj Y[k]), the real part of the result is y0 and the imaginary part y1.
  const auto load = [&](std::size_t k, double zr, double zi) {
    work[2 * k] = zr * c[2 * k] + zi * c[2 * k + 1];
    work[2 * k + 1] = zr * c[2 * k + 1] - zi * c[2 * k];
  };
  if (s1 == nullptr) {
    for (std::size_t k = 0; k < half; ++k) load(k, s0[2 * k], s0[2 * k + 1]);
    for (std::size_t k = half; k < n; ++k) load(k, s0[2 * (n - k)], -s0[2 * (n - k) + 1]);
  } else {
    for (std::size_t k = 0; k < half; ++k) {
      load(k, s0[2 * k] - s1[2 * k + 1], s0[2 * k + 1] + s1[2 * k]);
    }
    for (std::size_t k = half; k < n; ++k) {
      const std::size_t r = n - k;
      load(k, s0[2 * r] + s1[2 * r + 1], s1[2 * r] - s0[2 * r + 1]);
    }
  }
  convolve_with_chirp(f, work);
  for (std::size_t j = 0; j < n; ++j) y0[j] = work[2 * j];
  if (y1 != nullptr && s1 != nullptr) {
    for (std::size_t j = 0; j < n; ++j) y1[j] = -work[2 * j + 1];
  }
}

}  // namespace

void make_fftw_planner_thread_safe() {
  static std::once_flag once;
  std::call_once(once, fftw_make_planner_thread_safe);
}

std::size_t largest_prime_factor(std::size_t n) {
  std::size_t largest = 1;
  for (std::size_t p = 2; p * p <= n; ++p) {
    while (n % p == 0) {
      largest = p;
      n /= p;
    }
  }
  return std::max(largest, n);
}

std::size_t smooth_length_at_least(std::size_t n) {
  std::size_t best = std::numeric_limits<std::size_t>::max();
  for (std::size_t p7 = 1; p7 < 7 * n; p7 *= 7) {
    for (std::size_t p5 = p7; p5 < 5 * n; p5 *= 5) {
      for (std::size_t p3 = p5; p3 < 3 * n; p3 *= 3) {
        std::size_t v = p3;
        while (v < n) v *= 2;
        best = std::min(best, v);
      }
    }
  }
  return best;
}

fft_method method_for_length(std::size_t n) {
  const std::size_t threshold =
      n % 2 == 1 ? odd_length_prime_threshold : even_length_prime_threshold;
  return largest_prime_factor(n) > threshold ? fft_method::bluestein : fft_method::direct;
}

std::size_t real_fft_table_bytes(std::size_t n, fft_method method) {
  if (method == fft_method::direct || n == 0) return 0;
  const std::size_t m = smooth_length_at_least(2 * n - 1);
  return sizeof(double) * (round_to_line(2 * n) + round_to_line(2 * m));
}

std::size_t real_fft_work_doubles(std::size_t n, fft_method method) {
  if (method == fft_method::direct || n == 0) return 0;
  const std::size_t m = smooth_length_at_least(2 * n - 1);
  return transforms_in_place(m) ? round_to_line(2 * m)
                                : separate_lines(2 * m) + round_to_line(2 * m);
}

// Measured with glibc's mallinfo2 around make_real_fft on FFTW 3.3.10 over lengths from 2 to
// 10^6: the direct plans keep at most 33 bytes per element (primes, whose Rader plans hold extra
// tables), Bluestein's two complex plans at most 18 bytes per element of m, and under 180 KiB
// besides, most of it FFTW's one-off set-up on the first plan. The allowance rounds all up.
constexpr std::size_t direct_plan_bytes_per_element = 48;
constexpr std::size_t bluestein_plan_bytes_per_element = 24;
constexpr std::size_t plan_bytes_fixed = std::size_t{256} << 10;

std::size_t real_fft_plan_bytes(std::size_t n, fft_method method) {
  if (method == fft_method::direct || n == 0) {
    return direct_plan_bytes_per_element * n + plan_bytes_fixed;
  }
  return bluestein_plan_bytes_per_element * smooth_length_at_least(2 * n - 1) + plan_bytes_fixed;
}

real_fft make_real_fft(std::size_t n, fft_method method) {
  // No transform has length 0, and Bluestein's length 2n - 1 needs n >= 1.
  if (n == 0) throw std::invalid_argument("real FFT of length 0");
  // A length FFTW cannot take is a plan refused.
  if (!fits_fftw_length(n)) throw std::bad_alloc();
  make_fftw_planner_thread_safe();
  real_fft f;
  f.n = n;
  f.method = method;
  f.loops = best_loop_set();
  if (method == fft_method::direct) {
    if (n == 1) return f;
    // With FFTW_ESTIMATE the planner never touches the arrays; these only fix the alignment
    // and the out-of-place layout the plans will be run with.
    const double_buffer in = allocate_doubles(round_to_line(n));
    const double_buffer out = allocate_doubles(round_to_line(2 * (n / 2 + 1)));
    const int length = static_cast<int>(n);
    f.forward =
        checked(fftw_plan_dft_r2c_1d(length, in.get(), as_complex(out.get()), FFTW_ESTIMATE));
    f.backward =
        checked(fftw_plan_dft_c2r_1d(length, as_complex(out.get()), in.get(), FFTW_ESTIMATE));
    return f;
  }
  f.m = smooth_length_at_least(2 * n - 1);
  if (!fits_fftw_length(f.m)) throw std::bad_alloc();
  f.chirp = allocate_doubles(round_to_line(2 * n));
  f.chirp_spectrum = allocate_doubles(round_to_line(2 * f.m));
  // Laid out as a thread's work buffer: the plans are made, and the kernel transformed, on it.
  const double_buffer work = allocate_doubles(real_fft_work_doubles(n, method));
  fftw_complex* time = as_complex(work.get());
  fftw_complex* frequency = as_complex(work.get() + frequency_offset(f.m));
  const int length = static_cast<int>(f.m);
  f.forward = checked(fftw_plan_dft_1d(length, time, frequency, FFTW_FORWARD, FFTW_ESTIMATE));
  f.backward = checked(fftw_plan_dft_1d(length, frequency, time, FFTW_BACKWARD, FFTW_ESTIMATE));
  fill_chirp(n, f.chirp.get());
  fill_chirp_spectrum(f, transforms_in_place(f.m) ? f.chirp_spectrum.get() : work.get());
  return f;
}

void forward_pair(const real_fft& f, double* x0, double* x1, double* s0, double* s1, double* work) {
  if (f.method == fft_method::bluestein) {
    bluestein_forward(f, x0, x1, s0, s1, work);
    return;
  }
  if (f.n == 1) {
    s0[0] = x0[0];
    s0[1] = 0.0;
    if (x1 != nullptr) {
      s1[0] = x1[0];
      s1[1] = 0.0;
    }
    return;
  }
  fftw_execute_dft_r2c(f.forward.get(), x0, as_complex(s0));
  if (x1 != nullptr) fftw_execute_dft_r2c(f.forward.get(), x1, as_complex(s1));
}

void backward_pair(const real_fft& f, double* s0, double* s1, double* y0, double* y1,
                   double* work) {
  if (f.method == fft_method::bluestein) {
    bluestein_backward(f, s0, s1, y0, y1, work);
    return;
  }
  if (f.n == 1) {
    y0[0] = s0[0];
    if (s1 != nullptr) y1[0] = s1[0];
    return;
  }
  fftw_execute_dft_c2r(f.backward.get(), as_complex(s0), y0);
  if (s1 != nullptr) fftw_execute_dft_c2r(f.backward.get(), as_complex(s1), y1);
}
