#include "app/coded_run.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "app/console.h"
#include "app/image_size.h"
#include "app/input_reading.h"
#include "app/messages.h"
#include "app/output_jobs.h"
#include "app/progress.h"
#include "app/report.h"
#include "app/run_planning.h"
#include "app/workspace.h"
#include "codecs/raster.h"
#include "codecs/row_source.h"
#include "netpbm/input.h"
#include "netpbm/samples.h"
#include "outofcore/image_out_of_core.h"
#include "outofcore/plane_file.h"
#include "outofcore/working_set.h"
#include "platform/memory.h"
#include "roundtrip/field_round_trip.h"
#include "roundtrip/image_round_trip.h"

namespace {

// The run's verdict with its needed bytes set to total (beside what the round trip weighed) and
// held to --memory as well (cap, 0 when not given): these formats run in memory alone.
bool weigh_with(std::uint64_t total, std::uint64_t cap, memory_verdict* verdict) {
  verdict->needed = static_cast<std::size_t>(std::min<std::uint64_t>(total, SIZE_MAX));
  verdict->fits = verdict->fits && verdict->needed <= verdict->available &&
                  (cap == 0 || verdict->needed <= cap);
  if (cap != 0 && cap < verdict->available) verdict->available = static_cast<std::size_t>(cap);
  return verdict->fits;
}

const char* channel_name(const raster_shape& shape, int channel) {
  static const char* const grey[] = {"grey", "alpha"};
  static const char* const colour[] = {"red", "green", "blue", "alpha"};
  return colour_channels(shape) == 1 ? grey[channel] : colour[channel];
}

// Channel c of an interleaved raster to a packed grey one and back, Bytes a sample.
template <int Bytes>
void take_samples(const std::uint8_t* from, std::size_t n, std::size_t step, std::uint8_t* plane) {
  for (std::size_t i = 0; i < n; ++i) std::memcpy(plane + i * Bytes, from + i * step, Bytes);
}

template <int Bytes>
void put_samples(const std::uint8_t* plane, std::size_t n, std::size_t step, std::uint8_t* to) {
  for (std::size_t i = 0; i < n; ++i) std::memcpy(to + i * step, plane + i * Bytes, Bytes);
}

void take_channel(const raster_image& image, int c, std::uint8_t* plane) {
  const auto b = static_cast<std::size_t>(sample_size(image.shape.kind));
  const auto step = b * static_cast<std::size_t>(image.shape.channels);
  const std::size_t n = image.samples.size() / step;
  const std::uint8_t* from = image.samples.data() + b * static_cast<std::size_t>(c);
  if (b == 1) {
    take_samples<1>(from, n, step, plane);
  } else {
    take_samples<2>(from, n, step, plane);
  }
}

void put_channel(const std::uint8_t* plane, int c, raster_image* image) {
  const auto b = static_cast<std::size_t>(sample_size(image->shape.kind));
  const auto step = b * static_cast<std::size_t>(image->shape.channels);
  const std::size_t n = image->samples.size() / step;
  std::uint8_t* to = image->samples.data() + b * static_cast<std::size_t>(c);
  if (b == 1) {
    put_samples<1>(plane, n, step, to);
  } else {
    put_samples<2>(plane, n, step, to);
  }
}

struct planned_output {
  output_role role;
  std::string name;
  image_format format;
  raster_shape shape;
  const std::uint8_t* samples;
};

}  // namespace

// A float plane's rows (stride floats apart) into channel c of channels interleaved floats.
void put_float_channel(const float_rows& rows, std::size_t width, std::size_t height, int c,
                       int channels, float* to) {
  const auto step = static_cast<std::size_t>(channels);
  for (std::size_t k = 0; k < height; ++k) {
    const float* row = rows.row(k);
    float* out = to + k * width * step + static_cast<std::size_t>(c);
    for (std::size_t l = 0; l < width; ++l) out[l * step] = row[l];
  }
}

