#include "roundtrip/gradient_solve.h"

#include <fftw3.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "parallel/parallel_for.h"
#include "random_field.h"
#include "reference_solver.h"
#include "solver/line_loops.h"
#include "solver/passes.h"
#include "solver/real_fft.h"

namespace {

struct planes {
  std::vector<float> gx;
  std::vector<float> gy;
};

// Forward differences of f (row-major, w x h), last column of gx and last row of gy zero.
planes gradients_of(const std::vector<float>& f, int w, int h) {
  planes g{std::vector<float>(f.size()), std::vector<float>(f.size())};
  for (int k = 0; k < h; ++k) {
    for (int l = 0; l < w; ++l) {
      const std::size_t i = static_cast<std::size_t>(k) * w + l;
      if (l + 1 < w) g.gx[i] = f[i + 1] - f[i];
      if (k + 1 < h) g.gy[i] = f[i + w] - f[i];
    }
  }
  return g;
}

// The solve that zeroes the field's outside in g, checked against the one that only reads it:
// the same bits, and the inputs left as they were.
std::vector<float> solve(planes& g, int w, int h) {
  const planes input = g;
  std::vector<float> read_only(g.gx.size(), 123.0f);
  reconstruct_from_gradients(w, h, input.gx.data(), input.gy.data(), read_only.data());
  EXPECT_EQ(input.gx, g.gx);
  EXPECT_EQ(input.gy, g.gy);
  std::vector<float> out(g.gx.size(), 123.0f);
  reconstruct_from_gradients_zeroing_outside(w, h, g.gx.data(), g.gy.data(), out.data());
  EXPECT_EQ(std::memcmp(out.data(), read_only.data(), out.size() * sizeof(float)), 0);
  return out;
}

// f less its mean: what the solve gives back from f's own gradients.
std::vector<double> less_its_mean(const std::vector<float>& f) {
  const double mean = std::accumulate(f.begin(), f.end(), 0.0) / static_cast<double>(f.size());
  std::vector<double> d;
  d.reserve(f.size());
  for (const float v : f) d.push_back(v - mean);
  return d;
}

void expect_near_all(const std::vector<float>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "index " << i;
}

TEST(Solver, TwoByOneExample) {
  planes g{{2.0f, 0.0f}, {0.0f, 0.0f}};
  expect_near_all(solve(g, 2, 1), {-1.0, 1.0}, 1e-6);
}

TEST(Solver, ThreeByTwoExample) {
  planes g = gradients_of({0, 2, 4, 1, 1, 1}, 3, 2);
  expect_near_all(solve(g, 3, 2), {-1.5, 0.5, 2.5, -0.5, -0.5, -0.5}, 1e-6);
}

TEST(Solver, ZeroGradientsGiveExactZeros) {
  planes g{std::vector<float>(35), std::vector<float>(35)};
  for (float v : solve(g, 7, 5)) EXPECT_EQ(v, 0.0f);
}

TEST(Solver, OneByOneGivesZero) {
  planes g{{5.0f}, {-3.0f}};
  const std::vector<float> out = solve(g, 1, 1);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(g.gx[0], 0.0f);
  EXPECT_EQ(g.gy[0], 0.0f);
}

// A single row or a single column: the transform along the other dimension has length 1.
TEST(Solver, SingleRowAndSingleColumn) {
  const std::vector<float> f{3, 1, 4, 1, 5, 9, 2};
  const std::vector<double> want = less_its_mean(f);
  for (const auto& [w, h] : {std::pair{7, 1}, std::pair{1, 7}}) {
    planes g = gradients_of(f, w, h);
    expect_near_all(solve(g, w, h), want, 1e-5);
  }
}

TEST(Solver, OutsideValuesOfTheGradientFieldHaveNoEffectAndAreZeroed) {
  const int w = 5;
  const int h = 4;
  std::vector<float> f(static_cast<std::size_t>(w) * h);
  std::iota(f.begin(), f.end(), 0.0f);
  planes clean = gradients_of(f, w, h);
  planes dirty = clean;
  for (int k = 0; k < h; ++k) dirty.gx[k * w + w - 1] = 1000.0f + k;
  for (int l = 0; l < w; ++l) dirty.gy[(h - 1) * w + l] = -77.0f * l;
  const std::vector<float> want = solve(clean, w, h);
  EXPECT_EQ(solve(dirty, w, h), want);
  EXPECT_EQ(dirty.gx, clean.gx);
  EXPECT_EQ(dirty.gy, clean.gy);
}

TEST(Solver, OutputHasZeroMeanForAnyField) {
  const int w = 13;
  const int h = 8;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-50.0f, 50.0f);
  const std::size_t n = static_cast<std::size_t>(w) * h;
  planes g{std::vector<float>(n), std::vector<float>(n)};
  for (auto& v : g.gx) v = dist(rng);
  for (auto& v : g.gy) v = dist(rng);
  const std::vector<float> out = solve(g, w, h);
  EXPECT_NEAR(std::accumulate(out.begin(), out.end(), 0.0) / out.size(), 0.0, 1e-5);
}

