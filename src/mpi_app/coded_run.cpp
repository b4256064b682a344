// The image run of a PNG, TIFF or PPM input over the ranks, channel by channel as GradSolve runs
// it (app/coded_run.h): each colour channel its own round trip over the ranks (its own minimum,
// solve and shift), its rows read through a row source (codecs/row_source.h). Where the source
// reads by position (TIFF, binary PPM in a regular file) every rank opens the file and reads its
// own rows; where it cannot (PNG, a pipe) rank 0 decodes the image whole and deals each channel's
// rows, as the PGM run deals a plain raster. The outputs' rows are gathered on rank 0, which
// encodes them whole (the PNG and TIFF writers take the whole image) and prints GradSolve's
// report; so the files and the report are GradSolve's, byte for byte.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/coded_run.h"
#include "app/image_size.h"
#include "app/messages.h"
#include "app/report.h"
#include "cluster/collective.h"
#include "cluster/edge_rows.h"
#include "cluster/raster_io.h"
#include "cluster/slabs.h"
#include "codecs/row_source.h"
#include "mpi_app/rank_workspace.h"
#include "mpi_app/runs.h"
#include "mpi_app/slab_solve.h"
#include "parallel/parallel_for.h"
#include "platform/memory.h"
#include "roundtrip/image_round_trip.h"
#include "roundtrip/plane_solve.h"
#include "roundtrip/stages.h"

namespace buffer_name {
// Rank 0: the image decoded whole, every channel, when its source cannot be read by position.
inline constexpr buffer_tag decoded_image{"decoded image"};
// Rank 0: the outputs held whole until they are encoded (app/coded_run.h's coded_outputs).
inline constexpr buffer_tag whole_outputs{"whole outputs"};
// Rank 0: one channel's plane of the gathered rows, samples or floats, before it is put into the
// outputs; every rank: its float rows packed to be sent.
inline constexpr buffer_tag gathered_rows{"gathered rows"};
inline constexpr buffer_tag packed_floats{"packed floats"};
}  // namespace buffer_name

namespace {

// What rank 0 learns of the input, as every rank needs it.
struct coded_header {
  int opened = 0;  // 1 when rank 0's source is open
  raster_shape shape;
  int by_position = 0;  // 1: every rank reads its own rows through a source of its own
};

// An input open on one rank: its file and its source.
struct coded_input {
  input_file file;
  std::unique_ptr<row_source> source;
};

codec_status open_on_rank(const std::string& path, image_format format,
                          const raster_size_check& fits, coded_input* in) {
  codec_status status;
  image_format seen = image_format::unknown;
  in->file = open_image_input(path.c_str(), &seen, &status.error);
  if (!in->file) return status;
  return open_coded_rows(in->file.get(), format, fits, usable_memory().resident, &in->source);
}

struct coded_rank_run {
  coded_rank_run(const ranks& rs, const command_line& line, int workers, image_format input,
                 input_file root)
      : r(rs), c(line), threads(workers), format(input), root_file(std::move(root)) {}

  const ranks& r;
  const command_line& c;
  int threads;
  image_format format;
  input_file root_file;  // rank 0: the input main opened
  coded_input in;
  coded_header h;
  plane_split split;
  workspace table;
  memory_verdict verdict;
  raster_image decoded;               // rank 0, when the source cannot be read by position
  std::vector<std::uint8_t> channel;  // rank 0: one channel of decoded, to be dealt
  coded_outputs outputs;              // rank 0
  std::unique_ptr<std::uint8_t[]> samples;
  std::unique_ptr<std::uint8_t[]> edges;
  std::unique_ptr<std::uint8_t[]> errors;
  std::unique_ptr<float[]> minima;
  double_buffer plane;

  int bytes() const { return sample_size(h.shape.kind); }
  std::size_t w() const { return static_cast<std::size_t>(h.shape.width); }
  std::size_t rows() const { return static_cast<std::size_t>(split.rows.count); }
  std::size_t row_bytes() const { return w() * static_cast<std::size_t>(bytes()); }