// Rows [first, first + count) of one channel, count x W samples packed (Bytes each), into
// channel c of an interleaved raster.
void put_channel_rows(const std::uint8_t* rows, std::size_t first, std::size_t count, int c,
                      raster_image* image) {
  const auto b = static_cast<std::size_t>(sample_size(image->shape.kind));
  const auto step = b * static_cast<std::size_t>(image->shape.channels);
  const std::size_t start = first * static_cast<std::size_t>(image->shape.width);
  const std::size_t n = count * static_cast<std::size_t>(image->shape.width);
  std::uint8_t* to = image->samples.data() + start * step + b * static_cast<std::size_t>(c);
  if (b == 1) {
    put_samples<1>(rows, n, step, to);
  } else {
    put_samples<2>(rows, n, step, to);
  }
}

std::uint64_t held_output_bytes(const raster_shape& s, bool write_float, image_format format) {
  const std::uint64_t floats =
      write_float ? 2 * raster_bytes({s.width, s.height, colour_channels(s), sample_kind::float32})
                  : 0;
  // The TIFF writer encodes a file in memory before it writes it: at most the raster's size
  // (codecs/tiff.h), one file at a time.
  const std::uint64_t encoded = format == image_format::tiff ? raster_bytes(s) : 0;
  return 2 * raster_bytes(s) + floats + encoded;
}

bool allocate_coded_outputs(const raster_shape& shape, bool write_float, coded_outputs* out) {
  if (!allocate_raster(shape, &out->rebuilt) || !allocate_raster(shape, &out->error)) return false;
  allocate_floats(shape, write_float, out);
  return true;
}

void allocate_floats(const raster_shape& shape, bool write_float, coded_outputs* out) {
  if (!write_float) return;
  const raster_shape float_shape{shape.width, shape.height, colour_channels(shape),
                                 sample_kind::float32};
  out->rebuilt_floats.resize(raster_bytes(float_shape) / sizeof(float));
  out->difference_floats.resize(out->rebuilt_floats.size());
}

int report_and_write(const command_line& c, image_format format, const raster_shape& shape,
                     const std::vector<channel_result>& results, const coded_outputs& out,
                     int threads) {
  const int colour = colour_channels(shape);
  double sum = 0.0;
  float least = results.front().input_minimum;
  for (const channel_result& r : results) {
    sum += static_cast<double>(r.mean_square_error);
    least = std::min(least, r.input_minimum);
  }
  const auto mean_square_error = static_cast<float>(sum / static_cast<double>(colour));
  console_print([&] {
    report_input_minimum(least);
    report_gradients();
    report_solving();
    report_solved();
    report_mean_square_error(mean_square_error);
    if (shape.channels > 1) {
      for (int ch = 0; ch < shape.channels; ++ch) {
        if (ch < colour) {
          report_channel(channel_name(shape, ch),
                         results[static_cast<std::size_t>(ch)].input_minimum,
                         results[static_cast<std::size_t>(ch)].mean_square_error);
        } else {
          report_alpha_channel(channel_name(shape, ch));
        }
      }
    }
  });

  const raster_shape float_shape{shape.width, shape.height, colour, sample_kind::float32};
  const std::string ext = format_extension(format);
  std::vector<planned_output> outputs;
  outputs.push_back({output_role::reconstruction, output_path(c, "Reconstructed." + ext), format,
                     shape, out.rebuilt.samples.data()});
  outputs.push_back({output_role::error, output_path(c, "Error." + ext), format, shape,
                     out.error.samples.data()});
  if (c.write_float) {
    const auto* r = reinterpret_cast<const std::uint8_t*>(out.rebuilt_floats.data());
    const auto* d = reinterpret_cast<const std::uint8_t*>(out.difference_floats.data());
    outputs.push_back({output_role::reconstruction, output_path(c, "Reconstructed.pfm"),
                       image_format::pfm, float_shape, r});
    outputs.push_back(
        {output_role::error, output_path(c, "Error.pfm"), image_format::pfm, float_shape, d});
  }
  // With more than one thread every file is encoded at once, each on a thread of its own, and
  // put in place in order as its line prints, as the grey run's are. A TIFF is encoded whole in
  // memory before it is written, so TIFFs are made one at a time, to hold one such copy at most.
  std::vector<output_job> jobs;
  jobs.reserve(outputs.size());
  for (const planned_output& o : outputs) {
    jobs.push_back({o.role,
                    o.name.c_str(),
                    [&o] { return prepare_image(o.format, o.name.c_str(), o.shape, o.samples); },
                    {},
                    {}});
  }
  for (output_job& job : jobs) start_writing(&job, threads > 1 && format != image_format::tiff);
  return finish_all(&jobs) ? 0 : 1;
}