TEST(Solver, RandomImageRoundTripsToItsMeanFreePart) {
  for (const auto& [w, h] : {std::pair{64, 48}, std::pair{37, 53}, std::pair{2, 101}}) {
    std::mt19937 rng(static_cast<unsigned>(w * 1000 + h));
    std::uniform_int_distribution<int> dist(0, 255);
    std::vector<float> f(static_cast<std::size_t>(w) * h);
    for (auto& v : f) v = static_cast<float>(dist(rng));
    planes g = gradients_of(f, w, h);
    expect_near_all(solve(g, w, h), less_its_mean(f), 1e-3);
  }
}

TEST(Solver, AddedConstantChangesNothing) {
  const std::vector<float> f{10, 20, 5, 7, 1, 0, 3, 3, 9};
  std::vector<float> shifted = f;
  for (auto& v : shifted) v += 100.0f;
  planes a = gradients_of(f, 3, 3);
  planes b = gradients_of(shifted, 3, 3);
  EXPECT_EQ(solve(a, 3, 3), solve(b, 3, 3));
}

planes random_planes(int w, int h, unsigned seed) {
  random_field f = make_random_field(w, h, seed, 40.0f);
  return {std::move(f.gx), std::move(f.gy)};
}

// The fast solver against the straightforward one: both leave double results that agree to
// a relative 1e-12 of their range, and the floats each returns are those doubles rounded, so
// they differ by at most one unit in the last place, where a double falls near a rounding tie.
void expect_agreement_with_the_reference(int w, int h) {
  SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  const planes input = random_planes(w, h, static_cast<unsigned>(w * 7919 + h));

  planes g = input;
  std::vector<double> fast_exact(n);
  reconstruct_from_gradients_exact(w, h, g.gx.data(), g.gy.data(), fast_exact.data());
  std::vector<float> fast(n);
  reconstruct_from_gradients_zeroing_outside(w, h, g.gx.data(), g.gy.data(), fast.data());
  planes r = input;
  std::vector<double> reference_exact(n);
  reference_reconstruct_exact(w, h, r.gx.data(), r.gy.data(), reference_exact.data());
  r = input;
  std::vector<float> reference(n);
  reference_reconstruct(w, h, r.gx.data(), r.gy.data(), reference.data());
  EXPECT_EQ(g.gx, r.gx);
  EXPECT_EQ(g.gy, r.gy);

  const auto [lo, hi] = std::minmax_element(reference_exact.begin(), reference_exact.end());
  const double tolerance = 1e-12 * (*hi - *lo);
  if (n > 1) {
    EXPECT_GT(*hi - *lo, 1.0);
  }
  std::size_t float_differences = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_LE(std::abs(fast_exact[i] - reference_exact[i]), tolerance) << "index " << i;
    ASSERT_EQ(fast[i], static_cast<float>(fast_exact[i])) << "index " << i;
    ASSERT_EQ(reference[i], static_cast<float>(reference_exact[i])) << "index " << i;
    if (fast[i] != reference[i]) {
      ++float_differences;
      const float toward = std::nextafter(reference[i], fast[i]);
      EXPECT_EQ(fast[i], toward) << "index " << i;
    }
  }
  // Near-ties are rare: nearly every float comes out the same.
  EXPECT_LE(float_differences, n / 100 + 1);
}

