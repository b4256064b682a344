#include "app/run.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/image_size.h"
#include "app/planes.h"
#include "netpbm/pfm.h"
#include "netpbm/pgm.h"
#include "parallel/parallel_for.h"
#include "platform/cpus.h"
#include "solver/gradients.h"
#include "solver/solver.h"

namespace {

constexpr const char* separator = "===========================\n";

// Where the running minima start: the 8-bit run's input minimum keeps its historical start
// (above every byte, so it is the true minimum there too); a two-byte image starts above every
// value so that its minimum is the true one; the reconstruction's start is the historical one.
constexpr float byte_input_min_start = 1000.0f;
constexpr float wide_input_min_start = std::numeric_limits<float>::infinity();
constexpr float reconstruction_min_start = 10000000.0f;

// The running minimum: a value replaces it when v <= minimum, so an equal value replaces it too
// (-0.0 after 0.0 wins) and NaN never does. Each chunk scans its range from start, and the
// chunks' minima are combined in chunk order by the same rule, which gives exactly the serial
// scan's result whatever the thread count.
template <class Value>
float running_minimum(int threads, std::size_t n, float start, const Value& value) {
  std::vector<float> minima(chunk_count(threads, n), start);
  parallel_for(threads, n, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    float m = start;
    for (std::size_t i = begin; i < end; ++i) {
      const float v = value(i);
      if (v <= m) m = v;
    }
    minima[chunk] = m;
  });
  float m = start;
  for (const float v : minima) {
    if (v <= m) m = v;
  }
  return m;
}

// Sample i of a raster of Bytes-byte samples, most significant byte first.
template <int Bytes>
unsigned sample_at(const std::uint8_t* samples, std::size_t i) {
  if constexpr (Bytes == 1) {
    return samples[i];
  } else {
    return (static_cast<unsigned>(samples[2 * i]) << 8) | samples[2 * i + 1];
  }
}

// The input's minimum by the same rule. Samples are whole numbers, never NaN or -0.0, so the rule
// gives the smallest sample, or start when every sample exceeds it; an integer minimum finds it
// in a loop that vectorises.
template <int Bytes>
float input_minimum(int threads, const std::uint8_t* samples, std::size_t n, float start) {
  std::vector<unsigned> minima(chunk_count(threads, n), Bytes == 2 ? 0xffffu : 0xffu);
  parallel_for(threads, n, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    unsigned m = minima[chunk];
    for (std::size_t i = begin; i < end; ++i) m = std::min(m, sample_at<Bytes>(samples, i));
    minima[chunk] = m;
  });
  float m = start;
  for (const unsigned v : minima) {
    if (static_cast<float>(v) <= m) m = static_cast<float>(v);
  }
  return m;
}

template <int Bytes>
void store_sample(std::uint8_t* samples, std::size_t i, float v) {
  if constexpr (Bytes == 1) {
    samples[i] = wrap_to_byte(v);
  } else {
    const std::uint16_t s = wrap_to_sample16(v);
    samples[2 * i] = static_cast<std::uint8_t>(s >> 8);
    samples[2 * i + 1] = static_cast<std::uint8_t>(s & 0xff);
  }
}

template <int Bytes>
float image_value(const std::uint8_t* samples, std::size_t i, float input_min) {
  const auto sample = static_cast<float>(sample_at<Bytes>(samples, i));
  return round_to_float(static_cast<double>(sample) - input_min);
}

// Both gradient planes, rows split over the threads. The float image is never stored: each
// chunk forms its rows in two row buffers, the row and the one below, and the difference pass
// forms each value again, with the same arithmetic.
template <int Bytes>
void gradients_of_image(int threads, const std::uint8_t* samples, float input_min, int W, int H,
                        float* gx, float* gy) {
  const auto w = static_cast<std::size_t>(W);
  const auto h = static_cast<std::size_t>(H);
  parallel_for(threads, h, [&](std::size_t /*chunk*/, std::size_t begin, std::size_t end) {
    std::vector<float> rows(image_row_buffers * w);
    float* row = rows.data();
    float* below = rows.data() + w;
    const auto form_row = [&](std::size_t k, float* dst) {
      for (std::size_t l = 0; l < w; ++l)
        dst[l] = image_value<Bytes>(samples, k * w + l, input_min);
    };
    form_row(begin, row);
    for (std::size_t k = begin; k < end; ++k) {
      horizontal_differences(row, gx + k * w, w);
      if (k + 1 == h) {
        std::fill_n(gy + k * w, w, 0.0f);
        break;
      }
      form_row(k + 1, below);
      vertical_differences(row, below, gy + k * w, w);
      std::swap(row, below);
    }
  });
}

