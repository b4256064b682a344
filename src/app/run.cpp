#include "app/run.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/command_line.h"
#include "app/image_size.h"
#include "app/messages.h"
#include "app/outputs.h"
#include "app/report.h"
#include "app/workspace.h"
#include "netpbm/pfm.h"
#include "netpbm/pgm.h"
#include "parallel/parallel_for.h"
#include "platform/cpus.h"
#include "roundtrip/stages.h"
#include "solver/solver.h"

// The runs, stage by stage: read, minimum, gradients, solve, shift and compare, report, write.
// The arithmetic of every stage lives in roundtrip/ and solver/; a stage here splits it over the
// threads, takes its buffers from the run's workspace and says what the report says.

namespace {

constexpr const char* reconstructed_pgm = "Reconstructed.pgm";
constexpr const char* error_pgm = "Error.pgm";
constexpr const char* reconstructed_pfm = "Reconstructed.pfm";
constexpr const char* error_pfm = "Error.pfm";

std::size_t pixel_count() {
  return static_cast<std::size_t>(image_width) * static_cast<std::size_t>(image_height);
}

// ---- Stages both runs share ------------------------------------------------------------------

// The chunks' minima, each scanned from start, joined in chunk order by the same rule: exactly
// the serial scan's result, whatever the thread count.
float join_minima(const float* minima, std::size_t chunks, float start) {
  float m = start;
  for (std::size_t c = 0; c < chunks; ++c) m = running_minimum(m, minima[c]);
  return m;
}

void solve_stage(const float* gx, const float* gy, float* out, int threads) {
  report_solving();
  reconstruct_from_gradients(image_width, image_height, gx, gy, out, threads);
  report_solved();
}

float reconstruction_minimum_stage(const float* reconstruction, int threads, float* minima) {
  const std::size_t n = pixel_count();
  parallel_for(threads, n, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    minima[chunk] =
        plane_minimum(reconstruction + begin, end - begin, reconstruction_minimum_start);
  });
  return join_minima(minima, chunk_count(threads, n), reconstruction_minimum_start);
}

// One output file: its report line, the write, and the line of a failure. False when it failed.
template <class Write>
bool write_stage(output_role role, const char* name, const Write& write) {
  report_writing(role, name);
  const output_status status = write(name);
  if (!status.ok()) print_text(write_failure_text(name, status));
  return status.ok();
}

// ---- The image run ---------------------------------------------------------------------------

// Reads the image once the size check has passed; prints the line of whatever goes wrong.
// Returns the reader's outcome; *shape is the run's shape once the header was read.
pgm_read read_image_stage(const std::string& path, int threads, bool write_float, pgm_image* image,
                          run_shape* shape) {
  memory_verdict verdict;
  const pgm_size_check fits = [&](int w, int h, int sample_bytes) {
    const run_kind kind = sample_bytes == 2 ? run_kind::image16 : run_kind::image8;
    *shape = {kind, w, h, threads, write_float};
    verdict = weigh_run(*shape);
    return verdict.fits;
  };
  const pgm_status status = read_pgm(path.c_str(), fits, image);
  print_text(pgm_read_text(path.c_str(), status, verdict));
  return status.kind;
}

float input_minimum_stage(const std::uint8_t* samples, int sample_bytes, int threads,
                          float* minima) {
  const std::size_t n = pixel_count();
  const float start = input_minimum_start(sample_bytes);
  const auto b = static_cast<std::size_t>(sample_bytes);
  parallel_for(threads, n, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    minima[chunk] = input_minimum(samples + begin * b, sample_bytes, end - begin, start);
  });
  return join_minima(minima, chunk_count(threads, n), start);
}

// Both gradient planes, rows split over the threads, each chunk forming its rows of the float
// image in its own part of rows.
void gradients_stage(const std::uint8_t* samples, int sample_bytes, float input_min, int threads,
                     float* gx, float* gy, float* rows) {
  const auto w = static_cast<std::size_t>(image_width);
  const auto h = static_cast<std::size_t>(image_height);
  const auto b = static_cast<std::size_t>(sample_bytes);
  parallel_for(threads, h, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    image_gradients(samples + begin * w * b, sample_bytes, input_min, w, end - begin, end < h,
                    gx + begin * w, gy + begin * w, rows + chunk * image_gradient_scratch_rows * w);
  });
}