  // The input opened on rank 0 and its shape told to every rank.
  bool open() {
    std::string refusal;
    h = computed_on_root<coded_header>(r.comm, [&] {
      coded_header got;
      bool float_input = false;
      const raster_size_check fits = [&](const raster_shape& s) {
        float_input = s.kind == sample_kind::float32;
        return !float_input;
      };
      codec_status status;
      in.file = std::move(root_file);
      if (in.file) {
        status = open_coded_rows(in.file.get(), format, fits, usable_memory().resident, &in.source);
      }
      if (float_input) {
        refusal = float_image_text(c.image.c_str(), format);
      } else if (!status.ok()) {
        refusal = codec_read_text(c.image.c_str(), format, status, memory_verdict{});
      } else {
        got.opened = 1;
        got.shape = in.source->shape();
        got.by_position = in.source->by_position() && is_regular_file(in.file.get()) ? 1 : 0;
      }
      return got;
    });
    if (h.opened == 0) {
      print_on_root(r, refusal);
      return false;
    }
    image_width = h.shape.width;
    image_height = h.shape.height;
    return true;
  }

  // The split, the rank's table with rank 0's whole buffers, weighed on every rank, and the
  // buffers of the read and the solve.
  bool weigh_and_allocate() {
    split = split_plane(r.comm, h.shape.width, h.shape.height);
    const bool dealt = h.by_position == 0;
    table = image_rank_workspace(split, r.count, threads, bytes(), dealt && r.root(), false);
    if (r.root()) {
      table.push_back(
          table_row<std::uint8_t>(buffer_name::decoded_image, made_by::caller,
                                  dealt ? static_cast<std::size_t>(raster_bytes(h.shape)) : 0));
      table.push_back(table_row<std::uint8_t>(
          buffer_name::whole_outputs, made_by::caller,
          static_cast<std::size_t>(held_output_bytes(h.shape, c.write_float, format))));
      const std::size_t pixels = static_cast<std::size_t>(h.shape.height) * w();
      table.push_back(
          table_row<std::uint8_t>(buffer_name::gathered_rows, made_by::caller,
                                  std::max(pixels * static_cast<std::size_t>(bytes()),
                                           c.write_float ? pixels * sizeof(float) : 0)));
    }
    table.push_back(table_row<float>(buffer_name::packed_floats, made_by::caller,
                                     c.write_float ? rows() * w() : 0));
    verdict = weigh_on_every_rank(r, table, rank_threads(threads));
    if (!verdict.fits) {
      print_on_root(r, too_large_text(c.image.c_str(), h.shape.width, h.shape.height, verdict));
      return false;
    }
    bool made = true;
    try {
      samples = allocate<std::uint8_t>(table, buffer_name::input_samples);
      edges = allocate<std::uint8_t>(table, buffer_name::edge_rows);
      errors = allocate<std::uint8_t>(table, buffer_name::error_samples);
      minima = allocate<float>(table, buffer_name::chunk_minima);
      plane = allocate_aligned(table, buffer_name::work_plane);
      if (r.root()) {
        made = allocate_coded_outputs(h.shape, c.write_float, &outputs);
        if (dealt) channel.resize(static_cast<std::size_t>(h.shape.height) * row_bytes());
      }
    } catch (const std::bad_alloc&) {
      made = false;
    }
    if (!all_ranks(r, made)) {
      print_on_root(r, no_memory_text(h.shape.width, h.shape.height));
      return false;
    }
    return true;
  }

  // What a read came to on the ranks that read: rank 0's line when any failed.
  bool agree_read(const rows_status& s, const row_source* source) {
    const agreed_status agreed = agree_status(r.comm, s.kind == rows_outcome::complete ? 0 : 1);
    if (agreed.code == 0) return true;
    std::string text;
    if (r.root()) {
      codec_status cs;
      cs.shape = h.shape;
      cs.kind = s.kind == rows_outcome::cannot_read ? codec_read::cannot_read : codec_read::invalid;
      cs.error = s.error;
      cs.detail = s.kind == rows_outcome::short_raster ? "the raster is cut short"
                  : !s.detail.empty()                  ? s.detail
                  : source != nullptr                  ? source->first_failure().detail
                                                       : "";
      if (agreed.rank != 0) cs.kind = codec_read::cannot_read;
      text = codec_read_text(c.image.c_str(), format, cs, verdict);
    }
    print_on_root(r, text);
    return false;
  }

