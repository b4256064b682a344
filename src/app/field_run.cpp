#include <cmath>
#include <cstddef>
#include <cstdint>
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
#include "codecs/pfm_rows.h"
#include "netpbm/input.h"
#include "netpbm/pfm.h"
#include "netpbm/raster_extent.h"
#include "outofcore/field_out_of_core.h"
#include "outofcore/plane_file.h"
#include "outofcore/working_set.h"
#include "roundtrip/field_round_trip.h"

// The gradient run: gx's header and the size check, then in memory (both rasters read into the
// plane, or kept whole when a file cannot be read twice, the round trip, the file written from
// the plane) or out of core (both headers and rasters checked first, the field streamed through
// the scratch file, the file written a slab at a time).

namespace {

// The run's two fields and the limits each is read with: gx's limits weigh the run, gy's hold it
// to gx's size.
struct field_pair {
  field_file gx;
  field_file gy;
  pfm_limits gx_limits;
  pfm_limits gy_limits;

  const field_file& of(field_component c) const { return c == field_component::gx ? gx : gy; }
  const pfm_limits& limits_of(field_component c) const {
    return c == field_component::gx ? gx_limits : gy_limits;
  }
};

// What the residual's reread of a field's file came to when it was not what the first read
// gave (the file changed, or cannot be read by offset).
struct reread_failure {
  field_component which;
  pfm_status status;
};

// The line of a field's failed read.
void report_field_failure(const field_pair& fields, field_component which, const pfm_status& s,
                          const memory_verdict& verdict) {
  console_message(
      pfm_read_text(fields.of(which).path->c_str(), s, fields.limits_of(which), verdict));
}

// The residual's line and the file in place, or the line of a reconstruction too large.
int finish_field_run(double residual, std::vector<output_job>* jobs) {
  if (!std::isfinite(residual)) {
    console_message(overflow_text());
    return 1;
  }
  console_print([&] { report_residual(residual); });
  return finish_all(jobs) ? 0 : 1;
}

// Both rasters measured against their headers before any is read; false, with the line printed,
// when a file is too short to hold its raster.
bool rasters_present(const field_pair& fields, const memory_verdict& verdict) {
  const int W = fields.gx.header.width;
  const int H = fields.gx.header.height;
  const std::uint64_t raster = static_cast<std::uint64_t>(W) * static_cast<std::uint64_t>(H) * 4;
  for (const field_file* field : {&fields.gx, &fields.gy}) {
    const raster_extent extent =
        measure_raster(::fileno(field->file.get()), field->header.raster_offset, raster);
    if (extent.holding == raster_holding::short_file) {
      console_message(short_file_text(field->path->c_str(), W, H, verdict, extent, false));
      return false;
    }
  }
  return true;
}

// The out-of-core driver's hooks for the command: each read's line, the banner after gy's, the
// report lines of the solve, the reconstruction's rows streamed into its file (opened when the
// first rows come), the writer started once the reconstruction is final, the progress line.
struct field_streaming {
  const command_line& c;
  const field_pair& fields;
  const memory_verdict& verdict;
  int threads;
  std::span<const output_file> list;
  std::vector<raster_output> files;
  std::vector<output_job> jobs;

