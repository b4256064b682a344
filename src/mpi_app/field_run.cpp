// The rebuild from a gradient field over the ranks: rank 0 parses each PFM's header; every rank
// checks its own part against its own memory, then the stages of roundtrip/field_stages.h run
// over the rank's slab (field_rank_run, the store): it reads its rows of both fields (MPI-IO at
// their offset, bottom row first, or dealt by rank 0 from a stream), takes part in the solve
// (mpi_app/slab_solve.h), shifts its rows to the minimum and writes them into the shared output,
// while the integrability residual's two sums run from rank to rank beside the write.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "app/image_size.h"
#include "app/input_reading.h"
#include "app/messages.h"
#include "app/report.h"
#include "app/run_planning.h"
#include "cluster/collective.h"
#include "cluster/edge_rows.h"
#include "cluster/raster_io.h"
#include "cluster/slabs.h"
#include "codecs/pfm_rows.h"
#include "mpi_app/rank_file_store.h"
#include "mpi_app/rank_workspace.h"
#include "mpi_app/runs.h"
#include "mpi_app/slab_outputs.h"
#include "mpi_app/slab_solve.h"
#include "netpbm/input.h"
#include "netpbm/pfm.h"
#include "netpbm/raster_extent.h"
#include "parallel/parallel_for.h"
#include "roundtrip/field_stages.h"
#include "roundtrip/plane_solve.h"
#include "roundtrip/stages.h"

namespace {

// What rank 0 learns from a field's header, as every rank needs it.
struct field_header {
  pfm_read kind = pfm_read::cannot_read;  // complete: the raster is still to be read
  int width = 0;
  int height = 0;
  bool big_endian = false;
  bool regular = false;  // a regular file, which MPI-IO can read at offsets
  std::uint64_t raster_offset = 0;
};

// Rank 0's input, held open from its header to its raster (a pipe cannot be opened again).
struct root_field {
  input_file file;
  pfm_image image;
  pfm_status status;
};

pfm_limits any_size_like(int width, int height, const char* like_path) {
  pfm_limits limits;
  // Every rank weighs its own part once the size is known.
  limits.fits = [](int /*w*/, int /*h*/) { return true; };
  limits.width = width;
  limits.height = height;
  limits.like_path = like_path;
  return limits;
}

field_header read_header(const ranks& r, const std::string& path, const pfm_limits& limits,
                         root_field* in) {
  return computed_on_root<field_header>(r.comm, [&] {
    field_header h;
    in->file = open_input(path.c_str(), &in->status.error);
    if (!in->file) return h;
    in->status.kind = parse_pfm_header(in->file.get(), limits, &in->image);
    if (in->status.kind == pfm_read::cannot_read) in->status.error = errno;
    in->status.reason = in->image.reason;
    in->status.width = in->image.width;
    in->status.height = in->image.height;
    h.kind = in->status.kind;
    h.width = in->image.width;
    h.height = in->image.height;
    h.big_endian = in->image.big_endian;
    h.regular = is_regular_file(in->file.get());
    h.raster_offset = in->image.raster_offset;
    return h;
  });
}

// The rank's rows of a field, in native order: read at their offset, or read whole from a
// stream by rank 0 and dealt. The outcome, with the first value from the top that is not
// finite, is the same on every rank.
pfm_status read_rank_rows(const ranks& r, const std::string& path, const field_header& h,
                          const plane_split& split, const workspace& table, root_field* in,
                          float* rows) {
  const auto w = static_cast<std::size_t>(h.width);
  pfm_status s;
  s.width = h.width;
  s.height = h.height;
  if (h.regular) {
    raster_layout layout;
    layout.data_offset = static_cast<MPI_Offset>(h.raster_offset);
    layout.row_bytes = w * sizeof(float);
    layout.height = h.height;
    layout.order = row_order::bottom_up;
    layout.piece_bytes = read_piece_bytes;
    const rows_read got = read_rows(r.comm, path.c_str(), layout, split.rows, rows);
    if (got.status != raster_read::complete) {
      s.kind = got.status == raster_read::failed ? pfm_read::cannot_read : pfm_read::short_raster;
      return s;
    }
    pfm_image image;
    image.width = h.width;
    image.height = h.height;
    image.big_endian = h.big_endian;
    // The rows MPI-IO placed, as the file holds them, made what a read of the source gives.
    const pfm_status mine =
        pfm_rows_status(pfm_rows(nullptr, image)
                            ->settle_placed_rows(static_cast<std::size_t>(split.rows.first),
                                                 static_cast<std::size_t>(split.rows.count),
                                                 reinterpret_cast<std::uint8_t*>(rows)),
                        image);
    // The first such value in image order lies on the lowest rank that has one.
    long long first_bad = std::numeric_limits<long long>::max();
    if (mine.kind == pfm_read::not_finite) {
      first_bad = static_cast<long long>(mine.row) * h.width + mine.column;
    }
    long long bad = 0;
    MPI_Allreduce(&first_bad, &bad, 1, MPI_LONG_LONG, MPI_MIN, r.comm);
    s.kind = pfm_read::complete;
    if (bad != std::numeric_limits<long long>::max()) {
      s.kind = pfm_read::not_finite;
      s.row = static_cast<int>(bad / h.width);
      s.column = static_cast<int>(bad % h.width);
    }
    return s;
  }
  std::unique_ptr<float[]> whole;
  if (r.root()) {
    const workspace_buffer& room = find_buffer(table, buffer_name::whole_raster);
    try {
      // The table counted a whole field on rank 0 when a field was no regular file as the size
      // was checked; one that became so since finds no room.
      if (room.count < w * static_cast<std::size_t>(h.height)) throw std::bad_alloc();
      whole = allocate<float>(table, buffer_name::whole_raster);
      // As it comes, from the file's first row (the image's last) up into image order.
      s = pfm_rows_status(pfm_rows(in->file.get(), in->image)
                              ->next_rows(static_cast<std::size_t>(h.height),
                                          reinterpret_cast<std::uint8_t*>(whole.get())),
                          in->image);
    } catch (const std::bad_alloc&) {
      s.kind = pfm_read::no_memory;
    }
  }
  broadcast_bytes(r.comm, &s.kind, sizeof s.kind);
  if (s.kind == pfm_read::complete) {
    scatter_rows(r.comm, whole.get(), w * sizeof(float), h.height, split.row_block, rows);
  }
  return s;
}

// One rank's gradient run, stage by stage: every stage collective, every rank calling each in
// turn; a stage that returns false has printed the line (on rank 0) that ends the run.
struct field_rank_run {
  field_rank_run(const ranks& rs, const std::string& gx_file, const std::string& gy_file,
                 int workers, std::uint64_t cap)
      : r(rs), gx_path(gx_file), gy_path(gy_file), threads(workers), memory_cap(cap) {}