TEST(Solver, AgreesWithTheReferenceSolve) {
  const std::pair<int, int> sizes[] = {
      {1, 1},   {2, 1},   {1, 2},   {1, 17},    {31, 1},    {2, 2},    {3, 2},   {2, 3},
      {4, 4},   {9, 4},   {15, 8},  {8, 15},    {7, 13},    {13, 7},   {6, 10},  {101, 103},
      {64, 64}, {1, 256}, {255, 1}, {257, 130}, {130, 257}, {211, 97}, {96, 98},
  };
  for (const auto& [w, h] : sizes) expect_agreement_with_the_reference(w, h);
}

// Lengths with a large prime factor take Bluestein's path: primes, twice a prime, a prime times
// a small factor, odd and even, along rows, along columns and along both. Thin strips are
// conditioned nearly like a single line (see below): a 4 x 6022 strip misses 1e-12 of the range
// on Bluestein's path (1.5e-12 against 4e-13 by FFTW's direct plan), so the strips here are
// wider.
TEST(Solver, AgreesWithTheReferenceSolveOnLengthsWithLargePrimeFactors) {
  const std::pair<int, int> sizes[] = {
      {1009, 5}, {6, 1013},    {2 * 3001, 32}, {24, 2 * 3011},     {3 * 1033, 2}, {1, 1039},
      {1049, 1}, {5 * 521, 7}, {509, 521},     {3 * 263, 5 * 269}, {1051, 16},    {17, 1061},
  };
  for (const auto& [w, h] : sizes) {
    const auto method = [](int n) { return method_for_length(static_cast<std::size_t>(n)); };
    ASSERT_TRUE(method(w) == fft_method::bluestein || method(h) == fft_method::bluestein)
        << w << " x " << h;
    expect_agreement_with_the_reference(w, h);
  }
}

// A one-row image of prime width near a million, and the same as one column: the long
// transform goes through Bluestein's path and the million short ones cost nothing. So long a
// line is badly conditioned (the smallest eigenvalue is about (pi / n)^2), and no double
// precision solve, the reference's included, comes within 1e-12 of the range of the exact
// answer: both are measured against it instead, on gradients of a known image, and the fast
// solve may not stray further than ten times the reference's own error (measured: 2 to 6 times).
TEST(Solver, MillionPixelLineIsAsAccurateAsTheReferenceSolve) {
  ASSERT_EQ(method_for_length(999983), fft_method::bluestein);
  for (const auto& [w, h] : {std::pair{999983, 1}, std::pair{1, 999983}}) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> dist(0, 255);
    std::vector<float> f(n);
    for (auto& v : f) v = static_cast<float>(dist(rng));
    const std::vector<double> exact = less_its_mean(f);
    const planes input = gradients_of(f, w, h);

    std::vector<double> fast(n);
    reconstruct_from_gradients_exact(w, h, input.gx.data(), input.gy.data(), fast.data());
    planes g = input;
    std::vector<double> reference(n);
    reference_reconstruct_exact(w, h, g.gx.data(), g.gy.data(), reference.data());
    double fast_error = 0.0;
    double reference_error = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      fast_error = std::max(fast_error, std::abs(fast[i] - exact[i]));
      reference_error = std::max(reference_error, std::abs(reference[i] - exact[i]));
    }
    EXPECT_LE(fast_error, 10.0 * reference_error);
    // Still far below a grey level: the round trip gives the image back.
    EXPECT_LT(fast_error, 1e-3);
  }
}

