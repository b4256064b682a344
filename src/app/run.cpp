#include "app/run.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "app/image_size.h"
#include "app/messages.h"
#include "app/outputs.h"
#include "app/report.h"
#include "app/workspace.h"
#include "netpbm/input.h"
#include "netpbm/pfm.h"
#include "netpbm/pgm.h"
#include "parallel/parallel_for.h"
#include "platform/cpus.h"
#include "roundtrip/field_round_trip.h"
#include "roundtrip/image_round_trip.h"

// The runs, stage by stage: read, the round trip's compute (roundtrip/), report, write. A stage
// here reads or writes files, takes its buffers from the run's workspace and says what the
// report says; the arithmetic lives in the drivers below.

namespace {

constexpr const char* reconstructed_pgm = "Reconstructed.pgm";
constexpr const char* error_pgm = "Error.pgm";
constexpr const char* reconstructed_pfm = "Reconstructed.pfm";
constexpr const char* error_pfm = "Error.pfm";

// ---- Writing ---------------------------------------------------------------------------------

// One output file. With more than one thread its temporary is written on a thread of its own
// as soon as its data is final, while the run goes on; it is renamed into place only once its
// report line has printed, the files in their order.
struct output_job {
  output_role role;
  const char* name;
  std::function<pending_output()> prepare;
  pending_output pending;
  std::jthread writer;
};

void start_writing(output_job* job, bool concurrently) {
  if (!concurrently) return;
  try {
    job->writer = std::jthread([job] { job->pending = job->prepare(); });
  } catch (const std::system_error&) {
    // No thread to be had: the file is written when its turn comes.
  }
}

// Its report line, then the file in place, and the line of a failure. False when it failed.
bool finish_writing(output_job* job) {
  report_writing(job->role, job->name);
  if (job->writer.joinable()) {
    job->writer.join();
  } else {
    job->pending = job->prepare();
  }
  const output_status status = publish_output(std::move(job->pending));
  if (!status.ok()) print_text(write_failure_text(job->name, status));
  return status.ok();
}

// Every file is attempted whatever happened to the one before. False when any failed.
bool finish_all(std::vector<output_job>* jobs) {
  bool ok = true;
  for (output_job& job : *jobs) ok = finish_writing(&job) && ok;
  return ok;
}

// ---- Reading ---------------------------------------------------------------------------------

// A binary raster from a regular file, each thread reading its rows into place; a pipe or a
// plain raster as it comes. Joined, the chunks' outcomes are the whole's: the first read error,
// else a short raster.
pgm_status read_raster_stage(std::FILE* f, const pgm_image& header, int threads,
                             std::uint8_t* samples) {
  pgm_status status;
  status.width = header.width;
  status.height = header.height;
  if (header.plain || !is_regular_file(f)) {
    status.kind = read_pgm_raster(f, header, samples, &status.error);
    return status;
  }
  const auto h = static_cast<std::size_t>(header.height);
  const std::size_t row_bytes = pgm_raster_bytes(header) / h;
  std::vector<pgm_status> chunks(chunk_count(threads, h));
  parallel_for(threads, h, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    pgm_status& s = chunks[chunk];
    s.kind = read_pgm_rows(f, header, begin, end - begin, samples + begin * row_bytes, &s.error);
  });
  status.kind = pgm_read::complete;
  for (const pgm_status& s : chunks) {
    if (s.kind == pgm_read::cannot_read) return s;
    if (s.kind == pgm_read::short_raster) status.kind = pgm_read::short_raster;
  }
  return status;
}

// ---- The image run ---------------------------------------------------------------------------

