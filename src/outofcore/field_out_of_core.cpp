#include "outofcore/field_out_of_core.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <vector>

#include "codecs/pfm_rows.h"
#include "outofcore/geometry.h"
#include "outofcore/pipeline.h"
#include "outofcore/plane_file.h"
#include "outofcore/solve_passes.h"
#include "parallel/parallel_for.h"
#include "roundtrip/field_stages.h"
#include "roundtrip/plane_solve.h"
#include "roundtrip/stages.h"

namespace {

// A kept field ended early or could not be read: its first read stops.
struct raster_ended {};

// A field's outcome joined from its pieces as one read of the whole says it
// (join_pfm_pieces), the pieces coming from the top down (read by offset) or from the bottom up
// (a file's own order).
struct field_outcome {
  pfm_status status;
  void join(const pfm_status& s, bool from_below) {
    status = from_below ? join_pfm_pieces(s, status) : join_pfm_pieces(status, s);
  }
  bool whole() const { return status.kind == pfm_read::complete; }
};

field_outcome complete_outcome(const pfm_image& header) {
  field_outcome o;
  o.status.kind = pfm_read::complete;
  o.status.width = header.width;
  o.status.height = header.height;
  return o;
}

struct field_run {
  const field_out_of_core_input& input;
  const scratch_file& scratch;
  const solve_context& c;

  row_source* rows(field_component which) const {
    return which == field_component::gx ? input.gx_rows : input.gy_rows;
  }
  const pfm_image& header(field_component which) const {
    return which == field_component::gx ? *input.gx_header : *input.gy_header;
  }
  // Kept row k of a field: gx's and gy's rows side by side, as the forward pass's slots hold them.
  std::uint64_t kept_at(std::size_t k, field_component which) const {
    const std::size_t w = c.g.w;
    return kept_offset(w, c.g.h) +
           (static_cast<std::uint64_t>(k) * 2 * w + (which == field_component::gy ? w : 0)) *
               sizeof(float);
  }
  float* side_row(std::byte* slot) const { return reinterpret_cast<float*>(slot + c.slot.samples); }

  // Rows [first, end) of a field read by offset into rows, stride floats apart, over the
  // threads; joined in row order, the pieces say what one read says (join_pfm_pieces).
  pfm_status read_rows(field_component which, std::size_t first, std::size_t end, float* rows,
                       std::size_t stride) const {
    std::vector<pfm_status> pieces(static_cast<std::size_t>(std::max(c.threads, 1)));
    const std::size_t chunks = split_rows(
        c, end - first, c.g.w * sizeof(float),
        [&](std::size_t chunk, std::size_t begin, std::size_t stop) {
          pieces[chunk] = read_pfm_source_rows(*this->rows(which), header(which), first + begin,
                                               stop - begin, rows + begin * stride, stride);
        });
    pfm_status joined = pieces.front();
    for (std::size_t i = 1; i < chunks; ++i) joined = join_pfm_pieces(joined, pieces[i]);
    return joined;
  }

