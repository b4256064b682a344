// libFuzzer harness for the PFM parser: any input must end in one of the parser's answers, with
// a plane exactly when a field was read, every value finite, and a field that reads back the
// same, bit for bit, once stored again in the opposite byte order.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "netpbm/pfm.h"

namespace {

// Keeps each input's allocation small so the fuzzer spends its time on the grammar.
bool small_field(int width, int height) {
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) <= (1u << 20);
}

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// The field as a PFM of the given byte order, rows bottom-up.
std::string encode(const pfm_image& image, bool big_endian) {
  std::string s = "Pf\n" + std::to_string(image.width) + " " + std::to_string(image.height) +
                  (big_endian ? "\n1.0\n" : "\n-1.0\n");
  const auto w = static_cast<std::size_t>(image.width);
  const auto h = static_cast<std::size_t>(image.height);
  for (std::size_t r = 0; r < h; ++r) {
    const std::size_t k = pfm_image_row(r, h);
    for (std::size_t l = 0; l < w; ++l) {
      const auto bits = std::bit_cast<std::uint32_t>(image.plane[k * w + l]);
      for (int b = 0; b < 4; ++b) {
        const int shift = big_endian ? 24 - 8 * b : 8 * b;
        s += static_cast<char>((bits >> shift) & 0xff);
      }
    }
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pfm_limits limits;
  limits.fits = small_field;
  pfm_image image;
  const pfm_read status = parse_pfm_bytes(data, size, limits, &image);
  const std::size_t n =
      static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
  switch (status) {
    case pfm_read::complete: {
      check(image.width >= 1 && image.height >= 1);
      check(image.plane.size() == n);
      // The shortest header, "Pf 1 1 1 ", and the raster were all in the input.
      check(size >= 9 + 4 * n);
      check(image.raster_offset >= 9 && image.raster_offset + 4 * n <= size);
      for (const float v : image.plane) check(std::isfinite(v));
      const std::string again = encode(image, !image.big_endian);
      pfm_image back;
      check(parse_pfm_bytes(again.data(), again.size(), limits, &back) == pfm_read::complete);
      check(back.width == image.width && back.height == image.height);
      check(back.big_endian != image.big_endian);
      check(std::memcmp(back.plane.data(), image.plane.data(), n * sizeof(float)) == 0);
      break;
    }
    case pfm_read::invalid_header:
      check(image.reason[0] != '\0');
      check(image.plane.empty());
      break;
    case pfm_read::too_large:
      check(!small_field(image.width, image.height));
      check(image.plane.empty());
      break;
    case pfm_read::not_finite:
      check(image.row >= 0 && image.row < image.height);
      check(image.column >= 0 && image.column < image.width);
      check(image.plane.empty());
      break;
    case pfm_read::size_mismatch:
      // Asked for no particular size.
      check(false);
      break;
    case pfm_read::cannot_read:
    case pfm_read::not_pfm:
    case pfm_read::colour:
    case pfm_read::short_raster:
    case pfm_read::no_memory:
      check(image.plane.empty());
      break;
  }
  return 0;
}