  // The fields' headers as every rank knows them from rank 0's, for reads by position.
  static pfm_image header_of(const field_header& h) {
    pfm_image image;
    image.width = h.width;
    image.height = h.height;
    image.big_endian = h.big_endian;
    image.raster_offset = static_cast<std::size_t>(h.raster_offset);
    return image;
  }

  const ranks& r;
  const std::string& gx_path;
  const std::string& gy_path;
  int threads;
  // --memory, per rank: a table over it, or over the rank's limits, takes every rank out of core.
  std::uint64_t memory_cap;
  bool out_of_core = false;
  // gx's limits take any size; gy's hold it to gx's.
  pfm_limits gx_limits = any_size_like(0, 0, "");
  pfm_limits gy_limits;
  root_field gx_in;
  field_header gxh;
  plane_split split;
  workspace table;
  memory_verdict verdict;
  std::unique_ptr<float[]> gx;
  std::unique_ptr<float[]> gy;
  std::unique_ptr<float[]> edges;  // gy's row above the slab, then the row below it
  std::unique_ptr<float[]> minima;
  double_buffer plane;
  slab_solver solver;
  std::vector<slab_output> outputs;
  std::vector<slab_output_written> written;

  std::size_t w() const { return static_cast<std::size_t>(gxh.width); }
  std::size_t rows() const { return static_cast<std::size_t>(split.rows.count); }
  std::size_t first_row() const { return static_cast<std::size_t>(split.rows.first); }
  float* gy_above() const { return edges.get(); }
  float* below() const { return edges.get() + w(); }

  // gx's header, the split and the rank's table, weighed on every rank.
  bool weigh() {
    gxh = read_header(r, gx_path, gx_limits, &gx_in);
    if (gxh.kind != pfm_read::complete) {
      print_on_root(r, pfm_read_text(gx_path.c_str(), gx_in.status, gx_limits, {}));
      return false;
    }
    const int W = gxh.width;
    const int H = gxh.height;
    split = split_plane(r.comm, W, H);
    const bool streams =
        computed_on_root<bool>(r.comm, [&] { return !gxh.regular || !is_regular_path(gy_path); });
    table = field_rank_workspace(split, r.count, threads, streams && r.root());
    verdict = weigh_on_every_rank(r, table, rank_threads(threads), memory_cap);
    // Out of core each rank reads its rows of both fields again by position, which a stream
    // cannot give.
    if (!verdict.fits && streams) {
      print_on_root(r, too_large_text(gx_path.c_str(), W, H, verdict));
      return false;
    }
    out_of_core = !verdict.fits;
    image_width = W;
    image_height = H;
    gy_limits = any_size_like(W, H, gx_path.c_str());
    return true;
  }