namespace {

// The most a source may hold whole (a TIFF that comes through a pipe, an interlaced PNG): what
// --memory or the process may use.
std::uint64_t hold_limit_of(std::uint64_t cap) {
  const std::uint64_t usable = usable_memory().resident;
  return cap != 0 ? std::min(cap, usable) : usable;
}

// The run in memory: the raster decoded whole through its source, each channel's round trip.
int run_coded_in_memory(const command_line& c, int threads, image_format format, row_source* source,
                        const memory_verdict& verdict) {
  const std::string& path = c.image;
  const raster_shape shape = source->shape();
  raster_image input;
  if (!allocate_raster(shape, &input)) throw std::bad_alloc();
  source->choose_channel(-1);
  const codec_status status = rows_codec_status(
      read_source_split(source, threads, input.samples.data()), source->shape(), source);
  if (!status.ok()) {
    console_message(codec_read_text(path.c_str(), format, status, verdict));
    return 1;
  }
  const int W = shape.width;
  const int H = shape.height;
  const int b = sample_size(shape.kind);
  const int colour = colour_channels(shape);
  console_print([&] { report_image_banner(path.c_str(), W, H); });

  const run_shape one{b == 2 ? run_kind::image16 : run_kind::image8, W, H, threads, false, false};
  const workspace table = run_workspace(one);
  const auto samples = allocate<std::uint8_t>(table, buffer_name::input_samples);
  const auto errors = allocate<std::uint8_t>(table, buffer_name::error_samples);
  const auto plane = allocate<double>(table, buffer_name::work_plane);
  // Each channel's reconstruction goes back where it was taken from, so the input becomes the
  // reconstruction in place, its alpha untouched; the error image has the alpha copied.
  coded_outputs out;
  out.rebuilt = std::move(input);
  if (!allocate_raster(shape, &out.error)) throw std::bad_alloc();
  if (has_alpha(shape)) out.error.samples = out.rebuilt.samples;
  allocate_floats(shape, c.write_float, &out);
  const auto w = static_cast<std::size_t>(W);
  const auto h = static_cast<std::size_t>(H);
  std::vector<channel_result> results;
  for (int ch = 0; ch < colour; ++ch) {
    take_channel(out.rebuilt, ch, samples.get());
    const image_round_trip_result r = run_image_round_trip(
        {W, H, b, threads, c.screen}, table, {samples.get(), errors.get(), plane.get()});
    results.push_back({r.input_minimum, r.mean_square_error});
    put_channel(samples.get(), ch, &out.rebuilt);
    put_channel(errors.get(), ch, &out.error);
    if (c.write_float) {
      put_float_channel(first_float_plane(plane.get(), w), w, h, ch, colour,
                        out.rebuilt_floats.data());
      put_float_channel(second_float_plane(plane.get(), w), w, h, ch, colour,
                        out.difference_floats.data());
    }
  }
  return report_and_write(c, format, shape, results, out, threads);
}

}  // namespace

// The source of a channel after the first: the same one when it reads by position, else the
// file opened again (a pipe cannot be, and is refused before the run starts).
bool source_again(const std::string& path, image_format format, input_file* file,
                  std::unique_ptr<row_source>* source) {
  if ((*source)->by_position()) return true;
  int error = 0;
  *file = open_input(path.c_str(), &error);
  if (!*file) return false;
  source->reset();
  return open_coded_rows(file->get(), format, {}, UINT64_MAX, source).ok();
}

