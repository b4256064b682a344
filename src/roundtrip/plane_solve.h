#pragma once

// The Poisson solve's pass driving, in one place for every holder of the plane, and the solve
// over a caller's whole work plane on it. The driving: each pass's lines split over the workers
// in pairs, the row workers' and column workers' counts and scratch, the batches of rows formed
// and transformed together, the chunk minima of the backward rows joined in order
// (forward_rows_split, solve_columns_split, backward_rows_split); out of core
// (outofcore/solve_passes.h) runs them a slab or a block at a time, GradSolve-mpi
// (mpi_app/slab_solve.h) over a rank's slab and, after the transpose, its whole columns.
//
// The whole plane (solve_in_plane): W x H doubles that receive each row's divergence as a row
// source forms it, the solver's three passes (solver/passes.h), and at the end the
// reconstruction narrowed to float in place, row k of the reconstruction in the first W floats
// of the plane's row k. The plane's rows then hold two float planes side by side, the
// reconstruction and a second one of the caller's (the image run's difference, the field run's
// vertical gradients before the solve), each a row of W floats every 2W: one double plane is the
// storage of both.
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
// of extra_floats (append_solve_buffers). A field held whole as two packed W x H planes that
// nothing overwrites (the library's gs_reconstruct) gives them as gx_plane and gy_plane instead,
// and each row is formed straight from them by the same divergence_row, with no copy; a field
// held in double precision (gs_reconstruct_f64) likewise as gx_plane64 and gy_plane64, its
// divergence formed in double throughout by divergence_row's double overload.
struct divergence_source {
  std::size_t extra_floats = 0;
  std::function<void(std::size_t first, const divergence_window& window, float* extra)> start;
  std::function<void(std::size_t k, const divergence_window& window, float* extra)> row;
  const float* gx_plane = nullptr;
  const float* gy_plane = nullptr;
  const double* gx_plane64 = nullptr;
  const double* gy_plane64 = nullptr;
  // The screened solve's lambda >= 0 (solver/passes.h) and its data term: with screen > 0, each
  // row k, of the window path or of the float planes gx_plane and gy_plane (editing/screened.cpp),
  // becomes its divergence less screen times data(k, extra)'s W floats, in double, and the plan
  // divides by (eigenvalue - screen). data is called just after row k's divergence is formed,
  // with the same extra. 0 is the Poisson solve, to the bit. The double planes take no data term.
  double screen = 0.0;
  std::function<const float*(std::size_t k, const float* extra)> data;
  // start reads nothing the divergence overwrites (an image's samples), so it may run just
  // before the rows it starts: the pass then hands its rows to the workers in pieces as they
  // free up, instead of one fixed chunk each.
  bool starts_anywhere = false;
};

// The source of a field held as rows of two float planes, only read: rows [first, ...) of gx and
// gy at gx.row(k - first) and gy.row(k - first), and gy's row first - 1, where first > 0, at
// above (a slab's edge row, from the scratch file or the rank above). Each row is copied into
// the window as it is formed, and gy's row above a chunk's first row kept by start before any
// row is formed, so that the divergence may overwrite the rows it is formed from (a plane or a
// slot that holds them). The one field source of every store: the whole plane in memory
// (first 0), a slab out of core, a rank's slab.
divergence_source field_source(const float_rows& gx, const float_rows& gy, std::size_t width,
                               std::size_t height, std::size_t first = 0,
                               const float* above = nullptr);

// Lists the solve's buffers on a table: the per-worker row scratch (the solver's, the window and
// the source's extra floats) and column scratch, the plan's allowance and the chunks' minima.
void append_solve_buffers(workspace* table, int width, int height, int threads,
                          std::size_t extra_floats);

// The chunks the solve's minimum scan gives; a chunk_minima buffer holds at least this many.
std::size_t solve_minimum_chunks(int threads, std::size_t height);

// A row worker's scratch, as append_solve_buffers counts it, in doubles from its start (on a
// 64-byte boundary): the solver's row scratch, the divergence's window, then the source's extra
// floats.
struct solve_row_scratch {
  std::size_t window;
  std::size_t extra;
  std::size_t total;
};
solve_row_scratch solve_row_scratch_layout(std::size_t width, std::size_t height,
                                           std::size_t extra_floats);

