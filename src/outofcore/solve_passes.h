#pragma once

// The solve's three passes (solver/passes.h) over the W x H double plane in a scratch file, for
// the out-of-core drivers: the divergence and forward row transforms a slab at a time into the
// plane, the column pass a block of columns at a time (each block read and written as one
// contiguous segment of every row), and the backward row transforms a slab at a time, each
// slab's reconstruction narrowed to float and written packed where the slab was read
// (reconstruction_offset in geometry.h). Every line gets the arithmetic it gets in memory
// (roundtrip/plane_solve.h): the same divergence_row stores, the same transforms of the same
// pairs, the same minimum by the running-minimum rule joined in index order, so the bits are the
// in-memory run's for every slab size, block size and thread count.
//
// Threads: each pass runs as a pipeline (pipeline.h), its work spread over context.threads
// workers, each with its own row and column scratch, and its reads and writes of the scratch
// file spread over as many threads again in each of the reading and writing stages (with the
// file in the page cache, a transfer is a copy, work like any other): out_of_core_thread_count.
// Failures: scratch_failure (plane_file.h) when the scratch file fails; whatever the caller's
// read or source throws.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "files/scratch.h"
#include "outofcore/geometry.h"
#include "roundtrip/plane_solve.h"
#include "roundtrip/stage_hooks.h"
#include "roundtrip/workspace.h"
#include "solver/passes.h"

// What the passes work with: all of it the driver's, allocated from its workspace table.
struct solve_context {
  const solve_plan* plan = nullptr;
  slab_geometry g;
  slot_layout slot;
  int threads = 1;
  std::byte* slots = nullptr;  // pipeline_slots of slot.bytes
  double* row_scratch = nullptr;
  solve_row_scratch row_worker;
  double* column_scratch = nullptr;
  std::size_t column_stride = 0;  // doubles of one worker's column scratch
  float* minima = nullptr;        // a float a worker
  const scratch_file* scratch = nullptr;
  const stage_hooks* stages = nullptr;
  // How slab s's plane rows move between its slot (slab rows x W doubles) and the file, when the
  // file does not hold them row-major at their rows' offsets: the forward pass's write (reading
  // false) and the backward pass's read. The narrowed reconstruction is written packed either
  // way (reconstruction_offset).
  std::function<void(std::size_t slab, std::byte* slot, bool reading)> slab_transfer;
};

// The solve's plan and the buffers both drivers take from their workspace table for the passes
// (stream slots, row and column scratch, per-worker minima), with the context that points at
// them: kept in place for the run, as the context points into it.
struct solve_setup {
  solve_setup(const out_of_core_shape& shape, const out_of_core_layout& layout,
              const workspace& table, const scratch_file& scratch, const stage_hooks& stages);
  solve_setup(const solve_setup&) = delete;
  solve_setup& operator=(const solve_setup&) = delete;

  solve_plan plan;
  std::unique_ptr<std::byte[]> slots;
  std::unique_ptr<double[]> row_scratch;
  std::unique_ptr<double[]> column_scratch;
  std::unique_ptr<float[]> minima;
  solve_context context;
};

// The plane rows of a slot: slab_rows x W doubles from its start.
inline double* slot_plane(std::byte* slot) { return reinterpret_cast<double*>(slot); }

// After the backward pass, a slot's compare: the reconstruction's slab_rows x W floats from its
// start, the differences' after them, and the error samples at slot.errors.
inline float* slot_reconstruction(std::byte* slot) { return reinterpret_cast<float*>(slot); }
inline float* slot_differences(const solve_context& c, std::byte* slot) {
  return slot_reconstruction(slot) + c.g.slab_rows * c.g.w;
}
inline std::uint8_t* slot_errors(const solve_context& c, std::byte* slot) {
  return reinterpret_cast<std::uint8_t*>(slot + c.slot.errors);
}

// Calls body(chunk, begin, end) over contiguous ranges of [0, rows), split over threads as
// the transfers below are (rows of row_bytes each: at least 256 KiB a range), so that reading
// rows of the input by offset goes as fast as reading the plane. Returns the chunks' count.
std::size_t split_rows(
    const solve_context& c, std::size_t rows, std::size_t row_bytes,
    const std::function<void(std::size_t chunk, std::size_t begin, std::size_t end)>& body);

// Transfers size bytes between the scratch file at offset and data, split over threads at
// multiples of unit bytes (a row), each piece by one thread.
void read_plane_split(const solve_context& c, std::uint64_t offset, void* data, std::size_t size,
                      std::size_t unit);
void write_plane_split(const solve_context& c, std::uint64_t offset, const void* data,
                       std::size_t size, std::size_t unit);

// The forward pass. For each slab s in turn, read(s, slot) fills the slot with what the slab's
// source reads, and source(s, slot) is the divergence source of the slab's rows [first, end)
// (roundtrip/plane_solve.h: start for each worker's first row, then row for each row in order),
// whose rows go into the slot's plane rows. When abandoned is given and becomes true (a read
// found the input wanting), the remaining slabs are read but neither worked nor written.
using slab_reader = std::function<void(std::size_t slab, std::byte* slot)>;
using slab_source = std::function<divergence_source(std::size_t slab, std::byte* slot)>;
void forward_pass(const solve_context& c, const slab_reader& read, const slab_source& source,
                  const std::atomic<bool>* abandoned = nullptr);

// The column pass: every block of columns read, solved and written back.
void column_pass(const solve_context& c);

// The backward pass; returns the reconstruction's minimum, from reconstruction_minimum_start.
float backward_pass(const solve_context& c);
