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
#include "app/messages.h"
#include "app/output_jobs.h"
#include "app/progress.h"
#include "app/report.h"
#include "app/workspace.h"
#include "codecs/raster.h"
#include "netpbm/samples.h"
#include "parallel/parallel_for.h"
#include "roundtrip/field_round_trip.h"
#include "roundtrip/image_round_trip.h"
#include "solver/aligned_buffer.h"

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

// Channel c of an interleaved raster to a packed grey one and back, Bytes a sample and Channels
// of them a pixel: both constants, so that each move is a plain strided loop. Pixels [begin, end)
// of the raster, from (or to) the pixel's own place in the plane.
template <int Bytes, int Channels>
void take_samples(const std::uint8_t* from, std::size_t begin, std::size_t end,
                  std::uint8_t* plane) {
  constexpr std::size_t step = std::size_t{Bytes} * Channels;
  for (std::size_t i = begin; i < end; ++i) std::memcpy(plane + i * Bytes, from + i * step, Bytes);
}

template <int Bytes, int Channels>
void put_samples(const std::uint8_t* plane, std::size_t begin, std::size_t end, std::uint8_t* to) {
  constexpr std::size_t step = std::size_t{Bytes} * Channels;
  for (std::size_t i = begin; i < end; ++i) std::memcpy(to + i * step, plane + i * Bytes, Bytes);
}

using sample_move = void (*)(const std::uint8_t*, std::size_t, std::size_t, std::uint8_t*);

template <bool Take, int Bytes>
sample_move move_for_channels(int channels) {
  switch (channels) {
    case 2:
      return Take ? take_samples<Bytes, 2> : put_samples<Bytes, 2>;
    case 3:
      return Take ? take_samples<Bytes, 3> : put_samples<Bytes, 3>;
    case 4:
      return Take ? take_samples<Bytes, 4> : put_samples<Bytes, 4>;
    default:
      return Take ? take_samples<Bytes, 1> : put_samples<Bytes, 1>;
  }
}

template <bool Take>
sample_move move_for(const raster_shape& shape) {
  return sample_size(shape.kind) == 1 ? move_for_channels<Take, 1>(shape.channels)
                                      : move_for_channels<Take, 2>(shape.channels);
}

// The move over the raster's pixels, split over the threads as the round trip splits its rows,
// so that a raster's first touch (the error raster's pages) is made by as many threads.
void move_channel(const raster_shape& shape, int threads, sample_move move,
                  const std::uint8_t* from, std::uint8_t* to) {
  const auto w = static_cast<std::size_t>(shape.width);
  parallel_for(threads, static_cast<std::size_t>(shape.height),
               [&](std::size_t /*chunk*/, std::size_t begin, std::size_t end) {
                 move(from, begin * w, end * w, to);
               });
}

// The first sample of channel c in an interleaved raster.
std::size_t channel_offset(const raster_shape& shape, int c) {
  return static_cast<std::size_t>(sample_size(shape.kind)) * static_cast<std::size_t>(c);
}

void take_channel(const raster_shape& shape, const std::uint8_t* raster, int c, int threads,
                  std::uint8_t* plane) {
  move_channel(shape, threads, move_for<true>(shape), raster + channel_offset(shape, c), plane);
}

void put_channel(const raster_shape& shape, const std::uint8_t* plane, int c, int threads,
                 std::uint8_t* raster) {
  move_channel(shape, threads, move_for<false>(shape), plane, raster + channel_offset(shape, c));
}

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

struct planned_output {
  output_role role;
  std::string name;
  image_format format;
  raster_shape shape;
  const std::uint8_t* samples;
};

}  // namespace

