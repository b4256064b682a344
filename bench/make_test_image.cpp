// Writes a deterministic width x height test photograph-like PGM: smooth shading, edges and
// a little noise, 8-bit, or 16-bit when the maximum grey value is above 255.
//   make_test_image WIDTH HEIGHT OUT.pgm [MAXVAL]
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "app/messages.h"
#include "netpbm/outputs.h"
#include "netpbm/samples.h"
#include "text/decimal.h"

namespace {

std::optional<int> whole_number(const char* text, int most) {
  const std::optional<std::uint64_t> v = parse_decimal(text, static_cast<std::uint64_t>(most));
  if (!v || *v < 1) return std::nullopt;
  return static_cast<int>(*v);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "Usage: make_test_image WIDTH HEIGHT OUT.pgm [MAXVAL]\n");
    return 2;
  }
  const std::optional<int> w = whole_number(argv[1], INT_MAX);
  const std::optional<int> h = whole_number(argv[2], INT_MAX);
  const std::optional<int> maxval =
      argc == 5 ? whole_number(argv[4], pgm_wide_maxval) : pgm_byte_maxval;
  if (!w || !h || !maxval) {
    std::fprintf(stderr, "make_test_image: sizes must be positive, MAXVAL 1 to 65535\n");
    return 2;
  }
  const int sample_bytes = pgm_sample_bytes(*maxval);
  const auto width = static_cast<std::size_t>(*w);
  std::vector<std::uint8_t> samples(width * static_cast<std::size_t>(*h) *
                                    static_cast<std::size_t>(sample_bytes));
  // The shading is drawn on the 8-bit scale and stretched to the maximum grey value.
  const double scale = *maxval / 255.0;
  std::uint32_t state = 12345;
  for (int k = 0; k < *h; ++k) {
    for (int l = 0; l < *w; ++l) {
      state = state * 1664525u + 1013904223u;
      const double noise = static_cast<double>(state >> 28) - 7.5;
      const double shade = 100.0 * std::sin(l / 53.0) * std::cos(k / 71.0);
      const double edge = ((l / 97 + k / 89) % 2 == 0) ? 20.0 : -20.0;
      const double v = 128.0 + shade + edge + noise;
      const double clamped = v < 0.0 ? 0.0 : v > 255.0 ? 255.0 : v;
      const std::size_t i = static_cast<std::size_t>(k) * width + static_cast<std::size_t>(l);
      store_sample(samples.data(), sample_bytes, i, static_cast<unsigned>(clamped * scale));
    }
  }
  const output_status status = write_pgm(argv[3], *w, *h, sample_bytes, samples.data());
  if (!status.ok()) {
    std::fputs(write_failure_text(argv[3], status).c_str(), stderr);
    return 1;
  }
  return 0;
}
