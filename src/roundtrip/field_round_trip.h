#pragma once

// The gradient-field round trip in memory, as `GradSolve --gradients` computes it when the run
// fits in memory: the stages of roundtrip/field_stages.h over the whole plane (out of core runs
// them over slabs in a scratch file, outofcore/field_out_of_core.h, and GradSolve-mpi over a
// rank's slab, mpi_app/field_run.cpp; libgradsolve's gs_reconstruct solves alone,
// roundtrip/gradient_solve.h, the shift left to its caller): a reconstruction from a
// gradient field (gx, gy) made elsewhere, shifted to minimum 0, and its integrability residual,
// over the caller's work plane. No printing, no files; hooks at the stage boundaries.
//
//   1. the caller places the field in the plane (place_field, or its reader straight into
//      field_gx_rows and field_gy_rows): row k of the plane holds gx's row k in its first W
//      floats and gy's row k in the next W, finite and in native order;
//   2. the solve: each row's divergence formed from those rows (divergence_row's stores) over
//      them, the solver's passes, the reconstruction narrowed to float in place
//      (roundtrip/plane_solve.h), its minimum, and the shift to minimum 0 (shift_to_minimum);
//   3. the residual (roundtrip/stages.h), which needs the field again: the plane no longer holds
//      it, so the caller's reread gives its rows back, a block at a time, in index order (every
//      gx row, then gy's rows but the last). A caller that kept the planes returns pointers into
//      them; one that read files reads the rows again, so that the field is never held beside
//      the plane.
// The bits are the same for every thread count.
//
// Sizes: 1 <= width, height <= INT_MAX. Memory: what field_round_trip_workspace lists: the
// caller's W x H double plane (8 bytes a pixel) and, when it keeps the field, the two float
// planes; the driver's scratch (a few rows per thread, a block of rows for the reread, the
// solver's plan), allocated from the caller's table and released before the call returns.
// Afterwards the plane holds the shifted reconstruction at first_float_plane(plane, width).
//
// Threads: threads workers; the residual is one double sum in a fixed order, on the calling
// thread. reread, the hooks and stages.begin run on the calling thread; stages.advance runs on
// the workers, several at once (roundtrip/stage_hooks.h). Failures: std::bad_alloc when memory or a
// plan is refused, before the plane is written; whatever reread throws leaves the call.

#include <cstddef>
#include <functional>

#include "roundtrip/plane_solve.h"
#include "roundtrip/stage_hooks.h"
#include "roundtrip/workspace.h"

struct field_round_trip_size {
  int width = 0;
  int height = 0;
  int threads = 1;
};

// The table: the caller's work_plane (double, W x H) and, when fields_kept, gx_field and
// gy_field (float, W x H each); the driver's rows, the reread's block among them.
workspace field_round_trip_workspace(const field_round_trip_size& size, bool fields_kept);

// Where the field goes in the plane before the call.
float_rows field_gx_rows(double* plane, std::size_t width);
float_rows field_gy_rows(double* plane, std::size_t width);

// Copies whole gx and gy planes (row-major, W x H each) into the plane's rows, over threads.
void place_field(const float* gx, const float* gy, const field_round_trip_size& size,
                 double* plane);

enum class field_component { gx, gy };

// Rows [first, first + count) of one of the field's planes, count x W floats with stride W: at
// the pointer returned, which is scratch (count x W floats of the driver's) or the caller's own.
using field_reread = std::function<const float*(field_component c, std::size_t first,
                                                std::size_t count, float* scratch)>;

struct field_round_trip_hooks {
  std::function<void()> solving;  // just before the solve
  std::function<void()> solved;   // the solve done
  // The reconstruction is final, shifted to minimum 0; the residual is still to come.
  std::function<void()> reconstruction_final;
  // The solve's passes and the residual, as they go.
  stage_hooks stages;
};

// The round trip; returns the integrability residual, which is not finite when the
// reconstruction overflowed single precision.
double run_field_round_trip(const field_round_trip_size& size, const workspace& table,
                            double* plane, const field_reread& reread,
                            const field_round_trip_hooks& hooks = {});