  // The run out of core: gy's header, then both rasters measured against their headers before
  // any is read, as GradSolve refuses a short field out of core; then every rank plans its
  // pieces and works from its scratch file.
  int from_files(const std::string& scratch_dir, const field_stage_hooks& hooks) {
    root_field gy_in;
    const field_header gyh = read_header(r, gy_path, gy_limits, &gy_in);
    if (gyh.kind != pfm_read::complete) {
      print_on_root(r, pfm_read_text(gy_path.c_str(), gy_in.status, gy_limits, verdict));
      return 1;
    }
    std::string refusal;
    if (r.root()) {
      const std::uint64_t raster =
          std::uint64_t{w()} * static_cast<std::uint64_t>(gxh.height) * sizeof(float);
      const auto measured = [&](const std::string& path, const root_field& in,
                                const field_header& h) {
        const raster_extent extent =
            measure_raster(::fileno(in.file.get()), h.raster_offset, raster);
        if (extent.holding != raster_holding::short_file) return std::string();
        return short_file_text(path.c_str(), gxh.width, gxh.height, verdict, extent, false);
      };
      refusal = measured(gx_path, gx_in, gxh);
      if (refusal.empty()) refusal = measured(gy_path, gy_in, gyh);
    }
    gx_in.file.reset();
    gy_in.file.reset();
    const std::string short_file = broadcast_string(r, refusal);
    if (!short_file.empty()) {
      print_on_root(r, short_file);
      return 1;
    }
    rank_file_image image;
    image.path = gx_path;
    image.width = gxh.width;
    image.height = gxh.height;
    image.sample_bytes = sizeof(float);
    image.raster_offset = gxh.raster_offset;
    image.field = true;
    rank_file_plan plan;
    if (!plan_rank_files(r, image, split, threads, memory_cap, 0, &plan)) return 1;
    rank_file_field field;
    field.gy_path = gy_path;
    field.gx = header_of(gxh);
    field.gy = header_of(gyh);
    field.line = [this](field_component which, const pfm_status& s) {
      return which == field_component::gx ? pfm_read_text(gx_path.c_str(), s, gx_limits, verdict)
                                          : pfm_read_text(gy_path.c_str(), s, gy_limits, verdict);
    };
    field.whole = [this] {
      if (r.root()) report_field_banner(gx_path.c_str(), gy_path.c_str(), gxh.width, gxh.height);
    };
    return run_field_from_rank_files(r, image, split, plan, scratch_dir, field, hooks);
  }

  // Everything the reads and the solve hold, on every rank or on none.
  bool allocate_for_solve() {
    bool made = true;
    try {
      gx = allocate<float>(table, buffer_name::gx_field);
      gy = allocate<float>(table, buffer_name::gy_field);
      edges = allocate<float>(table, buffer_name::edge_rows);
      minima = allocate<float>(table, buffer_name::chunk_minima);
      plane = allocate_aligned(table, buffer_name::work_plane);
    } catch (const std::bad_alloc&) {
      made = false;
    }
    if (!all_ranks(r, made) || !make_slab_solver(r.comm, split, table, plane.get(), &solver)) {
      print_on_root(r, no_memory_text(gxh.width, gxh.height));
      return false;
    }
    return true;
  }

  // One field's rows into the rank's plane of it; false, with the line printed, when refused.
  bool read_and_report(const std::string& path, const pfm_limits& limits, const field_header& h,
                       root_field* in, float* into) {
    const pfm_status s = read_rank_rows(r, path, h, split, table, in, into);
    in->file.reset();
    if (s.kind == pfm_read::no_memory) {
      print_on_root(r, no_memory_text(gxh.width, gxh.height));
    } else if (s.kind != pfm_read::complete) {
      print_on_root(r, pfm_read_text(path.c_str(), s, limits, verdict));
    }
    return s.kind == pfm_read::complete;
  }

  // Each field in turn, as GradSolve reads them: a fault in the first ends the run before the
  // second is opened.
  bool read_fields() {
    if (!read_and_report(gx_path, gx_limits, gxh, &gx_in, gx.get())) return false;
    root_field gy_in;
    const field_header gyh = read_header(r, gy_path, gy_limits, &gy_in);
    if (gyh.kind != pfm_read::complete) {
      print_on_root(r, pfm_read_text(gy_path.c_str(), gy_in.status, gy_limits, verdict));
      return false;
    }
    if (!read_and_report(gy_path, gy_limits, gyh, &gy_in, gy.get())) return false;
    if (r.root()) report_field_banner(gx_path.c_str(), gy_path.c_str(), gxh.width, gxh.height);
    exchange_edge_rows(r.comm, split.rows, gxh.height, gy.get(), w() * sizeof(float), gy_above(),
                       below());
    return true;
  }

