#include "app/run.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/coded_run.h"
#include "app/command_line.h"
#include "app/image_size.h"
#include "app/messages.h"
#include "app/outputs.h"
#include "app/progress.h"
#include "app/report.h"
#include "app/workspace.h"
#include "codecs/format.h"
#include "files/scratch.h"
#include "netpbm/input.h"
#include "netpbm/pfm.h"
#include "netpbm/pgm.h"
#include "netpbm/raster_extent.h"
#include "outofcore/field_out_of_core.h"
#include "outofcore/image_out_of_core.h"
#include "outofcore/plane_file.h"
#include "outofcore/working_set.h"
#include "parallel/parallel_for.h"
#include "platform/cpus.h"
#include "platform/memory.h"
#include "roundtrip/field_round_trip.h"
#include "roundtrip/image_round_trip.h"

// The runs, stage by stage: read, the round trip's compute (roundtrip/ in memory, outofcore/
// when the run does not fit), report, write. A stage here reads or writes files, takes its
// buffers from the run's workspace and says what the report says; the arithmetic lives in the
// drivers below.

namespace {

// ---- Saying ----------------------------------------------------------------------------------

// A report line or a message on standard output, with the progress line on standard error (the
// same terminal, as often as not) out of its way.
void say(const std::function<void()>& print) {
  if (!progress_may_show()) {
    print();
    return;
  }
  progress_pause();
  print();
  std::fflush(stdout);
  progress_resume();
}

void tell(const std::string& text) {
  if (!text.empty()) say([&] { print_text(text); });
}

// The image run's report lines from its minimum to the end of the solve, the same in memory and
// out of core.
template <typename Hooks>
void say_image_stages(Hooks* hooks) {
  hooks->minimum = [](float m) { say([m] { report_input_minimum(m); }); };
  hooks->solving = [] {
    say([] {
      report_gradients();
      report_solving();
    });
  };
  hooks->solved = [] { say(report_solved); };
}

progress_stage progress_stage_of(trip_stage s) {
  switch (s) {
    case trip_stage::reading:
      return progress_stage::reading;
    case trip_stage::row_transforms:
      return progress_stage::row_transforms;
    case trip_stage::column_transforms:
      return progress_stage::column_solve;
    case trip_stage::inverse_row_transforms:
      return progress_stage::inverse_row_transforms;
    case trip_stage::comparing:
      return progress_stage::comparing;
    case trip_stage::residual:
      return progress_stage::residual;
    case trip_stage::writing:
      return progress_stage::writing;
  }
  return progress_stage::writing;
}

// The drivers' stages, as the progress line shows them.
stage_hooks progress_stages() {
  stage_hooks h;
  h.begun = [](trip_stage s, std::uint64_t units) {
    progress_stage_begun(progress_stage_of(s), units);
  };
  h.advanced = [](std::uint64_t units) { progress_advance(units); };
  return h;
}

// Rows read between two advances of the reading stage's line: about 4 MiB.
constexpr std::size_t progress_read_bytes = std::size_t{4} << 20;
std::size_t rows_per_read(std::size_t row_bytes) {
  return std::max<std::size_t>(1, progress_read_bytes / std::max<std::size_t>(row_bytes, 1));
}

// The outputs' paths for a run: their names in --output-dir, after --output-prefix and a
// batch's stem.
struct output_paths {
  explicit output_paths(const command_line& c)
      : reconstructed_pgm(output_path(c, ::reconstructed_pgm)),
        error_pgm(output_path(c, ::error_pgm)),
        reconstructed_pfm(output_path(c, ::reconstructed_pfm)),
        error_pfm(output_path(c, ::error_pfm)) {}
  std::string reconstructed_pgm;
  std::string error_pgm;
  std::string reconstructed_pfm;
  std::string error_pfm;
};

// ---- Writing ---------------------------------------------------------------------------------

// One output file. With more than one thread its temporary is written (or, out of core, synced)
// on a thread of its own as soon as its data is final, while the run goes on; it is renamed into
// place only once its report line has printed, the files in their order.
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
  say([&] { report_writing(job->role, job->name); });
  if (job->writer.joinable()) {
    job->writer.join();
  } else {
    job->pending = job->prepare();
  }
  const output_status status = publish_output(std::move(job->pending));
  if (!status.ok()) tell(write_failure_text(job->name, status));
  return status.ok();
}

