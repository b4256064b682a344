// The image run of a PNG, TIFF or PPM input over the ranks, channel by channel as GradSolve runs
// it (app/coded_run.h): each colour channel its own round trip over the ranks (its own minimum,
// solve and shift), the stages of roundtrip/image_stages.h over the channel's rank slab
// (mpi_app/rank_slab.h) with this run's reading and outputs. The rows come through a row source
// (codecs/row_source.h): where it reads by position (TIFF, binary PPM in a regular file) every
// rank opens the file and reads its own rows; where it cannot (PNG, a pipe) rank 0 decodes the
// image whole and deals each channel's rows, as the PGM run deals a plain raster. The outputs'
// rows are gathered on rank 0, which encodes them whole (the PNG and TIFF writers take the whole
// image) and prints GradSolve's report; so the files and the report are GradSolve's, byte for
// byte.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "app/coded_run.h"
#include "app/image_size.h"
#include "app/messages.h"
#include "app/report.h"
#include "app/run_planning.h"
#include "cluster/collective.h"
#include "cluster/raster_io.h"
#include "cluster/slabs.h"
#include "codecs/row_source.h"
#include "mpi_app/rank_file_store.h"
#include "mpi_app/rank_slab.h"
#include "mpi_app/rank_workspace.h"
#include "mpi_app/runs.h"
#include "mpi_app/slab_solve.h"
#include "platform/memory.h"
#include "roundtrip/image_stages.h"
#include "roundtrip/plane_solve.h"
#include "roundtrip/stage_hooks.h"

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
  int regular = 0;      // 1: rank 0's input is a regular file
  int holds_whole = 0;  // 1: rank 0's source holds the raster whole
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
  bool out_of_core = false;  // some rank's table does not fit: every rank works from its file
  rank_slab slab;            // one channel's rows at a time
  int channel_now = 0;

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
        got.regular = is_regular_file(in.file.get()) ? 1 : 0;
        got.by_position = in.source->by_position() && got.regular != 0 ? 1 : 0;
        got.holds_whole = in.source->holds_whole() ? 1 : 0;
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

  // The split and the slab's shape, the same for every channel.
  void split_into_slabs() {
    split = split_plane(r.comm, h.shape.width, h.shape.height);
    slab.comm = r.comm;
    slab.threads = threads;
    slab.split = split;
    slab.width = w();
    slab.height = static_cast<std::size_t>(h.shape.height);
    slab.sample_bytes = bytes();
  }

  // The rank's table with rank 0's whole buffers, weighed on every rank.
  bool weigh() {
    split_into_slabs();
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
    verdict = weigh_on_every_rank(r, table, rank_threads(threads), c.memory_cap);
    // Out of core each rank reads its rows of each channel again by position, or rank 0 deals
    // them from the image it decoded; a colour image through a pipe is refused, as GradSolve,
    // which reads such an image once for each channel, refuses it.
    out_of_core = !verdict.fits;
    if (out_of_core && h.by_position == 0 && h.regular == 0 && colour_channels(h.shape) > 1) {
      print_on_root(
          r, pipe_channels_text(c.image.c_str(), format, h.shape.width, h.shape.height, verdict));
      return false;
    }
    if (!verdict.fits && !out_of_core) {
      print_on_root(r, too_large_text(c.image.c_str(), h.shape.width, h.shape.height, verdict));
      return false;
    }
    return true;
  }

  // The buffers of the read, the solve and the outputs, on every rank or on none.
  bool allocate_for_channels() {
    bool made = true;
    try {
      slab.samples = allocate<std::uint8_t>(table, buffer_name::input_samples);
      slab.edges = allocate<std::uint8_t>(table, buffer_name::edge_rows);
      slab.errors = allocate<std::uint8_t>(table, buffer_name::error_samples);
      slab.zero_marks = allocate<std::uint8_t>(table, buffer_name::zero_stretches);
      slab.minima = allocate<float>(table, buffer_name::chunk_minima);
      slab.plane = allocate_aligned(table, buffer_name::work_plane);
      if (r.root()) {
        made = allocate_coded_outputs(h.shape, c.write_float, &outputs);
        if (h.by_position == 0) {
          channel.resize(static_cast<std::size_t>(h.shape.height) * row_bytes());
        }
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
      codec_status cs = rows_codec_status(s, h.shape, source);
      if (agreed.rank != 0) cs.kind = codec_read::cannot_read;
      text = codec_read_text(c.image.c_str(), format, cs, verdict);
    }
    print_on_root(r, text);
    return false;
  }

  // Rank 0 decodes the whole image, when the ranks cannot read their rows by position.
  bool decode_on_root() {
    if (h.by_position != 0) return true;
    // A refusal is agreed before the read's outcome is, so that every rank meets both.
    if (!all_ranks(r, !r.root() || allocate_raster(h.shape, &decoded))) {
      print_on_root(r, no_memory_text(h.shape.width, h.shape.height));
      return false;
    }
    rows_status s;
    if (r.root()) {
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
                   slab.samples.get());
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
        s = in.source->read_rows(static_cast<std::size_t>(split.rows.first), rows(),
                                 slab.samples.get());
      }
    }
    return agree_read(s, in.source.get());
  }

  void take_packed_channel(int ch) {
    take_packed_rows(ch, 0, static_cast<std::size_t>(h.shape.height), channel.data());
  }

  // Rows [first, first + count) of channel ch of the decoded image, packed into rows.
  void take_packed_rows(int ch, std::size_t first, std::size_t count, std::uint8_t* rows) const {
    const auto b = static_cast<std::size_t>(bytes());
    const auto step = b * static_cast<std::size_t>(h.shape.channels);
    const std::size_t n = count * w();
    const std::uint8_t* from =
        decoded.samples.data() + first * w() * step + b * static_cast<std::size_t>(ch);
    for (std::size_t i = 0; i < n; ++i) std::memcpy(rows + i * b, from + i * step, b);
  }

  // The transposes' plans for one channel's solve, on every rank; false, with rank 0's line
  // printed, when they cannot be made.
  bool make_solver() {
    if (make_slab_solver(r.comm, split, table, slab.plane.get(), &slab.solver)) return true;
    print_on_root(r, no_memory_text(h.shape.width, h.shape.height));
    return false;
  }

  // The rank's output rows of channel ch into rank 0's whole outputs.
  void gather_channel(int ch) {
    const float_rows rec = first_float_plane(slab.plane.get(), w());
    const float_rows diff = second_float_plane(slab.plane.get(), w());
    const auto height = static_cast<std::size_t>(h.shape.height);
    std::vector<std::uint8_t> all(r.root() ? height * row_bytes() : 0);
    gather_rows(r.comm, slab.samples.get(), row_bytes(), h.shape.height, split.row_block,
                all.data());
    if (r.root()) put_channel_rows(all.data(), 0, height, ch, &outputs.rebuilt);
    gather_rows(r.comm, slab.errors.get(), row_bytes(), h.shape.height, split.row_block,
                all.data());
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

  // The run out of core: every rank's own source read by position through the ranks' store
  // (mpi_app/rank_file_store.h), rank 0 holding the whole outputs, which it writes as in memory.
  int from_files() {
    const rank_file_image image{c.image, h.shape.width, h.shape.height, bytes(), 0, c.write_float};
    const bool dealt = h.by_position == 0;
    // Rank 0 holds the whole outputs and, where it deals the rows, the image decoded (beside
    // what its source holds).
    const std::uint64_t decoded_bytes =
        dealt ? raster_bytes(h.shape) * (h.holds_whole != 0 ? 2 : 1) : 0;
    const std::uint64_t held =
        r.root() ? held_output_bytes(h.shape, c.write_float, format) + decoded_bytes : 0;
    rank_file_plan plan;
    if (!plan_rank_files(r, image, split, threads, c.memory_cap, held, &plan)) return 1;
    bool made = true;
    if (r.root()) made = allocate_coded_outputs(h.shape, c.write_float, &outputs);
    if (!all_ranks(r, made)) {
      print_on_root(r, no_memory_text(h.shape.width, h.shape.height));
      return 1;
    }
    if (!decode_on_root()) return 1;
    // Off rank 0 a source that cannot be opened fails its first read, whose line rank 0 prints.
    if (!r.root() && !dealt) static_cast<void>(open_on_rank(c.image, format, {}, &in));
    rank_file_coded coded;
    coded.dealt = dealt;
    coded.take = [this](int ch, std::size_t first, std::size_t count, std::uint8_t* rows) {
      take_packed_rows(ch, first, count, rows);
    };
    coded.channels = colour_channels(h.shape);
    coded.choose = [this](int ch) {
      if (in.source) in.source->choose_channel(ch);
    };
    coded.read = [this](std::size_t first, std::size_t count, std::uint8_t* rows, int* error) {
      if (!in.source) return pgm_read::cannot_read;
      const rows_status got = in.source->read_rows(first, count, rows);
      *error = got.error;
      return got.kind == rows_outcome::complete      ? pgm_read::complete
             : got.kind == rows_outcome::cannot_read ? pgm_read::cannot_read
                                                     : pgm_read::invalid_raster;
    };
    coded.failed = [this](const pgm_status& st, bool here) {
      rows_status got;
      got.kind =
          st.kind == pgm_read::cannot_read ? rows_outcome::cannot_read : rows_outcome::invalid;
      got.error = st.error;
      codec_status cs = rows_codec_status(got, h.shape, in.source.get());
      if (!here) cs.kind = codec_read::cannot_read;
      return codec_read_text(c.image.c_str(), format, cs, verdict);
    };
    coded.changed = codec_read_text(c.image.c_str(), format, codec_status{}, verdict);
    coded.rows = [this](int ch, const image_output_rows& rows) {
      put_output_rows(rows, ch, h.shape, c.write_float, &outputs);
    };
    const std::optional<std::vector<channel_result>> results =
        run_coded_from_rank_files(r, image, split, plan, scratch_dir_of(c), coded);
    if (!results) return 1;
    bool alpha = true;
    if (r.root() && has_alpha(h.shape) && dealt) {
      // About 4 MiB of rows at a time, from the decoded image.
      const std::size_t piece = std::max<std::size_t>(1, (std::size_t{4} << 20) / row_bytes());
      std::vector<std::uint8_t> rows(piece * row_bytes());
      const auto height = static_cast<std::size_t>(h.shape.height);
      const int a = h.shape.channels - 1;
      for (std::size_t k = 0; k < height; k += piece) {
        const std::size_t count = std::min(piece, height - k);
        take_packed_rows(a, k, count, rows.data());
        put_channel_rows(rows.data(), k, count, a, &outputs.rebuilt);
        put_channel_rows(rows.data(), k, count, a, &outputs.error);
      }
    } else if (r.root() && has_alpha(h.shape)) {
      input_file reopened;
      alpha = ::copy_alpha(c.image, format, &reopened, &in.source, &outputs);
    }
    if (!alpha) {
      print_on_root(r, coded.changed);
      return 1;
    }
    return r.root() ? report_and_write(c, format, h.shape, *results, outputs, 1) : 0;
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

// One channel of the image on a rank's slab: its rows read through the rank's source or dealt
// by rank 0, the minimum combined in rank order (and the channel's solver made), the solve over
// the ranks, and the ordered sum continued from rank to rank, the outputs' rows then gathered on
// rank 0.
std::optional<float> input_minimum_of(coded_rank_run& s) {
  if (!s.read_channel(s.channel_now)) return std::nullopt;
  if (s.channel_now == 0 && s.r.root()) {
    report_image_banner(s.c.image.c_str(), s.h.shape.width, s.h.shape.height);
  }
  exchange_rank_slab_edges(s.slab);
  const float minimum = rank_slab_input_minimum(s.slab);
  if (!s.make_solver()) return std::nullopt;
  return minimum;
}

float solve_image(coded_rank_run& s, float input_min) { return solve_rank_slab(s.slab, input_min); }

std::optional<float> compare_and_sum(coded_rank_run& s, const image_minima& m,
                                     const squared_error_fold& fold,
                                     const std::function<void()>& outputs_final) {
  compare_rank_slab(s.slab, m);
  outputs_final();
  const float sum = rank_slab_squared_error_sum(s.r.comm, s.slab, fold);
  s.gather_channel(s.channel_now);
  return sum;
}

}  // namespace

int run_coded_on_ranks(const ranks& r, const command_line& c, int threads, image_format format,
                       input_file root_file) {
  coded_rank_run run{r, c, threads, format, std::move(root_file)};
  if (!run.open() || !run.weigh()) return 1;
  if (run.out_of_core) return run.from_files();
  if (!run.allocate_for_channels() || !run.decode_on_root()) return 1;
  const stage_hooks none;
  image_stage_hooks hooks;  // GradSolve's report of a coded image is printed whole at the end
  hooks.stages = &none;
  std::vector<channel_result> results;
  const int colour = colour_channels(run.h.shape);
  for (int ch = 0; ch < colour; ++ch) {
    run.channel_now = ch;
    const std::optional<image_stage_result> got =
        run_image_stages(run, run.w(), static_cast<std::size_t>(run.h.shape.height), hooks);
    if (!got) return 1;
    results.push_back({got->minima.input, got->mean_square_error});
  }
  if (!run.copy_alpha()) return 1;
  int status = 0;
  if (r.root()) status = report_and_write(c, format, run.h.shape, results, run.outputs, 1);
  return status;
}
