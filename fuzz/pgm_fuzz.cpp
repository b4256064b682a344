// libFuzzer harness for the PGM parser: any input must end in one of the parser's answers,
// with pixels exactly when an image was read, and nothing else.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "netpbm/pgm.h"
#include "netpbm/samples.h"

namespace {

// Keeps each input's allocation small so the fuzzer spends its time on the grammar.
bool small_image(int width, int height, int sample_bytes) {
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
             static_cast<std::size_t>(sample_bytes) <=
         (1u << 22);
}

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pgm_image image;
  const pgm_read status = parse_pgm_bytes(data, size, small_image, &image);
  switch (status) {
    case pgm_read::complete:
    case pgm_read::short_raster:
      check(image.width >= 1 && image.height >= 1);
      check(image.maxval >= 1 && image.maxval <= 65535);
      check(image.sample_bytes == (image.maxval > pgm_byte_maxval ? 2 : 1));
      check(image.pixels.size() == static_cast<std::size_t>(image.width) *
                                       static_cast<std::size_t>(image.height) *
                                       static_cast<std::size_t>(image.sample_bytes));
      if (image.plain) {
        const std::size_t n = image.pixels.size() / static_cast<std::size_t>(image.sample_bytes);
        for (std::size_t i = 0; i < n; ++i)
          check(load_sample(image.pixels.data(), image.sample_bytes, i) <=
                static_cast<unsigned>(image.maxval));
      }
      // A complete P5 raster was in the input, at its offset, byte for byte.
      if (status == pgm_read::complete && !image.plain) {
        check(image.pixels.size() < size);
        check(image.raster_offset + image.pixels.size() <= size);
        check(std::memcmp(image.pixels.data(), data + image.raster_offset, image.pixels.size()) ==
              0);
      }
      // The shortest header, "P5 1 1 1", came before the raster.
      check(image.raster_offset >= 8 && image.raster_offset <= size);
      break;
    case pgm_read::invalid_header:
      check(image.reason[0] != '\0');
      check(image.pixels.empty());
      break;
    case pgm_read::too_large:
      check(!small_image(image.width, image.height, image.sample_bytes));
      check(image.pixels.empty());
      break;
    case pgm_read::cannot_read:
    case pgm_read::not_pgm:
    case pgm_read::invalid_raster:
    case pgm_read::no_memory:
      check(image.pixels.empty());
      break;
  }
  return 0;
}
