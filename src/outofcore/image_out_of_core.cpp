#include "outofcore/image_out_of_core.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <vector>

#include "outofcore/geometry.h"
#include "outofcore/pipeline.h"
#include "outofcore/plane_file.h"
#include "outofcore/solve_passes.h"
#include "parallel/parallel_for.h"
#include "roundtrip/image_round_trip.h"
#include "roundtrip/image_stages.h"
#include "roundtrip/stages.h"
#include "solver/gradients.h"

namespace {

// The first read ended the raster early (an invalid sample, a read that failed): the pass stops.
struct raster_ended {};

struct image_run {
  const out_of_core_shape& shape;
  const image_out_of_core_input& input;
  const scratch_file& scratch;
  const solve_context& c;
  std::size_t row_bytes;  // W x sample bytes
  int bytes;              // a sample's
  // The first read's outcome, which a read again must match.
  pgm_read first_read = pgm_read::complete;

  std::byte* samples_of(std::byte* slot) const { return slot + c.slot.samples; }
  std::uint64_t kept_at(std::size_t k) const {
    return kept_offset(c.g.w, c.g.h) + static_cast<std::uint64_t>(k) * row_bytes;
  }

  // Rows [first, end) read by position into rows, over the threads; joined, the pieces say what
  // one read says: the first read error, else an invalid stream, else a short raster.
  pgm_status read_rows(std::size_t first, std::size_t end, std::uint8_t* rows) const {
    std::vector<rows_status> pieces(static_cast<std::size_t>(std::max(c.threads, 1)));
    const std::size_t chunks = split_rows(
        c, end - first, row_bytes, [&](std::size_t chunk, std::size_t begin, std::size_t stop) {
          pieces[chunk] =
              input.source->read_rows(first + begin, stop - begin, rows + begin * row_bytes);
        });
    rows_status joined;
    for (std::size_t i = 0; i < chunks; ++i) joined = join_rows_status(joined, pieces[i]);
    return rows_pgm_status(joined, c.g.w, c.g.h);
  }

  // Rows [first, end) of the samples read again, into rows.
  void read_again(std::size_t first, std::size_t end, std::uint8_t* rows) const {
    if (end <= first) return;
    if (!input.by_offset) {
      read_plane_split(c, kept_at(first), rows, (end - first) * row_bytes, row_bytes);
      return;
    }
    const pgm_status s = read_rows(first, end, rows);
    if (s.kind == pgm_read::cannot_read || s.kind == pgm_read::invalid_raster ||
        (s.kind == pgm_read::short_raster && first_read == pgm_read::complete)) {
      throw input_changed{{pgm_read::cannot_read, s.error, "", s.width, s.height}};
    }
  }
};

// The divergence of a slab's rows by the in-memory run's own source: the samples of rows
// first - 1 .. end are in the slot, row k at index k - first + 1.
divergence_source image_slab_source(const image_run& run, std::size_t first,
                                    const std::uint8_t* samples, float input_min) {
  const std::size_t row_bytes = run.row_bytes;
  return image_divergence_source(
      [=](std::size_t k) { return samples + (k + 1 - first) * row_bytes; }, run.bytes, input_min,
      run.c.g.w, run.c.g.h);
}

// The first read: the input minimum, and the raster kept when it cannot be read again.
pgm_status first_read(image_run* run, float* minimum) {
  const solve_context& c = run->c;
  const slab_geometry& g = c.g;
  pgm_status status;
  status.kind = pgm_read::complete;
  status.width = static_cast<int>(g.w);
  status.height = static_cast<int>(g.h);
  const float start = input_minimum_start(run->bytes);
  float m = start;
  c.stages->begin(trip_stage::reading, g.h);
  pass_stages p;
  p.read = [&](std::size_t s, std::byte* slot) {
    const std::size_t first = g.slab_first(s);
    const std::size_t count = g.slab_end(s) - first;
    auto* rows = reinterpret_cast<std::uint8_t*>(run->samples_of(slot));
    const pgm_status got =
        run->input.by_offset ? run->read_rows(first, first + count, rows)
                             : rows_pgm_status(run->input.source->next_rows(count, rows), g.w, g.h);
    const pgm_read kind = got.kind;
    const int error = got.error;
    if (kind == pgm_read::complete) return;
    if (kind == pgm_read::short_raster) {
      status.kind = kind;
      return;
    }
    status.kind = kind;
    status.error = error;
    throw raster_ended{};
  };
  p.work = [&](std::size_t s, std::byte* slot) {
    const std::size_t count = g.slab_end(s) - g.slab_first(s);
    const auto* samples = reinterpret_cast<const std::uint8_t*>(run->samples_of(slot));
    m = running_minimum(
        m, samples_minimum(c.threads, samples, run->bytes, count * g.w, start, c.minima));
    c.stages->advance(count);
  };
  if (!run->input.by_offset) {
    p.write = [&](std::size_t s, std::byte* slot) {
      const std::size_t first = g.slab_first(s);
      write_plane_split(c, run->kept_at(first), run->samples_of(slot),
                        (g.slab_end(s) - first) * run->row_bytes, run->row_bytes);
    };
  }
  try {
    run_pass(g.slabs(), c.slots, c.slot.bytes, pipeline_slots, p);
  } catch (const raster_ended&) {
    // status says why.
  }
  *minimum = m;
  return status;
}

// Shift and compare, slab by slab, the sum in index order and the rows to the caller.
float compare_pass(const image_run& run, const image_minima& m, const squared_error_fold& fold,
                   const image_out_of_core_hooks& hooks) {
  const solve_context& c = run.c;
  const slab_geometry& g = c.g;
  const std::size_t w = g.w;
  const auto floats = slot_reconstruction;
  const auto differences = [&](std::byte* slot) { return slot_differences(c, slot); };
  const auto samples = [&](std::byte* slot) {
    return reinterpret_cast<std::uint8_t*>(run.samples_of(slot));
  };
  const auto errors = [&](std::byte* slot) { return slot_errors(c, slot); };
  float sum = 0.0f;
  pass_stages p;
  p.read = [&](std::size_t s, std::byte* slot) {
    const std::size_t first = g.slab_first(s);
    const std::size_t end = g.slab_end(s);
    read_plane_split(c, reconstruction_offset(g, first), slot, (end - first) * w * sizeof(float),
                     w * sizeof(float));
    run.read_again(first, end, samples(slot));
  };
  p.work = [&](std::size_t s, std::byte* slot) {
    const std::size_t count = g.slab_end(s) - g.slab_first(s);
    parallel_for(c.threads, count, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        shift_and_compare(samples(slot) + i * run.row_bytes, run.bytes, m.input,
                          floats(slot) + i * w, m.reconstruction, differences(slot) + i * w,
                          errors(slot) + i * run.row_bytes, w);
      }
    });
    c.stages->advance(count);
  };
  p.write = [&](std::size_t s, std::byte* slot) {
    const std::size_t first = g.slab_first(s);
    const std::size_t count = g.slab_end(s) - first;
    for (std::size_t i = 0; i < count; ++i) sum = fold(sum, differences(slot) + i * w, w);
    if (hooks.rows) {
      hooks.rows({first, count, samples(slot), errors(slot), floats(slot), differences(slot)});
    }
  };
  run_pass(g.slabs(), c.slots, c.slot.bytes, pipeline_slots, p);
  return sum;
}

