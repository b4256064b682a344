/*
 * Checks the real transforms of the solver by running the same data through two methods, FFTW's
 * direct plan and Bluestein's, and comparing the results. The first tests pin the arithmetic that
 * picks a method and a smooth length; the later ones build plans with the method forced, so that
 * lengths the rule would give to one method are tried with both. Buffers come from one seeded
 * helper, which gives both methods equal input. The last test measures the heap around plan
 * creation against the byte counts the solver reckons with.
 */
#include "solver/real_fft.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace {

TEST(RealFft, TheRuleFollowsTheLargestPrimeFactorAndParity) {
  // The cases bracket the changeover from both sides: for odd lengths it falls between the largest
  // prime factors 37 and 41, for even ones between 2039 and 3001. So 43 * 3 goes to Bluestein
  // while 2 * 43 stays direct.
  const std::pair<std::size_t, fft_method> cases[] = {
      {1, fft_method::direct},
      {2, fft_method::direct},
      {41, fft_method::bluestein},
      {37, fft_method::direct},
      {43 * 3, fft_method::bluestein},
      {2 * 43, fft_method::direct},
      {4096, fft_method::direct},
      {6000, fft_method::direct},
      {4093, fft_method::bluestein},
      {4091, fft_method::bluestein},
      {3 * 11 * 137, fft_method::bluestein},
      {2 * 2039, fft_method::direct},
      {2 * 3001, fft_method::bluestein},
      {2 * 4093, fft_method::bluestein},
      {999983, fft_method::bluestein},
      {1 << 20, fft_method::direct},
      {3 * 5 * 7 * 13 * 37, fft_method::direct},
  };
  for (const auto& [n, method] : cases) EXPECT_EQ(method_for_length(n), method) << n;
}

TEST(RealFft, FactorsAndSmoothLengths) {
  // 1 has no prime factor and yields itself.
  EXPECT_EQ(largest_prime_factor(1), 1U);
  EXPECT_EQ(largest_prime_factor(2), 2U);
  EXPECT_EQ(largest_prime_factor(4096), 2U);
  EXPECT_EQ(largest_prime_factor(999983), 999983U);
  EXPECT_EQ(largest_prime_factor(std::size_t{2} * 3 * 4093), 4093U);
  EXPECT_EQ(largest_prime_factor(49), 7U);
  EXPECT_EQ(smooth_length_at_least(1), 1U);
  // 11 is not smooth itself, so the search moves on to 12 = 2 * 2 * 3.
  EXPECT_EQ(smooth_length_at_least(11), 12U);
  EXPECT_EQ(smooth_length_at_least(8185), 8192U);
  EXPECT_EQ(smooth_length_at_least(1999965), 2000000U);
  EXPECT_EQ(smooth_length_at_least(2057), 2058U);  // 2 * 3 * 7^3
}

// Buffers for up to two sequences of n samples. Each half spectrum holds n / 2 + 1 complex values
// as interleaved doubles, real part first: 6 doubles for n = 4 and for n = 5 alike.
struct sequences {
  std::size_t n;
  double_buffer x[2];
  double_buffer s[2];
  double_buffer work;
};

// The method sizes only the work buffer, so equal n and seed give equal samples for either method.
// At least one double of work is allocated even when none is needed.
sequences random_sequences(std::size_t n, fft_method method, unsigned seed) {
  sequences q{n,
              {allocate_doubles(n), allocate_doubles(n)},
              {allocate_doubles(2 * (n / 2 + 1)), allocate_doubles(2 * (n / 2 + 1))},
              allocate_doubles(std::max<std::size_t>(real_fft_work_doubles(n, method), 1))};
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  for (auto& x : q.x) std::generate_n(x.get(), n, [&] { return dist(rng); });
  return q;
}

