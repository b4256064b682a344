#pragma once

// The Poisson solve as three passes over a W x H plane of doubles (row-major, element [k][l] is
// row k, column l), for drivers that hold that plane in different ways: whole in memory, in a
// file streamed a slab of rows or a block of columns at a time, or spread over processes that
// own slabs of rows and, after a transpose, whole columns. Every line gets the same arithmetic
// whichever driver, thread or process runs it, so every driver gives the same bits.
//
//   1. forward_rows:  each row's divergence (divergence_row in solver/gradients.h) becomes its
//                     REDFT10 coefficients.
//   2. solve_columns: each column is transformed by REDFT10, divided by the Laplacian's
//                     eigenvalues (coefficient [0][0], the free additive constant, becomes 0) and
//                     transformed back by REDFT01.
//   3. backward_rows: each row's REDFT01 divided by 4 W H is the row of the reconstruction, which
//                     has zero mean.
// Each pass must have covered the whole plane before the next one starts; within a pass, lines
// may be taken in any order, by any thread.
//
// Pairing. Rows 2p and 2p + 1 share one transform, and so do columns 2q and 2q + 1 (Bluestein's
// path carries two real lines in one complex FFT, so a line's bits depend on its partner). A
// range of lines [first, first + count) must therefore start at an even index and end at an even
// index or at the last line (H for rows, W for columns): a line goes alone only when it is the
// last of an odd count. A range that breaks this, or reaches beyond the plane, is refused with
// std::invalid_argument before any data is touched. An empty range does nothing.
//
// Sizes: 1 <= W, H <= INT_MAX (FFTW takes int lengths); a length whose Bluestein transform would
// exceed INT_MAX is a plan refused (std::bad_alloc). W = 1 and H = 1 go through the same passes:
// the transform along that dimension has length 1.
//
// Memory. The plan keeps at most solve_plan_bytes(W, H): cosine twiddles and eigenvalue terms,
// Bluestein's tables where a length takes that path, and FFTW's plans. Each pass call takes a
// scratch buffer of row_scratch_doubles(W, H) (the row passes) or column_scratch_doubles(W, H)
// (the column pass) doubles, which it uses and leaves undefined; the counts leave room for the
// passes to start their pieces on the 64-byte boundaries FFTW's plans were made for, whatever
// the buffer's own alignment. The passes allocate nothing.
//
// Thread safety. make_solve_plan may run on several threads at once, and beside any other FFTW
// planning in the process: FFTW's planner is serialised process-wide (see
// make_fftw_planner_thread_safe in solver/real_fft.h); destroying a plan goes through the same
// lock. A plan is never modified once made: any number of threads may run passes with one plan
// at once, each with its own scratch and on lines no other thread touches.
//
// Failures. make_solve_plan throws std::invalid_argument for a size below 1 and std::bad_alloc
// when memory or an FFTW plan is refused, leaving nothing allocated. The passes throw only
// std::invalid_argument, for a bad range.

#include <cstddef>

#include "solver/aligned_buffer.h"
#include "solver/line_loops.h"
#include "solver/real_fft.h"

// Where the pieces of one thread's row scratch lie, in doubles from its start.
struct row_scratch_layout {
  std::size_t permuted[2];  // W doubles each: a row's samples in the real FFT's order
  std::size_t spectrum[2];  // W / 2 + 1 complex values each
  std::size_t work;         // the row transform's work buffer
  std::size_t total;
};

// Where the pieces of one thread's column scratch lie, in doubles from its start.
struct column_scratch_layout {
  std::size_t block;         // up to 16 columns of block_stride doubles each
  std::size_t block_stride;  // H rounded up to a cache line
  std::size_t spectrum[2];   // H / 2 + 1 complex values each
  std::size_t work;          // the column transform's work buffer
  std::size_t total;
};

