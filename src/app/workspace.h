#pragma once

// The run's workspace: one table of every plane and buffer a run holds, with its real element
// type and its count, row buffers and per-chunk scratch included. The size check sums the table
// and the run allocates from it, so the two cannot drift apart: a buffer the table does not
// list, or lists with another element type, cannot be allocated, and what a reader allocated is
// checked against its row. Whatever is not on the table is a few hundred bytes at most (names,
// headers, the solver's plans beyond its own allowance).
//
// Every function is a pure function of its arguments except weigh_run, which reads the limits
// the platform gives (platform/memory.h); all are safe from any thread. Tables are small vectors
// (under a dozen rows) that the caller owns.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "solver/aligned_buffer.h"

enum class run_kind {
  image8,     // a PGM with one-byte samples
  image16,    // a PGM with two-byte samples
  gradients,  // two PFM gradient fields
};

struct run_shape {
  run_kind kind = run_kind::image8;
  int width = 0;
  int height = 0;
  int threads = 1;           // as the run uses it: 1 to max_threads
  bool write_float = false;  // the image run also writes PFMs
};

enum class buffer_name {
  input_samples,   // the PGM raster; after the solve, the reconstruction's samples
  gx,              // horizontal gradients; in the image runs the reconstruction after the solve
  gy,              // vertical gradients; in the image runs the difference after the solve
  reconstruction,  // the gradient run's solver output, then shifted to minimum 0
  error_samples,   // the difference's samples
  image_rows,      // for each chunk of rows, the rows of the float image its gradients need
  chunk_minima,    // one float a chunk, for each minimum scan in turn
  pfm_pieces,      // a PFM's header and rows as the writer takes them; one file at a time
  solver_work,     // the solver's own work memory, allocated and released inside its call
  // The MPI program's rank (mpi_app/rank_workspace.h):
  work_plane,        // the rank's doubles of the solve, rows or columns; then its float planes
  edge_rows,         // the rows just outside the rank's slab, from its neighbours
  whole_raster,      // rank 0: a raster read from a stream or parsed (P2), before it is dealt
  transpose_buffer,  // FFTW-MPI's own buffer for an in-place transpose, made in its plan
  row_scratch,       // per row worker: the solver's row scratch and the divergence's rows
  column_scratch,    // per column worker: the solver's column scratch
  solve_plan,        // the solver's tables and FFTW plans, made inside make_solve_plan
};

// Who allocates a buffer: the run from the table, a reader once the check has passed, or the
// solver inside its call (counted, never allocated here).
enum class made_by { run, reader, solver };

struct workspace_buffer {
  buffer_name name;
  made_by maker;
  const std::type_info* element;  // static storage: typeid's
  std::size_t element_bytes;
  std::size_t count;  // elements; bytes = count x element_bytes
};

using workspace = std::vector<workspace_buffer>;

// A row of a table: count elements of T.
template <class T>
workspace_buffer table_row(buffer_name name, made_by maker, std::size_t count) {
  return {name, maker, &typeid(T), sizeof(T), count};
}

// The table of a run of this shape. Shapes below 1 x 1 give counts of 0; counts never wrap
// (at most INT_MAX^2 x 2, which a size_t holds).
workspace run_workspace(const run_shape& shape);

// The bytes the table adds up to, saturating at SIZE_MAX instead of wrapping.
std::size_t workspace_bytes(const workspace& table);

// workspace_bytes(run_workspace(shape)).
std::size_t run_bytes(const run_shape& shape);

// Whether a run fits in the memory the process may use, asked before anything is allocated.
// When it does not, needed and available are the figures of the limit that refuses it: the
// table's bytes against the memory that may become resident, or those bytes and the workers'
// stacks against the address space left (platform/memory.h), whichever leaves less; needed is
// SIZE_MAX when the sum saturated. A shape below 1 x 1 never fits.
struct memory_verdict {
  bool fits = true;
  std::size_t needed = 0;
  std::size_t available = 0;
};
memory_verdict weigh_run(const run_shape& shape);

// The same weighing for any table and a process with threads threads, its own among them.
memory_verdict weigh_workspace(const workspace& table, int threads);

// The table's row for name; throws std::logic_error when the table has none.
const workspace_buffer& find_buffer(const workspace& table, buffer_name name);

// Buffer name of the table, count elements of T left uninitialised (every pass writes each
// element before reading it, and a page is not resident until its first write). Throws
// std::logic_error when the table lists no such buffer for the run to make, or lists it with an
// element type other than T: a buffer allocated outside the table would escape the size check.
// std::bad_alloc when memory is refused.
template <class T>
std::unique_ptr<T[]> allocate(const workspace& table, buffer_name name) {
  const workspace_buffer& b = find_buffer(table, name);
  if (b.maker != made_by::run || *b.element != typeid(T)) {
    throw std::logic_error("a buffer the run's workspace does not list for the run to make");
  }
  return std::make_unique_for_overwrite<T[]>(b.count);
}

// The same for a buffer of doubles on a 64-byte boundary (solver/aligned_buffer.h), as the
// solver's scratch and FFTW's arrays must be.
inline double_buffer allocate_aligned(const workspace& table, buffer_name name) {
  const workspace_buffer& b = find_buffer(table, name);
  if (b.maker != made_by::run || *b.element != typeid(double)) {
    throw std::logic_error("a buffer the run's workspace does not list for the run to make");
  }
  return allocate_doubles(b.count);
}

// Throws std::logic_error unless the table lists name as made by a reader with count elements
// of T: what a reader allocated must be what the check counted.
template <class T>
void check_read_buffer(const workspace& table, buffer_name name, std::size_t count) {
  const workspace_buffer& b = find_buffer(table, name);
  if (b.maker != made_by::reader || *b.element != typeid(T) || b.count != count) {
    throw std::logic_error("a buffer read that the run's workspace counts otherwise");
  }
}