// Slabs in the scratch file: the raster read once for the minimum (and kept in the file when it
// cannot be read again), read again for the divergence and for the compare pass.
struct slab_store {
  image_run& run;
  const image_out_of_core_hooks& hooks;
};

std::optional<float> input_minimum_of(slab_store& s) {
  float minimum = 0.0f;
  const pgm_status read = first_read(&s.run, &minimum);
  s.run.first_read = read.kind;
  if (s.hooks.read && !s.hooks.read(read)) return std::nullopt;
  return minimum;
}

float solve_image(slab_store& s, float input_min) {
  const image_run& run = s.run;
  const solve_context& c = run.c;
  const slab_geometry& g = c.g;
  forward_pass(
      c,
      [&](std::size_t slab, std::byte* slot) {
        // The slab's rows and one either side, row k at index k - first + 1.
        const std::size_t first = g.slab_first(slab);
        const std::size_t from = first == 0 ? 0 : first - 1;
        const std::size_t to = std::min(g.slab_end(slab) + 1, g.h);
        auto* rows = reinterpret_cast<std::uint8_t*>(run.samples_of(slot));
        run.read_again(from, to, rows + (from + 1 - first) * run.row_bytes);
      },
      [&](std::size_t slab, std::byte* slot) {
        return image_slab_source(run, g.slab_first(slab),
                                 reinterpret_cast<const std::uint8_t*>(run.samples_of(slot)),
                                 input_min);
      });
  column_pass(c);
  return backward_pass(c);
}

std::optional<float> compare_and_sum(slab_store& s, const image_minima& m,
                                     const squared_error_fold& fold,
                                     const std::function<void()>& outputs_final) {
  const float sum = compare_pass(s.run, m, fold, s.hooks);
  outputs_final();
  return sum;
}

}  // namespace

image_out_of_core_result run_image_round_trip_out_of_core(const out_of_core_shape& shape,
                                                          const out_of_core_layout& layout,
                                                          const workspace& table,
                                                          const scratch_file& scratch,
                                                          const image_out_of_core_input& input,
                                                          const image_out_of_core_hooks& hooks) {
  solve_setup setup(shape, layout, table, scratch, hooks.stages);
  const solve_context& c = setup.context;
  image_run run{shape,
                input,
                scratch,
                c,
                c.g.w * static_cast<std::size_t>(shape.input_bytes),
                shape.input_bytes};
  slab_store store{run, hooks};
  const image_stage_hooks stage_hooks_of{hooks.minimum, hooks.solving, hooks.solved, {}, c.stages};
  image_out_of_core_result r;
  const std::optional<image_stage_result> got =
      run_image_stages(store, c.g.w, c.g.h, stage_hooks_of);
  if (!got) return r;
  r.input_minimum = got->minima.input;
  r.reconstruction_minimum = got->minima.reconstruction;
  r.mean_square_error = got->mean_square_error;
  r.completed = true;
  return r;
}
