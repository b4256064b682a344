// The image round trip over the ranks: rank 0 parses the header; every rank checks its own part
// against its own memory, then the stages of roundtrip/image_stages.h run over the rank's slab
// (image_rank_run, the store, on mpi_app/rank_slab.h's stage functions): it reads its rows (MPI-IO
// at their offset, or dealt by rank 0 from a stream or a plain raster), its minimum is combined
// with the other ranks' in rank order, it forms its rows' divergence and takes part in the solve
// (mpi_app/slab_solve.h), shifts and compares its rows, and writes them into the shared outputs,
// while the squared-error sum runs from rank to rank beside the writes. The arithmetic is
// roundtrip/'s and solver/'s, line by line as in GradSolve. Where the rank's table with the
// samples kept does not fit its memory (the transposes' buffer of the cross-host path beside them,
// mpi_app/rank_workspace.h), the samples go once the divergence is formed and the rows are read
// again from the file after the solve.

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "app/image_size.h"
#include "app/messages.h"
#include "app/report.h"
#include "app/run_planning.h"
#include "cluster/collective.h"
#include "cluster/edge_rows.h"
#include "cluster/raster_io.h"
#include "cluster/slabs.h"
#include "codecs/row_source.h"
#include "mpi_app/rank_file_store.h"
#include "mpi_app/rank_slab.h"
#include "mpi_app/rank_workspace.h"
#include "mpi_app/runs.h"
#include "mpi_app/slab_outputs.h"
#include "mpi_app/slab_solve.h"
#include "netpbm/input.h"
#include "netpbm/pgm.h"
#include "netpbm/raster_extent.h"
#include "netpbm/samples.h"
#include "parallel/parallel_for.h"
#include "roundtrip/image_round_trip.h"
#include "roundtrip/image_stages.h"
#include "roundtrip/plane_solve.h"
#include "roundtrip/stages.h"

namespace {

// What rank 0 learns from the header, as every rank needs it.
struct image_header {
  pgm_read kind = pgm_read::cannot_read;  // complete: the raster is still to be read
  int width = 0;
  int height = 0;
  int sample_bytes = 1;
  bool plain = false;
  bool regular = false;  // a regular file, which MPI-IO can read at offsets
  std::uint64_t raster_offset = 0;
};

// What a second read of a file by name must find for its bytes to be the first read's: the same
// file, of the same size, not modified since.
struct file_stamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{};