// The pass driving every holder of the plane shares: the whole plane in memory (solve_in_plane
// below), a slab of rows or a block of columns read from the scratch file
// (outofcore/solve_passes.h), a rank's slab (mpi_app/slab_solve.h). Each call splits its lines
// over threads workers in pairs (passes.h's pairing), worker c taking the scratch at
// c x the stride given; the counts of workers (and so of scratch and minima) a pass takes are
// solve_row_workers and solve_column_workers. plan is make_solve_plan's for W x H; stages hears
// of the lines as they are done (advance only: the caller begins the stage).

// Row workers over rows [first, last): one for each chunk of row pairs.
std::size_t solve_row_workers(int threads, std::size_t rows);

// How the columns lie: row_blocks, each column's elements a row apart (the plane itself, or a
// block of each row's segments), taken a block of chunk_columns at a time; whole_columns, each
// column contiguous (after a transpose), taken a pair at a time.
enum class column_layout { row_blocks, whole_columns };
// Column workers over count columns of height H; a one-row plane's columns need none.
std::size_t solve_column_workers(int threads, std::size_t count, std::size_t height,
                                 column_layout layout);

// Pass 1 over rows [first, last) of the plane, row first at rows: source.start for each worker's
// first row, every one before any row is formed (for a source that starts_anywhere, for each
// piece's first row as the piece begins), then each row's divergence from source.row formed as
// divergence_row stores it and transformed with the others of its batch. first is even, last
// is even or H.
void forward_rows_split(const solve_plan& plan, int threads, const divergence_source& source,
                        std::size_t first, std::size_t last, double* rows, double* row_scratch,
                        const solve_row_scratch& layout, const stage_hooks& stages = {});

// Pass 2 over columns [first, first + count), in place: column first + j at
// lines + j x column_step, its elements row_step apart (solver/passes.h's solve_columns).
// Worker c's scratch at worker_scratch + c x scratch_stride doubles.
void solve_columns_split(const solve_plan& plan, int threads, column_layout layout,
                         std::size_t first, std::size_t count, double* lines, std::size_t row_step,
                         std::size_t column_step, double* worker_scratch,
                         std::size_t scratch_stride, const stage_hooks& stages = {});

// Pass 3 over rows [first, last), row first at rows: transformed back and narrowed into
// first_float_plane(rows, W). Returns their minimum by the running-minimum rule from
// reconstruction_minimum_start (roundtrip/stages.h): each piece of rows handed to a worker
// scanned in index order, and the pieces' minima joined in index order (a few floats a piece,
// in a vector of the call's own; minima, the callers' solve_minimum_chunks floats, is not
// written). Bounds as above.
float backward_rows_split(const solve_plan& plan, int threads, std::size_t first, std::size_t last,
                          double* rows, double* row_scratch, std::size_t scratch_stride,
                          float* minima, const stage_hooks& stages = {});

// The solve: every row's divergence from source into the plane, the three passes, and the
// reconstruction narrowed into first_float_plane(plane). Returns the reconstruction's minimum
// by the running-minimum rule from reconstruction_minimum_start (roundtrip/stages.h), scanned
// in index order as each chunk's rows are narrowed. minima holds solve_minimum_chunks floats.
// stages hears of the three passes (rows, columns, rows again) as they go.
float solve_in_plane(int width, int height, int threads, double* plane, const workspace& table,
                     const divergence_source& source, float* minima,
                     const stage_hooks& stages = {});

// The same solve with the reconstruction left packed in out (W x H, row-major) instead of the
// plane, each value rounded to out's type as it is stored; out must not overlap the plane. No
// minimum is scanned. pi: the constant the eigenvalues are formed with (solver/passes.h).
void solve_in_plane_packed(int width, int height, int threads, double* plane,
                           const workspace& table, const divergence_source& source, float* out);
void solve_in_plane_packed(int width, int height, int threads, double* plane,
                           const workspace& table, const divergence_source& source, double* out,
                           eigenvalue_pi pi = eigenvalue_pi::command);