bool write_samples(int bytes, const char* path, int w, int h, const std::uint8_t* samples) {
  return bytes == 2 ? write_pgm16(path, w, h, samples) : write_pgm(path, w, h, samples);
}

template <int Bytes>
int image_run(const std::string& name, pgm_image* in, int threads, bool write_float, bool failed) {
  constexpr run_kind kind = Bytes == 2 ? run_kind::image16 : run_kind::image8;
  const int W = in->width;
  const int H = in->height;
  const std::size_t n = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
  std::uint8_t* const samples = in->pixels.data();

  std::printf("%s", separator);
  std::printf("Input image %s\n", name.c_str());
  std::printf("Height = %d, Width = %d\n", H, W);
  std::printf("%s", separator);

  const float input_min = input_minimum<Bytes>(
      threads, samples, n, Bytes == 2 ? wide_input_min_start : byte_input_min_start);
  std::printf("Minimum value of image = %f\n", static_cast<double>(input_min));

  const auto gx = make_plane<float>(kind, plane_name::gx, n);
  const auto gy = make_plane<float>(kind, plane_name::gy, n);
  const auto error_samples = make_plane<std::uint8_t>(kind, plane_name::error_samples, n, Bytes);
  std::uint8_t* const errors = error_samples.get();
  std::printf("Calculating Gradients...\n");
  gradients_of_image<Bytes>(threads, samples, input_min, W, H, gx.get(), gy.get());

  std::printf("Solving Poisson Equation...\n");
  // The solver reads neither gradient plane once it has formed the divergence, so the
  // reconstruction takes gx's storage and the difference gy's.
  float* const rec = gx.get();
  reconstruct_from_gradients(W, H, gx.get(), gy.get(), rec, threads);
  std::printf("%s", separator);

  const float* const r = rec;
  const float rec_min =
      running_minimum(threads, n, reconstruction_min_start, [r](std::size_t i) { return r[i]; });
  float* const difference = gy.get();
  parallel_for(threads, n, [&](std::size_t /*chunk*/, std::size_t begin, std::size_t end) {
    // Four distinct planes: saying so lets the loop vectorise.
    std::uint8_t* __restrict s = samples;
    float* __restrict rr = rec;
    float* __restrict dd = difference;
    std::uint8_t* __restrict ee = errors;
    for (std::size_t i = begin; i < end; ++i) {
      const float v = image_value<Bytes>(s, i, input_min);
      const float x = round_to_float(static_cast<double>(rr[i]) - rec_min);
      rr[i] = x;
      store_sample<Bytes>(s, i, x);
      const float d = round_to_float(static_cast<double>(v) - x);
      dd[i] = d;
      store_sample<Bytes>(ee, i, d);
    }
  });
  // One float sum in index order: its rounding is part of the printed figure.
  float squared_error = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = difference[i];
    squared_error = round_to_float(static_cast<double>(squared_error) + static_cast<double>(d) * d);
  }
  std::printf("Mean square error = %f\n",
              static_cast<double>(squared_error / static_cast<float>(n)));

  const char* rec_name = "Reconstructed.pgm";
  std::printf("Writing reconstructed image %s\n", rec_name);
  if (!write_samples(Bytes, rec_name, W, H, samples)) failed = true;

  const char* error_name = "Error.pgm";
  std::printf("Writing Error image between input and reconstructed image %s\n", error_name);
  if (!write_samples(Bytes, error_name, W, H, errors)) failed = true;

  if (write_float) {
    rec_name = "Reconstructed.pfm";
    std::printf("Writing reconstructed image %s\n", rec_name);
    if (!write_pfm(rec_name, W, H, rec)) failed = true;
    error_name = "Error.pfm";
    std::printf("Writing Error image between input and reconstructed image %s\n", error_name);
    if (!write_pfm(error_name, W, H, difference)) failed = true;
  }
  return failed ? 1 : 0;
}