bool copy_alpha(const std::string& path, image_format format, input_file* file,
                std::unique_ptr<row_source>* source, coded_outputs* out) {
  if (!source_again(path, format, file, source)) return false;
  const raster_shape& shape = (*source)->shape();
  const int alpha = shape.channels - 1;
  (*source)->choose_channel(alpha);
  const auto h = static_cast<std::size_t>(shape.height);
  const std::size_t row = (*source)->delivered_row_bytes();
  // About 4 MiB of rows at a time.
  const std::size_t piece = std::max<std::size_t>(1, (std::size_t{4} << 20) / row);
  std::vector<std::uint8_t> rows(piece * row);
  for (std::size_t k = 0; k < h; k += piece) {
    const std::size_t count = std::min(piece, h - k);
    const rows_status s = (*source)->by_position() ? (*source)->read_rows(k, count, rows.data())
                                                   : (*source)->next_rows(count, rows.data());
    if (s.kind != rows_outcome::complete) return false;
    put_channel_rows(rows.data(), k, count, alpha, &out->rebuilt);
    put_channel_rows(rows.data(), k, count, alpha, &out->error);
  }
  return true;
}

void put_output_rows(const image_output_rows& r, int ch, const raster_shape& shape,
                     bool write_float, coded_outputs* out) {
  put_channel_rows(r.samples, r.first, r.count, ch, &out->rebuilt);
  put_channel_rows(r.error_samples, r.first, r.count, ch, &out->error);
  if (!write_float) return;
  const auto w = static_cast<std::size_t>(shape.width);
  const int colour = colour_channels(shape);
  const float_rows rec{const_cast<float*>(r.reconstruction), w};
  const float_rows diff{const_cast<float*>(r.difference), w};
  const std::size_t at = r.first * w * static_cast<std::size_t>(colour);
  put_float_channel(rec, w, r.count, ch, colour, out->rebuilt_floats.data() + at);
  put_float_channel(diff, w, r.count, ch, colour, out->difference_floats.data() + at);
}

namespace {

// The plan of the run out of core, with the outputs held whole taken from what it may use
// (--memory, or the share of the process's memory a run out of core takes: app/run_planning.h),
// and its scratch file; false, with the line printed, when it cannot go.
bool plan_coded_out_of_core(const command_line& c, const out_of_core_shape& shape,
                            std::uint64_t held, out_of_core_run* ooc) {
  const std::string& path = c.image;
  const std::uint64_t limit =
      c.memory_cap != 0
          ? c.memory_cap
          : plan_out_of_core({shape.width, shape.height, 1, 1, false, false, false}, 0, 0).limit;
  const std::uint64_t within = limit > held ? limit - held : 1;
  ooc->plan = plan_out_of_core(shape, within, c.write_float ? 4 : 2);
  if (ooc->plan.layout.threads == 0) {
    out_of_core_shape one = shape;
    one.threads = 1;
    const std::uint64_t least = out_of_core_least_bytes(one) + held;
    const int W = shape.width;
    const int H = shape.height;
    console_message(c.memory_cap != 0 ? memory_cap_text(path.c_str(), W, H, c.memory_cap, least)
                                      : too_large_text(path.c_str(), W, H,
                                                       {false, static_cast<std::size_t>(least),
                                                        static_cast<std::size_t>(limit)}));
    return false;
  }
  ooc->dir = scratch_dir_of(c);
  return make_scratch(path, shape, ooc->dir, &ooc->scratch);
}

// What the out-of-core driver's hooks do for one channel of a coded run: the read's line (and
// the banner after the first channel's read), the output rows put into the whole outputs.
struct channel_streaming {
  const command_line& c;
  image_format format;
  const raster_shape& shape;
  const memory_verdict& verdict;
  coded_outputs* out;

