#include "roundtrip/stages.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "netpbm/samples.h"
#include "roundtrip/convert.h"
#include "solver/gradients.h"

namespace {

// The stages split as a driver splits them (threads over chunks, ranks over row slabs) must give
// the bits of one call over the whole: these tests cut every stage at awkward places and compare
// bit for bit.

std::vector<std::uint8_t> random_samples(std::size_t n, int sample_bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> s(n * static_cast<std::size_t>(sample_bytes));
  const unsigned top = sample_bytes == 2 ? 65535u : 255u;
  for (std::size_t i = 0; i < n; ++i) {
    // Mostly high values with a few low ones, so the minimum is somewhere inside.
    const unsigned v = rng() % 50 == 0 ? rng() % 40 : top / 2 + rng() % (top / 2);
    store_sample(s.data(), sample_bytes, i, v);
  }
  return s;
}

std::vector<float> random_plane(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-300.0f, 300.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

bool same_bits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Split points of a piece of n: both ends, one in, and a few inside.
std::vector<std::size_t> cuts(std::size_t n) {
  std::vector<std::size_t> c{0, n};
  for (const std::size_t k : {std::size_t{1}, n / 3, n / 2, n - 1}) {
    if (k <= n) c.push_back(k);
  }
  return c;
}

TEST(InputMinimum, PiecesJoinToTheWholeByTheRunningMinimumRule) {
  for (const int bytes : {1, 2}) {
    const std::size_t n = 1001;
    const std::vector<std::uint8_t> s = random_samples(n, bytes, 3);
    const float start = input_minimum_start(bytes);
    const float whole = input_minimum(s.data(), bytes, n, start);
    unsigned smallest = 70000;
    for (std::size_t i = 0; i < n; ++i)
      smallest = std::min(smallest, load_sample(s.data(), bytes, i));
    EXPECT_EQ(whole, static_cast<float>(smallest));
    for (const std::size_t k : cuts(n)) {
      const std::uint8_t* rest = s.data() + k * static_cast<std::size_t>(bytes);
      const float first = input_minimum(s.data(), bytes, k, start);
      EXPECT_TRUE(
          same_bits(running_minimum(first, input_minimum(rest, bytes, n - k, start)), whole));
      EXPECT_TRUE(same_bits(input_minimum(rest, bytes, n - k, first), whole));
    }
    EXPECT_EQ(input_minimum(s.data(), bytes, 0, start), start);
  }
  // The one-byte start lies above every byte: 1000.0 is never the answer for a non-empty piece.
  const std::uint8_t all_high[3] = {255, 255, 254};
  EXPECT_EQ(input_minimum(all_high, 1, 3, byte_input_minimum_start), 254.0f);
}

// Equal values replace the minimum, so of -0.0 and 0.0 the later wins, and NaN never does: the
// join must keep that in every split.
TEST(PlaneMinimum, PiecesJoinBitForBitWithZerosOfBothSignsAndNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> v{5.0f, nan, 0.0f, 3.0f, -0.0f, 7.0f, 0.0f, nan, 1.0f, -0.0f, 2.0f};
  const float whole = plane_minimum(v.data(), v.size(), reconstruction_minimum_start);
  EXPECT_TRUE(same_bits(whole, -0.0f));
  for (std::size_t a = 0; a <= v.size(); ++a) {
    for (std::size_t b = a; b <= v.size(); ++b) {
      // Three pieces, each from the start, joined in order; and the scan continued through them.
      const float joined = running_minimum(
          running_minimum(plane_minimum(v.data(), a, reconstruction_minimum_start),
                          plane_minimum(v.data() + a, b - a, reconstruction_minimum_start)),
          plane_minimum(v.data() + b, v.size() - b, reconstruction_minimum_start));
      const float continued =
          plane_minimum(v.data() + b, v.size() - b,
                        plane_minimum(v.data() + a, b - a,
                                      plane_minimum(v.data(), a, reconstruction_minimum_start)));
      EXPECT_TRUE(same_bits(joined, whole)) << a << ", " << b;
      EXPECT_TRUE(same_bits(continued, whole)) << a << ", " << b;
    }
  }
  EXPECT_EQ(plane_minimum(v.data(), 2, 1.0f), 1.0f) << "5 and NaN do not replace 1";
}

// Rows long enough to be scanned in lanes give the value by value rule's bits: the least value,
// the last of equal zeros, NaN never (and a NaN start always), the start when nothing is as low.
TEST(PlaneMinimum, LongRowsGiveTheValueByValueRulesBits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto one_at_a_time = [](const std::vector<float>& v, float start) {
    float m = start;
    for (const float x : v) m = running_minimum(m, x);
    return m;
  };
  struct row_case {
    const char* what;
    std::size_t n;
    std::vector<std::pair<std::size_t, float>> set;  // the row is 1.0f but at these places
    float start;
  };
  const row_case cases[] = {
      {"a negative least value", 200, {{17, -3.0f}, {150, -3.0f}, {151, -2.0f}}, 1e30f},
      {"-0 after +0", 100, {{3, 0.0f}, {70, -0.0f}}, 1e30f},
      {"+0 after -0, in the tail", 101, {{3, -0.0f}, {50, -0.0f}, {100, 0.0f}}, 1e30f},
      {"-0 last, in a lane's last place", 128, {{0, 0.0f}, {127, -0.0f}}, 1e30f},
      {"zeros and NaNs", 99, {{5, nan}, {6, -0.0f}, {40, nan}, {41, 0.0f}, {98, nan}}, 1e30f},
      {"nothing below the start", 80, {{9, nan}}, 0.5f},
      {"a start of -0 and no zero", 90, {}, -0.0f},
      {"a start of -0 and a later +0", 90, {{88, 0.0f}}, -0.0f},
      {"a NaN start", 90, {{4, -1.0f}}, nan},
      {"all NaN", 70, {}, 1e30f},
  };
  for (const row_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> v(c.n, std::string(c.what) == "all NaN" ? nan : 1.0f);
    for (const auto& [at, x] : c.set) v[at] = x;
    EXPECT_TRUE(same_bits(plane_minimum(v.data(), v.size(), c.start), one_at_a_time(v, c.start)));
  }
}

// Row slabs, each with the row below it where there is one, give the whole image's gradients.
TEST(ImageGradients, RowSlabsGiveTheWholeImagesGradients) {
  struct shape {
    std::size_t w;
    std::size_t h;
  };
  for (const shape sh : {shape{1, 1}, shape{1, 9}, shape{9, 1}, shape{37, 23}, shape{2, 2}}) {
    for (const int bytes : {1, 2}) {
      SCOPED_TRACE(std::to_string(sh.w) + " x " + std::to_string(sh.h) + ", " +
                   std::to_string(bytes) + " bytes");
      const std::size_t n = sh.w * sh.h;
      const std::vector<std::uint8_t> s = random_samples(n, bytes, 5);
      const float minimum = input_minimum(s.data(), bytes, n, input_minimum_start(bytes));
      std::vector<float> scratch(image_gradient_scratch_rows * sh.w);
      std::vector<float> gx(n, -1.0f);
      std::vector<float> gy(n, -1.0f);
      image_gradients(s.data(), bytes, minimum, sh.w, sh.h, false, gx.data(), gy.data(),
                      scratch.data());
      // The conventions, from the image values directly.
      const auto f = [&](std::size_t k, std::size_t l) {
        return image_value(load_sample(s.data(), bytes, k * sh.w + l), minimum);
      };
      for (std::size_t k = 0; k < sh.h; ++k) {
        for (std::size_t l = 0; l < sh.w; ++l) {
          const float want_x =
              l + 1 < sh.w ? round_to_float(static_cast<double>(f(k, l + 1)) - f(k, l)) : 0.0f;
          const float want_y =
              k + 1 < sh.h ? round_to_float(static_cast<double>(f(k + 1, l)) - f(k, l)) : 0.0f;
          ASSERT_TRUE(same_bits(gx[k * sh.w + l], want_x)) << k << ", " << l;
          ASSERT_TRUE(same_bits(gy[k * sh.w + l], want_y)) << k << ", " << l;
        }
      }
      // The float image as a plane (gs_gradients' input) gives the same field, whole or in
      // slabs.
      std::vector<float> image(n);
      image_values(s.data(), bytes, minimum, n, image.data());
      for (const std::size_t cut : cuts(sh.h)) {
        std::vector<float> fx(n, -1.0f);
        std::vector<float> fy(n, -1.0f);
        plane_gradients(image.data(), sh.w, cut, cut < sh.h, fx.data(), fy.data());
        plane_gradients(image.data() + cut * sh.w, sh.w, sh.h - cut, false, fx.data() + cut * sh.w,
                        fy.data() + cut * sh.w);
        EXPECT_TRUE(same_bits(fx, gx)) << "plane cut at row " << cut;
        EXPECT_TRUE(same_bits(fy, gy)) << "plane cut at row " << cut;
      }
      for (const std::size_t cut : cuts(sh.h)) {
        std::vector<float> px(n, -1.0f);
        std::vector<float> py(n, -1.0f);
        const auto b = static_cast<std::size_t>(bytes);
        image_gradients(s.data(), bytes, minimum, sh.w, cut, cut < sh.h, px.data(), py.data(),
                        scratch.data());
        image_gradients(s.data() + cut * sh.w * b, bytes, minimum, sh.w, sh.h - cut, false,
                        px.data() + cut * sh.w, py.data() + cut * sh.w, scratch.data());
        EXPECT_TRUE(same_bits(px, gx)) << "cut at row " << cut;
        EXPECT_TRUE(same_bits(py, gy)) << "cut at row " << cut;
      }
    }
  }
}

TEST(ShiftAndCompare, PiecesGiveTheWholePass) {
  for (const int bytes : {1, 2}) {
    const std::size_t n = 777;
    const auto b = static_cast<std::size_t>(bytes);
    const std::vector<std::uint8_t> input = random_samples(n, bytes, 7);
    const float minimum = input_minimum(input.data(), bytes, n, input_minimum_start(bytes));
    const std::vector<float> rec = random_plane(n, 11);
    const float rec_min = plane_minimum(rec.data(), n, reconstruction_minimum_start);

    std::vector<std::uint8_t> samples = input;
    std::vector<float> shifted = rec;
    std::vector<float> difference(n);
    std::vector<std::uint8_t> errors(n * b);
    shift_and_compare(samples.data(), bytes, minimum, shifted.data(), rec_min, difference.data(),
                      errors.data(), n);
    for (const std::size_t i : {std::size_t{0}, n / 2, n - 1}) {
      const float x = round_to_float(static_cast<double>(rec[i]) - rec_min);
      const float v = image_value(load_sample(input.data(), bytes, i), minimum);
      EXPECT_TRUE(same_bits(shifted[i], x));
      EXPECT_TRUE(same_bits(difference[i], round_to_float(static_cast<double>(v) - x)));
    }
    for (const std::size_t k : cuts(n)) {
      std::vector<std::uint8_t> ps = input;
      std::vector<float> pr = rec;
      std::vector<float> pd(n);
      std::vector<std::uint8_t> pe(n * b);
      shift_and_compare(ps.data(), bytes, minimum, pr.data(), rec_min, pd.data(), pe.data(), k);
      shift_and_compare(ps.data() + k * b, bytes, minimum, pr.data() + k, rec_min, pd.data() + k,
                        pe.data() + k * b, n - k);
      EXPECT_EQ(ps, samples) << k;
      EXPECT_TRUE(same_bits(pr, shifted)) << k;
      EXPECT_TRUE(same_bits(pd, difference)) << k;
      EXPECT_EQ(pe, errors) << k;
    }
  }
}

// The float sum's rounding is part of the printed figure: it continues piece after piece, and a
// sum formed otherwise (in double throughout) differs.
TEST(SquaredErrorSum, ContinuesFromAPartialSum) {
  const std::size_t n = 100000;
  const std::vector<float> d = random_plane(n, 13);
  const float whole = squared_error_sum(d.data(), n, 0.0f);
  for (const std::size_t k : cuts(n)) {
    EXPECT_TRUE(same_bits(
        squared_error_sum(d.data() + k, n - k, squared_error_sum(d.data(), k, 0.0f)), whole))
        << k;
  }
  double in_double = 0.0;
  for (const float v : d) in_double += static_cast<double>(v) * v;
  EXPECT_NE(whole, static_cast<float>(in_double));
  const float twos[2] = {1.0f, -1.0f};
  const float with_zero[2] = {0.0f, 2.0f};
  EXPECT_EQ(mean_square_error(squared_error_sum(with_zero, 2, squared_error_sum(twos, 2, 0.0f)), 4),
            1.5f);
}

// Most of a round trip's differences are exact zeros, which the sum passes over in runs: it must
// still give the bits of adding every one, from any partial sum (-0 becomes +0 when a zero is
// added; NaN stays NaN), with the runs cut anywhere.
TEST(SquaredErrorSum, RunsOfZerosGiveTheBitsOfAddingEachOne) {
  const auto one_by_one = [](const std::vector<float>& d, float sum) {
    for (const float v : d)
      sum = round_to_float(static_cast<double>(sum) + static_cast<double>(v) * v);
    return sum;
  };
  std::vector<float> d(1000, 0.0f);
  for (const std::size_t i :
       {std::size_t{3}, std::size_t{17}, std::size_t{500}, std::size_t{999}}) {
    d[i] = 1e-3f * static_cast<float>(i);
  }
  d[40] = -0.0f;
  const std::vector<float> zeros(64, 0.0f);
  const float partials[] = {0.0f,
                            -0.0f,
                            3.5f,
                            -2.0f,
                            std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity()};
  const std::vector<float>* const pieces[] = {&d, &zeros};
  for (const float partial : partials) {
    for (const std::vector<float>* v : pieces) {
      EXPECT_TRUE(
          same_bits(squared_error_sum(v->data(), v->size(), partial), one_by_one(*v, partial)))
          << partial;
      for (const std::size_t k : cuts(v->size())) {
        const float head = squared_error_sum(v->data(), k, partial);
        EXPECT_TRUE(same_bits(squared_error_sum(v->data() + k, v->size() - k, head),
                              one_by_one(*v, partial)))
            << partial << " cut at " << k;
      }
    }
  }
}

TEST(ShiftToMinimum, SubtractsInDoubleAndRoundsEachStore) {
  std::vector<float> v{1.5f, 1e8f, -3.0f};
  shift_to_minimum(v.data(), v.size(), -3.0f);
  EXPECT_EQ(v, (std::vector<float>{4.5f, round_to_float(1e8 + 3.0), 0.0f}));
}

// Row slabs of both sums give the residual of the whole field.
TEST(IntegrabilityResidual, SlabsOfBothSumsGiveTheWholeFieldsResidual) {
  struct shape {
    std::size_t w;
    std::size_t h;
  };
  for (const shape sh : {shape{1, 1}, shape{1, 7}, shape{7, 1}, shape{31, 17}}) {
    SCOPED_TRACE(std::to_string(sh.w) + " x " + std::to_string(sh.h));
    const std::size_t n = sh.w * sh.h;
    const std::vector<float> f = random_plane(n, 17);
    const std::vector<float> gx = random_plane(n, 19);
    const std::vector<float> gy = random_plane(n, 23);
    const double whole = field_residual(f.data(), gx.data(), gy.data(), sh.w, sh.h);
    for (const std::size_t cut : cuts(sh.h)) {
      double sum = row_residual_sum(f.data(), gx.data(), sh.w, cut, 0.0);
      sum = row_residual_sum(f.data() + cut * sh.w, gx.data() + cut * sh.w, sh.w, sh.h - cut, sum);
      const std::size_t gy_rows = sh.h - 1;
      const std::size_t gy_cut = std::min(cut, gy_rows);
      sum = column_residual_sum(f.data(), gy.data(), sh.w, gy_cut, sum);
      sum = column_residual_sum(f.data() + gy_cut * sh.w, gy.data() + gy_cut * sh.w, sh.w,
                                gy_rows - gy_cut, sum);
      EXPECT_EQ(integrability_residual_of_sum(sum, sh.w, sh.h), whole) << "cut at row " << cut;
    }
  }
  // A field that is f's own gradient has residual 0; a 1 x 1 field has no entries.
  const float f[4] = {0, 2, 1, 5};
  const float gx[4] = {2, 99, 4, 99};
  const float gy[4] = {1, 3, 99, 99};
  EXPECT_EQ(field_residual(f, gx, gy, 2, 2), 0.0);
  EXPECT_EQ(field_residual(f, gx, gy, 1, 1), 0.0);
}

TEST(WrapToByte, TruncatesAndKeepsTheLowEightBits) {
  const std::pair<float, int> cases[] = {
      {0.0f, 0},
      {0.7f, 0},
      {-0.7f, 0},
      {3.9f, 3},
      {4.9999995f, 4},
      {-1.0f, 255},
      {-2.5f, 254},
      {255.0f, 255},
      {255.99f, 255},
      {256.0f, 0},
      {300.0f, 44},
      {-256.0f, 0},
      {1e18f, static_cast<int>(static_cast<long long>(1e18f) & 255)},
      // Either side of 2^31, where the conversion changes from 32 to 64 bits.
      {2147483520.0f, 128},
      {-2147483520.0f, 128},
      {0x1p31f, 0},
      {-0x1p31f, 0},
      {3e9f, static_cast<int>(static_cast<long long>(3e9f) & 255)},
      {-3e9f, static_cast<int>(static_cast<long long>(-3e9f) & 255)},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(wrap_to_byte(v), want) << v;
}

TEST(WrapToByte, ValuesNoSixtyFourBitIntegerHoldsGiveZero) {
  for (float v : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                  -std::numeric_limits<float>::infinity(), 1e30f, -1e30f, 0x1p63f}) {
    EXPECT_EQ(wrap_to_byte(v), 0) << v;
  }
}

TEST(WrapToSample16, TruncatesAndKeepsTheLowSixteenBits) {
  const std::pair<float, int> cases[] = {
      {0.0f, 0},       {0.7f, 0},        {-0.7f, 0},
      {4.9999995f, 4}, {-1.0f, 65535},   {-2.5f, 65534},
      {255.0f, 255},   {256.0f, 256},    {65535.5f, 65535},
      {65536.0f, 0},   {70000.0f, 4464}, {std::numeric_limits<float>::quiet_NaN(), 0},
      {1e30f, 0},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(wrap_to_sample16(v), want) << v;
}

}  // namespace