// Every file is attempted whatever happened to the one before. False when any failed.
bool finish_all(std::vector<output_job>* jobs) {
  progress_stage_begun(progress_stage::writing, 0);
  bool ok = true;
  for (output_job& job : *jobs) ok = finish_writing(&job) && ok;
  return ok;
}

// ---- Memory ----------------------------------------------------------------------------------

// Whether a run of this shape fits in memory: what the process may use (weigh_run), and no more
// than --memory (cap, 0 when not given). When it does not, the figures of the tighter limit.
memory_verdict memory_verdict_of(const run_shape& shape, std::uint64_t cap) {
  memory_verdict v = weigh_run(shape);
  const std::size_t bytes = run_bytes(shape);
  if (cap != 0 && bytes > cap && (v.fits || cap < v.available)) {
    v = {false, bytes, static_cast<std::size_t>(std::min<std::uint64_t>(cap, SIZE_MAX))};
  }
  return v;
}

// Out of core, the run's own buffers take at most this share of the memory that may become
// resident: the rest is left to the page cache that the scratch file's reads and writes go
// through, which a memory control group charges as it charges the buffers. With the group full
// of buffers, every write would wait for its pages to reach the disk, or end in the
// out-of-memory killer.
constexpr std::size_t resident_share = 2;

// How a run out of core works, under the smaller of --memory and what the process may use.
struct out_of_core_plan {
  out_of_core_layout layout;  // threads 0 when not even one thread's least fits
  std::size_t limit = 0;
  bool cap_binds = false;  // --memory is the limit
};

out_of_core_plan plan_out_of_core(const out_of_core_shape& s, std::uint64_t cap, int outputs) {
  const memory_headroom room = usable_memory();
  // The workers, each pass's reader and writer, and at the end a thread for each output.
  const int threads = s.threads + 2 + (s.threads > 1 ? outputs : 0);
  const std::size_t stacks = worker_address_space_bytes(threads);
  const std::size_t mapped = room.address_space > stacks ? room.address_space - stacks : 0;
  out_of_core_plan plan;
  plan.limit = std::min(room.resident / resident_share, mapped);
  if (cap != 0 && cap < plan.limit) {
    plan.limit = static_cast<std::size_t>(cap);
    plan.cap_binds = true;
  }
  plan.layout = out_of_core_layout_for(s, plan.limit);
  return plan;
}

// The line when not even one thread's least working set fits.
std::string least_refusal(const std::string& path, const out_of_core_shape& s,
                          const out_of_core_plan& plan, std::uint64_t cap) {
  out_of_core_shape one = s;
  one.threads = 1;
  const std::size_t least = out_of_core_least_bytes(one);
  if (plan.cap_binds) return memory_cap_text(path.c_str(), s.width, s.height, cap, least);
  return too_large_text(path.c_str(), s.width, s.height, {false, least, plan.limit});
}

// Checks the scratch directory's room and makes the scratch file there; false, with the line
// said, when either fails.
bool make_scratch(const std::string& path, const out_of_core_shape& s, const std::string& dir,
                  scratch_file* file) {
  std::uint64_t free = 0;
  if (const scratch_status st = scratch_free_bytes(dir.c_str(), &free); !st.ok()) {
    tell(scratch_failure_text(dir.c_str(), st));
    return false;
  }
  const std::uint64_t need = out_of_core_scratch_bytes(s);
  if (need > free) {
    tell(scratch_space_text(path.c_str(), s.width, s.height, need, dir.c_str(), free));
    return false;
  }
  if (const scratch_status st = create_scratch(dir.c_str(), need, file); !st.ok()) {
    tell(scratch_failure_text(dir.c_str(), st));
    return false;
  }
  progress_out_of_core(need);
  return true;
}