  image_out_of_core_hooks hooks(int ch, const row_source& rows) const {
    image_out_of_core_hooks h;
    h.read = [this, ch, &rows](const pgm_status& st) {
      rows_status rs;
      rs.kind = st.kind == pgm_read::complete      ? rows_outcome::complete
                : st.kind == pgm_read::cannot_read ? rows_outcome::cannot_read
                                                   : rows_outcome::invalid;
      rs.error = st.error;
      const codec_status cs = rows_codec_status(rs, rows.shape(), &rows);
      if (!cs.ok()) {
        console_message(codec_read_text(c.image.c_str(), format, cs, verdict));
        return false;
      }
      if (ch == 0) {
        console_print([&] { report_image_banner(c.image.c_str(), shape.width, shape.height); });
      }
      return true;
    };
    h.rows = [this, ch](const image_output_rows& r) {
      put_output_rows(r, ch, shape, c.write_float, out);
    };
    h.stages = progress_hooks();
    return h;
  }
};

// The run out of core: each colour channel its own out-of-core round trip over a source of that
// channel (outofcore/image_out_of_core.h), the file read again for each channel where the
// source cannot be read by position; the output rows put into the whole outputs, which are
// written as in memory once every channel is done.
int run_coded_out_of_core(const command_line& c, int threads, image_format format, std::FILE* f,
                          std::unique_ptr<row_source> source, const memory_verdict& verdict) {
  const std::string& path = c.image;
  const raster_shape shape = source->shape();
  const bool by_offset = source->by_position();
  if (!by_offset && shape.channels > 1 && !is_regular_file(f)) {
    console_message(pipe_channels_text(path.c_str(), format, shape.width, shape.height, verdict));
    return 1;
  }
  const out_of_core_shape ooc_shape{shape.width, shape.height,  threads,   sample_size(shape.kind),
                                    false,       c.write_float, !by_offset};
  const std::uint64_t held = held_output_bytes(shape, c.write_float, format) +
                             (source->holds_whole() ? raster_bytes(shape) : 0);
  out_of_core_run ooc;
  coded_outputs out;
  if (!plan_coded_out_of_core(c, ooc_shape, held, &ooc)) return 1;
  if (!allocate_coded_outputs(shape, c.write_float, &out)) {
    console_message(no_memory_text(shape.width, shape.height));
    return 1;
  }
  const workspace table = out_of_core_workspace(ooc_shape, ooc.plan.layout);
  const channel_streaming streaming{c, format, shape, verdict, &out};
  const std::string unreadable = codec_read_text(path.c_str(), format, codec_status{}, verdict);
  input_file reopened;
  std::vector<channel_result> results;
  for (int ch = 0; ch < colour_channels(shape); ++ch) {
    if (ch > 0 && !source_again(path, format, &reopened, &source)) {
      console_message(unreadable);
      return 1;
    }
    source->choose_channel(ch);
    image_out_of_core_result r;
    try {
      r = run_image_round_trip_out_of_core(ooc_shape, ooc.plan.layout, table, ooc.scratch,
                                           {source.get(), by_offset}, streaming.hooks(ch, *source));
    } catch (const scratch_failure& failure) {
      console_message(scratch_failure_text(ooc.dir.c_str(), failure.status));
      return 1;
    } catch (const input_changed&) {
      console_message(unreadable);
      return 1;
    }
    if (!r.completed) return 1;
    results.push_back({r.input_minimum, r.mean_square_error});
  }
  if (has_alpha(shape) && !copy_alpha(path, format, &reopened, &source, &out)) {
    console_message(unreadable);
    return 1;
  }
  return report_and_write(c, format, shape, results, out, threads);
}

// A coded input's source, open and weighed.
struct weighed_source {
  std::unique_ptr<row_source> source;
  memory_verdict verdict;
  bool in_memory = true;  // one channel's round trip fits beside the whole outputs
};

// The input's source opened on f, its shape weighed as it is read; false, with its line said,
// when it is refused.
bool open_weighed(const command_line& c, int threads, image_format format, std::FILE* f,
                  weighed_source* in) {
  bool float_input = false;
  const raster_size_check fits = [&](const raster_shape& s) {
    // A float image is no input of the image run: refused by its own line, before its raster
    // is allocated.
    if (s.kind == sample_kind::float32) {
      float_input = true;
      return false;
    }
    const run_shape one{s.kind == sample_kind::uint16 ? run_kind::image16 : run_kind::image8,
                        s.width,
                        s.height,
                        threads,
                        false,
                        false};
    in->verdict = weigh_run(one);
    // Beside one channel's round trip: the decoded raster (which becomes the reconstruction)
    // and the error's, and with --float both float rasters.
    const std::uint64_t total = in->verdict.needed + held_output_bytes(s, c.write_float, format);
    // A run that does not fit works out of core.
    in->in_memory = weigh_with(total, c.memory_cap, &in->verdict);
    return true;
  };
  const codec_status status =
      open_coded_rows(f, format, fits, hold_limit_of(c.memory_cap), &in->source);
  if (float_input) {
    console_message(float_image_text(c.image.c_str(), format));
    return false;
  }
  if (!status.ok()) {
    console_message(codec_read_text(c.image.c_str(), format, status, in->verdict));
    return false;
  }
  return true;
}

}  // namespace

