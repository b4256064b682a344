/*
 * Takes a plane of doubles through forward row transforms, column solves and backward row
 * transforms, with the plane in the scratch file between passes and a ring of slots of it in
 * memory. Each pass hands run_pass a read, a work and a write step. The calls must come in the
 * order forward, column, backward, since the later two read what the one before left in the file.
 * They share one solve_context, whose buffers solve_setup owns; the per-worker scratch is touched
 * just in the work step, which handles one slab or block at a time.
 */
#include "outofcore/solve_passes.h"

#include <algorithm>
#include <cstring>

#include "outofcore/pipeline.h"
#include "outofcore/plane_file.h"
#include "outofcore/working_set.h"
#include "parallel/parallel_for.h"
#include "roundtrip/stages.h"
#include "solver/gradients.h"

solve_setup::solve_setup(const out_of_core_shape& shape, const out_of_core_layout& layout,
                         const workspace& table, const scratch_file& scratch,
                         const stage_hooks& stages)
    : plan(make_solve_plan(shape.width, shape.height)),
      slots(allocate<std::byte>(table, buffer_name::stream_slots, made_by::driver)),
      row_scratch(allocate<double>(table, buffer_name::row_scratch, made_by::driver)),
      column_scratch(allocate<double>(table, buffer_name::column_scratch, made_by::driver)),
      minima(allocate<float>(table, buffer_name::chunk_minima, made_by::driver)) {
  solve_context& c = context;
  c.plan = &plan;
  c.g = geometry_of(shape, layout);
  c.slot = slot_of(shape, layout.slab_rows, layout.block_columns);
  c.threads = layout.threads;
  c.slots = slots.get();
  c.row_scratch = row_scratch.get();
  c.row_worker = row_worker_of(shape);
  c.column_scratch = column_scratch.get();
  // The same rounded figure that out_of_core_workspace multiplies by the thread count for this
  // buffer, so one stride a worker adds up to what was allocated.
  c.column_stride = round_to_line(column_scratch_doubles(shape.width, shape.height));
  c.minima = minima.get();
  c.scratch = &scratch;
  c.stages = &stages;
}

namespace {

// Rows [first, end) of the plane, even first, into rows (row first at rows), by the source, as
// solve_in_plane forms them.
void forward_slab(const solve_context& c, std::size_t first, std::size_t end, double* rows,
                  const divergence_source& source) {
  forward_rows_split(*c.plan, c.threads, source, first, end, rows, c.row_scratch, c.row_worker);
}

// Byte offset of row k, column l, with k counted from the file's first row. The product is taken
// in 64 bits, as a plane may pass 4 GiB. With W = 1000, row 2, column 5 is at (2000 + 5) * 8 =
// 16040.
std::uint64_t plane_offset(const solve_context& c, std::size_t k, std::size_t l) {
  return (static_cast<std::uint64_t>(k) * c.g.w + l) * sizeof(double);
}

// A transfer is split only into pieces of at least this many bytes: below it, starting a thread
// costs more than the copy it saves.
constexpr std::size_t least_split_bytes = std::size_t{256} << 10;

// The least of three limits: whole 256 KiB shares in the transfer, the context's threads, and the
// pieces there are to hand out. With 8 threads and many rows, 1 MiB gives 4 threads and 300 KiB
// gives 1.
int transfer_threads(const solve_context& c, std::size_t bytes, std::size_t pieces) {
  const std::size_t most = std::max<std::size_t>(1, bytes / least_split_bytes);
  return static_cast<int>(
      std::min({most, static_cast<std::size_t>(std::max(c.threads, 1)), pieces}));
}

template <bool reading>
void transfer_split(const solve_context& c, std::uint64_t offset, char* data, std::size_t size,
                    std::size_t unit) {
  // Rounded up, so a size that is no multiple of unit gets a short last unit: 10 bytes in units of
  // 4 make 3 units, and the last range is cut at size to 2 bytes.
  const std::size_t units = (size + unit - 1) / unit;
  parallel_for(transfer_threads(c, size, units), units,
               [&](std::size_t, std::size_t begin, std::size_t end) {
                 const std::size_t at = begin * unit;
                 const std::size_t bytes = std::min(end * unit, size) - at;
                 if constexpr (reading) {
                   read_plane(*c.scratch, offset + at, data + at, bytes);
                 } else {
                   write_plane(*c.scratch, offset + at, data + at, bytes);
                 }
               });
}

}  // namespace

std::size_t split_rows(
    const solve_context& c, std::size_t rows, std::size_t row_bytes,
    const std::function<void(std::size_t chunk, std::size_t begin, std::size_t end)>& body) {
  const int threads = transfer_threads(c, rows * row_bytes, rows);
  parallel_for(threads, rows, body);
  // Counted from the same threads and rows as the split above, so a caller keeping a result for
  // each chunk knows how many were used.
  return chunk_count(threads, rows);
}

void read_plane_split(const solve_context& c, std::uint64_t offset, void* data, std::size_t size,
                      std::size_t unit) {
  if (size == 0) return;
  transfer_split<true>(c, offset, static_cast<char*>(data), size, std::max<std::size_t>(unit, 1));
}

void write_plane_split(const solve_context& c, std::uint64_t offset, const void* data,
                       std::size_t size, std::size_t unit) {
  if (size == 0) return;
  // Only read, by pwrite.
  transfer_split<false>(c, offset, static_cast<char*>(const_cast<void*>(data)), size,
                        std::max<std::size_t>(unit, 1));
}