// Every row pair and column block gets the same arithmetic whichever thread takes it; and the
// result may go into either gradient plane, which the run relies on to save a plane.
TEST(Solver, EveryThreadCountAndEitherGradientPlaneAsOutputGiveTheSameBits) {
  const std::pair<int, int> sizes[] = {{1, 1},
                                       {2, 1},
                                       {1, 3},
                                       {5, 3},
                                       {17, 1},
                                       {1, 33},
                                       {37, 53},
                                       {130, 257},
                                       {1009, 5},
                                       {6, 1013},
                                       {2 * 263, 3 * 269},
                                       {300, 17},
                                       {999983, 1}};
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    const planes input = random_planes(w, h, static_cast<unsigned>(w + 31 * h));
    std::vector<float> one;
    std::vector<double> one_exact;
    for (const int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      planes g = input;
      std::vector<float> out(n);
      reconstruct_from_gradients(w, h, g.gx.data(), g.gy.data(), out.data(), threads);
      // Written over either plane, by the solve that reads the field or by the one that zeroes
      // its outside, the result is the one written apart.
      struct over_a_plane {
        bool zeroing;
        bool into_gx;
      };
      for (const auto& [zeroing, into_gx] :
           {over_a_plane{false, true}, over_a_plane{false, false}, over_a_plane{true, true}}) {
        g = input;
        float* const target = into_gx ? g.gx.data() : g.gy.data();
        if (zeroing) {
          reconstruct_from_gradients_zeroing_outside(w, h, g.gx.data(), g.gy.data(), target,
                                                     threads);
        } else {
          reconstruct_from_gradients(w, h, g.gx.data(), g.gy.data(), target, threads);
        }
        ASSERT_EQ(std::memcmp(target, out.data(), n * sizeof(float)), 0)
            << (zeroing ? "zeroing the outside, " : "") << (into_gx ? "into gx" : "into gy");
      }
      std::vector<double> exact(n);
      reconstruct_from_gradients_exact(w, h, input.gx.data(), input.gy.data(), exact.data(),
                                       threads);
      if (threads == 1) {
        one = out;
        one_exact = exact;
        continue;
      }
      // Compared as bit patterns: equal floats could still hide a sign of zero.
      ASSERT_EQ(std::memcmp(out.data(), one.data(), n * sizeof(float)), 0);
      ASSERT_EQ(std::memcmp(exact.data(), one_exact.data(), n * sizeof(double)), 0);
    }
  }
}

// Every call makes and destroys its own FFTW plans. Solves of different sizes on several
// threads at once, beside a thread that plans FFTW transforms of its own as a library user's code
// would, each give the bits of the same solve alone.
TEST(Solver, SolvesOnSeveralThreadsAtOnceGiveTheBitsOfEachAlone) {
  const std::pair<int, int> sizes[] = {{37, 53}, {1009, 5}, {6, 1013}, {123, 129},
                                       {64, 64}, {300, 17}, {1, 1031}, {513, 2}};
  constexpr std::size_t count = std::size(sizes);
  std::vector<planes> inputs;
  std::vector<std::vector<float>> alone;
  for (std::size_t i = 0; i < count; ++i) {
    const auto [w, h] = sizes[i];
    inputs.push_back(random_planes(w, h, static_cast<unsigned>(i + 1)));
    alone.emplace_back(inputs[i].gx.size());
    reconstruct_from_gradients(w, h, inputs[i].gx.data(), inputs[i].gy.data(), alone[i].data());
  }
  // A program with planning threads of its own makes the planner thread-safe before they start.
  make_fftw_planner_thread_safe();
  std::atomic<bool> solving{true};
  std::thread user([&solving] {
    std::vector<fftw_complex> a(1000);
    for (int n = 2; solving.load(); n = n % 997 + 2) {
      fftw_plan p = fftw_plan_dft_1d(n, a.data(), a.data(), FFTW_FORWARD, FFTW_ESTIMATE);
      fftw_destroy_plan(p);
    }
  });
  std::vector<int> differing(count, 0);
  std::vector<std::thread> pool;
  for (std::size_t i = 0; i < count; ++i) {
    pool.emplace_back([&, i] {
      const auto [w, h] = sizes[i];
      std::vector<float> out(alone[i].size());
      for (int repeat = 0; repeat < 6; ++repeat) {
        // A planner race shows as a refused plan as often as in the bits.
        try {
          reconstruct_from_gradients(w, h, inputs[i].gx.data(), inputs[i].gy.data(), out.data(),
                                     1 + repeat % 2);
        } catch (const std::bad_alloc&) {
          ++differing[i];
          continue;
        }
        if (std::memcmp(out.data(), alone[i].data(), out.size() * sizeof(float)) != 0) {
          ++differing[i];
        }
      }
    });
  }
  for (std::thread& t : pool) t.join();
  solving = false;
  user.join();
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(differing[i], 0) << sizes[i].first << " x " << sizes[i].second;
  }
}

