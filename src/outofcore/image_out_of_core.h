#pragma once

// The image round trip out of core, for an image whose run does not fit in memory: the stages
// of roundtrip/image_stages.h, as in memory (roundtrip/image_round_trip.h), over slabs in a
// scratch file that holds the solve's W x H double plane, with only a pipeline's slots of rows
// or columns in memory (outofcore/working_set.h):
//
//   1. reading: the raster read once, a slab at a time (from a regular file by offset, else as
//      it comes: a pipe, a plain raster parsed as a stream, which is then kept in the scratch
//      file), for the input minimum;
//   2. the solve (outofcore/solve_passes.h): each slab's divergence formed from its samples (and
//      a row either side) and transformed, the column pass, the backward pass and the
//      reconstruction's minimum;
//   3. comparing: each slab's shift and compare (shift_and_compare) from the narrowed
//      reconstruction and the samples read again, the squared-error sum in index order, and the
//      slab's output rows handed to the caller, who writes them where they go in its files.
// The report's figures and every output byte are those of the run in memory, whatever the slab
// and block sizes and the thread count.
//
// No printing and no output files: hooks at the stage boundaries let the caller say what the
// report says, and rows gives it the outputs a slab at a time.
//
// Sizes: 1 <= W, H <= INT_MAX. Memory: exactly what out_of_core_workspace(shape, layout) lists,
// allocated from table inside the call and released before it returns; the scratch file holds
// out_of_core_scratch_bytes(shape). Threads: layout.threads workers, and each pass's reader and
// writer (outofcore/pipeline.h); rows runs on one thread at a time, in row order; the other
// hooks on the calling thread, stages.advance on any.
//
// Failures: scratch_failure (outofcore/plane_file.h) when the scratch file fails;
// input_changed when a second read of the input does not give what the first gave (the file
// changed under the run); std::bad_alloc when memory or a plan is refused, before the input is
// read; whatever a hook throws. Each leaves the call once its threads have ended.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "codecs/row_source.h"
#include "files/scratch.h"
#include "netpbm/pgm.h"
#include "outofcore/working_set.h"
#include "roundtrip/stage_hooks.h"
#include "roundtrip/workspace.h"

struct image_out_of_core_input {
  // The image's rows, one channel of them (codecs/row_source.h), shape.input_bytes a sample.
  row_source* source = nullptr;
  // A source read by position (source->by_position()) is read again that way; any other is read
  // once as it comes and kept in the scratch file (shape.kept).
  bool by_offset = false;
};

// A slab's outputs, final: rows [first, first + count) of the reconstruction's and the
// difference's samples (count x W samples each) and of their float planes (count x W floats).
struct image_output_rows {
  std::size_t first = 0;
  std::size_t count = 0;
  const std::uint8_t* samples = nullptr;
  const std::uint8_t* error_samples = nullptr;
  const float* reconstruction = nullptr;
  const float* difference = nullptr;
};

struct image_out_of_core_hooks {
  // The raster has been read once: complete, short_raster (the run goes on, the missing samples
  // 0), invalid_raster or cannot_read (with the errno). Returning false ends the run there.
  std::function<bool(const pgm_status& status)> read;
  std::function<void(float input_minimum)> minimum;  // before the solve
  std::function<void()> solving;                     // just before the solve
  std::function<void()> solved;                      // the solve done, before the comparing
  std::function<void(const image_output_rows& rows)> rows;
  stage_hooks stages;
};

struct image_out_of_core_result {
  bool completed = false;  // false: the read hook ended the run
  float input_minimum = 0.0f;
  float reconstruction_minimum = 0.0f;
  float mean_square_error = 0.0f;
};

// Thrown when the input, read again, is not what it was (a regular file changed during the run).
struct input_changed {
  pgm_status status;
};

image_out_of_core_result run_image_round_trip_out_of_core(const out_of_core_shape& shape,
                                                          const out_of_core_layout& layout,
                                                          const workspace& table,
                                                          const scratch_file& scratch,
                                                          const image_out_of_core_input& input,
                                                          const image_out_of_core_hooks& hooks);