// Everything a W x H solve reads besides the plane: made by make_solve_plan, never written after.
struct solve_plan {
  std::size_t width = 0;
  std::size_t height = 0;
  real_fft row_fft;     // length W
  real_fft column_fft;  // length H
  double_buffer tables;
  std::size_t row_twiddles = 0;     // in tables: W / 2 + 1 cosines, then as many sines
  std::size_t column_twiddles = 0;  // in tables: H / 2 + 1 cosines, then as many sines
  std::size_t column_terms = 0;     // in tables: W eigenvalue terms, one per column
  std::size_t row_terms = 0;        // in tables: H eigenvalue terms, one per row
  double scale = 0.0;               // 4 W H: what a forward and a backward transform multiply by
  double screen = 0.0;              // lambda of make_solve_plan: 0 for the Poisson solve
  row_scratch_layout rows{};
  column_scratch_layout columns{};
  loop_set loops = loop_set::scalar;  // best_loop_set(); every set gives the same bits
};

// The pi the Laplacian's eigenvalues are formed with: the command's 3.14159265, which its results
// are defined by (a relative 1.1e-9 from pi, so about 2e-9 in the eigenvalues), or pi to double
// precision, for the double solve that must agree with an exact cosine-transform solve.
enum class eigenvalue_pi { command, exact };

// screen = lambda >= 0 makes solve_columns divide by (eigenvalue - lambda): the screened Poisson
// solve (Laplacian - lambda) f = rhs, whose coefficient [0][0] is divided too when lambda > 0.
// lambda is subtracted from the column terms, so lambda = 0 leaves every bit of the Poisson
// solve as it is; the DC eigenvalue (2 - lambda) - 2 is then exact to 2^-52, a relative error
// of 2^-52 / lambda, negligible for any lambda that changes a result. A negative or non-finite
// lambda is refused with std::invalid_argument.
solve_plan make_solve_plan(int width, int height, double screen = 0.0,
                           eigenvalue_pi pi = eigenvalue_pi::command);

// An upper bound on the bytes a plan of this size holds, FFTW's allocations included.
std::size_t solve_plan_bytes(int width, int height);
// Doubles of scratch one thread passes to forward_rows and backward_rows.
std::size_t row_scratch_doubles(int width, int height);
// Doubles of scratch one thread passes to solve_columns; 0 when H = 1 (a length-1 column's
// transforms are a scaling), and the scratch may then be null.
std::size_t column_scratch_doubles(int width, int height);

// Rows [first, first + count): in[i * in_stride + l], l < W, is the divergence of row first + i
// (doubles holding float values); out[i * out_stride + l] receives its REDFT10 coefficients.
// Strides >= W. in is only read; out may be in itself with the same stride (in place), and must
// otherwise not overlap it.
void forward_rows(const solve_plan& plan, std::size_t first, std::size_t count, const double* in,
                  std::size_t in_stride, double* out, std::size_t out_stride, double* scratch);

// Columns [first, first + count), in place: element [k][first + j] (k < H, j < count) is at
// columns[k * row_step + j * column_step], and the positions are distinct. For example:
//   the whole plane in memory (columns = plane + first):  row_step W,         column_step 1
//   the rows' segments as a block, H x count, row-major:  row_step >= count,  column_step 1
//   whole columns, each contiguous (after a transpose):   row_step 1,         column_step >= H
// The eigenvalues depend on the column's index in the plane, first + j.
void solve_columns(const solve_plan& plan, std::size_t first, std::size_t count, double* columns,
                   std::size_t row_step, std::size_t column_step, double* scratch);

// Rows [first, first + count): in[i * in_stride + l], l < W, holds row first + i after the
// column pass; out[i * out_stride + l] receives that row of the reconstruction, each value
// rounded to the output's type as it is stored. in is only read. Rows are taken a pair at a time
// in increasing order, and a pair's output is stored only once both its input rows have been
// read, so out may lie over in's storage as long as no output row overlaps an input row of a
// later pair: out == in with the same stride for doubles, or floats at the start of in's storage
// with a stride (in floats) at most twice in_stride. Calls running at once on other ranges read
// their own input, which this call's output must not overlap either.
void backward_rows(const solve_plan& plan, std::size_t first, std::size_t count, const double* in,
                   std::size_t in_stride, float* out, std::size_t out_stride, double* scratch);
void backward_rows(const solve_plan& plan, std::size_t first, std::size_t count, const double* in,
                   std::size_t in_stride, double* out, std::size_t out_stride, double* scratch);