int run_image(const std::string& path, int threads, bool write_float) {
  pgm_status status;
  const input_file f = open_input(path.c_str(), &status.error);
  memory_verdict verdict;
  if (!f) {
    print_text(pgm_read_text(path.c_str(), status, verdict));
    return 1;
  }
  run_shape shape;
  const pgm_size_check fits = [&](int w, int h, int sample_bytes) {
    const run_kind kind = sample_bytes == 2 ? run_kind::image16 : run_kind::image8;
    shape = {kind, w, h, threads, write_float, false};
    verdict = weigh_run(shape);
    return verdict.fits;
  };
  pgm_image header;
  status.kind = parse_pgm_header(f.get(), fits, &header);
  if (status.kind != pgm_read::complete) {
    if (status.kind == pgm_read::cannot_read) status.error = errno;
    status.reason = header.reason;
    status.width = header.width;
    status.height = header.height;
    print_text(pgm_read_text(path.c_str(), status, verdict));
    return 1;
  }
  image_width = header.width;
  image_height = header.height;
  const workspace table = run_workspace(shape);
  const auto samples = allocate<std::uint8_t>(table, buffer_name::input_samples);
  status = read_raster_stage(f.get(), header, threads, samples.get());
  print_text(pgm_read_text(path.c_str(), status, verdict));
  if (status.kind != pgm_read::complete && status.kind != pgm_read::short_raster) return 1;

  const int W = image_width;
  const int H = image_height;
  const int b = header.sample_bytes;
  report_image_banner(path.c_str(), W, H);
  const auto errors = allocate<std::uint8_t>(table, buffer_name::error_samples);
  const auto plane = allocate<double>(table, buffer_name::work_plane);
  const auto pieces = write_float ? allocate<output_piece>(table, buffer_name::pfm_pieces)
                                  : std::unique_ptr<output_piece[]>();

  const auto w = static_cast<std::size_t>(W);
  const float_rows rec = first_float_plane(plane.get(), w);
  const float_rows difference = second_float_plane(plane.get(), w);
  std::vector<output_job> jobs;
  jobs.reserve(4);
  jobs.push_back({output_role::reconstruction, reconstructed_pgm, {}, {}, {}});
  jobs.push_back({output_role::error, error_pgm, {}, {}, {}});
  jobs[0].prepare = [&, W, H, b] { return prepare_pgm(reconstructed_pgm, W, H, b, samples.get()); };
  jobs[1].prepare = [&, W, H, b] { return prepare_pgm(error_pgm, W, H, b, errors.get()); };
  if (write_float) {
    output_piece* const list = pieces.get();
    const std::size_t count = pfm_piece_count(H);
    jobs.push_back(
        {output_role::reconstruction,
         reconstructed_pfm,
         [=] { return prepare_pfm(reconstructed_pfm, W, H, rec.data, rec.stride, list); },
         {},
         {}});
    jobs.push_back({output_role::error,
                    error_pfm,
                    [=] {
                      return prepare_pfm(error_pfm, W, H, difference.data, difference.stride,
                                         list + count);
                    },
                    {},
                    {}});
  }

  image_round_trip_hooks hooks;
  hooks.minimum = report_input_minimum;
  hooks.solving = [] {
    report_gradients();
    report_solving();
  };
  hooks.solved = report_solved;
  hooks.outputs_final = [&] {
    for (output_job& job : jobs) start_writing(&job, threads > 1);
  };
  const image_round_trip_result r = run_image_round_trip(
      {W, H, b, threads}, table, {samples.get(), errors.get(), plane.get()}, hooks);
  report_mean_square_error(r.mean_square_error);
  const bool written = finish_all(&jobs);
  return written && status.kind == pgm_read::complete ? 0 : 1;
}

// ---- The gradient run ------------------------------------------------------------------------

pfm_status header_status(pfm_read kind, const pfm_image& header) {
  pfm_status s;
  s.kind = kind;
  if (kind == pfm_read::cannot_read) s.error = errno;
  s.reason = header.reason;
  s.width = header.width;
  s.height = header.height;
  return s;
}

// One field's file, open from its header to the residual's reread.
struct field_file {
  const std::string* path;
  input_file file;
  pfm_image header;
};

// The field's raster: from a regular file by rows split over the threads into the plane's
// halves; otherwise as it comes, into the kept plane. Joined in row order, the chunks say what
// one read says.
pfm_status read_field_raster(const field_file& field, int threads, const float_rows& in_plane,
                             float* kept) {
  if (kept != nullptr) {
    return read_pfm_raster(field.file.get(), field.header, kept,
                           static_cast<std::size_t>(field.header.width));
  }
  const auto h = static_cast<std::size_t>(field.header.height);
  std::vector<pfm_status> chunks(chunk_count(threads, h));
  parallel_for(threads, h, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    chunks[chunk] = read_pfm_rows(field.file.get(), field.header, begin, end - begin,
                                  in_plane.row(begin), in_plane.stride);
  });
  for (const pfm_read kind :
       {pfm_read::cannot_read, pfm_read::short_raster, pfm_read::not_finite}) {
    for (const pfm_status& s : chunks) {
      if (s.kind == kind) return s;
    }
  }
  return chunks.front();
}

// Opens a field and reads its header; false, with its line printed, when it is refused.
bool open_field(const std::string& path, const pfm_limits& limits, const memory_verdict& verdict,
                field_file* field) {
  field->path = &path;
  pfm_status status;
  field->file = open_input(path.c_str(), &status.error);
  if (field->file) {
    status =
        header_status(parse_pfm_header(field->file.get(), limits, &field->header), field->header);
  }
  if (status.kind == pfm_read::complete) return true;
  print_text(pfm_read_text(path.c_str(), status, limits, verdict));
  return false;
}

