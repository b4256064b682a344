#pragma once

// Unnormalised real FFTs of one length n >= 1, in FFTW's r2c / c2r conventions, shared by
// several threads. Spectra are the n / 2 + 1 complex values of a half spectrum, interleaved
// (re, im) in doubles.
//
// Two methods: FFTW's own real plan, or, for lengths whose factors make that plan slow,
// Bluestein's chirp-z algorithm over FFTW complex transforms of a 7-smooth length m >= 2n - 1,
// with two real sequences paired in one complex transform. The method depends on n alone.
//
// Sizes: 1 <= n <= INT_MAX, and for Bluestein's path m <= INT_MAX too (FFTW takes int lengths).
//
// Memory: a real_fft keeps real_fft_table_bytes(n, method) of tables and at most
// real_fft_plan_bytes(n, method) in FFTW's plans; forward_pair and backward_pair allocate
// nothing, and take a work buffer of real_fft_work_doubles(n, method) doubles from the caller.
//
// Thread safety: FFTW's planner (plan creation and destruction) is not thread-safe by itself.
// make_real_fft first makes it so for the whole process, once (make_fftw_planner_thread_safe),
// so real_ffts may be made and destroyed on several threads at once. Once made, a real_fft is
// only read: forward_pair and backward_pair may run on many threads at once with one real_fft,
// each with its own buffers. Every buffer passed in must start on a 64-byte boundary (see
// aligned_buffer.h); the plans were made for that alignment.
//
// Determinism: plans are made with FFTW_ESTIMATE, which picks the same algorithm for a length in
// every process, unless other code in the process changes what the planner knows: FFTW answers an
// estimate from wisdom gathered with more rigour (FFTW_MEASURE and up, or imported), and plans
// with threads after fftw_plan_with_nthreads. Either, for the lengths a solve uses, can change
// its bits.
//
// Failures: make_real_fft throws std::bad_alloc when memory or a plan is refused (a length too
// long for FFTW included) and std::invalid_argument for n = 0, leaving nothing allocated.

#include <fftw3.h>

#include <cstddef>
#include <memory>
#include <type_traits>

#include "solver/aligned_buffer.h"
#include "solver/line_loops.h"

enum class fft_method { direct, bluestein };

// Installs FFTW's planner hooks (fftw_make_planner_thread_safe, libfftw3_threads) that take one
// process-wide lock around every planner call and every plan's destruction: ours and those of any
// other code in the process that uses FFTW. Idempotent. A program that plans with FFTW on threads
// of its own while solves run calls this (or fftw_make_planner_thread_safe) before it starts
// them; the solver's own calls need nothing, make_real_fft calls it.
void make_fftw_planner_thread_safe();

// The rule, from n alone: Bluestein when n's largest prime factor exceeds 40 for an odd n, or
// 3000 for an even n (FFTW's real plan of an even length runs a complex FFT of half the length,
// where large primes cost less).
fft_method method_for_length(std::size_t n);
std::size_t largest_prime_factor(std::size_t n);
// The smallest 2^a 3^b 5^c 7^d >= n.
std::size_t smooth_length_at_least(std::size_t n);

struct plan_destroyer {
  void operator()(fftw_plan p) const { fftw_destroy_plan(p); }
};
using plan_ptr = std::unique_ptr<std::remove_pointer_t<fftw_plan>, plan_destroyer>;

struct real_fft {
  std::size_t n = 0;
  fft_method method = fft_method::direct;
  std::size_t m = 0;             // Bluestein's complex length, 0 for the direct method
  plan_ptr forward;              // direct: r2c of n; Bluestein: in-place forward complex DFT of m
  plan_ptr backward;             // direct: c2r of n; Bluestein: in-place backward complex DFT of m
  double_buffer chirp;           // Bluestein: n complex, exp(-i pi j^2 / n)
  double_buffer chirp_spectrum;  // Bluestein: m complex, the DFT of the conjugate chirp over m
  loop_set loops = loop_set::scalar;  // best_loop_set(); every set gives the same bits
};

// Makes the plans and tables for length n with the given method (method_for_length(n) unless a
// test or a benchmark wants the other).
real_fft make_real_fft(std::size_t n, fft_method method);

// Bytes make_real_fft keeps in tables (plans not included).
std::size_t real_fft_table_bytes(std::size_t n, fft_method method);
// Doubles of work buffer each thread passes to forward_pair and backward_pair.
std::size_t real_fft_work_doubles(std::size_t n, fft_method method);
// An upper bound on what FFTW allocates for the plans of one real_fft.
std::size_t real_fft_plan_bytes(std::size_t n, fft_method method);

// Bluestein's path in steps, for callers that fold its first and last loops into loops of their
// own (f.method must be bluestein). For a complex sequence z of length n (two real sequences as
// x0 + i x1), the caller writes work[j] = z[j] chirp[j] for j < n (chirp: f.chirp, n complex
// values exp(-i pi j^2 / n)); bluestein_convolve clears the rest of the m values and replaces
// them by their cyclic convolution with the chirp kernel; the DFT of z is then
// Z[k] = work[k] chirp[k], k < n. Only the first n values of work are defined afterwards.
void bluestein_convolve(const real_fft& f, double* work);

// Half spectra s0 (and s1) of the real sequences x0 (and x1), each n long. x1 may be null, and
// s1 is then untouched. x0 and x1 are left as they were.
void forward_pair(const real_fft& f, double* x0, double* x1, double* s0, double* s1, double* work);
// The unnormalised inverse: y0 (and y1) from the half spectra s0 (and s1), whose imaginary parts
// at 0 (and at n / 2 for even n) are taken as zero. s1 may be null, and y1 is then untouched.
// Overwrites s0 and s1.
void backward_pair(const real_fft& f, double* s0, double* s1, double* y0, double* y1, double* work);