// Bluestein's path against FFTW's direct plan: the half spectra and the round trip, for pairs
// and for single sequences, odd and even lengths.
TEST(RealFft, BluesteinMatchesTheDirectPlan) {
  // 30011 and 32768 take transforms in place, the others out of place.
  for (const std::size_t n :
       {1U, 2U, 3U, 4U, 5U, 8U, 41U, 97U, 100U, 127U, 1009U, 2046U, 30011U, 32768U}) {
    SCOPED_TRACE("length " + std::to_string(n));
    const real_fft direct = make_real_fft(n, fft_method::direct);
    const real_fft bluestein = make_real_fft(n, fft_method::bluestein);
    for (const bool pair : {true, false}) {
      sequences d = random_sequences(n, fft_method::direct, static_cast<unsigned>(n));
      sequences b = random_sequences(n, fft_method::bluestein, static_cast<unsigned>(n));
      // Copied before the transforms: the reference for the untouched inputs and, later, for the
      // round trip, which overwrites b.x.
      const std::vector<double> x0(b.x[0].get(), b.x[0].get() + n);
      const std::vector<double> x1(b.x[1].get(), b.x[1].get() + n);
      forward_pair(direct, d.x[0].get(), pair ? d.x[1].get() : nullptr, d.s[0].get(), d.s[1].get(),
                   d.work.get());
      forward_pair(bluestein, b.x[0].get(), pair ? b.x[1].get() : nullptr, b.s[0].get(),
                   b.s[1].get(), b.work.get());
      // Inputs are left as they were.
      EXPECT_TRUE(std::equal(x0.begin(), x0.end(), b.x[0].get()));
      EXPECT_TRUE(std::equal(x1.begin(), x1.end(), b.x[1].get()));
      // The bound grows with the length, as the sums do: 1e-11 for n = 100.
      const double tolerance = 1e-13 * static_cast<double>(n);
      for (int i = 0; i < (pair ? 2 : 1); ++i) {
        for (std::size_t k = 0; k < 2 * (n / 2 + 1); ++k) {
          ASSERT_NEAR(b.s[i][k], d.s[i][k], tolerance) << "sequence " << i << ", value " << k;
        }
      }
      backward_pair(bluestein, b.s[0].get(), pair ? b.s[1].get() : nullptr, b.x[0].get(),
                    b.x[1].get(), b.work.get());
      // Neither direction normalises, so a round trip returns each sample times n: 0.5 at length 4
      // comes back as 2.
      const double scale = static_cast<double>(n);
      for (std::size_t j = 0; j < n; ++j) {
        ASSERT_NEAR(b.x[0][j] / scale, x0[j], tolerance) << "sample " << j;
        if (pair) {
          ASSERT_NEAR(b.x[1][j] / scale, x1[j], tolerance) << "sample " << j;
        }
      }
    }
  }
}

// The backward transform reads only the real parts at frequency 0 and, for even lengths, n / 2,
// as FFTW's c2r does.
TEST(RealFft, BackwardIgnoresImaginaryPartsAtZeroAndNyquist) {
  for (const std::size_t n : {97U, 98U}) {
    const real_fft direct = make_real_fft(n, fft_method::direct);
    const real_fft bluestein = make_real_fft(n, fft_method::bluestein);
    sequences d = random_sequences(n, fft_method::direct, 1);
    sequences b = random_sequences(n, fft_method::bluestein, 1);
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    // Imaginary slots get values too, at index 1 and, for n = 98, at index 99. Real samples would
    // leave those zero, and a method that read them would go unnoticed.
    for (std::size_t k = 0; k < 2 * (n / 2 + 1); ++k) d.s[0][k] = b.s[0][k] = dist(rng);
    backward_pair(direct, d.s[0].get(), nullptr, d.x[0].get(), nullptr, d.work.get());
    backward_pair(bluestein, b.s[0].get(), nullptr, b.x[0].get(), nullptr, b.work.get());
    // Both outputs carry the same factor n, so they compare unscaled.
    for (std::size_t j = 0; j < n; ++j) ASSERT_NEAR(b.x[0][j], d.x[0][j], 1e-11) << j;
  }
}

// What FFTW keeps for the plans stays within the allowance the solver counts. mallinfo2 counts
// every live malloc block, FFTW's included (a sanitizer's allocator reports nothing, and the
// check then passes trivially).
TEST(RealFft, PlanAllowanceCoversWhatFftwKeeps) {
  const auto in_use = [] {
    // Large blocks are mapped separately and counted in hblkhd, not uordblks, so both are needed.
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  for (const std::size_t n : {2U, 97U, 1021U, 4093U, 4096U, 4521U, 8191U, 131071U, 999983U}) {
    for (const fft_method method : {fft_method::direct, fft_method::bluestein}) {
      const std::size_t before = in_use();
      const real_fft f = make_real_fft(n, method);
      // Read while f is alive; its memory goes back at the end of each pass, before the next
      // baseline.
      const std::size_t used = in_use() - before;
      EXPECT_LE(used, real_fft_table_bytes(n, method) + real_fft_plan_bytes(n, method))
          << "length " << n << (method == fft_method::direct ? ", direct" : ", Bluestein");
    }
  }
}

}  // namespace
