#include "run.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gradients.h"
#include "memory.h"
#include "pgm.h"
#include "solver.h"

namespace {

constexpr const char* separator = "===========================\n";

void print_usage() { std::printf("Usage: GradSolve <filename.pgm>\n"); }

}  // namespace

std::size_t run_bytes(int width, int height) {
  // The byte image, the float image, gx, gy, the reconstruction and the error bytes.
  constexpr std::size_t per_pixel = sizeof(std::uint8_t) + 4 * sizeof(float) + sizeof(std::uint8_t);
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (n > SIZE_MAX / per_pixel) return SIZE_MAX;
  const std::size_t planes = n * per_pixel;
  // Were the solver's count to wrap, the planes alone would already exceed any memory.
  const std::size_t work = solver_work_bytes(width, height);
  return work > SIZE_MAX - planes ? SIZE_MAX : planes + work;
}

bool run_fits_in_memory(int width, int height) {
  return width >= 1 && height >= 1 && run_bytes(width, height) <= usable_memory_bytes();
}

std::uint8_t wrap_to_byte(float v) {
  if (!(v >= -0x1p63f && v < 0x1p63f)) return 0;
  return static_cast<std::uint8_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}

int run(int argc, char** argv) {
  if (argc < 2) {
    print_usage();
    return 2;
  }
  if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
    print_usage();
    return 0;
  }

  std::string name = argv[1];
  std::vector<std::uint8_t> pixels;
  const pgm_read status =
      read_pgm(name.c_str(), &image_width, &image_height, &pixels, run_fits_in_memory);
  if (status != pgm_read::complete && status != pgm_read::short_raster) return 1;
  bool failed = status == pgm_read::short_raster;

  const int W = image_width;
  const int H = image_height;
  const std::size_t n = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
  const auto at = [W](int k, int l) {
    return static_cast<std::size_t>(k) * static_cast<std::size_t>(W) + static_cast<std::size_t>(l);
  };

  std::printf("%s", separator);
  std::printf("Input image %s\n", name.c_str());
  std::printf("Height = %d, Width = %d\n", H, W);
  std::printf("%s", separator);

  // The planes are left uninitialised: each pass below writes every element it later reads,
  // and a page is not resident until its first write.
  const auto image = std::make_unique_for_overwrite<float[]>(n);
  float input_min = 1000.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = pixels[i];
    if (v <= input_min) input_min = v;
  }
  std::printf("Minimum value of image = %f\n", static_cast<double>(input_min));

  const auto gx = std::make_unique_for_overwrite<float[]>(n);
  const auto gy = std::make_unique_for_overwrite<float[]>(n);
  const auto rec = std::make_unique_for_overwrite<float[]>(n);
  const auto error_bytes = std::make_unique_for_overwrite<std::uint8_t[]>(n);
  std::printf("Calculating Gradients...\n");
  // One pass over the rows: row k of the float image, then its horizontal differences and the
  // vertical differences of the row above, while both rows are in cache.
  for (int k = 0; k < H; ++k) {
    float* const row = &image[at(k, 0)];
    const std::uint8_t* const src = &pixels[at(k, 0)];
    for (int l = 0; l < W; ++l) {
      row[l] = round_to_float(static_cast<double>(static_cast<float>(src[l])) - input_min);
    }
    horizontal_differences(row, &gx[at(k, 0)], static_cast<std::size_t>(W));
    if (k > 0) vertical_differences(row - W, row, &gy[at(k - 1, 0)], static_cast<std::size_t>(W));
  }
  std::fill_n(&gy[at(H - 1, 0)], W, 0.0f);

  std::printf("Solving Poisson Equation...\n");
  reconstruct_from_gradients(gx.get(), gy.get(), rec.get());
  std::printf("%s", separator);

  float rec_min = 10000000.0f;
  for (std::size_t i = 0; i < n; ++i) {
    if (rec[i] <= rec_min) rec_min = rec[i];
  }
  // The difference plane reuses gx, which nothing reads after the solve.
  float* const difference = gx.get();
  float squared_error = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    rec[i] = round_to_float(static_cast<double>(rec[i]) - rec_min);
    pixels[i] = wrap_to_byte(rec[i]);
    const float d = round_to_float(static_cast<double>(image[i]) - rec[i]);
    difference[i] = d;
    squared_error = round_to_float(static_cast<double>(squared_error) + static_cast<double>(d) * d);
    error_bytes[i] = wrap_to_byte(d);
  }
  std::printf("Mean square error = %f\n",
              static_cast<double>(squared_error / static_cast<float>(n)));

  name = "Reconstructed.pgm";
  std::printf("Writing reconstructed image %s\n", name.c_str());
  if (!write_pgm(name.c_str(), W, H, pixels.data())) failed = true;

  name = "Error.pgm";
  std::printf("Writing Error image between input and reconstructed image %s\n", name.c_str());
  if (!write_pgm(name.c_str(), W, H, error_bytes.get())) failed = true;

  return failed ? 1 : 0;
}