  field_out_of_core_hooks hooks() {
    field_out_of_core_hooks h;
    const int W = fields.gx.header.width;
    const int H = fields.gx.header.height;
    h.read = [this, W, H](field_component which, const pfm_status& s) {
      report_field_failure(fields, which, s, verdict);
      if (s.kind != pfm_read::complete) return false;
      if (which == field_component::gy) {
        console_print([&] { report_field_banner(c.gx.c_str(), c.gy.c_str(), W, H); });
      }
      return true;
    };
    h.solving = [] { console_print(report_solving); };
    h.solved = [] { console_print(report_solved); };
    h.rows = [this, W, H](std::size_t k, std::size_t count, const float* rows) {
      if (files.empty()) open_streamed(list, W, H, 0, &files);
      output_planes planes;
      planes.reconstruction = rows;
      planes.float_stride = static_cast<std::size_t>(W);
      write_streamed(list, k, count, planes, &files);
    };
    h.reconstruction_final = [this] {
      for (output_job& job : jobs) start_writing(&job, threads > 1);
    };
    h.stages = progress_hooks();
    return h;
  }
};

// In memory a short field is read as far as it goes, unless its file is far short of its raster
// (far_short): gx, and gy too when it is a regular file of gx's size, since a far-short gy would
// otherwise be found only after gx's whole raster was read (any other fault of gy is said when it
// is read). False, with the line printed, when the run is refused for it.
bool fields_near(const command_line& c, const field_pair& fields, const memory_verdict& verdict) {
  const int W = fields.gx.header.width;
  const int H = fields.gx.header.height;
  const std::uint64_t raster =
      static_cast<std::uint64_t>(W) * static_cast<std::uint64_t>(H) * sizeof(float);
  const raster_extent gx_extent =
      measure_raster(::fileno(fields.gx.file.get()), fields.gx.header.raster_offset, raster);
  if (far_short(gx_extent)) {
    console_message(short_file_text(c.gx.c_str(), W, H, verdict, gx_extent, false));
    return false;
  }
  if (!is_regular_path(c.gy)) return true;
  field_file probe;
  int error = 0;
  probe.file = open_input(c.gy.c_str(), &error);
  if (!probe.file ||
      parse_pfm_header(probe.file.get(), fields.gy_limits, &probe.header) != pfm_read::complete) {
    return true;
  }
  const raster_extent gy_extent =
      measure_raster(::fileno(probe.file.get()), probe.header.raster_offset, raster);
  if (!far_short(gy_extent)) return true;
  console_message(short_file_text(c.gy.c_str(), W, H, verdict, gy_extent, false));
  return false;
}

// The gradient run when it does not fit in memory. Both headers are read, and both rasters
// measured against them, before any raster is read, so that no long read comes before a
// refusal.
int run_gradients_streamed(const command_line& c, int threads, field_pair* fields,
                           const memory_verdict& verdict) {
  const int W = fields->gx.header.width;
  const int H = fields->gx.header.height;
  if (!open_field(c.gy, fields->gy_limits, verdict, &fields->gy)) return 1;
  if (!rasters_present(*fields, verdict)) return 1;
  const bool kept =
      !is_regular_file(fields->gx.file.get()) || !is_regular_file(fields->gy.file.get());
  const out_of_core_shape shape{W, H, threads, 8, true, false, kept};
  const placed_outputs out(run_outputs(true, false), c);
  field_streaming streaming{c, *fields, verdict, threads, out.files, {}, {}};
  out_of_core_run ooc;
  if (!prepare_out_of_core(c, c.gx, shape, static_cast<int>(streaming.list.size()), &ooc)) {
    return 1;
  }
  const workspace table = out_of_core_workspace(shape, ooc.plan.layout);
  streaming.jobs = streamed_jobs(streaming.list, &streaming.files);
  field_out_of_core_result r;
  try {
    r = run_field_round_trip_out_of_core(shape, ooc.plan.layout, table, ooc.scratch,
                                         {fields->gx.rows.get(), &fields->gx.header,
                                          fields->gy.rows.get(), &fields->gy.header, kept},
                                         streaming.hooks());
  } catch (const scratch_failure& failure) {
    console_message(scratch_failure_text(ooc.dir.c_str(), failure.status));
    return 1;
  } catch (const field_changed& changed) {
    report_field_failure(*fields, changed.which, changed.status, verdict);
    return 1;
  }
  if (!r.completed) return 1;
  return finish_field_run(r.residual, &streaming.jobs);
}

// Both rasters into the plane's rows, or into the kept planes and then placed; false, with the
// line printed, when either is refused.
bool read_fields(const command_line& c, int threads, field_pair* fields,
                 const memory_verdict& verdict, double* plane, float* gx_kept, float* gy_kept) {
  const int W = fields->gx.header.width;
  const int H = fields->gx.header.height;
  const auto w = static_cast<std::size_t>(W);
  if (!read_field_and_report(fields->gx, fields->gx_limits, verdict, threads,
                             field_gx_rows(plane, w), gx_kept) ||
      !open_field(c.gy, fields->gy_limits, verdict, &fields->gy) ||
      !read_field_and_report(fields->gy, fields->gy_limits, verdict, threads,
                             field_gy_rows(plane, w), gy_kept)) {
    return false;
  }
  if (gx_kept != nullptr) place_field(gx_kept, gy_kept, {W, H, threads}, plane);
  return true;
}

// The gradient run in memory, once gx's header is read and the run fits.
int run_gradients_in_memory(const command_line& c, int threads, field_pair* fields,
                            const run_shape& shape, const memory_verdict& verdict) {
  const int W = fields->gx.header.width;
  const int H = fields->gx.header.height;
  const auto w = static_cast<std::size_t>(W);
  const bool kept = shape.fields_kept;
  const workspace table = run_workspace(shape);
  const auto plane = allocate<double>(table, buffer_name::work_plane);
  const auto gx_kept = kept ? allocate<float>(table, buffer_name::gx_field) : nullptr;
  const auto gy_kept = kept ? allocate<float>(table, buffer_name::gy_field) : nullptr;
  if (!read_fields(c, threads, fields, verdict, plane.get(), gx_kept.get(), gy_kept.get())) {
    return 1;
  }
  console_print([&] { report_field_banner(c.gx.c_str(), c.gy.c_str(), W, H); });

  const auto pieces = allocate<output_piece>(table, buffer_name::pfm_pieces);
  const float_rows rec = first_float_plane(plane.get(), w);
  output_planes planes;
  planes.reconstruction = rec.data;
  planes.float_stride = rec.stride;
  const placed_outputs out(run_outputs(true, false), c);
  std::vector<output_job> jobs = prepared_jobs(out.files, W, H, 0, planes, pieces.get());
  const field_reread reread = [&](field_component which, std::size_t k, std::size_t count,
                                  float* scratch) -> const float* {
    if (kept) return (which == field_component::gx ? gx_kept : gy_kept).get() + k * w;
    const field_file& field = fields->of(which);
    const pfm_status s = pfm_rows_status(
        field.rows->read_rows(k, count, reinterpret_cast<std::uint8_t*>(scratch)), field.header);
    if (s.kind != pfm_read::complete) throw reread_failure{which, s};
    return scratch;
  };
  field_round_trip_hooks hooks;
  hooks.solving = [] { console_print(report_solving); };
  hooks.solved = [] { console_print(report_solved); };
  hooks.reconstruction_final = [&] {
    for (output_job& job : jobs) start_writing(&job, threads > 1);
  };
  hooks.stages = progress_hooks();
  double residual = 0.0;
  try {
    residual = run_field_round_trip({W, H, threads}, table, plane.get(), reread, hooks);
  } catch (const reread_failure& failure) {
    report_field_failure(*fields, failure.which, failure.status, verdict);
    return 1;
  }
  return finish_field_run(residual, &jobs);
}

}  // namespace