  // The solve, the divergence from the fields' rows as they are, the row above a chunk's first
  // from the slab or the rank above.
  float solve() {
    const std::size_t width = w();
    const auto h = static_cast<std::size_t>(gxh.height);
    const float_rows gx_rows{gx.get(), width};
    const float_rows gy_rows{gy.get(), width};
    const divergence_source source =
        field_source(gx_rows, gy_rows, width, h, first_row(), gy_above());
    const float rec_min =
        solve_slab(r.comm, solver, split, threads, plane.get(), source, minima.get());
    // Destroying the transposes' plans is collective: every rank is here.
    solver = {};
    return rec_min;
  }

  // The shift to minimum 0; the residual's vertical terms of the slab's last row need the next
  // slab's first row.
  void shift(float rec_min) {
    const std::size_t width = w();
    const float_rows rec = first_float_plane(plane.get(), width);
    parallel_for(threads, rows(), [&](std::size_t /*chunk*/, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) shift_to_minimum(rec.row(i), width, rec_min);
    });
    exchange_edge_rows(r.comm, split.rows, gxh.height, rec.row(0), width * sizeof(float),
                       gy_above(), below(), rec.stride * sizeof(float));
  }

  // The output's write, with the residual's two sums running from rank to rank beside it.
  double sums_beside_write(const residual_folds& folds) {
    const std::size_t width = w();
    const auto h = static_cast<std::size_t>(gxh.height);
    const float_rows rec = first_float_plane(plane.get(), width);
    output_planes planes;
    planes.reconstruction = rec.row(0);
    planes.float_stride = rec.stride;
    outputs =
        slab_outputs_of(run_outputs(true, false), gxh.width, gxh.height, 0, split.rows, planes);
    double sum = 0.0;
    sums_beside_writes(
        r,
        [&](MPI_Comm comm) {
          sum = chained_fold(comm, 0.0, [&](double partial) {
            for (std::size_t i = 0; i < rows(); ++i) {
              partial = folds.gx(partial, rec.row(i), gx.get() + i * width);
            }
            return partial;
          });
          sum = chained_fold(comm, sum, [&](double partial) {
            for (std::size_t i = 0; i < rows() && first_row() + i + 1 < h; ++i) {
              const float* next = i + 1 < rows() ? rec.row(i + 1) : below();
              partial = folds.gy(partial, rec.row(i), next, gy.get() + i * width);
            }
            return partial;
          });
        },
        [&] { written = write_slab_outputs(r, outputs, threads); });
    return sum;
  }

  // The residual's line and the output renamed into place, or, when the reconstruction
  // overflowed single precision, the line that says so, the written temporary then removed.
  int publish(double residual) {
    if (!std::isfinite(residual)) {
      print_on_root(r, overflow_text());
      return 1;
    }
    if (r.root()) report_residual(residual);
    return publish_slab_outputs(r, outputs, std::move(written)) ? 0 : 1;
  }
};

// A rank's slab: both fields' rows read, the solve over the ranks, the residual's sums continued
// from rank to rank beside the output's write.
std::optional<float> solve_field(field_rank_run& s, const std::function<void()>& whole) {
  if (!s.read_fields()) return std::nullopt;
  whole();
  return s.solve();
}

void shift_rows(field_rank_run& s, float minimum, const residual_folds& /*folds*/) {
  s.shift(minimum);
}

double fold_residual(field_rank_run& s, const residual_folds& folds) {
  return s.sums_beside_write(folds);
}

}  // namespace

int run_field_on_ranks(const ranks& r, const command_line& c, int threads) {
  field_rank_run run(r, c.gx, c.gy, threads, c.memory_cap);
  if (!run.weigh()) return 1;
  const stage_hooks none;
  field_stage_hooks hooks;
  hooks.solving = [&r] {
    if (r.root()) report_solving();
  };
  hooks.solved = [&r] {
    if (r.root()) report_solved();
  };
  hooks.stages = &none;
  if (run.out_of_core) return run.from_files(scratch_dir_of(c), hooks);
  if (!run.allocate_for_solve()) return 1;
  const std::optional<double> residual =
      run_field_stages(run, run.w(), static_cast<std::size_t>(run.gxh.height), hooks);
  if (!residual) return 1;
  return run.publish(*residual);
}