std::string scratch_dir_of(const command_line& c) {
  return scratch_directory(c.scratch_dir.c_str(), std::getenv("TMPDIR"));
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
  const auto h = static_cast<std::size_t>(header.height);
  const std::size_t row_bytes = pgm_raster_bytes(header) / h;
  const std::size_t piece = rows_per_read(row_bytes);
  progress_stage_begun(progress_stage::reading, h);
  if (header.plain || !is_regular_file(f)) {
    pgm_row_stream stream = start_pgm_rows(f, header);
    for (std::size_t k = 0; k < h; k += piece) {
      const std::size_t count = std::min(piece, h - k);
      const pgm_read kind = read_next_pgm_rows(&stream, count, samples + k * row_bytes);
      if (kind == pgm_read::invalid_raster || kind == pgm_read::cannot_read) break;
      progress_advance(count);
    }
    status.kind = stream.outcome;
    status.error = stream.error;
    return status;
  }
  std::vector<pgm_status> chunks(chunk_count(threads, h));
  parallel_for(threads, h, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    pgm_status& s = chunks[chunk];
    s.kind = pgm_read::complete;
    for (std::size_t k = begin; k < end && s.kind != pgm_read::cannot_read; k += piece) {
      const std::size_t count = std::min(piece, end - k);
      const pgm_read kind = read_pgm_rows(f, header, k, count, samples + k * row_bytes, &s.error);
      if (kind != pgm_read::complete) s.kind = kind;
      progress_advance(count);
    }
  });
  status.kind = pgm_read::complete;
  for (const pgm_status& s : chunks) {
    if (s.kind == pgm_read::cannot_read) return s;
    if (s.kind == pgm_read::short_raster) status.kind = pgm_read::short_raster;
  }
  return status;
}

// ---- The image run ---------------------------------------------------------------------------

// What the file holds of the raster its header promises.
raster_extent measure_image_raster(std::FILE* f, const pgm_image& header) {
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(header.width) * static_cast<std::uint64_t>(header.height);
  return measure_raster(::fileno(f), header.raster_offset,
                        header.plain ? plain_raster_least_bytes(pixels) : pgm_raster_bytes(header));
}

// The image run when it does not fit in memory: the raster checked against its header, the
// least working set and the scratch space, then the out-of-core driver, its outputs written a
// slab at a time.
int run_image_out_of_core(const command_line& c, int threads, std::FILE* f, const pgm_image& header,
                          const memory_verdict& verdict) {
  const output_paths out(c);
  const std::string& path = c.image;
  const int W = header.width;
  const int H = header.height;
  const int b = header.sample_bytes;
  const raster_extent extent = measure_image_raster(f, header);
  if (extent.holding == raster_holding::short_file) {
    tell(short_file_text(path.c_str(), W, H, verdict, extent, header.plain));
    return 1;
  }
  const bool by_offset = !header.plain && is_regular_file(f);
  const out_of_core_shape shape{W, H, threads, b, false, c.write_float, !by_offset};
  const int outputs = c.write_float ? 4 : 2;
  const out_of_core_plan plan = plan_out_of_core(shape, c.memory_cap, outputs);
  if (plan.layout.threads == 0) {
    tell(least_refusal(path, shape, plan, c.memory_cap));
    return 1;
  }
  const std::string dir = scratch_dir_of(c);
  scratch_file scratch;
  if (!make_scratch(path, shape, dir, &scratch)) return 1;
  const workspace table = out_of_core_workspace(shape, plan.layout);

  // Opened when the first rows come, so that no temporary exists while the solve runs.
  std::vector<raster_output> files;
  const auto open_files = [&] {
    files.push_back(open_pgm_output(out.reconstructed_pgm.c_str(), W, H, b));
    files.push_back(open_pgm_output(out.error_pgm.c_str(), W, H, b));
    if (c.write_float) {
      files.push_back(open_pfm_output(out.reconstructed_pfm.c_str(), W, H));
      files.push_back(open_pfm_output(out.error_pfm.c_str(), W, H));
    }
  };
  pgm_read read_kind = pgm_read::complete;
  image_out_of_core_hooks hooks;
  hooks.read = [&](const pgm_status& s) {
    read_kind = s.kind;
    tell(pgm_read_text(path.c_str(), s, verdict));
    if (s.kind != pgm_read::complete && s.kind != pgm_read::short_raster) return false;
    say([&] { report_image_banner(path.c_str(), W, H); });
    return true;
  };
  say_image_stages(&hooks);
  hooks.rows = [&](const image_output_rows& rows) {
    if (files.empty()) open_files();
    write_output_rows(files.data(), rows.first, rows.count, rows.samples);
    write_output_rows(&files[1], rows.first, rows.count, rows.error_samples);
    if (c.write_float) {
      write_output_rows(&files[2], rows.first, rows.count, rows.reconstruction);
      write_output_rows(&files[3], rows.first, rows.count, rows.difference);
    }
  };
  hooks.stages = progress_stages();
  image_out_of_core_result r;
  try {
    r = run_image_out_of_core(shape, plan.layout, table, scratch, {f, &header, by_offset}, hooks);
  } catch (const scratch_failure& failure) {
    tell(scratch_failure_text(dir.c_str(), failure.status));
    return 1;
  } catch (const input_changed& changed) {
    tell(pgm_read_text(path.c_str(), changed.status, verdict));
    return 1;
  }
  if (!r.completed) return 1;
  say([&] { report_mean_square_error(r.mean_square_error); });

  const char* names[] = {out.reconstructed_pgm.c_str(), out.error_pgm.c_str(),
                         out.reconstructed_pfm.c_str(), out.error_pfm.c_str()};
  const output_role roles[] = {output_role::reconstruction, output_role::error,
                               output_role::reconstruction, output_role::error};
  std::vector<output_job> jobs;
  jobs.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    jobs.push_back({roles[i],
                    names[i],
                    [&files, i] { return close_raster_output(std::move(files[i])); },
                    {},
                    {}});
  }
  for (output_job& job : jobs) start_writing(&job, threads > 1);
  const bool written = finish_all(&jobs);
  return written && read_kind == pgm_read::complete ? 0 : 1;
}

