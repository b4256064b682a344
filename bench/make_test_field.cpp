// Writes a deterministic width x height gradient field as two PFMs: the gradients of a smooth
// surface with a little noise on top, so that the field is not quite any image's gradient.
//   make_test_field WIDTH HEIGHT GX.pfm GY.pfm
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "app/messages.h"
#include "netpbm/outputs.h"
#include "text/decimal.h"

namespace {

std::optional<int> whole_number(const char* text) {
  const std::optional<std::uint64_t> v = parse_decimal(text, INT_MAX);
  if (!v || *v < 1) return std::nullopt;
  return static_cast<int>(*v);
}

bool write(const char* path, int w, int h, const std::vector<float>& plane) {
  std::vector<output_piece> pieces(pfm_piece_count(h));
  const output_status status = write_pfm(path, w, h, plane.data(), pieces.data());
  if (!status.ok()) std::fputs(write_failure_text(path, status).c_str(), stderr);
  return status.ok();
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<int> w = argc == 5 ? whole_number(argv[1]) : std::nullopt;
  const std::optional<int> h = argc == 5 ? whole_number(argv[2]) : std::nullopt;
  if (!w || !h) {
    std::fprintf(stderr, "Usage: make_test_field WIDTH HEIGHT GX.pfm GY.pfm (sizes positive)\n");
    return 2;
  }
  const auto width = static_cast<std::size_t>(*w);
  const std::size_t n = width * static_cast<std::size_t>(*h);
  std::vector<float> gx(n);
  std::vector<float> gy(n);
  std::uint32_t state = 12345;
  const auto noise = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 24) / 256.0 - 0.5;
  };
  for (int k = 0; k < *h; ++k) {
    for (int l = 0; l < *w; ++l) {
      const std::size_t i = static_cast<std::size_t>(k) * width + static_cast<std::size_t>(l);
      gx[i] = static_cast<float>(std::cos(l / 53.0) * std::cos(k / 71.0) * 2.0 + noise());
      gy[i] = static_cast<float>(-std::sin(l / 53.0) * std::sin(k / 71.0) * 1.4 + noise());
    }
  }
  return write(argv[3], *w, *h, gx) && write(argv[4], *w, *h, gy) ? 0 : 1;
}
