// The whole round trip as the plain design writes it, as a yardstick for GradSolve's run: read an
// 8-bit binary PGM with stdio, form the float image and its two gradient planes, solve with the
// straightforward solve (two fftw_plan_r2r_2d plans with FFTW_ESTIMATE over three W x H double
// buffers; tests/reference_solver.h), shift to minimum 0, convert and compare in one pass, print
// the report and write Reconstructed.pgm and Error.pgm into the working directory. Single
// threaded, no checks beyond what the run needs to go on. Its floats are not GradSolve's (the
// transforms differ), so neither are its bytes, but its work is the same.
//   literal_run IMAGE.pgm
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "reference_solver.h"

namespace {

// The wrapping byte conversion: truncation toward zero to 64 bits, then the low 8 bits.
std::uint8_t wrapped_byte(float v) {
  return static_cast<std::uint8_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}

void write_pgm(const char* name, int w, int h, const std::vector<std::uint8_t>& pixels) {
  std::FILE* f = std::fopen(name, "wb");
  if (f == nullptr) return;
  std::fprintf(f, "P5\n%d %d\n%d\n", w, h, 255);
  std::fwrite(pixels.data(), 1, pixels.size(), f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("Usage: literal_run <filename.pgm>\n");
    return 0;
  }
  std::FILE* in = std::fopen(argv[1], "rb");
  if (in == nullptr) {
    std::printf("Cannot read input file %s\n", argv[1]);
    return 0;
  }
  char magic[256];
  int w = 0;
  int h = 0;
  int maxval = 0;
  if (std::fscanf(in, "%255s %d %d %d", magic, &w, &h, &maxval) != 4 || w < 1 || h < 1) {
    std::printf("%s: not a PGM this run can take\n", argv[1]);
    std::fclose(in);
    return 0;
  }
  std::fgetc(in);
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  std::vector<std::uint8_t> pixels(n);
  if (std::fread(pixels.data(), 1, n, in) != n) std::printf("%s missing data\n", argv[1]);
  std::fclose(in);

  std::printf("===========================\n");
  std::printf("Input image %s\n", argv[1]);
  std::printf("Height = %d, Width = %d\n", h, w);
  std::printf("===========================\n");
  std::vector<float> image(n);
  float input_min = 1000.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<float>(pixels[i]);
    if (v <= input_min) input_min = v;
  }
  std::printf("Minimum value of image = %f\n", static_cast<double>(input_min));
  for (std::size_t i = 0; i < n; ++i) image[i] = static_cast<float>(pixels[i]) - input_min;

  std::vector<float> gx(n);
  std::vector<float> gy(n);
  std::vector<float> rec(n);
  std::vector<std::uint8_t> errors(n);
  std::printf("Calculating Gradients...\n");
  const auto at = [w](int k, int l) {
    return static_cast<std::size_t>(k) * static_cast<std::size_t>(w) + static_cast<std::size_t>(l);
  };
  for (int k = 0; k < h; ++k) {
    for (int l = 0; l + 1 < w; ++l) gx[at(k, l)] = image[at(k, l + 1)] - image[at(k, l)];
  }
  for (int k = 0; k + 1 < h; ++k) {
    for (int l = 0; l < w; ++l) gy[at(k, l)] = image[at(k + 1, l)] - image[at(k, l)];
  }
  std::printf("Solving Poisson Equation...\n");
  reference_reconstruct(w, h, gx.data(), gy.data(), rec.data());
  std::printf("===========================\n");

  float rec_min = 10000000.0f;
  for (std::size_t i = 0; i < n; ++i) {
    if (rec[i] <= rec_min) rec_min = rec[i];
  }
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    rec[i] = rec[i] - rec_min;
    pixels[i] = wrapped_byte(rec[i]);
    const float d = image[i] - rec[i];
    sum = static_cast<float>(static_cast<double>(sum) + static_cast<double>(d) * d);
    errors[i] = wrapped_byte(d);
  }
  std::printf("Mean square error = %f\n", static_cast<double>(sum / static_cast<float>(n)));
  std::printf("Writing reconstructed image %s\n", "Reconstructed.pgm");
  write_pgm("Reconstructed.pgm", w, h, pixels);
  std::printf("Writing Error image between input and reconstructed image %s\n", "Error.pgm");
  write_pgm("Error.pgm", w, h, errors);
  return 0;
}