// The reconstruction shifted to minimum 0 and compared with the image, in place: the samples
// receive the reconstruction's, reconstruction its shifted values. Returns the mean square error.
float shift_and_compare_stage(std::uint8_t* samples, int sample_bytes, float input_min,
                              float* reconstruction, float* difference, std::uint8_t* errors,
                              int threads, float* minima) {
  const float rec_min = reconstruction_minimum_stage(reconstruction, threads, minima);
  const std::size_t n = pixel_count();
  const auto b = static_cast<std::size_t>(sample_bytes);
  parallel_for(threads, n, [&](std::size_t /*chunk*/, std::size_t begin, std::size_t end) {
    shift_and_compare(samples + begin * b, sample_bytes, input_min, reconstruction + begin, rec_min,
                      difference + begin, errors + begin * b, end - begin);
  });
  // One float sum in index order: its rounding is part of the printed figure.
  return mean_square_error(squared_error_sum(difference, n, 0.0f), n);
}

// The image run's files: both PGMs, then with --float (rec not null) both PFMs; every file is
// attempted whatever happened to the one before. False when any failed.
bool write_image_stage(const workspace& table, int sample_bytes, const std::uint8_t* samples,
                       const std::uint8_t* errors, const float* rec, const float* difference) {
  const int W = image_width;
  const int H = image_height;
  const auto pgm = [&](const std::uint8_t* s) {
    return [=](const char* name) { return write_pgm(name, W, H, sample_bytes, s); };
  };
  bool ok = write_stage(output_role::reconstruction, reconstructed_pgm, pgm(samples));
  ok = write_stage(output_role::error, error_pgm, pgm(errors)) && ok;
  if (rec == nullptr) return ok;
  const auto pieces = allocate<output_piece>(table, buffer_name::pfm_pieces);
  const auto pfm = [&](const float* plane) {
    return [&, plane](const char* name) { return write_pfm(name, W, H, plane, pieces.get()); };
  };
  ok = write_stage(output_role::reconstruction, reconstructed_pfm, pfm(rec)) && ok;
  return write_stage(output_role::error, error_pfm, pfm(difference)) && ok;
}

int run_image(const std::string& path, int threads, bool write_float) {
  pgm_image in;
  run_shape shape;
  const pgm_read read = read_image_stage(path, threads, write_float, &in, &shape);
  if (read != pgm_read::complete && read != pgm_read::short_raster) return 1;
  const workspace table = run_workspace(shape);
  check_read_buffer<std::uint8_t>(table, buffer_name::input_samples, in.pixels.size());
  image_width = in.width;
  image_height = in.height;
  const int b = in.sample_bytes;
  std::uint8_t* const samples = in.pixels.data();
  report_image_banner(path.c_str(), image_width, image_height);

  const auto minima = allocate<float>(table, buffer_name::chunk_minima);
  const float input_min = input_minimum_stage(samples, b, threads, minima.get());
  report_input_minimum(input_min);

  const auto gx = allocate<float>(table, buffer_name::gx);
  const auto gy = allocate<float>(table, buffer_name::gy);
  const auto errors = allocate<std::uint8_t>(table, buffer_name::error_samples);
  report_gradients();
  {
    // Needed by this stage alone, and so released before the solve's peak.
    const auto rows = allocate<float>(table, buffer_name::image_rows);
    gradients_stage(samples, b, input_min, threads, gx.get(), gy.get(), rows.get());
  }

  // The solver reads neither gradient plane once it has formed the divergence, so the
  // reconstruction takes gx's storage and the difference gy's.
  float* const rec = gx.get();
  float* const difference = gy.get();
  solve_stage(gx.get(), gy.get(), rec, threads);
  report_mean_square_error(shift_and_compare_stage(samples, b, input_min, rec, difference,
                                                   errors.get(), threads, minima.get()));

  const bool written =
      write_image_stage(table, b, samples, errors.get(), write_float ? rec : nullptr, difference);
  return written && read == pgm_read::complete ? 0 : 1;
}

