// Writes a deterministic width x height test photograph-like PGM: smooth shading, edges and
// a little noise. Usage: make_test_image WIDTH HEIGHT OUT.pgm
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "netpbm/pgm.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "Usage: make_test_image WIDTH HEIGHT OUT.pgm\n");
    return 2;
  }
  const int w = std::atoi(argv[1]);
  const int h = std::atoi(argv[2]);
  if (w < 1 || h < 1) {
    std::fprintf(stderr, "make_test_image: sizes must be positive\n");
    return 2;
  }
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  std::uint32_t state = 12345;
  for (int k = 0; k < h; ++k) {
    for (int l = 0; l < w; ++l) {
      state = state * 1664525u + 1013904223u;
      const double noise = static_cast<double>(state >> 28) - 7.5;
      const double shade = 100.0 * std::sin(l / 53.0) * std::cos(k / 71.0);
      const double edge = ((l / 97 + k / 89) % 2 == 0) ? 20.0 : -20.0;
      const double v = 128.0 + shade + edge + noise;
      pixels[static_cast<std::size_t>(k) * static_cast<std::size_t>(w) +
             static_cast<std::size_t>(l)] = static_cast<std::uint8_t>(v < 0.0     ? 0.0
                                                                      : v > 255.0 ? 255.0
                                                                                  : v);
    }
  }
  if (!write_pgm(argv[3], w, h, pixels.data())) {
    std::fprintf(stderr, "make_test_image: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