// The divergence a row at a time is the one accumulated into a zeroed float plane in four
// passes (the gy differences down the rows, then the gx differences along them), bit for bit with
// the signs of zeros, whatever the field's outside holds, with every loop set.
TEST(Solver, DivergenceRowsAreTheFourPassAccumulation) {
  const std::pair<int, int> sizes[] = {{1, 1}, {1, 5},  {5, 1},  {2, 2},  {3, 4}, {7, 3},
                                       {9, 6}, {13, 2}, {6, 13}, {64, 3}, {67, 5}};
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    const auto W = static_cast<std::size_t>(w);
    const auto H = static_cast<std::size_t>(h);
    std::mt19937 rng(static_cast<unsigned>(w * 37 + h));
    std::uniform_int_distribution<int> pick(0, 5);
    std::uniform_real_distribution<float> value(-9.0f, 9.0f);
    const auto draw = [&] {
      const int p = pick(rng);
      return p == 0 ? 0.0f : p == 1 ? -0.0f : value(rng);
    };
    planes g{std::vector<float>(W * H), std::vector<float>(W * H)};
    std::generate(g.gx.begin(), g.gx.end(), draw);
    std::generate(g.gy.begin(), g.gy.end(), draw);
    // The four passes over the plane whose outside is 0, as the plain design runs them.
    planes z = g;
    for (std::size_t k = 0; k < H; ++k) z.gx[k * W + W - 1] = 0.0f;
    for (std::size_t l = 0; l < W; ++l) z.gy[(H - 1) * W + l] = 0.0f;
    std::vector<float> out(W * H, 0.0f);
    const auto at = [W](std::size_t k, std::size_t l) { return k * W + l; };
    for (std::size_t l = 0; l < W; ++l) {
      out[at(0, l)] = static_cast<float>(static_cast<double>(z.gy[at(0, l)]) + out[at(0, l)]);
    }
    for (std::size_t k = 1; k < H; ++k) {
      for (std::size_t l = 0; l < W; ++l) {
        out[at(k, l)] = static_cast<float>(
            (static_cast<double>(z.gy[at(k, l)]) - z.gy[at(k - 1, l)]) + out[at(k, l)]);
      }
    }
    for (std::size_t k = 0; k < H; ++k) {
      out[at(k, 0)] = static_cast<float>(static_cast<double>(z.gx[at(k, 0)]) + out[at(k, 0)]);
    }
    for (std::size_t k = 0; k < H; ++k) {
      for (std::size_t l = 1; l < W; ++l) {
        out[at(k, l)] = static_cast<float>(
            (static_cast<double>(z.gx[at(k, l)]) - z.gx[at(k, l - 1)]) + out[at(k, l)]);
      }
    }
    for (const loop_set loops : {loop_set::scalar, best_loop_set()}) {
      std::vector<double> row(W);
      for (std::size_t k = 0; k < H; ++k) {
        divergence_line(loops, g.gx.data(), g.gy.data(), W, H, k, row.data());
        for (std::size_t l = 0; l < W; ++l) {
          // As bit patterns: the sign of a zero counts.
          const double want = out[at(k, l)];
          ASSERT_EQ(std::bit_cast<std::uint64_t>(row[l]), std::bit_cast<std::uint64_t>(want))
              << "row " << k << ", " << l;
        }
      }
    }
  }
}