  // Rows [first, end) of a field read again into rows (stride W); a field read by offset must
  // read as it did the first time.
  void read_again(field_component which, std::size_t first, std::size_t end, float* rows) const {
    const std::size_t w = c.g.w;
    if (end <= first) return;
    if (input.kept) {
      split_rows(
          c, end - first, w * sizeof(float), [&](std::size_t, std::size_t begin, std::size_t stop) {
            for (std::size_t k = first + begin; k < first + stop; ++k) {
              read_plane(scratch, kept_at(k, which), rows + (k - first) * w, w * sizeof(float));
            }
          });
      return;
    }
    const pfm_status s = read_rows(which, first, end, rows, w);
    if (s.kind != pfm_read::complete) throw field_changed{which, s};
  }
};

// The slot's gx and gy rows, side by side as floats in each plane row, and gy's row above the
// slab in its side row: a source whose rows the divergence overwrites.
divergence_source slot_source(const field_run& run, std::size_t first, std::byte* slot) {
  const std::size_t w = run.c.g.w;
  const std::size_t h = run.c.g.h;
  const float_rows gx{reinterpret_cast<float*>(slot), 2 * w};
  const float_rows gy{reinterpret_cast<float*>(slot) + w, 2 * w};
  return field_source(gx, gy, w, h, first, run.side_row(slot));
}

// A field that cannot be read again read whole as it comes, from the file's first row (the
// image's last) up, into the scratch file beside the plane; checked on the way.
pfm_status keep_field(const field_run& run, field_component which) {
  const solve_context& c = run.c;
  const slab_geometry& g = c.g;
  const pfm_image& header = run.header(which);
  field_outcome outcome = complete_outcome(header);
  std::atomic<bool> wanting{false};
  const std::size_t slabs = g.slabs();
  pass_stages p;
  p.read = [&](std::size_t i, std::byte* slot) {
    const std::size_t s = slabs - 1 - i;
    const std::size_t first = g.slab_first(s);
    const std::size_t count = g.slab_end(s) - first;
    auto* rows = reinterpret_cast<float*>(slot);
    // The source gives the file's rows from the image's last up (bottom_up), in image order.
    const pfm_status got = pfm_rows_status(
        run.rows(which)->next_rows(count, reinterpret_cast<std::uint8_t*>(rows)), header);
    outcome.join(got, true);
    if (got.kind == pfm_read::cannot_read || got.kind == pfm_read::short_raster) {
      throw raster_ended{};
    }
    if (!outcome.whole()) wanting.store(true);
  };
  p.work = [&](std::size_t i, std::byte* /*slot*/) {
    const std::size_t s = slabs - 1 - i;
    c.stages->advance(g.slab_end(s) - g.slab_first(s));
  };
  p.write = [&](std::size_t i, std::byte* slot) {
    if (wanting.load()) return;
    const std::size_t s = slabs - 1 - i;
    const std::size_t first = g.slab_first(s);
    const auto* rows = reinterpret_cast<const float*>(slot);
    for (std::size_t k = first; k < g.slab_end(s); ++k) {
      write_plane(run.scratch, run.kept_at(k, which), rows + (k - first) * g.w,
                  g.w * sizeof(float));
    }
  };
  try {
    run_pass(slabs, c.slots, c.slot.bytes, pipeline_slots, p);
  } catch (const raster_ended&) {
    // outcome says why.
  }
  return outcome.status;
}

// The forward pass reading both fields by offset and checking them on the way; once either is
// found wanting, the rest is only read, for the outcome.
void forward_by_offset(const field_run& run, field_outcome* gx, field_outcome* gy) {
  const solve_context& c = run.c;
  const slab_geometry& g = c.g;
  const std::size_t w = g.w;
  std::atomic<bool> wanting{false};
  const auto read_rows = [&](field_component which, std::size_t first, std::size_t count,
                             float* rows, std::size_t stride) {
    field_outcome* o = which == field_component::gx ? gx : gy;
    o->join(run.read_rows(which, first, first + count, rows, stride), false);
    if (!o->whole()) wanting.store(true);
  };
  forward_pass(
      c,
      [&](std::size_t s, std::byte* slot) {
        const std::size_t first = g.slab_first(s);
        const std::size_t count = g.slab_end(s) - first;
        auto* rows = reinterpret_cast<float*>(slot);
        read_rows(field_component::gx, first, count, rows, 2 * w);
        read_rows(field_component::gy, first, count, rows + w, 2 * w);
        if (first > 0) read_rows(field_component::gy, first - 1, 1, run.side_row(slot), w);
      },
      [&](std::size_t s, std::byte* slot) { return slot_source(run, g.slab_first(s), slot); },
      &wanting);
}

void forward_from_kept(const field_run& run) {
  const solve_context& c = run.c;
  const slab_geometry& g = c.g;
  forward_pass(
      c,
      [&](std::size_t s, std::byte* slot) {
        const std::size_t first = g.slab_first(s);
        read_plane_split(c, run.kept_at(first, field_component::gx), slot,
                         (g.slab_end(s) - first) * 2 * g.w * sizeof(float),
                         2 * g.w * sizeof(float));
        if (first > 0) {
          read_plane(run.scratch, run.kept_at(first - 1, field_component::gy), run.side_row(slot),
                     g.w * sizeof(float));
        }
      },
      [&](std::size_t s, std::byte* slot) { return slot_source(run, g.slab_first(s), slot); });
}

// Slabs in the scratch file. Slots hold the slab's reconstruction rows from their start and the
// field's rows after slab_rows of them; the gy terms' pass also the row below the slab's last,
// in the side row. The reconstruction stays unshifted in the file: each pass shifts what it reads.
struct slab_store {
  const field_run& run;
  const field_out_of_core_hooks& hooks;
  float minimum = 0.0f;
  double gx_sum = 0.0;  // gx's terms, folded on the shift's pass

  float* rec(std::byte* slot) const { return reinterpret_cast<float*>(slot); }
  float* field_rows(std::byte* slot) const { return rec(slot) + run.c.g.slab_rows * run.c.g.w; }
  void shift(float* rows, std::size_t count) const {
    const std::size_t w = run.c.g.w;
    parallel_for(run.c.threads, count, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) shift_to_minimum(rows + i * w, w, minimum);
    });
  }
};

// The fields read and checked (kept whole first, or by offset on the forward pass), then the
// solve's other passes.
std::optional<float> solve_field(slab_store& s, const std::function<void()>& whole) {
  const field_run& run = s.run;
  const solve_context& c = run.c;
  const auto told = [&](field_component which, const pfm_status& st) {
    return !s.hooks.read || s.hooks.read(which, st);
  };
  if (run.input.kept) {
    c.stages->begin(trip_stage::reading, 2 * std::uint64_t{c.g.h});
    if (!told(field_component::gx, keep_field(run, field_component::gx))) return std::nullopt;
    if (!told(field_component::gy, keep_field(run, field_component::gy))) return std::nullopt;
    whole();
    forward_from_kept(run);
  } else {
    field_outcome gx = complete_outcome(*run.input.gx_header);
    field_outcome gy = complete_outcome(*run.input.gy_header);
    forward_by_offset(run, &gx, &gy);
    if (!told(field_component::gx, gx.status)) return std::nullopt;
    if (!told(field_component::gy, gy.status)) return std::nullopt;
    whole();
  }
  column_pass(c);
  return backward_pass(c);
}