bool read_field(const field_file& field, const pfm_limits& limits, const memory_verdict& verdict,
                int threads, const float_rows& in_plane, float* kept) {
  const pfm_status status = read_field_raster(field, threads, in_plane, kept);
  print_text(pfm_read_text(field.path->c_str(), status, limits, verdict));
  return status.kind == pfm_read::complete;
}

// Asked of the second field before it is opened: stat rather than open, since opening a FIFO
// could wait for its writer, and closing it again could break that writer.
bool is_regular_path(const std::string& path) {
  struct stat s {};
  return ::stat(path.c_str(), &s) == 0 && S_ISREG(s.st_mode);
}

// What the residual's reread of a field's file came to when it was not what the first read
// gave (the file changed, or cannot be read by offset).
struct reread_failure {
  const field_file* field;
  pfm_status status;
};

int run_gradients(const std::string& gx_path, const std::string& gy_path, int threads) {
  field_file gx;
  field_file gy;
  memory_verdict verdict;
  run_shape shape;
  pfm_limits first;
  // Fields that can be read again are read twice rather than held beside the plane.
  bool kept = false;
  first.fits = [&](int w, int h) {
    kept = !is_regular_file(gx.file.get()) || !is_regular_path(gy_path);
    shape = {run_kind::gradients, w, h, threads, false, kept};
    verdict = weigh_run(shape);
    return verdict.fits;
  };
  if (!open_field(gx_path, first, verdict, &gx)) return 1;
  image_width = gx.header.width;
  image_height = gx.header.height;
  const int W = image_width;
  const int H = image_height;
  const auto w = static_cast<std::size_t>(W);
  const workspace table = run_workspace(shape);
  const auto plane = allocate<double>(table, buffer_name::work_plane);
  const auto gx_kept = kept ? allocate<float>(table, buffer_name::gx_field) : nullptr;
  const auto gy_kept = kept ? allocate<float>(table, buffer_name::gy_field) : nullptr;
  if (!read_field(gx, first, verdict, threads, field_gx_rows(plane.get(), w), gx_kept.get())) {
    return 1;
  }
  pfm_limits second;
  second.fits = [](int /*w*/, int /*h*/) { return true; };
  second.width = W;
  second.height = H;
  second.like_path = gx_path.c_str();
  if (!open_field(gy_path, second, verdict, &gy) ||
      !read_field(gy, second, verdict, threads, field_gy_rows(plane.get(), w), gy_kept.get())) {
    return 1;
  }
  const field_round_trip_size size{W, H, threads};
  if (kept) place_field(gx_kept.get(), gy_kept.get(), size, plane.get());
  report_field_banner(gx_path.c_str(), gy_path.c_str(), W, H);

  const auto pieces = allocate<output_piece>(table, buffer_name::pfm_pieces);
  const float_rows rec = first_float_plane(plane.get(), w);
  output_job job{output_role::reconstruction,
                 reconstructed_pfm,
                 [&, W, H] {
                   return prepare_pfm(reconstructed_pfm, W, H, rec.data, rec.stride, pieces.get());
                 },
                 {},
                 {}};
  const field_reread reread = [&](field_component c, std::size_t k, std::size_t count,
                                  float* scratch) -> const float* {
    const field_file& field = c == field_component::gx ? gx : gy;
    if (kept) return (c == field_component::gx ? gx_kept : gy_kept).get() + k * w;
    const pfm_status s = read_pfm_rows(field.file.get(), field.header, k, count, scratch, w);
    if (s.kind != pfm_read::complete) throw reread_failure{&field, s};
    return scratch;
  };
  field_round_trip_hooks hooks;
  hooks.solving = report_solving;
  hooks.solved = report_solved;
  hooks.reconstruction_final = [&] { start_writing(&job, threads > 1); };
  double residual = 0.0;
  try {
    residual = run_field_round_trip(size, table, plane.get(), reread, hooks);
  } catch (const reread_failure& failure) {
    const pfm_limits& limits = failure.field == &gx ? first : second;
    print_text(pfm_read_text(failure.field->path->c_str(), failure.status, limits, verdict));
    return 1;
  }
  if (!std::isfinite(residual)) {
    print_text(overflow_text());
    return 1;
  }
  report_residual(residual);
  return finish_writing(&job) ? 0 : 1;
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
