#pragma once

// The Poisson solve of a W x H plane spread over the ranks in row slabs (cluster/slabs.h), with
// the solver's three passes (solver/passes.h) and the bits one process gets:
//
//   1. each rank forms its rows' divergence from a row source into its work plane, as
//      solver/gradients.h's divergence_row stores it, and transforms them (forward_rows);
//   2. the columns: where every rank runs on one host, the ranks move them through a small
//      window of memory they all map (cluster/host_plane.h), a piece of columns at a time: each
//      rank copies its rows' stretch of every rank's next piece into that rank's part of the
//      window, and after a barrier each rank solves its piece there, whole columns in row-major
//      blocks as one process's threads solve them; after a second barrier the ranks copy the
//      solved stretches home as they copy out the next piece's. Across hosts, FFTW-MPI's
//      transpose turns the row slabs into column slabs in place, each rank solves its whole
//      columns (solve_columns), and the transpose back brings the rows home. On one rank the
//      columns are solved in the plane where they lie, with nothing to move;
//   3. each rank transforms its rows back (backward_rows), narrowed to float into the first W
//      floats of each of the plane's rows, and the reconstruction's minimum is combined in rank
//      order by the running-minimum rule.
// Rows and columns go to threads workers in pairs; which thread or rank takes a line never
// changes its arithmetic, so the result is the same for every rank and thread count.
//
// Afterwards the plane's row i (i < the slab's rows) holds two float planes side by side, as
// roundtrip/plane_solve.h lays them out: the reconstruction's row first + i in its first W floats
// (first_float_plane), and room for a second plane of the caller's in the next W
// (second_float_plane).
//
// Memory: the caller's work plane (split.local_doubles doubles, on a 64-byte boundary) and what
// append_slab_solve_buffers lists: each row worker's scratch (the solver's, the divergence's
// window of gradient rows and the source's own floats), each column worker's, the plan's tables,
// on one host the rank's part of the shared window (slab_window_doubles), and across hosts
// FFTW-MPI's buffer for the transposes, which each transpose makes as it starts and frees as it
// ends (slab_transpose_buffer_doubles). Collective over comm, every rank calling each function in
// the same order from the thread that made the session.

#include <mpi.h>

#include <cstddef>
#include <functional>

#include "cluster/host_plane.h"
#include "cluster/slabs.h"
#include "cluster/transpose.h"
#include "roundtrip/plane_solve.h"
#include "roundtrip/workspace.h"
#include "solver/aligned_buffer.h"
#include "solver/passes.h"

// The rows of the solve's buffers on a rank's table (roundtrip/workspace.h), for W x H split over
// ranks; the chunk minima (slab_solve_minimum_chunks) are the caller's, who may share them.
// reused_bytes: bytes of the caller's buffers on the table that are never held while a transpose
// runs, whose room FFTW-MPI's buffer takes; its row counts only what it needs beyond them.
void append_slab_solve_buffers(workspace* table, const plane_split& split, int ranks, int threads,
                               std::size_t extra_floats, std::size_t reused_bytes);

// FFTW-MPI's in-place transpose between ranks keeps a block of rows by a block of columns aside
// while it swaps them (1 / P of a rank's plane, the same on every rank); one rank moves nothing.
std::size_t slab_transpose_buffer_doubles(const plane_split& split, int ranks);

// The columns a rank solves on one host: blocks of a multiple of 16 columns (two cache lines of
// each row, so that no two ranks write the same line) in rank order, as even as that allows; a
// rank beyond the columns gets none (first = width, count 0).
line_range shared_columns_of_rank(std::ptrdiff_t width, int ranks, int rank);

// The columns of one piece on one host: a multiple of 16 (or the rank's block), at most 32 MiB
// of the window and a sixteenth of the rank's share of the plane.
std::size_t slab_piece_columns(const plane_split& split, int ranks);

// Doubles of a rank's part of the window on one host: a piece's columns of every row, each row
// padded to an odd number of cache lines (solver/aligned_buffer.h's separate_lines).
std::size_t slab_window_doubles(const plane_split& split, int ranks);

// Everything the solve allocates, made before any rank starts it.
struct slab_solver {
  solve_plan plan;
  double_buffer row_scratch;
  double_buffer column_scratch;
  std::size_t column_worker_doubles = 0;
  transpose_plan to_columns;  // null on one rank and on one host
  transpose_plan to_rows;
  host_plane window;  // on one host: every rank's part, rank order, each window_doubles long
  std::size_t window_doubles = 0;
  std::size_t piece_columns = 0;
};

// Makes the solver for the plane on every rank: false on every rank when memory or a plan was
// refused on any (nothing is then left allocated). On more than one rank it maps the window where
// every rank runs on one host (split.one_host), and plans FFTW-MPI's transposes elsewhere or
// where the window cannot be made. Collective.
bool make_slab_solver(MPI_Comm comm, const plane_split& split, const workspace& table,
                      double* plane, slab_solver* solver);

// The solve, the rows' divergence from source (roundtrip/plane_solve.h's divergence_source, for
// the rank's rows: start is called with a chunk's first row, which is some rank's, and row for
// each of the chunk's rows, on the workers' threads); returns the reconstruction's minimum over
// the whole plane, from reconstruction_minimum_start (roundtrip/stages.h), the same on every
// rank. minima holds slab_solve_minimum_chunks floats. rows_formed, when given, is called on
// every rank once the source's last row has been read and before the first transpose, so that
// the caller can let go of what the source read from before FFTW-MPI makes its buffer.
// Collective.
float solve_slab(MPI_Comm comm, const slab_solver& solver, const plane_split& split, int threads,
                 double* plane, const divergence_source& source, float* minima,
                 const std::function<void()>& rows_formed = {});

std::size_t slab_solve_minimum_chunks(const plane_split& split, int threads);