  // Rank 0 decodes the whole image, when the ranks cannot read their rows by position.
  bool decode_on_root() {
    if (h.by_position != 0) return true;
    rows_status s;
    if (r.root()) {
      if (!allocate_raster(h.shape, &decoded)) throw std::bad_alloc();
      in.source->choose_channel(-1);
      s = in.source->next_rows(static_cast<std::size_t>(h.shape.height), decoded.samples.data());
    }
    return agree_read(s, in.source.get());
  }

  // The rank's rows of channel ch: through its own source, or dealt by rank 0.
  bool read_channel(int ch) {
    if (h.by_position == 0) {
      if (r.root()) take_packed_channel(ch);
      scatter_rows(r.comm, channel.data(), row_bytes(), h.shape.height, split.row_block,
                   samples.get());
      return true;
    }
    rows_status s;
    if (!in.source) {
      const codec_status opened = open_on_rank(c.image, format, {}, &in);
      if (!opened.ok()) s.kind = rows_outcome::cannot_read;
    }
    if (in.source) {
      in.source->choose_channel(ch);
      if (rows() > 0) {
        s = in.source->read_rows(static_cast<std::size_t>(split.rows.first), rows(), samples.get());
      }
    }
    return agree_read(s, in.source.get());
  }

  void take_packed_channel(int ch) {
    const auto b = static_cast<std::size_t>(bytes());
    const auto step = b * static_cast<std::size_t>(h.shape.channels);
    const std::size_t n = static_cast<std::size_t>(h.shape.height) * w();
    const std::uint8_t* from = decoded.samples.data() + b * static_cast<std::size_t>(ch);
    for (std::size_t i = 0; i < n; ++i) std::memcpy(channel.data() + i * b, from + i * step, b);
  }

  // One channel's round trip over the ranks, once its rows are in place; its outputs' rows
  // gathered on rank 0. False, with rank 0's line printed, when the solver cannot be made.
  bool round_trip(int ch, channel_result* result) {
    const int b = bytes();
    const auto height = static_cast<std::size_t>(h.shape.height);
    exchange_edge_rows(r.comm, split.rows, h.shape.height, samples.get(), row_bytes(), edges.get(),
                       edges.get() + row_bytes());
    const float start = input_minimum_start(b);
    const std::size_t n = rows() * w();
    parallel_for(threads, n, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
      minima[chunk] =
          input_minimum(samples.get() + begin * static_cast<std::size_t>(b), b, end - begin, start);
    });
    float local = start;
    for (std::size_t k = 0; k < chunk_count(threads, n); ++k) {
      local = running_minimum(local, minima[k]);
    }
    const float input_min = combine_minima(r.comm, local, start);

    slab_solver solver;
    if (!make_slab_solver(r.comm, split, table, plane.get(), &solver)) {
      print_on_root(r, no_memory_text(h.shape.width, h.shape.height));
      return false;
    }
    const std::uint8_t* slab = samples.get();
    const std::uint8_t* above = edges.get();
    const std::uint8_t* below = edges.get() + row_bytes();
    const auto first = static_cast<std::size_t>(split.rows.first);
    const std::size_t count = rows();
    const std::size_t rb = row_bytes();
    const auto row_of = [=](std::size_t k) {
      if (k < first) return above;
      if (k >= first + count) return below;
      return slab + (k - first) * rb;
    };
    const float rec_min =
        solve_slab(r.comm, solver, split, threads, plane.get(),
                   image_divergence_source(row_of, b, input_min, w(), height), minima.get());
    // Destroying the transposes' plans is collective: every rank is here.
    solver = {};