// ---- The gradient run ------------------------------------------------------------------------

bool read_field(const std::string& path, const pfm_limits& limits, const memory_verdict& verdict,
                pfm_image* field) {
  const pfm_status status = read_pfm(path.c_str(), limits, field);
  print_text(pfm_read_text(path.c_str(), status, limits, verdict));
  return status.kind == pfm_read::complete;
}

// Reads both fields, the second of the first's size; the first's size check counts the whole
// run, both fields included.
bool read_fields_stage(const std::string& gx_path, const std::string& gy_path, int threads,
                       pfm_image* gx, pfm_image* gy, run_shape* shape) {
  memory_verdict verdict;
  pfm_limits first;
  first.fits = [&](int w, int h) {
    *shape = {run_kind::gradients, w, h, threads, false};
    verdict = weigh_run(*shape);
    return verdict.fits;
  };
  if (!read_field(gx_path, first, verdict, gx)) return false;
  pfm_limits second;
  second.fits = [](int /*w*/, int /*h*/) { return true; };
  second.width = gx->width;
  second.height = gx->height;
  second.like_path = gx_path.c_str();
  return read_field(gy_path, second, verdict, gy);
}

int run_gradients(const std::string& gx_path, const std::string& gy_path, int threads) {
  pfm_image gx;
  pfm_image gy;
  run_shape shape;
  if (!read_fields_stage(gx_path, gy_path, threads, &gx, &gy, &shape)) return 1;
  const workspace table = run_workspace(shape);
  check_read_buffer<float>(table, buffer_name::gx, gx.plane.size());
  check_read_buffer<float>(table, buffer_name::gy, gy.plane.size());
  image_width = gx.width;
  image_height = gx.height;
  report_field_banner(gx_path.c_str(), gy_path.c_str(), image_width, image_height);

  const auto rec = allocate<float>(table, buffer_name::reconstruction);
  solve_stage(gx.plane.data(), gy.plane.data(), rec.get(), threads);
  const auto minima = allocate<float>(table, buffer_name::chunk_minima);
  const float rec_min = reconstruction_minimum_stage(rec.get(), threads, minima.get());
  float* const r = rec.get();
  parallel_for(threads, pixel_count(),
               [&](std::size_t /*chunk*/, std::size_t begin, std::size_t end) {
                 shift_to_minimum(r + begin, end - begin, rec_min);
               });

  const auto w = static_cast<std::size_t>(image_width);
  const auto h = static_cast<std::size_t>(image_height);
  const double residual = field_residual(r, gx.plane.data(), gy.plane.data(), w, h);
  // Every value takes part in some difference once the field has more than one pixel, so a
  // value that overflowed single precision shows here.
  if (!std::isfinite(residual)) {
    print_text(overflow_text());
    return 1;
  }
  report_residual(residual);

  const auto pieces = allocate<output_piece>(table, buffer_name::pfm_pieces);
  const int W = image_width;
  const int H = image_height;
  return write_stage(output_role::reconstruction, reconstructed_pfm,
                     [&](const char* name) { return write_pfm(name, W, H, r, pieces.get()); })
             ? 0
             : 1;
}

}  // namespace

int run(int argc, const char* const* argv) {
  const command_line c = parse_command_line(argc, argv);
  switch (c.mode) {
    case run_mode::no_arguments:
      print_text(usage_text());
      return 2;
    case run_mode::help:
      print_text(help_text());
      return 0;
    case run_mode::version:
      print_text(version_text());
      return 0;
    case run_mode::usage_error:
      print_text(usage_error_text(c) + synopsis_text());
      return 2;
    case run_mode::image:
    case run_mode::gradients:
      break;
  }
  const int threads = c.threads == 0 ? available_cpus(max_threads) : c.threads;
  return c.mode == run_mode::image ? run_image(c.image, threads, c.write_float)
                                   : run_gradients(c.gx, c.gy, threads);
}