int run_image(const command_line& c, int threads) {
  const output_paths out(c);
  const std::string& path = c.image;
  // PNG, TIFF and colour PPM go through their codecs; everything else is read as a PGM.
  if (const image_format format = format_of_file(path.c_str());
      format == image_format::png || format == image_format::tiff || format == image_format::ppm) {
    return run_coded_image(c, threads, format);
  }
  const bool write_float = c.write_float;
  pgm_status status;
  const input_file f = open_input(path.c_str(), &status.error);
  memory_verdict verdict;
  if (!f) {
    tell(pgm_read_text(path.c_str(), status, verdict));
    return 1;
  }
  run_shape shape;
  const pgm_size_check fits = [&](int w, int h, int sample_bytes) {
    const run_kind kind = sample_bytes == 2 ? run_kind::image16 : run_kind::image8;
    shape = {kind, w, h, threads, write_float, false};
    verdict = memory_verdict_of(shape, c.memory_cap);
    // A run that does not fit works out of core.
    return true;
  };
  pgm_image header;
  status.kind = parse_pgm_header(f.get(), fits, &header);
  if (status.kind != pgm_read::complete) {
    if (status.kind == pgm_read::cannot_read) status.error = errno;
    status.reason = header.reason;
    status.width = header.width;
    status.height = header.height;
    tell(pgm_read_text(path.c_str(), status, verdict));
    return 1;
  }
  image_width = header.width;
  image_height = header.height;
  if (!verdict.fits) return run_image_out_of_core(c, threads, f.get(), header, verdict);
  if (const raster_extent extent = measure_image_raster(f.get(), header); far_short(extent)) {
    tell(short_file_text(path.c_str(), header.width, header.height, verdict, extent, header.plain));
    return 1;
  }

  const workspace table = run_workspace(shape);
  const auto samples = allocate<std::uint8_t>(table, buffer_name::input_samples);
  status = read_raster_stage(f.get(), header, threads, samples.get());
  tell(pgm_read_text(path.c_str(), status, verdict));
  if (status.kind != pgm_read::complete && status.kind != pgm_read::short_raster) return 1;

  const int W = image_width;
  const int H = image_height;
  const int b = header.sample_bytes;
  say([&] { report_image_banner(path.c_str(), W, H); });
  const auto errors = allocate<std::uint8_t>(table, buffer_name::error_samples);
  const auto plane = allocate<double>(table, buffer_name::work_plane);
  const auto pieces = write_float ? allocate<output_piece>(table, buffer_name::pfm_pieces)
                                  : std::unique_ptr<output_piece[]>();

  const auto w = static_cast<std::size_t>(W);
  const float_rows rec = first_float_plane(plane.get(), w);
  const float_rows difference = second_float_plane(plane.get(), w);
  std::vector<output_job> jobs;
  jobs.reserve(4);
  jobs.push_back({output_role::reconstruction, out.reconstructed_pgm.c_str(), {}, {}, {}});
  jobs.push_back({output_role::error, out.error_pgm.c_str(), {}, {}, {}});
  jobs[0].prepare = [&, W, H, b] {
    return prepare_pgm(out.reconstructed_pgm.c_str(), W, H, b, samples.get());
  };
  jobs[1].prepare = [&, W, H, b] {
    return prepare_pgm(out.error_pgm.c_str(), W, H, b, errors.get());
  };
  if (write_float) {
    output_piece* const list = pieces.get();
    const std::size_t count = pfm_piece_count(H);
    jobs.push_back({output_role::reconstruction,
                    out.reconstructed_pfm.c_str(),
                    [=] {
                      return prepare_pfm(out.reconstructed_pfm.c_str(), W, H, rec.data, rec.stride,
                                         list);
                    },
                    {},
                    {}});
    jobs.push_back({output_role::error,
                    out.error_pfm.c_str(),
                    [=] {
                      return prepare_pfm(out.error_pfm.c_str(), W, H, difference.data,
                                         difference.stride, list + count);
                    },
                    {},
                    {}});
  }

  image_round_trip_hooks hooks;
  say_image_stages(&hooks);
  hooks.outputs_final = [&] {
    for (output_job& job : jobs) start_writing(&job, threads > 1);
  };
  hooks.stages = progress_stages();
  const image_round_trip_result r = run_image_round_trip(
      {W, H, b, threads}, table, {samples.get(), errors.get(), plane.get()}, hooks);
  say([&] { report_mean_square_error(r.mean_square_error); });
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
// halves; otherwise as it comes, into the kept plane. Joined in row order, the pieces say what
// one read says.
pfm_status read_field_raster(const field_file& field, int threads, const float_rows& in_plane,
                             float* kept) {
  const auto w = static_cast<std::size_t>(field.header.width);
  if (kept != nullptr) {
    progress_stage_begun(progress_stage::reading, 0);
    return read_pfm_raster(field.file.get(), field.header, kept, w);
  }
  const auto h = static_cast<std::size_t>(field.header.height);
  const std::size_t piece = rows_per_read(w * sizeof(float));
  progress_stage_begun(progress_stage::reading, h);
  std::vector<pfm_status> chunks(chunk_count(threads, h));
  parallel_for(threads, h, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; k += piece) {
      const std::size_t count = std::min(piece, end - k);
      const pfm_status s =
          read_pfm_rows(field.file.get(), field.header, k, count, in_plane.row(k), in_plane.stride);
      chunks[chunk] = k == begin ? s : join_pfm_pieces(chunks[chunk], s);
      progress_advance(count);
    }
  });
  pfm_status joined = chunks.front();
  for (std::size_t i = 1; i < chunks.size(); ++i) joined = join_pfm_pieces(joined, chunks[i]);
  return joined;
}

