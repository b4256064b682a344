#include "mpi_app/slab_solve.h"

#include <algorithm>
#include <new>

#include "cluster/collective.h"
#include "mpi_app/rank_workspace.h"
#include "parallel/parallel_for.h"
#include "roundtrip/stages.h"

// The passes driven as the in-memory solve drives them (roundtrip/plane_solve.h), over the rank's
// rows; whole columns a pair at a time after the transpose, or, on one rank, blocks of columns
// straight from the plane.

namespace {

std::size_t row_workers(const plane_split& s, int threads) {
  return solve_row_workers(threads, static_cast<std::size_t>(s.rows.count));
}

// On one rank the columns are taken straight from the plane, in row-major blocks; on more, whole
// columns after the transpose.
std::size_t column_workers(const plane_split& s, int ranks, int threads) {
  const auto h = static_cast<std::size_t>(s.height);
  if (ranks == 1) {
    return solve_column_workers(threads, static_cast<std::size_t>(s.width), h,
                                column_layout::row_blocks);
  }
  return solve_column_workers(threads, static_cast<std::size_t>(s.columns.count), h,
                              column_layout::whole_columns);
}

// One row worker's scratch, laid out as the in-memory solve's (roundtrip/plane_solve.h).
solve_row_scratch row_layout(const plane_split& s, std::size_t extra_floats) {
  return solve_row_scratch_layout(static_cast<std::size_t>(s.width),
                                  static_cast<std::size_t>(s.height), extra_floats);
}

}  // namespace

std::size_t slab_transpose_buffer_doubles(const plane_split& split, int ranks) {
  if (ranks == 1) return 0;
  return static_cast<std::size_t>(split.row_block) * static_cast<std::size_t>(split.column_block);
}

void append_slab_solve_buffers(workspace* table, const plane_split& split, int ranks, int threads,
                               std::size_t extra_floats, std::size_t reused_bytes) {
  const int w = static_cast<int>(split.width);
  const int h = static_cast<int>(split.height);
  table->push_back(
      table_row<double>(buffer_name::row_scratch, made_by::caller,
                        row_workers(split, threads) * row_layout(split, extra_floats).total));
  table->push_back(
      table_row<double>(buffer_name::column_scratch, made_by::caller,
                        column_workers(split, ranks, threads) * column_scratch_doubles(w, h)));
  table->push_back(
      table_row<std::byte>(buffer_name::solve_plan, made_by::solver, solve_plan_bytes(w, h)));
  const std::size_t buffer = slab_transpose_buffer_doubles(split, ranks);
  table->push_back(table_row<double>(buffer_name::transpose_buffer, made_by::solver,
                                     buffer - std::min(buffer, reused_bytes / sizeof(double))));
}

std::size_t slab_solve_minimum_chunks(const plane_split& split, int threads) {
  return std::max<std::size_t>(row_workers(split, threads), 1);
}

bool make_slab_solver(MPI_Comm comm, const plane_split& split, const workspace& table,
                      double* plane, slab_solver* solver) {
  int ranks = 1;
  MPI_Comm_size(comm, &ranks);
  const int w = static_cast<int>(split.width);
  const int h = static_cast<int>(split.height);
  slab_solver s;
  int made = 1;
  try {
    s.plan = make_solve_plan(w, h);
    s.row_scratch = allocate_aligned(table, buffer_name::row_scratch);
    s.column_scratch = allocate_aligned(table, buffer_name::column_scratch);
  } catch (const std::bad_alloc&) {
    made = 0;
  }
  int everywhere = 0;
  MPI_Allreduce(&made, &everywhere, 1, MPI_INT, MPI_MIN, comm);
  if (everywhere == 0) return false;
  s.column_worker_doubles = column_scratch_doubles(w, h);
  if (ranks > 1) {
    s.to_columns = plan_rows_to_columns(comm, split, plane, plane);
    if (!s.to_columns) return false;
    s.to_rows = plan_columns_to_rows(comm, split, plane, plane);
    if (!s.to_rows) return false;
  }
  *solver = std::move(s);
  return true;
}

float solve_slab(MPI_Comm comm, const slab_solver& solver, const plane_split& split, int threads,
                 double* plane, const divergence_source& source, float* minima,
                 const std::function<void()>& rows_formed) {
  int ranks = 1;
  MPI_Comm_size(comm, &ranks);
  const solve_plan& plan = solver.plan;
  const std::size_t w = plan.width;
  const std::size_t h = plan.height;
  const auto first_row = static_cast<std::size_t>(split.rows.first);
  const auto rows = static_cast<std::size_t>(split.rows.count);
  const solve_row_scratch layout = row_layout(split, source.extra_floats);
  double* const row_scratch = solver.row_scratch.get();

  // 1. The rows: divergence and forward transform.
  forward_rows_split(plan, threads, source, first_row, first_row + rows, plane, row_scratch,
                     layout);
  if (rows_formed) rows_formed();

  // 2. The columns, whole on the ranks that hold them.
  double* const scratch = solver.column_scratch.get();
  if (ranks == 1) {
    solve_columns_split(plan, threads, column_layout::row_blocks, 0, w, plane, w, 1, scratch,
                        solver.column_worker_doubles);
  } else {
    transpose(solver.to_columns);
    solve_columns_split(plan, threads, column_layout::whole_columns,
                        static_cast<std::size_t>(split.columns.first),
                        static_cast<std::size_t>(split.columns.count), plane, 1, h, scratch,
                        solver.column_worker_doubles);
    transpose(solver.to_rows);
  }

  // 3. The rows back, narrowed to float, and their minimum in index order.
  const float m = backward_rows_split(plan, threads, first_row, first_row + rows, plane,
                                      row_scratch, layout.total, minima);
  return combine_minima(comm, m, reconstruction_minimum_start);
}