int run_coded_image(const command_line& c, int threads, image_format format) {
  const std::string& path = c.image;
  memory_verdict verdict;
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
    verdict = weigh_run(one);
    // Beside one channel's round trip: the decoded raster (which becomes the reconstruction)
    // and the error's, and with --float both float rasters.
    const std::uint64_t rasters = 2 * raster_bytes(s);
    const std::uint64_t floats =
        c.write_float
            ? 2 * raster_bytes({s.width, s.height, colour_channels(s), sample_kind::float32})
            : 0;
    const std::uint64_t total = verdict.needed + rasters + floats;
    return weigh_with(total, c.memory_cap, &verdict);
  };
  raster_image input;
  const codec_status status = read_image(path.c_str(), fits, &input);
  if (float_input) {
    console_message(float_image_text(path.c_str(), format));
    return 1;
  }
  if (!status.ok()) {
    console_message(codec_read_text(path.c_str(), format, status, verdict));
    return 1;
  }
  const raster_shape shape = input.shape;
  const int W = shape.width;
  const int H = shape.height;
  image_width = W;
  image_height = H;
  const int b = sample_size(shape.kind);
  const int colour = colour_channels(shape);
  console_print([&] { report_image_banner(path.c_str(), W, H); });

  const run_shape one{b == 2 ? run_kind::image16 : run_kind::image8, W, H, threads, false, false};
  const workspace table = run_workspace(one);
  const auto samples = allocate<std::uint8_t>(table, buffer_name::input_samples);
  const auto errors = allocate<std::uint8_t>(table, buffer_name::error_samples);
  const auto plane = allocate<double>(table, buffer_name::work_plane);
  // Each channel's reconstruction goes back where it was taken from, so the input becomes the
  // reconstruction in place, its alpha untouched; the error image has the alpha copied. The
  // error raster is left unset, as the round trip's planes are: every sample of it is put below.
  raster_image& rebuilt = input;
  const std::size_t raster = static_cast<std::size_t>(raster_bytes(shape));
  const double_buffer error_buffer =
      allocate_doubles((raster + sizeof(double) - 1) / sizeof(double));
  auto* const error = reinterpret_cast<std::uint8_t*>(error_buffer.get());
  if (has_alpha(shape)) {
    const int a = shape.channels - 1;
    take_channel(shape, input.samples.data(), a, threads, samples.get());
    put_channel(shape, samples.get(), a, threads, error);
  }
  const raster_shape float_shape{W, H, colour, sample_kind::float32};
  std::vector<float> rebuilt_floats;
  std::vector<float> difference_floats;
  if (c.write_float) {
    rebuilt_floats.resize(raster_bytes(float_shape) / sizeof(float));
    difference_floats.resize(rebuilt_floats.size());
  }
  const auto w = static_cast<std::size_t>(W);
  const auto h = static_cast<std::size_t>(H);
  std::vector<image_round_trip_result> results;
  for (int ch = 0; ch < colour; ++ch) {
    take_channel(shape, input.samples.data(), ch, threads, samples.get());
    results.push_back(run_image_round_trip({W, H, b, threads, c.screen}, table,
                                           {samples.get(), errors.get(), plane.get()}));
    put_channel(shape, samples.get(), ch, threads, rebuilt.samples.data());
    put_channel(shape, errors.get(), ch, threads, error);
    if (c.write_float) {
      put_float_channel(first_float_plane(plane.get(), w), w, h, ch, colour, rebuilt_floats.data());
      put_float_channel(second_float_plane(plane.get(), w), w, h, ch, colour,
                        difference_floats.data());
    }
  }
  double sum = 0.0;
  float least = results.front().input_minimum;
  for (const image_round_trip_result& r : results) {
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

  const std::string ext = format_extension(format);
  std::vector<planned_output> outputs;
  outputs.push_back({output_role::reconstruction, output_path(c, "Reconstructed." + ext), format,
                     shape, rebuilt.samples.data()});
  outputs.push_back({output_role::error, output_path(c, "Error." + ext), format, shape, error});
  if (c.write_float) {
    const auto* r = reinterpret_cast<const std::uint8_t*>(rebuilt_floats.data());
    const auto* d = reinterpret_cast<const std::uint8_t*>(difference_floats.data());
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

int run_colour_gradients(const command_line& c, int threads) {
  memory_verdict verdict;
  const raster_size_check fits = [&](const raster_shape& s) {
    const run_shape one{run_kind::gradients, s.width, s.height, threads, false, true};
    verdict = weigh_run(one);
    // Beside one channel's round trip: both fields and the reconstruction, three floats a pixel.
    const std::uint64_t total = verdict.needed + 3 * raster_bytes(s);
    return weigh_with(total, c.memory_cap, &verdict);
  };
  raster_image gx;
  raster_image gy;
  if (!read_colour_field(c.gx, fits, {}, verdict, &gx)) return 1;
  const int W = gx.shape.width;
  const int H = gx.shape.height;
  image_width = W;
  image_height = H;
  pfm_limits second;
  second.width = W;
  second.height = H;
  second.like_path = c.gx.c_str();
  if (!read_colour_field(c.gy, {}, second, verdict, &gy)) return 1;
  console_print([&] { report_field_banner(c.gx.c_str(), c.gy.c_str(), W, H); });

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
  raster_image rebuilt{{W, H, 3, sample_kind::float32}, {}};
  rebuilt.samples.resize(raster_bytes(rebuilt.shape));
  auto* out = reinterpret_cast<float*>(rebuilt.samples.data());
  console_print(report_solving);
  double residuals[3] = {};
  for (int ch = 0; ch < 3; ++ch) {
    take_float_channel(gx, ch, gx_plane.get());
    take_float_channel(gy, ch, gy_plane.get());
    place_field(gx_plane.get(), gy_plane.get(), size, plane.get());
    residuals[ch] = run_field_round_trip(size, table, plane.get(), reread);
    if (!std::isfinite(residuals[ch])) {
      console_message(overflow_text());
      return 1;
    }
    put_float_channel(first_float_plane(plane.get(), w), w, h, ch, 3, out);
  }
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