// Opens a field and reads its header; false, with its line said, when it is refused.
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
  tell(pfm_read_text(path.c_str(), status, limits, verdict));
  return false;
}

bool read_field(const field_file& field, const pfm_limits& limits, const memory_verdict& verdict,
                int threads, const float_rows& in_plane, float* kept) {
  const pfm_status status = read_field_raster(field, threads, in_plane, kept);
  tell(pfm_read_text(field.path->c_str(), status, limits, verdict));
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

// The limits the second field is read with: the first's size.
pfm_limits second_limits(const std::string& gx_path, int width, int height) {
  pfm_limits second;
  second.fits = [](int /*w*/, int /*h*/) { return true; };
  second.width = width;
  second.height = height;
  second.like_path = gx_path.c_str();
  return second;
}

// The gradient run when it does not fit in memory. Both headers are read, and both rasters
// measured against them, before any raster is read, so that no long read comes before a
// refusal.
int run_gradients_out_of_core(const command_line& c, int threads, field_file* gx,
                              const pfm_limits& first, const memory_verdict& verdict) {
  const output_paths out(c);
  const std::string& gy_path = c.gy;
  const int W = gx->header.width;
  const int H = gx->header.height;
  const pfm_limits second = second_limits(c.gx, W, H);
  field_file gy;
  if (!open_field(gy_path, second, verdict, &gy)) return 1;
  const std::uint64_t raster = static_cast<std::uint64_t>(W) * static_cast<std::uint64_t>(H) * 4;
  for (const field_file* field : {gx, &gy}) {
    const raster_extent extent =
        measure_raster(::fileno(field->file.get()), field->header.raster_offset, raster);
    if (extent.holding == raster_holding::short_file) {
      tell(short_file_text(field->path->c_str(), W, H, verdict, extent, false));
      return 1;
    }
  }
  const bool kept = !is_regular_file(gx->file.get()) || !is_regular_file(gy.file.get());
  const out_of_core_shape shape{W, H, threads, 8, true, false, kept};
  const out_of_core_plan plan = plan_out_of_core(shape, c.memory_cap, 1);
  if (plan.layout.threads == 0) {
    tell(least_refusal(c.gx, shape, plan, c.memory_cap));
    return 1;
  }
  const std::string dir = scratch_dir_of(c);
  scratch_file scratch;
  if (!make_scratch(c.gx, shape, dir, &scratch)) return 1;
  const workspace table = out_of_core_workspace(shape, plan.layout);

  std::vector<raster_output> files;
  output_job job{output_role::reconstruction,
                 out.reconstructed_pfm.c_str(),
                 [&files] { return close_raster_output(std::move(files.front())); },
                 {},
                 {}};
  const auto field_of = [&](field_component which) -> const field_file& {
    return which == field_component::gx ? *gx : gy;
  };
  field_out_of_core_hooks hooks;
  hooks.read = [&](field_component which, const pfm_status& s) {
    const pfm_limits& limits = which == field_component::gx ? first : second;
    tell(pfm_read_text(field_of(which).path->c_str(), s, limits, verdict));
    if (s.kind != pfm_read::complete) return false;
    if (which == field_component::gy) {
      say([&] { report_field_banner(c.gx.c_str(), gy_path.c_str(), W, H); });
    }
    return true;
  };
  hooks.solving = [] { say(report_solving); };
  hooks.solved = [] { say(report_solved); };
  hooks.rows = [&](std::size_t k, std::size_t count, const float* rows) {
    if (files.empty()) files.push_back(open_pfm_output(out.reconstructed_pfm.c_str(), W, H));
    write_output_rows(&files.front(), k, count, rows);
  };
  hooks.reconstruction_final = [&] { start_writing(&job, threads > 1); };
  hooks.stages = progress_stages();
  field_out_of_core_result r;
  try {
    r = run_field_out_of_core(shape, plan.layout, table, scratch,
                              {gx->file.get(), &gx->header, gy.file.get(), &gy.header, kept},
                              hooks);
  } catch (const scratch_failure& failure) {
    tell(scratch_failure_text(dir.c_str(), failure.status));
    return 1;
  } catch (const field_changed& changed) {
    const bool is_gx = changed.which == field_component::gx;
    tell(pfm_read_text(field_of(changed.which).path->c_str(), changed.status,
                       is_gx ? first : second, verdict));
    return 1;
  }
  if (!r.completed) return 1;
  if (!std::isfinite(r.residual)) {
    tell(overflow_text());
    return 1;
  }
  say([&] { report_residual(r.residual); });
  progress_stage_begun(progress_stage::writing, 0);
  return finish_writing(&job) ? 0 : 1;
}

int run_gradients(const command_line& c, int threads) {
  const output_paths out(c);
  // A colour field pair is solved channel by channel, in memory; a colour field beside a grey
  // one is refused below by the one-channel run.
  if (is_colour_pfm(c.gx) && is_colour_pfm(c.gy)) return run_colour_gradients(c, threads);
  const std::string& gx_path = c.gx;
  const std::string& gy_path = c.gy;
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
    verdict = memory_verdict_of(shape, c.memory_cap);
    // A run that does not fit works out of core.
    return true;
  };
  if (!open_field(gx_path, first, verdict, &gx)) return 1;
  image_width = gx.header.width;
  image_height = gx.header.height;
  if (!verdict.fits) return run_gradients_out_of_core(c, threads, &gx, first, verdict);
  const raster_extent gx_extent =
      measure_raster(::fileno(gx.file.get()), gx.header.raster_offset,
                     static_cast<std::uint64_t>(gx.header.width) *
                         static_cast<std::uint64_t>(gx.header.height) * sizeof(float));
  if (far_short(gx_extent)) {
    tell(short_file_text(gx_path.c_str(), gx.header.width, gx.header.height, verdict, gx_extent,
                         false));
    return 1;
  }
  // gy too, when it is a regular file of gx's size: a far-short gy would otherwise be found only
  // after gx's whole raster was read. Any other fault of gy is said when it is read.
  if (is_regular_path(gy_path)) {
    field_file probe;
    int error = 0;
    probe.file = open_input(gy_path.c_str(), &error);
    if (probe.file && parse_pfm_header(probe.file.get(),
                                       second_limits(gx_path, gx.header.width, gx.header.height),
                                       &probe.header) == pfm_read::complete) {
      const raster_extent gy_extent =
          measure_raster(::fileno(probe.file.get()), probe.header.raster_offset, gx_extent.needed);
      if (far_short(gy_extent)) {
        tell(short_file_text(gy_path.c_str(), gx.header.width, gx.header.height, verdict, gy_extent,
                             false));
        return 1;
      }
    }
  }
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
  const pfm_limits second = second_limits(gx_path, W, H);
  if (!open_field(gy_path, second, verdict, &gy) ||
      !read_field(gy, second, verdict, threads, field_gy_rows(plane.get(), w), gy_kept.get())) {
    return 1;
  }
  const field_round_trip_size size{W, H, threads};
  if (kept) place_field(gx_kept.get(), gy_kept.get(), size, plane.get());
  say([&] { report_field_banner(gx_path.c_str(), gy_path.c_str(), W, H); });

  const auto pieces = allocate<output_piece>(table, buffer_name::pfm_pieces);
  const float_rows rec = first_float_plane(plane.get(), w);
  output_job job{output_role::reconstruction,
                 out.reconstructed_pfm.c_str(),
                 [&, W, H] {
                   return prepare_pfm(out.reconstructed_pfm.c_str(), W, H, rec.data, rec.stride,
                                      pieces.get());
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
  hooks.solving = [] { say(report_solving); };
  hooks.solved = [] { say(report_solved); };
  hooks.reconstruction_final = [&] { start_writing(&job, threads > 1); };
  hooks.stages = progress_stages();
  double residual = 0.0;
  try {
    residual = run_field_round_trip(size, table, plane.get(), reread, hooks);
  } catch (const reread_failure& failure) {
    const pfm_limits& limits = failure.field == &gx ? first : second;
    tell(pfm_read_text(failure.field->path->c_str(), failure.status, limits, verdict));
    return 1;
  }
  if (!std::isfinite(residual)) {
    tell(overflow_text());
    return 1;
  }
  say([&] { report_residual(residual); });
  progress_stage_begun(progress_stage::writing, 0);
  return finish_writing(&job) ? 0 : 1;
}

// The progress line for the run, cleared on every way out of it.
struct progress_run {
  explicit progress_run(progress_mode mode) {
    progress_settings s;
    s.mode = mode;
    progress_begin(s);
  }
  ~progress_run() { progress_end(); }
  progress_run(const progress_run&) = delete;
  progress_run& operator=(const progress_run&) = delete;
};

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
  const progress_run progress(c.progress);
  if (c.mode == run_mode::image && c.batch) {
    // Each image its own run, outputs named by its stem; one failure fails the batch, and the
    // rest still run.
    int status = 0;
    for (const std::string& image : c.images) {
      command_line one = c;
      one.image = image;
      one.output_stem = path_stem(image);
      if (run_image(one, threads) != 0) status = 1;
    }
    return status;
  }
  return c.mode == run_mode::image ? run_image(c, threads) : run_gradients(c, threads);
}