int run_gradients(const command_line& c, int threads) {
  // A colour field pair is solved channel by channel, in memory; a colour field beside a grey
  // one is refused by the one-channel run.
  if (is_colour_pfm(c.gx) && is_colour_pfm(c.gy)) return run_colour_gradients(c, threads);
  field_pair fields;
  memory_verdict verdict;
  run_shape shape;
  fields.gx_limits.fits = [&](int w, int h) {
    // Fields that can be read again are read twice rather than held beside the plane.
    const bool kept = !is_regular_file(fields.gx.file.get()) || !is_regular_path(c.gy);
    shape = {run_kind::gradients, w, h, threads, false, kept};
    verdict = memory_verdict_of(shape, c.memory_cap);
    // A run that does not fit works out of core.
    return true;
  };
  if (!open_field(c.gx, fields.gx_limits, verdict, &fields.gx)) return 1;
  image_width = fields.gx.header.width;
  image_height = fields.gx.header.height;
  fields.gy_limits = gy_limits(c.gx, fields.gx.header.width, fields.gx.header.height);
  if (!verdict.fits) return run_gradients_streamed(c, threads, &fields, verdict);
  if (!fields_near(c, fields, verdict)) return 1;
  return run_gradients_in_memory(c, threads, &fields, shape, verdict);
}