  bool operator==(const file_stamp& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

file_stamp stamp_of(const struct stat& s) { return {s.st_dev, s.st_ino, s.st_size, s.st_mtim}; }

// Rank 0's input, held open from its header to its raster (a pipe cannot be opened again).
struct root_input {
  input_file file;
  pgm_image image;
  pgm_status status;
  file_stamp stamp;  // as the header was read
};

// The input main opened on rank 0 to tell its format (mpi_app/runs.h), which the header is then
// read from: a pipe cannot be opened a second time, and a file is opened once as GradSolve
// opens it.
input_file handed_input;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
int handed_error = 0;     // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

image_header read_header(const ranks& r, const std::string& path, root_input* in) {
  return computed_on_root<image_header>(r.comm, [&] {
    image_header h;
    in->file = std::move(handed_input);
    in->status.error = handed_error;
    if (!in->file && in->status.error == 0) in->file = open_input(path.c_str(), &in->status.error);
    if (!in->file) return h;
    // Every rank weighs its own part once the size is known.
    const auto any_size = [](int /*w*/, int /*h*/, int /*sample_bytes*/) { return true; };
    in->status.kind = parse_pgm_header(in->file.get(), any_size, &in->image);
    if (in->status.kind == pgm_read::cannot_read) in->status.error = errno;
    in->status.reason = in->image.reason;
    h.kind = in->status.kind;
    h.width = in->image.width;
    h.height = in->image.height;
    h.sample_bytes = in->image.sample_bytes;
    h.plain = in->image.plain;
    h.regular = is_regular_file(in->file.get());
    h.raster_offset = in->image.raster_offset;
    struct stat s {};
    if (::fstat(::fileno(in->file.get()), &s) == 0) in->stamp = stamp_of(s);
    return h;
  });
}

// Whether path still names the file whose header rank 0 read, unchanged. On every rank.
bool unchanged_since_header(const ranks& r, const std::string& path, const root_input& in) {
  return computed_on_root<bool>(r.comm, [&] {
    struct stat s {};
    return in.stamp.size >= 0 && ::stat(path.c_str(), &s) == 0 && stamp_of(s) == in.stamp;
  });
}

// The rank's rows of samples: read at their offset, or, from a stream or a plain raster, read
// whole by rank 0 and dealt. The outcome is the same on every rank.
pgm_read read_raster(const ranks& r, const std::string& path, const image_header& h,
                     const plane_split& split, const workspace& table, root_input* in,
                     std::uint8_t* samples) {
  const std::size_t row_bytes =
      static_cast<std::size_t>(h.width) * static_cast<std::size_t>(h.sample_bytes);
  if (!h.plain && h.regular) {
    raster_layout layout;
    layout.data_offset = static_cast<MPI_Offset>(h.raster_offset);
    layout.row_bytes = row_bytes;
    layout.height = h.height;
    layout.piece_bytes = read_piece_bytes;
    const rows_read got = read_rows(r.comm, path.c_str(), layout, split.rows, samples);
    if (got.status == raster_read::failed) return pgm_read::cannot_read;
    if (got.status == raster_read::complete) return pgm_read::complete;
    // Of a two-byte sample cut after its first byte, that byte goes too: half a sample is none.
    const auto present = static_cast<std::size_t>(got.raster_bytes);
    if (h.sample_bytes == 2 && present % 2 == 1) {
      const std::size_t at = present - 1;
      const auto row = static_cast<std::ptrdiff_t>(at / row_bytes);
      if (row >= split.rows.first && row < split.rows.first + split.rows.count) {
        samples[static_cast<std::size_t>(row - split.rows.first) * row_bytes + at % row_bytes] = 0;
      }
    }
    return pgm_read::short_raster;
  }
  std::unique_ptr<std::uint8_t[]> whole;
  pgm_read kind = pgm_read::complete;
  if (r.root()) {
    try {
      whole = allocate<std::uint8_t>(table, buffer_name::whole_raster);
      const auto source = pgm_rows(in->file.get(), in->image);
      const pgm_status got =
          rows_pgm_status(source->next_rows(static_cast<std::size_t>(h.height), whole.get()),
                          static_cast<std::size_t>(h.width), static_cast<std::size_t>(h.height));
      kind = got.kind;
      in->status.error = got.error;
    } catch (const std::bad_alloc&) {
      kind = pgm_read::no_memory;
    }
  }
  broadcast_bytes(r.comm, &kind, sizeof kind);
  if (kind == pgm_read::complete || kind == pgm_read::short_raster) {
    scatter_rows(r.comm, whole.get(), row_bytes, h.height, split.row_block, samples);
  }
  return kind;
}

// GRADSOLVE_MPI_READ_TWICE=1 in rank 0's environment has the ranks let go of their samples
// during the solve and read them again where they may (image_samples_may_be_read_twice) whatever
// their memory: the second read's path, on a machine where the samples fit beside the solve
// (tests/mpi_app_test.cpp's changed input). The same bytes either way.
bool read_twice_asked(const ranks& r) {
  const char* asked = r.root() ? std::getenv("GRADSOLVE_MPI_READ_TWICE") : nullptr;
  std::uint8_t on = asked != nullptr && std::strcmp(asked, "1") == 0 ? 1 : 0;
  broadcast_bytes(r.comm, &on, sizeof on);
  return on == 1;
}

// One rank's image run, stage by stage: every stage collective, every rank calling each in
// turn; a stage that returns false has printed the line (on rank 0) that ends the run.
struct image_rank_run {
  image_rank_run(const ranks& rs, const command_line& command, int workers)
      : r(rs),
        c(command),
        path(command.image),
        threads(workers),
        write_float(command.write_float) {}

  const ranks& r;
  const command_line& c;
  const std::string& path;
  int threads;
  bool write_float;
  bool out_of_core = false;  // some rank's table does not fit: every rank works from its file
  root_input in;
  image_header h;
  plane_split split;
  bool read_twice = false;
  workspace table;
  memory_verdict verdict;
  rank_slab slab;
  pgm_read got = pgm_read::complete;  // the first read's outcome: complete or short_raster
  std::vector<slab_output> outputs;
  std::vector<slab_output_written> written;

  std::size_t w() const { return static_cast<std::size_t>(h.width); }
  std::size_t rows() const { return static_cast<std::size_t>(split.rows.count); }
  std::size_t row_bytes() const { return w() * static_cast<std::size_t>(h.sample_bytes); }

  // The header, the split and the rank's table, weighed on every rank.
  bool weigh() {
    h = read_header(r, path, &in);
    if (h.kind != pgm_read::complete) {
      print_on_root(r, pgm_read_text(path.c_str(), in.status, memory_verdict{}));
      return false;
    }
    split = split_plane(r.comm, h.width, h.height);
    const bool streamed = h.plain || !h.regular;
    const auto weigh_table = [&](bool twice) {
      table = image_rank_workspace(split, r.count, threads, h.sample_bytes, streamed && r.root(),
                                   twice);
      verdict = weigh_on_every_rank(r, table, rank_threads(threads), c.memory_cap);
    };
    weigh_table(false);
    // The samples are kept unless their table does not fit on some rank: then they go during the
    // solve, whose table leaves their room to the transposes' buffer, and are read again.
    if (image_samples_may_be_read_twice(r.count, !streamed) &&
        (!verdict.fits || read_twice_asked(r))) {
      read_twice = true;
      weigh_table(true);
    }
    image_width = h.width;
    image_height = h.height;
    // Out of core each rank reads its rows again by offset, which a stream or a plain raster
    // cannot give.
    out_of_core = !verdict.fits && !streamed;
    if (!verdict.fits && streamed) {
      print_on_root(r, too_large_text(path.c_str(), h.width, h.height, verdict));
      return false;
    }
    slab.comm = r.comm;
    slab.threads = threads;
    slab.split = split;
    slab.width = w();
    slab.height = static_cast<std::size_t>(h.height);
    slab.sample_bytes = h.sample_bytes;
    return true;
  }

  // The run out of core: a raster short of its header's size is refused first, as GradSolve
  // refuses it out of core, then every rank plans its pieces and works from its scratch file.
  int from_files(const image_stage_hooks& hooks) {
    std::string refusal;
    if (r.root()) {
      const raster_extent extent =
          measure_raster(::fileno(in.file.get()), h.raster_offset, pgm_raster_bytes(in.image));
      if (extent.holding == raster_holding::short_file) {
        refusal = short_file_text(path.c_str(), h.width, h.height, verdict, extent, false);
      }
    }
    const std::string short_file = broadcast_string(r, refusal);
    if (!short_file.empty()) {
      print_on_root(r, short_file);
      return 1;
    }
    const rank_file_image image{path,           h.width,         h.height,
                                h.sample_bytes, h.raster_offset, write_float};
    rank_file_plan plan;
    if (!plan_rank_files(r, image, split, threads, c.memory_cap, 0, &plan)) return 1;
    return run_image_from_rank_files(r, image, split, plan, scratch_dir_of(c),
                                     r.root() ? in.file.get() : nullptr, hooks);
  }

  // Everything the read and the solve hold, on every rank or on none.
  bool allocate_for_solve() {
    bool made = true;
    try {
      slab.samples = allocate<std::uint8_t>(table, buffer_name::input_samples);
      slab.edges = allocate<std::uint8_t>(table, buffer_name::edge_rows);
      slab.minima = allocate<float>(table, buffer_name::chunk_minima);
      slab.plane = allocate_aligned(table, buffer_name::work_plane);
    } catch (const std::bad_alloc&) {
      made = false;
    }
    if (!all_ranks(r, made) ||
        !make_slab_solver(r.comm, split, table, slab.plane.get(), &slab.solver)) {
      print_on_root(r, no_memory_text(h.width, h.height));
      return false;
    }
    return true;
  }

  // The rank's rows; a short raster goes on, zero filled, after its line.
  bool read() {
    got = read_raster(r, path, h, split, table, &in, slab.samples.get());
    in.file.reset();
    if (got != pgm_read::complete) {
      in.status.kind = got;
      const std::string text = pgm_read_text(path.c_str(), in.status, verdict);
      print_on_root(r, got == pgm_read::no_memory ? no_memory_text(h.width, h.height) : text);
      if (got != pgm_read::short_raster) return false;
    }
    if (r.root()) report_image_banner(path.c_str(), h.width, h.height);
    exchange_rank_slab_edges(slab);
    return true;
  }

  // The solve; the samples let go of while the transposes run when they are read again after.
  float solve(float input_min) {
    const float rec_min = solve_rank_slab(slab, input_min, [&] {
      if (!read_twice) return;
      slab.samples.reset();
      slab.edges.reset();
    });
    slab.edges.reset();
    return rec_min;
  }

  // The samples again where they were let go of, the error samples, and the shift and compare
  // pass over the rank's rows; its workers mark the stretches whose differences are all zero,
  // the part of the ordered sum that needs no order.
  bool compare(const image_minima& m) {
    bool made = true;
    try {
      if (read_twice) slab.samples = allocate<std::uint8_t>(table, buffer_name::input_samples);
      slab.errors = allocate<std::uint8_t>(table, buffer_name::error_samples);
      slab.zero_marks = allocate<std::uint8_t>(table, buffer_name::zero_stretches);
    } catch (const std::bad_alloc&) {
      made = false;
    }
    if (!all_ranks(r, made)) {
      print_on_root(r, no_memory_text(h.width, h.height));
      return false;
    }
    if (read_twice) {
      // The same bytes as the first read, with the same zero fill of a short raster, or the file
      // has changed under the run, which then ends before any output is made.
      const pgm_read again = read_raster(r, path, h, split, table, &in, slab.samples.get());
      if (again != got || !unchanged_since_header(r, path, in)) {
        pgm_status changed;
        changed.kind = pgm_read::cannot_read;
        print_on_root(r, pgm_read_text(path.c_str(), changed, verdict));
        return false;
      }
    }
    compare_rank_slab(slab, m);
    return true;
  }

  // The outputs' writes, with the squared-error sum running from rank to rank beside them.
  float sum_beside_writes(const squared_error_fold& fold) {
    const float_rows rec = first_float_plane(slab.plane.get(), w());
    const float_rows diff = second_float_plane(slab.plane.get(), w());
    const output_planes planes{slab.samples.get(), slab.errors.get(), rec.row(0), diff.row(0),
                               rec.stride};
    outputs = slab_outputs_of(run_outputs(false, write_float), h.width, h.height, h.sample_bytes,
                              split.rows, planes);
    float sum = 0.0f;
    sums_beside_writes(
        r, [&](MPI_Comm comm) { sum = rank_slab_squared_error_sum(comm, slab, fold); },
        [&] { written = write_slab_outputs(r, outputs, threads); });
    return sum;
  }

  // The outputs renamed into place once the report's last line is out.
  int publish(float mean_square_error) {
    if (r.root()) report_mean_square_error(mean_square_error);
    const bool published = publish_slab_outputs(r, outputs, std::move(written));
    return published && got == pgm_read::complete ? 0 : 1;
  }
};

// A rank's slab: the rank's rows read, the minimum combined in rank order, the solve over the
// ranks, and the ordered sum continued from rank to rank beside the outputs' writes.
std::optional<float> input_minimum_of(image_rank_run& s) {
  if (!s.read()) return std::nullopt;
  return rank_slab_input_minimum(s.slab);
}

float solve_image(image_rank_run& s, float input_min) { return s.solve(input_min); }

std::optional<float> compare_and_sum(image_rank_run& s, const image_minima& m,
                                     const squared_error_fold& fold,
                                     const std::function<void()>& outputs_final) {
  if (!s.compare(m)) return std::nullopt;
  outputs_final();
  return s.sum_beside_writes(fold);
}

// Rank 0's report lines of the stages.
image_stage_hooks reported_on_root(const ranks& r, const stage_hooks& none) {
  image_stage_hooks hooks;
  hooks.minimum = [&r](float m) {
    if (r.root()) report_input_minimum(m);
  };
  hooks.solving = [&r] {
    if (!r.root()) return;
    report_gradients();
    report_solving();
  };
  hooks.solved = [&r] {
    if (r.root()) report_solved();
  };
  hooks.stages = &none;
  return hooks;
}

}  // namespace

void hand_over_root_input(input_file file, int error) {
  handed_input = std::move(file);
  handed_error = error;
}

int run_image_on_ranks(const ranks& r, const command_line& c, int threads) {
  image_rank_run run{r, c, threads};
  if (!run.weigh()) return 1;
  const stage_hooks none;
  if (run.out_of_core) return run.from_files(reported_on_root(r, none));
  if (!run.allocate_for_solve()) return 1;
  const std::optional<image_stage_result> got = run_image_stages(
      run, run.w(), static_cast<std::size_t>(run.h.height), reported_on_root(r, none));
  if (!got) return 1;
  return run.publish(got->mean_square_error);
}