int run_coded_image(const command_line& c, int threads, image_format format, std::FILE* f) {
  weighed_source in;
  if (!open_weighed(c, threads, format, f, &in)) return 1;
  image_width = in.source->shape().width;
  image_height = in.source->shape().height;
  if (in.in_memory) return run_coded_in_memory(c, threads, format, in.source.get(), in.verdict);
  // The screened solve has no out-of-core driver.
  if (c.screen > 0.0) {
    console_message(screen_too_large_text(c.image.c_str(), image_width, image_height, in.verdict));
    return 1;
  }
  return run_coded_out_of_core(c, threads, format, f, std::move(in.source), in.verdict);
}

bool is_colour_pfm(const std::string& path) {
  if (format_of_file(path.c_str()) != image_format::pfm) return false;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char magic[2] = {0, 0};
  const bool read = std::fread(magic, 1, 2, f) == 2;
  static_cast<void>(std::fclose(f));
  return read && magic[1] == 'F';
}

namespace {

// A colour field file, read whole; false, with its line said, when it is refused.
bool read_colour_field(const std::string& path, const raster_size_check& fits,
                       const pfm_limits& limits, const memory_verdict& verdict,
                       raster_image* field) {
  const codec_status status = read_image(path.c_str(), fits, field);
  if (!status.ok()) {
    console_message(codec_read_text(path.c_str(), image_format::pfm, status, verdict));
    return false;
  }
  const raster_shape& s = field->shape;
  pfm_status refusal;
  refusal.width = s.width;
  refusal.height = s.height;
  if (s.channels != 3 || s.kind != sample_kind::float32) {
    refusal.kind = pfm_read::not_pfm;
  } else if (limits.width != 0 && (s.width != limits.width || s.height != limits.height)) {
    refusal.kind = pfm_read::size_mismatch;
  } else {
    const auto* values = reinterpret_cast<const float*>(field->samples.data());
    const std::size_t n = field->samples.size() / sizeof(float);
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite(values[i])) {
        const std::size_t pixel = i / 3;
        refusal.kind = pfm_read::not_finite;
        refusal.row = static_cast<int>(pixel / static_cast<std::size_t>(s.width));
        refusal.column = static_cast<int>(pixel % static_cast<std::size_t>(s.width));
        break;
      }
    }
    if (refusal.kind != pfm_read::not_finite) return true;
  }
  console_message(pfm_read_text(path.c_str(), refusal, limits, verdict));
  return false;
}

// Channel c of a three-channel float raster as a packed plane.
void take_float_channel(const raster_image& field, int c, float* plane) {
  const auto* values = reinterpret_cast<const float*>(field.samples.data());
  const std::size_t n = field.samples.size() / (3 * sizeof(float));
  for (std::size_t i = 0; i < n; ++i) plane[i] = values[3 * i + static_cast<std::size_t>(c)];
}

}  // namespace

