#pragma once

// A run's workspace: one table of every plane and buffer a round trip holds, with its real
// element type and its count, per-thread scratch included. The size check sums the table and the
// buffers are allocated from it, so the two cannot drift apart: a buffer the table does not list,
// or lists with another element type or another maker, cannot be allocated. The command's runs,
// GradSolve-mpi's ranks and the library's calls each weigh, by weigh_workspace, the very table
// they allocate from. The drivers (roundtrip/image_round_trip.h, roundtrip/field_round_trip.h,
// roundtrip/gradient_solve.h, outofcore/working_set.h) give their tables; a caller appends the
// rows of its own layer (the command's PFM row lists) before it weighs the whole. Whatever is on
// no table is a few hundred bytes at most (names, headers, thread handles, the solver's plans
// beyond their allowance).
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

// A buffer's name on a table: a tag object, told apart by its address. Each layer declares the
// tags of its own buffers beside its table, in namespace buffer_name (this one the round trip's;
// the command's in app/workspace.h, out of core's in outofcore/working_set.h, an MPI rank's in
// mpi_app/rank_workspace.h), so that no layer names another's buffers and any layer can add rows
// to a table it is given.
struct buffer_tag {
  const char* what;  // for a reader of the code and a debugger: what the buffer holds
};

namespace buffer_name {
// The PGM raster; after the pass, the reconstruction's samples.
inline constexpr buffer_tag input_samples{"input samples"};
// The difference's samples.
inline constexpr buffer_tag error_samples{"error samples"};
// W x H doubles: the solve's plane, then two float planes in its rows.
inline constexpr buffer_tag work_plane{"work plane"};
// A gradient field kept whole because its file cannot be read twice (a pipe): W x H floats
// each; an MPI rank's slab of each field.
inline constexpr buffer_tag gx_field{"gx field"};
inline constexpr buffer_tag gy_field{"gy field"};
// Rows of one field as the residual rereads them from its file.
inline constexpr buffer_tag field_rows{"field rows"};
// One float a chunk, for each minimum scan in turn.
inline constexpr buffer_tag chunk_minima{"chunk minima"};
// A counter a chunk of the conversion pass, which the sum follows.
inline constexpr buffer_tag pass_progress{"pass progress"};
// Per row worker: the solver's row scratch and the divergence's rows.
inline constexpr buffer_tag row_scratch{"row scratch"};
// Per column worker: the solver's column scratch.
inline constexpr buffer_tag column_scratch{"column scratch"};
// The solver's tables and FFTW plans, made inside make_solve_plan.
inline constexpr buffer_tag solve_plan{"solve plan"};
}  // namespace buffer_name

// Who allocates a buffer: the driver's caller (the command, a library wrapper) before the call,
// the driver inside its call, or the solver's plan (counted, never allocated from the table).
enum class made_by { caller, driver, solver };

struct workspace_buffer {
  const buffer_tag* name;
  made_by maker;
  const std::type_info* element;  // static storage: typeid's
  std::size_t element_bytes;
  std::size_t count;  // elements; bytes = count x element_bytes
};

using workspace = std::vector<workspace_buffer>;

template <class T>
workspace_buffer table_row(const buffer_tag& name, made_by maker, std::size_t count) {
  return {&name, maker, &typeid(T), sizeof(T), count};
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
const workspace_buffer& find_buffer(const workspace& table, const buffer_tag& name);

// Throws std::logic_error unless the table lists name as made by maker with elements of T.
template <class T>
const workspace_buffer& checked_row(const workspace& table, const buffer_tag& name, made_by maker) {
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
std::unique_ptr<T[]> allocate(const workspace& table, const buffer_tag& name,
                              made_by maker = made_by::caller) {
  const workspace_buffer& b = checked_row<T>(table, name, maker);
  auto p = std::make_unique_for_overwrite<T[]>(b.count);
  advise_huge_pages(p.get(), b.count * sizeof(T));
  return p;
}

// The same for doubles on a 64-byte boundary (allocate_doubles in solver/aligned_buffer.h), as
// the solver's pass scratch and the arrays of FFTW's plans must start.
inline double_buffer allocate_aligned(const workspace& table, const buffer_tag& name,
                                      made_by maker = made_by::caller) {
  return allocate_doubles(checked_row<double>(table, name, maker).count);
}
