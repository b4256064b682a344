#pragma once

// The Poisson solve over a caller's work plane, shared by the image and the field round trips:
// W x H doubles that receive each row's divergence as a row source forms it, the solver's three
// passes (solver/passes.h), and at the end the reconstruction narrowed to float in place, row k
// of the reconstruction in the first W floats of the plane's row k. The plane's rows then hold
// two float planes side by side, the reconstruction and a second one of the caller's (the image
// run's difference, the field run's vertical gradients before the solve), each a row of W floats
// every 2W: one double plane is the storage of both.
//
// Sizes: 1 <= W, H <= INT_MAX, W x H addressable. Memory: the plane is the caller's; the per-worker
// scratch comes from the caller's workspace table (append_solve_buffers lists it), the plan is
// made and released inside the call. Thread safety: a call splits its rows and columns over
// threads workers (parallel/parallel_for.h) and gives the same bits for every count; calls on
// different planes may run at once. Failures: std::bad_alloc when memory or a plan is refused,
// before the plane is written.

#include <cstddef>
#include <functional>

#include "roundtrip/stage_hooks.h"
#include "roundtrip/workspace.h"
#include "solver/passes.h"

// Rows of a float plane that lies inside another buffer: row k at data + k * stride.
struct float_rows {
  float* data;
  std::size_t stride;
  float* row(std::size_t k) const { return data + k * stride; }
};

// The two float planes of a W-wide double plane's rows: the first W floats of each row (the
// reconstruction after the solve) and the next W.
float_rows first_float_plane(double* plane, std::size_t width);
float_rows second_float_plane(double* plane, std::size_t width);

// What divergence_row (solver/gradients.h) reads to form row k, in two pieces of scratch of
// 2 x W floats: gx's row k and gy's rows k - 1 and k, each where gx_slot and gy_slot say (gy's
// row k - 1 is the first row of gy, gy's row k the second, for k > 0), so that row k's divergence
// is formed by the very function, with the very stores, that forms it from whole planes.
struct divergence_window {
  float* gx;
  float* gy;
};
float* gx_slot(const divergence_window& window, std::size_t k, std::size_t width);
float* gy_slot(const divergence_window& window, std::size_t k, std::size_t width);
// Where row k's vertical gradients go for the next row: gy's row k - 1 of row k + 1.
float* gy_above_slot(const divergence_window& window);

// Forms the rows of the divergence. start runs for every chunk of rows, all of them before any
// row is formed (a source whose rows are overwritten by the divergence saves what the chunk's
// first row needs from the row above: gy's row first - 1, into gy_above_slot, for first > 0).
// row then fills gx_slot(k) and, below the last row, gy_slot(k), for each row of the chunk in
// order; gy_above_slot holds gy's row k - 1 when it is called. extra is the chunk's own scratch
// of extra_floats (append_solve_buffers).
struct divergence_source {
  std::size_t extra_floats = 0;
  std::function<void(std::size_t first, const divergence_window& window, float* extra)> start;
  std::function<void(std::size_t k, const divergence_window& window, float* extra)> row;
};

// Lists the solve's buffers on a table: the per-worker row scratch (the solver's, the window and
// the source's extra floats) and column scratch, the plan's allowance and the chunks' minima.
void append_solve_buffers(workspace* table, int width, int height, int threads,
                          std::size_t extra_floats);

// The chunks the solve's minimum scan gives; a chunk_minima buffer holds at least this many.
std::size_t solve_minimum_chunks(int threads, std::size_t height);

// The row passes for a driver that holds only some rows of the plane (a rank's slab of it in
// the MPI program), with the very loops solve_in_plane runs. A row worker's scratch, as
// append_solve_buffers counts it, in doubles from its start (on a 64-byte boundary): the
// solver's row scratch, the divergence's window, then the source's extra floats.
struct solve_row_scratch {
  std::size_t window;
  std::size_t extra;
  std::size_t total;
};
solve_row_scratch solve_row_scratch_layout(std::size_t width, std::size_t height,
                                           std::size_t extra_floats);

// The divergence of rows [first, last) of a W x H plane from source, each row k formed into
// rows + (k - first) x W as divergence_row stores it and then transformed with the others of its
// batch (forward_rows): one worker's share of the row pass. first is even, last is even or H,
// and source.start has run for first with this scratch's window and extra floats. plan is
// make_solve_plan's for W x H; scratch is solve_row_scratch_layout's total doubles. stages
// hears of the rows as each batch is done (advance only: the caller begins the stage).
void form_forward_rows(const solve_plan& plan, const divergence_source& source, std::size_t first,
                       std::size_t last, double* rows, double* scratch,
                       const solve_row_scratch& layout, const stage_hooks& stages = {});

// The window and the source's floats in a worker's scratch.
divergence_window solve_row_window(double* scratch, const solve_row_scratch& layout,
                                   std::size_t width);
float* solve_row_extra(double* scratch, const solve_row_scratch& layout);

// Rows [first, last) after the column pass, at rows + (k - first) x W, transformed back and
// narrowed into first_float_plane(rows, W) (row k in row k - first); returns their minimum by the
// running-minimum rule from reconstruction_minimum_start, in index order. Bounds and stages as
// above.
float backward_float_rows(const solve_plan& plan, std::size_t first, std::size_t last, double* rows,
                          double* scratch, const stage_hooks& stages = {});

// The solve: every row's divergence from source into the plane, the three passes, and the
// reconstruction narrowed into first_float_plane(plane). Returns the reconstruction's minimum
// by the running-minimum rule from reconstruction_minimum_start (roundtrip/stages.h), scanned
// in index order as each chunk's rows are narrowed. minima holds solve_minimum_chunks floats.
// stages hears of the three passes (rows, columns, rows again) as they go.
float solve_in_plane(int width, int height, int threads, double* plane, const workspace& table,
                     const divergence_source& source, float* minima,
                     const stage_hooks& stages = {});