void forward_pass(const solve_context& c, const slab_reader& read, const slab_source& source,
                  const std::atomic<bool>* abandoned) {
  const slab_geometry& g = c.g;
  // Asked again in both the work and the write step, because the flag can turn true between them:
  // a slab already transformed is then dropped instead of written.
  const auto given_up = [abandoned] { return abandoned != nullptr && abandoned->load(); };
  c.stages->begin(trip_stage::row_transforms, g.h);
  pass_stages p;
  p.read = read;
  p.work = [&](std::size_t s, std::byte* slot) {
    if (given_up()) return;
    // The transforms number rows from g.first_row, while the file offsets below use the slab's own
    // numbering from 0; mixing the two would shift the rows in the file or give the transform the
    // wrong ones.
    forward_slab(c, g.first_row + g.slab_first(s), g.first_row + g.slab_end(s), slot_plane(slot),
                 source(s, slot));
    c.stages->advance(g.slab_end(s) - g.slab_first(s));
  };
  p.write = [&](std::size_t s, std::byte* slot) {
    if (given_up()) return;
    if (c.slab_transfer) {
      c.slab_transfer(s, slot, false);
      return;
    }
    const std::size_t first = g.slab_first(s);
    write_plane_split(c, plane_offset(c, first, 0), slot,
                      (g.slab_end(s) - first) * g.w * sizeof(double), g.w * sizeof(double));
  };
  run_pass(g.slabs(), c.slots, c.slot.bytes, pipeline_slots, p);
}

// Needs the whole forward pass written first, since a block takes a segment from each of the H
// rows. Blocks cover separate columns, so writing one back in place while the next is being read
// touches different bytes of the file.
void column_pass(const solve_context& c) {
  const slab_geometry& g = c.g;
  c.stages->begin(trip_stage::column_transforms, g.w);
  // The block lies in the slot as H rows of its columns, each row's segment contiguous: a
  // transfer a segment, the rows split over the threads.
  const auto segments = [&](std::size_t b, std::byte* slot, bool reading) {
    const std::size_t first = g.block_first(b);
    const std::size_t count = g.block_end(b) - first;
    const std::size_t bytes = count * sizeof(double);
    double* block = slot_plane(slot);
    parallel_for(transfer_threads(c, g.h * bytes, g.h), g.h,
                 [&](std::size_t, std::size_t begin, std::size_t end) {
                   for (std::size_t k = begin; k < end; ++k) {
                     if (reading) {
                       // Rows are W doubles apart in the file but count doubles apart in the slot.
                       // With W = 1000 and a block of columns 64 to 127, row 2 comes from double
                       // 2064 of the file and goes to double 128 of the block.
                       read_plane(*c.scratch, plane_offset(c, k, first), block + k * count, bytes);
                     } else {
                       write_plane(*c.scratch, plane_offset(c, k, first), block + k * count, bytes);
                     }
                   }
                 });
  };
  pass_stages p;
  p.read = [&](std::size_t b, std::byte* slot) { segments(b, slot, true); };
  p.work = [&](std::size_t b, std::byte* slot) {
    const std::size_t first = g.block_first(b);
    const std::size_t count = g.block_end(b) - first;
    double* block = slot_plane(slot);
    solve_columns_split(*c.plan, c.threads, column_layout::row_blocks, first, count, block, count,
                        1, c.column_scratch, c.column_stride);
    c.stages->advance(count);
  };
  p.write = [&](std::size_t b, std::byte* slot) { segments(b, slot, false); };
  run_pass(g.blocks(), c.slots, c.slot.bytes, pipeline_slots, p);
}

// The minimum is updated in the work step alone, which runs on the calling thread in slab order,
// so it needs no lock and is final when run_pass returns.
float backward_pass(const solve_context& c) {
  const slab_geometry& g = c.g;
  const std::size_t w = g.w;
  c.stages->begin(trip_stage::inverse_row_transforms, g.h);
  float minimum = reconstruction_minimum_start;
  pass_stages p;
  p.read = [&](std::size_t s, std::byte* slot) {
    if (c.slab_transfer) {
      c.slab_transfer(s, slot, true);
      return;
    }
    const std::size_t first = g.slab_first(s);
    read_plane_split(c, plane_offset(c, first, 0), slot,
                     (g.slab_end(s) - first) * w * sizeof(double), w * sizeof(double));
  };
  p.work = [&](std::size_t s, std::byte* slot) {
    const std::size_t first = g.slab_first(s);
    const std::size_t end = g.slab_end(s);
    double* rows = slot_plane(slot);
    // Each row narrowed into the first half of its own place, as in memory; then packed.
    float* narrowed = reinterpret_cast<float*>(rows);
    minimum = running_minimum(
        minimum, backward_rows_split(*c.plan, c.threads, g.first_row + first, g.first_row + end,
                                     rows, c.row_scratch, c.row_worker.total, c.minima));
    // Closes those gaps, row 0 being in place already. With w = 4, row 1 moves from float 8 to 4
    // and row 2 from 16 to 8. The rows must go in rising order: moving row 2 first would overwrite
    // row 1 at float 8 before it had moved.
    for (std::size_t i = 1; i < end - first; ++i) {
      std::memmove(narrowed + i * w, narrowed + i * 2 * w, w * sizeof(float));
    }
    c.stages->advance(end - first);
  };
  p.write = [&](std::size_t s, std::byte* slot) {
    const std::size_t first = g.slab_first(s);
    // The slab now takes half the bytes it was read with, w floats a row, and the packing above
    // lets it go out as one contiguous run.
    write_plane_split(c, reconstruction_offset(g, first), slot,
                      (g.slab_end(s) - first) * w * sizeof(float), w * sizeof(float));
  };
  run_pass(g.slabs(), c.slots, c.slot.bytes, pipeline_slots, p);
  return minimum;
}