    const float_rows rec = first_float_plane(plane.get(), w());
    const float_rows diff = second_float_plane(plane.get(), w());
    parallel_for(threads, count, [&](std::size_t /*chunk*/, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        shift_and_compare(samples.get() + i * rb, b, input_min, rec.row(i), rec_min, diff.row(i),
                          errors.get() + i * rb, w());
      }
    });
    // One float sum in index order: its rounding is part of the printed figure.
    const float sum = chained_fold(r.comm, 0.0f, [&](float partial) {
      for (std::size_t i = 0; i < count; ++i)
        partial = squared_error_sum(diff.row(i), w(), partial);
      return partial;
    });
    gather_channel(ch, rec, diff);
    *result = {input_min, mean_square_error(sum, w() * height)};
    return true;
  }

  // The rank's output rows of channel ch into rank 0's whole outputs.
  void gather_channel(int ch, const float_rows& rec, const float_rows& diff) {
    const auto height = static_cast<std::size_t>(h.shape.height);
    std::vector<std::uint8_t> all(r.root() ? height * row_bytes() : 0);
    gather_rows(r.comm, samples.get(), row_bytes(), h.shape.height, split.row_block, all.data());
    if (r.root()) put_channel_rows(all.data(), 0, height, ch, &outputs.rebuilt);
    gather_rows(r.comm, errors.get(), row_bytes(), h.shape.height, split.row_block, all.data());
    if (r.root()) put_channel_rows(all.data(), 0, height, ch, &outputs.error);
    if (!c.write_float) return;
    const int colour = colour_channels(h.shape);
    std::vector<float> mine(rows() * w());
    std::vector<float> whole(r.root() ? height * w() : 0);
    for (const bool reconstruction : {true, false}) {
      const float_rows& from = reconstruction ? rec : diff;
      for (std::size_t i = 0; i < rows(); ++i) {
        std::memcpy(mine.data() + i * w(), from.row(i), w() * sizeof(float));
      }
      gather_rows(r.comm, mine.data(), w() * sizeof(float), h.shape.height, split.row_block,
                  whole.data());
      if (!r.root()) continue;
      float* to = reconstruction ? outputs.rebuilt_floats.data() : outputs.difference_floats.data();
      put_float_channel({whole.data(), w()}, w(), height, ch, colour, to);
    }
  }

  // The alpha channel into both outputs on rank 0: from the decoded image, or its own source.
  bool copy_alpha() {
    if (!has_alpha(h.shape)) return true;
    const int alpha = h.shape.channels - 1;
    rows_status s;
    if (r.root()) {
      const auto height = static_cast<std::size_t>(h.shape.height);
      if (h.by_position == 0) {
        take_packed_channel(alpha);
      } else {
        in.source->choose_channel(alpha);
        channel.resize(height * row_bytes());
        s = in.source->read_rows(0, height, channel.data());
      }
      put_channel_rows(channel.data(), 0, height, alpha, &outputs.rebuilt);
      put_channel_rows(channel.data(), 0, height, alpha, &outputs.error);
    }
    return agree_read(s, in.source.get());
  }
};

}  // namespace

int run_coded_on_ranks(const ranks& r, const command_line& c, int threads, image_format format,
                       input_file root_file) {
  coded_rank_run run{r, c, threads, format, std::move(root_file)};
  if (!run.open() || !run.weigh_and_allocate() || !run.decode_on_root()) return 1;
  std::vector<channel_result> results;
  const int colour = colour_channels(run.h.shape);
  for (int ch = 0; ch < colour; ++ch) {
    if (!run.read_channel(ch)) return 1;
    if (ch == 0 && r.root()) {
      report_image_banner(c.image.c_str(), run.h.shape.width, run.h.shape.height);
    }
    channel_result result;
    if (!run.round_trip(ch, &result)) return 1;
    results.push_back(result);
  }
  if (!run.copy_alpha()) return 1;
  int status = 0;
  if (r.root()) status = report_and_write(c, format, run.h.shape, results, run.outputs, 1);
  return status;
}
