#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/coded_run.h"
#include "app/console.h"
#include "app/image_size.h"
#include "app/input_reading.h"
#include "app/messages.h"
#include "app/output_jobs.h"
#include "app/output_list.h"
#include "app/progress.h"
#include "app/report.h"
#include "app/run_planning.h"
#include "app/runs.h"
#include "app/workspace.h"
#include "codecs/format.h"
#include "codecs/row_source.h"
#include "netpbm/input.h"
#include "netpbm/pgm.h"
#include "netpbm/raster_extent.h"
#include "outofcore/image_out_of_core.h"
#include "outofcore/plane_file.h"
#include "outofcore/working_set.h"
#include "roundtrip/image_round_trip.h"

// The image run: the header, the size check, then in memory (the raster read whole, the round
// trip over the workspace, the files written from the planes) or out of core (the raster
// streamed through the scratch file, the files written a slab at a time).

namespace {

// The image run's report lines from its minimum to the end of the solve, the same in memory and
// out of core.
template <typename Hooks>
void report_image_stages(Hooks* hooks) {
  hooks->minimum = [](float m) { console_print([m] { report_input_minimum(m); }); };
  hooks->solving = [] {
    console_print([] {
      report_gradients();
      report_solving();
    });
  };
  hooks->solved = [] { console_print(report_solved); };
}

// The header, with the run's shape and whether it fits; false, with its line printed, when the
// input is refused.
bool read_image_header(const command_line& c, int threads, std::FILE* f, pgm_image* header,
                       run_shape* shape, memory_verdict* verdict) {
  const pgm_size_check fits = [&](int w, int h, int sample_bytes) {
    const run_kind kind = sample_bytes == 2 ? run_kind::image16 : run_kind::image8;
    *shape = {kind, w, h, threads, c.write_float, false};
    *verdict = memory_verdict_of(*shape, c.memory_cap);
    // A run that does not fit works out of core.
    return true;
  };
  pgm_status status;
  status.kind = parse_pgm_header(f, fits, header);
  if (status.kind == pgm_read::complete) return true;
  if (status.kind == pgm_read::cannot_read) status.error = errno;
  status.reason = header->reason;
  status.width = header->width;
  status.height = header->height;
  console_message(pgm_read_text(c.image.c_str(), status, *verdict));
  return false;
}

// What the file holds of the raster its header promises.
raster_extent measure_image_raster(std::FILE* f, const pgm_image& header) {
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(header.width) * static_cast<std::uint64_t>(header.height);
  return measure_raster(::fileno(f), header.raster_offset,
                        header.plain ? plain_raster_least_bytes(pixels) : pgm_raster_bytes(header));
}

// The raster checked against its header before anything long starts: false, with the line
// printed, when the file is too short to hold it.
bool raster_present(const std::string& path, std::FILE* f, const pgm_image& header,
                    const memory_verdict& verdict) {
  const raster_extent extent = measure_image_raster(f, header);
  if (extent.holding != raster_holding::short_file) return true;
  console_message(
      short_file_text(path.c_str(), header.width, header.height, verdict, extent, header.plain));
  return false;
}

// In memory a short raster is read as far as it goes, unless the file is far short of it
// (far_short): false, with the line printed, when the run is refused for it.
bool raster_near(const std::string& path, std::FILE* f, const pgm_image& header,
                 const memory_verdict& verdict) {
  const raster_extent extent = measure_image_raster(f, header);
  if (!far_short(extent)) return true;
  console_message(
      short_file_text(path.c_str(), header.width, header.height, verdict, extent, header.plain));
  return false;
}

// The out-of-core driver's hooks for the command: the read's line and the banner, the report
// lines of the stages, the output rows streamed into files (opened when the first rows come, so
// that no temporary exists while the solve runs), the progress line.
struct image_streaming {
  const std::string& path;
  const pgm_image& header;
  const memory_verdict& verdict;
  std::span<const output_file> list;
  std::vector<raster_output> files;
  pgm_read read_kind = pgm_read::complete;

