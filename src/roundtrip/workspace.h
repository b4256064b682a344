#pragma once

// A run's workspace: one table of every plane and buffer a round trip holds, with its real
// element type and its count, per-thread scratch included. The size check sums the table and the
// buffers are allocated from it, so the two cannot drift apart: a buffer the table does not list,
// or lists with another element type or another maker, cannot be allocated. The drivers
// (roundtrip/image_trip.h, roundtrip/field_trip.h) give their tables; a caller may append rows of
// its own (the command's PFM row lists) before it weighs the whole. Whatever is on no table is a
// few hundred bytes at most (names, headers, thread handles, the solver's plans beyond their
// allowance).
//
// Every function is a pure function of its arguments except weigh_workspace, which reads the
// limits the platform gives (platform/memory.h); all are safe from any thread. Tables are small
// vectors (about a dozen rows) that the caller owns.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "solver/aligned_buffer.h"

enum class buffer_name {
  input_samples,   // the PGM raster; after the pass, the reconstruction's samples
  error_samples,   // the difference's samples
  work_plane,      // W x H doubles: the solve's plane, then two float planes in its rows
  gx_field,        // a gradient field kept whole because its file cannot be read twice
  gy_field,        //   (a pipe): W x H floats each; an MPI rank's slab of each field
  field_rows,      // rows of one field as the residual rereads them from its file
  chunk_minima,    // one float a chunk, for each minimum scan in turn
  pass_progress,   // a counter a chunk of the conversion pass, which the sum follows
  row_scratch,     // per row worker: the solver's row scratch and the divergence's rows
  column_scratch,  // per column worker: the solver's column scratch
  solve_plan,      // the solver's tables and FFTW plans, made inside make_solve_plan
  pfm_pieces,      // a PFM's header and rows as the writer takes them, a list per PFM
  // The MPI program's rank (mpi_app/rank_workspace.h):
  edge_rows,         // the rows just outside the rank's slab, from its neighbours
  whole_raster,      // rank 0: a raster read from a stream or parsed (P2), before it is dealt
  transpose_buffer,  // FFTW-MPI's own buffer for an in-place transpose, made in its plan
  // Out of core (outofcore/working_set.h):
  stream_slots,  // the slabs of rows and blocks of columns read, worked and written
};

// Who allocates a buffer: the driver's caller (the command, a library wrapper) before the call,
// the driver inside its call, or the solver's plan (counted, never allocated from the table).
enum class made_by { caller, driver, solver };

struct workspace_buffer {
  buffer_name name;
  made_by maker;
  const std::type_info* element;  // static storage: typeid's
  std::size_t element_bytes;
  std::size_t count;  // elements; bytes = count x element_bytes
};

using workspace = std::vector<workspace_buffer>;

template <class T>
workspace_buffer table_row(buffer_name name, made_by maker, std::size_t count) {
  return {name, maker, &typeid(T), sizeof(T), count};
}

// The bytes the table adds up to, saturating at SIZE_MAX instead of wrapping.
std::size_t workspace_bytes(const workspace& table);

// Whether a workspace fits in the memory the process may use, asked before anything is
// allocated. When it does not, needed and available are the figures of the limit that refuses
// it: the table's bytes against the memory that may become resident, or those bytes and the
// workers' stacks (threads of them, parallel/parallel_for.h) against the address space left,
// whichever leaves less; needed is SIZE_MAX when the sum saturated.
struct memory_verdict {
  bool fits = true;
  std::size_t needed = 0;
  std::size_t available = 0;
};
memory_verdict weigh_workspace(const workspace& table, int threads);

// The table's row for name; throws std::logic_error when the table has none.
const workspace_buffer& find_buffer(const workspace& table, buffer_name name);

// Throws std::logic_error unless the table lists name as made by maker with elements of T.
template <class T>
const workspace_buffer& checked_row(const workspace& table, buffer_name name, made_by maker) {
  const workspace_buffer& b = find_buffer(table, name);
  if (b.maker != maker || *b.element != typeid(T)) {
    throw std::logic_error("a buffer the workspace does not list for this maker and type");
  }
  return b;
}

// Buffer name of the table, count elements of T left uninitialised (every pass writes each
// element before reading it, and a page is not resident until its first write); buffers of 8 MiB
// and more are advised onto transparent huge pages, whose first touch and release cost a
// five-hundredth of small pages'. Throws std::logic_error as checked_row does: a buffer
// allocated outside the table would escape the size check. std::bad_alloc when memory is refused.
template <class T>
std::unique_ptr<T[]> allocate(const workspace& table, buffer_name name,
                              made_by maker = made_by::caller) {
  const workspace_buffer& b = checked_row<T>(table, name, maker);
  auto p = std::make_unique_for_overwrite<T[]>(b.count);
  advise_huge_pages(p.get(), b.count * sizeof(T));
  return p;
}

// The same for doubles on a 64-byte boundary (allocate_doubles in solver/aligned_buffer.h), as
// the solver's pass scratch and the arrays of FFTW's plans must start.
inline double_buffer allocate_aligned(const workspace& table, buffer_name name,
                                      made_by maker = made_by::caller) {
  return allocate_doubles(checked_row<double>(table, name, maker).count);
}
