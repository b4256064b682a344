#include "mpi_app/slab_solve.h"

#include <algorithm>
#include <new>

#include "cluster/collective.h"
#include "parallel/parallel_for.h"
#include "roundtrip/stages.h"

// The rows as the in-memory solve takes them (roundtrip/plane_solve.h's form_forward_rows and
// backward_float_rows, over each worker's share of the slab); whole columns a pair at a time after
// the transpose, or, on one rank, blocks of columns straight from the plane.

namespace {

// On one rank the columns are taken straight from the plane, a block of whole cache lines of
// each row at a time; even, so that chunks of blocks keep column pairs whole.
constexpr std::size_t chunk_columns = 16;

std::size_t pairs_of(std::ptrdiff_t lines) { return (static_cast<std::size_t>(lines) + 1) / 2; }

std::size_t row_workers(const plane_split& s, int threads) {
  return chunk_count(threads, pairs_of(s.rows.count));
}

// A one-row plane's columns need no scratch.
std::size_t column_workers(const plane_split& s, int ranks, int threads) {
  if (s.height == 1) return 0;
  if (ranks == 1) {
    return chunk_count(threads,
                       (static_cast<std::size_t>(s.width) + chunk_columns - 1) / chunk_columns);
  }
  return chunk_count(threads, pairs_of(s.columns.count));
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
  const std::size_t pairs = pairs_of(split.rows.count);

  // 1. The rows: divergence and forward transform.
  parallel_for(threads, pairs, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    double* scratch = row_scratch + chunk * layout.total;
    const std::size_t first = first_row + 2 * begin;
    if (source.start) {
      source.start(first, solve_row_window(scratch, layout, w), solve_row_extra(scratch, layout));
    }
    form_forward_rows(plan, source, first, first_row + std::min(2 * end, rows),
                      plane + 2 * begin * w, scratch, layout);
  });
  if (rows_formed) rows_formed();

  // 2. The columns, whole on the ranks that hold them.
  double* const column_scratch = h == 1 ? nullptr : solver.column_scratch.get();
  const auto column_scratch_of = [&](std::size_t chunk) {
    return column_scratch == nullptr ? nullptr
                                     : column_scratch + chunk * solver.column_worker_doubles;
  };
  if (ranks == 1) {
    parallel_for(threads, (w + chunk_columns - 1) / chunk_columns,
                 [&](std::size_t chunk, std::size_t begin, std::size_t end) {
                   const std::size_t first = begin * chunk_columns;
                   const std::size_t last = std::min(end * chunk_columns, w);
                   solve_columns(plan, first, last - first, plane + first, w, 1,
                                 column_scratch_of(chunk));
                 });
  } else {
    transpose(solver.to_columns);
    const auto first_column = static_cast<std::size_t>(split.columns.first);
    const auto columns = static_cast<std::size_t>(split.columns.count);
    parallel_for(threads, pairs_of(split.columns.count),
                 [&](std::size_t chunk, std::size_t begin, std::size_t end) {
                   const std::size_t j = 2 * begin;
                   const std::size_t count = std::min(2 * end, columns) - j;
                   solve_columns(plan, first_column + j, count, plane + j * h, 1, h,
                                 column_scratch_of(chunk));
                 });
    transpose(solver.to_rows);
  }

  // 3. The rows back, narrowed to float, and their minimum in index order.
  parallel_for(threads, pairs, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    const std::size_t i0 = 2 * begin;
    minima[chunk] = backward_float_rows(plan, first_row + i0, first_row + std::min(2 * end, rows),
                                        plane + i0 * w, row_scratch + chunk * layout.total);
  });
  float m = reconstruction_minimum_start;
  for (std::size_t c = 0; c < row_workers(split, threads); ++c) m = running_minimum(m, minima[c]);
  return combine_minima(comm, m, reconstruction_minimum_start);
}