int run_image(const std::string& name, int threads, bool write_float) {
  const pgm_size_check fits = [threads, write_float](int w, int h, int sample_bytes) {
    const run_kind kind = sample_bytes == 2 ? run_kind::image16 : run_kind::image8;
    return run_fits_in_memory({kind, w, h, threads, write_float});
  };
  pgm_image in;
  const pgm_read status = read_pgm(name.c_str(), fits, &in);
  if (status != pgm_read::complete && status != pgm_read::short_raster) return 1;
  image_width = in.width;
  image_height = in.height;
  const bool failed = status == pgm_read::short_raster;
  return in.sample_bytes == 2 ? image_run<2>(name, &in, threads, write_float, failed)
                              : image_run<1>(name, &in, threads, write_float, failed);
}

int run_gradients(const std::string& gx_name, const std::string& gy_name, int threads) {
  pfm_limits first;
  first.fits = [threads](int w, int h) {
    return run_fits_in_memory({run_kind::gradients, w, h, threads, false});
  };
  pfm_image gx;
  if (read_pfm(gx_name.c_str(), first, &gx) != pfm_read::complete) return 1;
  // The first field's check already counted both fields and the rest of the run.
  pfm_limits second;
  second.fits = [](int /*w*/, int /*h*/) { return true; };
  second.width = gx.width;
  second.height = gx.height;
  second.like_path = gx_name.c_str();
  pfm_image gy;
  if (read_pfm(gy_name.c_str(), second, &gy) != pfm_read::complete) return 1;

  const int W = gx.width;
  const int H = gx.height;
  image_width = W;
  image_height = H;
  const std::size_t n = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);

  std::printf("%s", separator);
  std::printf("Horizontal gradients %s\n", gx_name.c_str());
  std::printf("Vertical gradients %s\n", gy_name.c_str());
  std::printf("Height = %d, Width = %d\n", H, W);
  std::printf("%s", separator);

  const auto rec = make_plane<float>(run_kind::gradients, plane_name::reconstruction, n);
  std::printf("Solving Poisson Equation...\n");
  reconstruct_from_gradients(W, H, gx.plane.data(), gy.plane.data(), rec.get(), threads);
  std::printf("%s", separator);

  const float* const r = rec.get();
  const float rec_min =
      running_minimum(threads, n, reconstruction_min_start, [r](std::size_t i) { return r[i]; });
  parallel_for(threads, n, [&](std::size_t /*chunk*/, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      rec[i] = round_to_float(static_cast<double>(rec[i]) - rec_min);
    }
  });
  const double residual =
      integrability_residual(r, gx.plane.data(), gy.plane.data(), static_cast<std::size_t>(W),
                             static_cast<std::size_t>(H));
  // Every value takes part in some difference once the field has more than one pixel, so a
  // value that overflowed single precision shows here.
  if (!std::isfinite(residual)) {
    std::printf("The gradients are too large: the reconstruction overflows single precision\n");
    return 1;
  }
  std::printf("Integrability residual = %g\n", residual);

  const char* rec_name = "Reconstructed.pfm";
  std::printf("Writing reconstructed image %s\n", rec_name);
  return write_pfm(rec_name, W, H, r) ? 0 : 1;
}

}  // namespace

std::uint8_t wrap_to_byte(float v) {
  // A float of magnitude 2^31 or more is a multiple of 256 (its unit in the last place is at
  // least 2^8), so its low 8 bits are 0, as they are for values beyond 2^63 and NaN; below that,
  // truncating to 32 bits keeps the same low bits as truncating to 64. Without a branch, the
  // conversion pass vectorises.
  const bool small = std::fabs(v) < 0x1p31f;
  const auto t = static_cast<std::int32_t>(small ? v : 0.0f);
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(t));
}

std::uint16_t wrap_to_sample16(float v) {
  if (!(v >= -0x1p63f && v < 0x1p63f)) return 0;
  return static_cast<std::uint16_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}

int run(int argc, const char* const* argv) {
  const command_line c = parse_command_line(argc, argv);
  const int threads = c.threads == 0 ? available_cpus(max_threads) : c.threads;
  switch (c.mode) {
    case run_mode::no_arguments:
      print_usage_line();
      return 2;
    case run_mode::help:
      print_help();
      return 0;
    case run_mode::version:
      std::printf("GradSolve %s\n", GRADSOLVE_VERSION);
      return 0;
    case run_mode::usage_error:
      print_usage_error(c);
      print_synopsis();
      return 2;
    case run_mode::image:
      return run_image(c.image, threads, c.write_float);
    case run_mode::gradients:
      return run_gradients(c.gx, c.gy, threads);
  }
  return 2;
}