  image_out_of_core_hooks hooks() {
    image_out_of_core_hooks h;
    h.read = [this](const pgm_status& s) {
      read_kind = s.kind;
      console_message(pgm_read_text(path.c_str(), s, verdict));
      if (s.kind != pgm_read::complete && s.kind != pgm_read::short_raster) return false;
      console_print([&] { report_image_banner(path.c_str(), header.width, header.height); });
      return true;
    };
    report_image_stages(&h);
    h.rows = [this](const image_output_rows& rows) {
      const int w = header.width;
      if (files.empty()) open_streamed(list, w, header.height, header.sample_bytes, &files);
      const output_planes planes{rows.samples, rows.error_samples, rows.reconstruction,
                                 rows.difference, static_cast<std::size_t>(w)};
      write_streamed(list, rows.first, rows.count, planes, &files);
    };
    h.stages = progress_hooks();
    return h;
  }
};

// The image run when it does not fit in memory: the raster checked against its header, the
// least working set and the scratch space, then the out-of-core driver, its outputs written a
// slab at a time.
int run_image_streamed(const command_line& c, int threads, std::FILE* f, const pgm_image& header,
                       const memory_verdict& verdict) {
  const std::string& path = c.image;
  if (!raster_present(path, f, header, verdict)) return 1;
  const auto source = pgm_rows(f, header);
  const bool by_offset = source->by_position();
  const out_of_core_shape shape{header.width, header.height, threads,   header.sample_bytes,
                                false,        c.write_float, !by_offset};
  const placed_outputs out(run_outputs(false, c.write_float), c);
  image_streaming streaming{path, header, verdict, out.files, {}};
  out_of_core_run ooc;
  if (!prepare_out_of_core(c, path, shape, static_cast<int>(streaming.list.size()), &ooc)) {
    return 1;
  }
  const workspace table = out_of_core_workspace(shape, ooc.plan.layout);
  image_out_of_core_result r;
  try {
    r = run_image_round_trip_out_of_core(shape, ooc.plan.layout, table, ooc.scratch,
                                         {source.get(), by_offset}, streaming.hooks());
  } catch (const scratch_failure& failure) {
    console_message(scratch_failure_text(ooc.dir.c_str(), failure.status));
    return 1;
  } catch (const input_changed& changed) {
    console_message(pgm_read_text(path.c_str(), changed.status, verdict));
    return 1;
  }
  if (!r.completed) return 1;
  console_print([&] { report_mean_square_error(r.mean_square_error); });

  std::vector<output_job> jobs = streamed_jobs(streaming.list, &streaming.files);
  for (output_job& job : jobs) start_writing(&job, threads > 1);
  const bool written = finish_all(&jobs);
  return written && streaming.read_kind == pgm_read::complete ? 0 : 1;
}

// The image run in memory, once its header is read and the run fits.
int run_image_in_memory(const command_line& c, int threads, std::FILE* f, const pgm_image& header,
                        const run_shape& shape, const memory_verdict& verdict) {
  const std::string& path = c.image;
  const workspace table = run_workspace(shape);
  const auto samples = allocate<std::uint8_t>(table, buffer_name::input_samples);
  const pgm_status status = read_pgm_raster_split(f, header, threads, samples.get());
  console_message(pgm_read_text(path.c_str(), status, verdict));
  if (status.kind != pgm_read::complete && status.kind != pgm_read::short_raster) return 1;

  const int W = header.width;
  const int H = header.height;
  const int b = header.sample_bytes;
  console_print([&] { report_image_banner(path.c_str(), W, H); });
  const auto errors = allocate<std::uint8_t>(table, buffer_name::error_samples);
  const auto plane = allocate<double>(table, buffer_name::work_plane);
  const auto pieces = c.write_float ? allocate<output_piece>(table, buffer_name::pfm_pieces)
                                    : std::unique_ptr<output_piece[]>();

  const auto w = static_cast<std::size_t>(W);
  const float_rows rec = first_float_plane(plane.get(), w);
  const float_rows difference = second_float_plane(plane.get(), w);
  const output_planes planes{samples.get(), errors.get(), rec.data, difference.data, rec.stride};
  const placed_outputs out(run_outputs(false, c.write_float), c);
  std::vector<output_job> jobs = prepared_jobs(out.files, W, H, b, planes, pieces.get());

  image_round_trip_hooks hooks;
  report_image_stages(&hooks);
  hooks.outputs_final = [&] {
    for (output_job& job : jobs) start_writing(&job, threads > 1);
  };
  hooks.stages = progress_hooks();
  const image_round_trip_result r = run_image_round_trip(
      {W, H, b, threads, c.screen}, table, {samples.get(), errors.get(), plane.get()}, hooks);
  console_print([&] { report_mean_square_error(r.mean_square_error); });
  const bool written = finish_all(&jobs);
  return written && status.kind == pgm_read::complete ? 0 : 1;
}

}  // namespace

int run_image(const command_line& c, int threads) {
  image_format format = image_format::unknown;
  pgm_status status;
  const input_file f = open_image_input(c.image.c_str(), &format, &status.error);
  memory_verdict verdict;
  if (!f) {
    console_message(pgm_read_text(c.image.c_str(), status, verdict));
    return 1;
  }
  // PNG, TIFF and colour PPM go through their codecs, from a file or a pipe alike (told by their
  // magic bytes); everything else is read as a PGM.
  if (decoded_by_codecs(format)) {
    return run_coded_image(c, threads, format, f.get());
  }
  run_shape shape;
  pgm_image header;
  if (!read_image_header(c, threads, f.get(), &header, &shape, &verdict)) return 1;
  image_width = header.width;
  image_height = header.height;
  if (!verdict.fits) {
    // The screened solve has no out-of-core driver; lambda 0 is the Poisson solve, which has.
    if (c.screen > 0.0) {
      console_message(screen_too_large_text(c.image.c_str(), header.width, header.height, verdict));
      return 1;
    }
    return run_image_streamed(c, threads, f.get(), header, verdict);
  }
  if (!raster_near(c.image, f.get(), header, verdict)) return 1;
  return run_image_in_memory(c, threads, f.get(), header, shape, verdict);
}