TEST(Solver, SizesBelowOneAreRefusedBeforeAnythingIsWritten) {
  std::vector<float> g(4, 1.0f);
  std::vector<float> out(4, 7.0f);
  for (const auto& [w, h] :
       {std::pair{0, 4}, std::pair{4, 0}, std::pair{-1, 1}, std::pair{1, -3}}) {
    EXPECT_THROW(reconstruct_from_gradients(w, h, g.data(), g.data(), out.data()),
                 std::invalid_argument);
    EXPECT_THROW(reconstruct_from_gradients_zeroing_outside(w, h, g.data(), g.data(), out.data()),
                 std::invalid_argument);
    EXPECT_THROW(make_solve_plan(w, h), std::invalid_argument);
  }
  EXPECT_EQ(g, std::vector<float>(4, 1.0f));
  EXPECT_EQ(out, std::vector<float>(4, 7.0f));
}

TEST(Solver, WorkMemoryIsOneDoublePlaneAndASmallScratch) {
  for (const auto& [w, h] : {std::pair{4096, 4096}, std::pair{6000, 4000}, std::pair{1021, 1031},
                             std::pair{4093, 4091}, std::pair{5351, 4521}}) {
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    EXPECT_GE(solver_work_bytes(w, h), n * sizeof(double));
    // Besides the plane: per-row and per-column tables, one thread's scratch and the FFTW plans.
    EXPECT_LE(solver_work_bytes(w, h), n * (sizeof(double) + 1) + (2 << 20));
  }
}

TEST(Solver, EachExtraThreadAddsOnlyItsScratch) {
  constexpr std::size_t megabyte = 1 << 20;
  for (const auto& [w, h] : {std::pair{4096, 4096}, std::pair{6000, 4000}, std::pair{4093, 4091},
                             std::pair{8192, 8192}}) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    const std::size_t one = solver_work_bytes(w, h, 1);
    const std::size_t two = solver_work_bytes(w, h, 2);
    const std::size_t eight = solver_work_bytes(w, h, 8);
    EXPECT_GT(two, one);
    EXPECT_EQ(eight - one, 7 * (two - one));
    EXPECT_LE(two - one, 2 * megabyte);
  }
  // Threads beyond the work there is to share add nothing.
  EXPECT_EQ(solver_work_bytes(999983, 1, 8), solver_work_bytes(999983, 1, 1));
  EXPECT_EQ(solver_work_bytes(16, 2, 8), solver_work_bytes(16, 2, 1));
}

// What a plan keeps, FFTW's allocations included, stays within what solve_plan_bytes counts;
// mallinfo2 sees every live malloc block (a sanitizer's allocator reports nothing, and the check
// then passes trivially).
TEST(Solver, PlanBytesCoverWhatAPlanKeeps) {
  const auto in_use = [] {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  for (const auto& [w, h] : {std::pair{1, 1}, std::pair{4096, 4096}, std::pair{4093, 4091},
                             std::pair{999983, 1}, std::pair{6002, 17}, std::pair{2, 131071}}) {
    const std::size_t before = in_use();
    const solve_plan plan = make_solve_plan(w, h);
    EXPECT_LE(in_use() - before, solve_plan_bytes(w, h)) << w << " x " << h;
  }
}

// A count too large for a size_t is reported as the largest one, so a size check refuses it.
TEST(Solver, WorkBytesBeyondASizeTSaturate) {
  EXPECT_EQ(solver_work_bytes(INT_MAX, INT_MAX, 1), SIZE_MAX);
  EXPECT_EQ(solver_work_bytes(INT_MAX, INT_MAX, max_threads), SIZE_MAX);
  EXPECT_LT(solver_work_bytes(INT_MAX, 2, 1), SIZE_MAX);
}

}  // namespace
