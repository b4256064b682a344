#pragma once

// The gradient-field round trip out of core: the stages of roundtrip/field_stages.h, as in
// memory (roundtrip/field_round_trip.h), with the
// solve's W x H double plane in a scratch file and only a pipeline's slots of rows or columns in
// memory (outofcore/working_set.h):
//
//   1. the field read and checked (a read error, then a short raster, then the first value
//      that is not finite from the top, gx's outcome before gy's, as one read of each in memory
//      says them). Fields in regular files are read by offset, slab by slab, as the forward pass
//      needs them, and checked on the way; when either cannot be read again (a pipe), both are
//      first read whole as they come, gx and then gy, into the scratch file beside the plane;
//   2. the solve (outofcore/solve_passes.h), the reconstruction's minimum;
//   3. the shift to minimum 0 and the residual's gx terms, slab by slab, each slab's shifted rows
//      handed to the caller, then the residual's gy terms in a second pass (one double sum in the
//      order of the in-memory run: every gx term, then every gy term).
// The residual's figure and every byte of the reconstruction are those of the run in memory.
//
// No printing and no output files: hooks at the stage boundaries, and rows for the output.
// Sizes, memory and threads as image_out_of_core.h says; rows runs on one thread at a time, in
// row order. Failures: scratch_failure; field_changed when a field read again by offset is not
// what it was; std::bad_alloc; whatever a hook throws.

#include <cstddef>
#include <cstdio>
#include <functional>

#include "codecs/row_source.h"
#include "files/scratch.h"
#include "netpbm/pfm.h"
#include "outofcore/working_set.h"
#include "roundtrip/field_round_trip.h"
#include "roundtrip/stage_hooks.h"
#include "roundtrip/workspace.h"

struct field_out_of_core_input {
  // Each field's rows (codecs/pfm_rows.h), its file standing at the raster's first byte.
  row_source* gx_rows = nullptr;
  const pfm_image* gx_header = nullptr;
  row_source* gy_rows = nullptr;
  const pfm_image* gy_header = nullptr;  // of gx's size
  // Both read once as they come and kept in the scratch file (shape.kept), because one of them
  // cannot be read again; otherwise both are read by position.
  bool kept = false;
};

struct field_out_of_core_hooks {
  // A field's outcome once it is known, gx's first: complete, cannot_read, short_raster or
  // not_finite (pfm_status). Returning false ends the run there. Fields read by offset are known
  // only once the forward pass has read them, so the solve's first pass comes before these.
  std::function<bool(field_component which, const pfm_status& status)> read;
  std::function<void()> solving;  // once both fields are known to be whole, before the rest
  std::function<void()> solved;   // the solve done
  // Rows [first, first + count) of the reconstruction shifted to minimum 0: count x W floats.
  std::function<void(std::size_t first, std::size_t count, const float* rows)> rows;
  // Every row has been given; the residual's gy terms are still to come.
  std::function<void()> reconstruction_final;
  stage_hooks stages;
};

struct field_out_of_core_result {
  bool completed = false;  // false: the read hook ended the run
  double residual = 0.0;   // not finite when the reconstruction overflowed single precision
};

// Thrown when a field read again is not what it was; status says what the read came to.
struct field_changed {
  field_component which;
  pfm_status status;
};

field_out_of_core_result run_field_round_trip_out_of_core(const out_of_core_shape& shape,
                                                          const out_of_core_layout& layout,
                                                          const workspace& table,
                                                          const scratch_file& scratch,
                                                          const field_out_of_core_input& input,
                                                          const field_out_of_core_hooks& hooks);