// The shift and gx's terms on one read of each slab, the shifted rows handed to the caller.
void shift_rows(slab_store& s, float minimum, const residual_folds& folds) {
  s.minimum = minimum;
  const field_run& run = s.run;
  const solve_context& c = run.c;
  const slab_geometry& g = c.g;
  const std::size_t w = g.w;
  pass_stages gx_terms;
  gx_terms.read = [&](std::size_t i, std::byte* slot) {
    const std::size_t first = g.slab_first(i);
    const std::size_t end = g.slab_end(i);
    read_plane_split(c, reconstruction_offset(g, first), slot, (end - first) * w * sizeof(float),
                     w * sizeof(float));
    run.read_again(field_component::gx, first, end, s.field_rows(slot));
  };
  gx_terms.work = [&](std::size_t i, std::byte* slot) {
    s.shift(s.rec(slot), g.slab_end(i) - g.slab_first(i));
    c.stages->advance(g.slab_end(i) - g.slab_first(i));
  };
  gx_terms.write = [&](std::size_t i, std::byte* slot) {
    const std::size_t first = g.slab_first(i);
    const std::size_t count = g.slab_end(i) - first;
    for (std::size_t k = 0; k < count; ++k) {
      s.gx_sum = folds.gx(s.gx_sum, s.rec(slot) + k * w, s.field_rows(slot) + k * w);
    }
    if (s.hooks.rows) s.hooks.rows(first, count, s.rec(slot));
  };
  run_pass(g.slabs(), c.slots, c.slot.bytes, pipeline_slots, gx_terms);
}

// gy's terms, after gx's on the shift's pass, come from rows 0 .. H - 2, each with the row below.
double fold_residual(slab_store& s, const residual_folds& folds) {
  const field_run& run = s.run;
  const solve_context& c = run.c;
  const slab_geometry& g = c.g;
  const std::size_t w = g.w;
  const auto last_of = [&](std::size_t i) { return std::min(g.slab_end(i), g.h - 1); };
  double sum = s.gx_sum;
  const std::size_t slabs = (g.h - 1 + g.slab_rows - 1) / g.slab_rows;
  pass_stages gy_terms;
  gy_terms.read = [&](std::size_t i, std::byte* slot) {
    const std::size_t first = g.slab_first(i);
    const std::size_t end = last_of(i);
    read_plane_split(c, reconstruction_offset(g, first), slot, (end - first) * w * sizeof(float),
                     w * sizeof(float));
    read_plane(run.scratch, reconstruction_offset(g, end), run.side_row(slot), w * sizeof(float));
    run.read_again(field_component::gy, first, end, s.field_rows(slot));
  };
  gy_terms.work = [&](std::size_t i, std::byte* slot) {
    const std::size_t count = last_of(i) - g.slab_first(i);
    s.shift(s.rec(slot), count);
    shift_to_minimum(run.side_row(slot), w, s.minimum);
    c.stages->advance(count);
  };
  gy_terms.write = [&](std::size_t i, std::byte* slot) {
    const std::size_t count = last_of(i) - g.slab_first(i);
    for (std::size_t k = 0; k < count; ++k) {
      const float* below = k + 1 < count ? s.rec(slot) + (k + 1) * w : run.side_row(slot);
      sum = folds.gy(sum, s.rec(slot) + k * w, below, s.field_rows(slot) + k * w);
    }
  };
  run_pass(slabs, c.slots, c.slot.bytes, pipeline_slots, gy_terms);
  return sum;
}

}  // namespace

field_out_of_core_result run_field_round_trip_out_of_core(const out_of_core_shape& shape,
                                                          const out_of_core_layout& layout,
                                                          const workspace& table,
                                                          const scratch_file& scratch,
                                                          const field_out_of_core_input& input,
                                                          const field_out_of_core_hooks& hooks) {
  solve_setup setup(shape, layout, table, scratch, hooks.stages);
  const solve_context& c = setup.context;
  const field_run run{input, scratch, c};
  slab_store store{run, hooks};
  const field_stage_hooks stage_hooks_of{hooks.solving, hooks.solved, hooks.reconstruction_final,
                                         c.stages};
  field_out_of_core_result r;
  const std::optional<double> residual = run_field_stages(store, c.g.w, c.g.h, stage_hooks_of);
  if (!residual) return r;
  r.residual = *residual;
  r.completed = true;
  return r;
}