namespace {

// Both colour fields read whole, weighed as one channel's round trip beside them, and the banner
// said; false, with the refusal's line said, when either is refused.
bool read_colour_fields(const command_line& c, int threads, raster_image* gx, raster_image* gy) {
  memory_verdict verdict;
  const raster_size_check fits = [&](const raster_shape& s) {
    const run_shape one{run_kind::gradients, s.width, s.height, threads, false, true};
    verdict = weigh_run(one);
    // Beside one channel's round trip: both fields and the reconstruction, three floats a pixel.
    const std::uint64_t total = verdict.needed + 3 * raster_bytes(s);
    return weigh_with(total, c.memory_cap, &verdict);
  };
  if (!read_colour_field(c.gx, fits, {}, verdict, gx)) return false;
  const int W = gx->shape.width;
  const int H = gx->shape.height;
  image_width = W;
  image_height = H;
  pfm_limits like_gx;
  like_gx.width = W;
  like_gx.height = H;
  like_gx.like_path = c.gx.c_str();
  if (!read_colour_field(c.gy, {}, like_gx, verdict, gy)) return false;
  console_print([&] { report_field_banner(c.gx.c_str(), c.gy.c_str(), W, H); });
  return true;
}

// Each channel's field round trip in turn, its reconstruction put into rebuilt (made here, three
// floats a pixel) and its residual into residuals; false, with its line said, when one
// overflows.
bool solve_colour_channels(const raster_image& gx, const raster_image& gy, int threads,
                           raster_image* rebuilt, double residuals[3]) {
  const int W = gx.shape.width;
  const int H = gx.shape.height;
  const run_shape one{run_kind::gradients, W, H, threads, false, true};
  const workspace table = run_workspace(one);
  const auto plane = allocate<double>(table, buffer_name::work_plane);
  const auto gx_plane = allocate<float>(table, buffer_name::gx_field);
  const auto gy_plane = allocate<float>(table, buffer_name::gy_field);
  const auto w = static_cast<std::size_t>(W);
  const auto h = static_cast<std::size_t>(H);
  const field_round_trip_size size{W, H, threads};
  const field_reread reread = [&](field_component which, std::size_t k, std::size_t /*count*/,
                                  float* /*scratch*/) -> const float* {
    return (which == field_component::gx ? gx_plane : gy_plane).get() + k * w;
  };
  *rebuilt = {{W, H, 3, sample_kind::float32}, {}};
  rebuilt->samples.resize(raster_bytes(rebuilt->shape));
  auto* out = reinterpret_cast<float*>(rebuilt->samples.data());
  console_print(report_solving);
  for (int ch = 0; ch < 3; ++ch) {
    take_float_channel(gx, ch, gx_plane.get());
    take_float_channel(gy, ch, gy_plane.get());
    place_field(gx_plane.get(), gy_plane.get(), size, plane.get());
    residuals[ch] = run_field_round_trip(size, table, plane.get(), reread);
    if (!std::isfinite(residuals[ch])) {
      console_message(overflow_text());
      return false;
    }
    put_float_channel(first_float_plane(plane.get(), w), w, h, ch, 3, out);
  }
  return true;
}

// The whole field's residual and each channel's.
void report_colour_residuals(const double residuals[3]) {
  // Each channel's residual is a root mean square over the same count of entries: the whole
  // field's is the root of their mean square.
  const double whole = std::sqrt(
      (residuals[0] * residuals[0] + residuals[1] * residuals[1] + residuals[2] * residuals[2]) /
      3.0);
  console_print([&] {
    report_solved();
    report_residual(whole);
    const char* names[] = {"red", "green", "blue"};
    for (int ch = 0; ch < 3; ++ch) report_channel_residual(names[ch], residuals[ch]);
  });
}

}  // namespace

int run_colour_gradients(const command_line& c, int threads) {
  raster_image gx;
  raster_image gy;
  if (!read_colour_fields(c, threads, &gx, &gy)) return 1;
  raster_image rebuilt;
  double residuals[3] = {};
  if (!solve_colour_channels(gx, gy, threads, &rebuilt, residuals)) return 1;
  report_colour_residuals(residuals);
  progress_stage_begun(trip_stage::writing, 0);
  const std::string name = output_path(c, "Reconstructed.pfm");
  console_print([&] { report_writing(output_role::reconstruction, name.c_str()); });
  const output_status written = publish_output(
      prepare_image(image_format::pfm, name.c_str(), rebuilt.shape, rebuilt.samples.data()));
  if (!written.ok()) {
    console_message(write_failure_text(name.c_str(), written));
    return 1;
  }
  return 0;
}
