#include "mpi_app/slab_solve.h"

#include <algorithm>
#include <new>

#include "cluster/collective.h"
#include "parallel/parallel_for.h"
#include "roundtrip/stages.h"
#include "solver/gradients.h"

// Rows two at a time with their divergence formed just before their transform, while it is in
// cache; whole columns a pair at a time after the transpose (or, on one rank, blocks of columns
// straight from the plane); the backward rows narrowed into the first halves of their own rows,
// so that no chunk's output reaches another chunk's input.

namespace {

// On one rank the columns are taken straight from the plane, a block of whole cache lines of
// each row at a time; even, so that chunks of blocks keep column pairs whole.
constexpr std::size_t chunk_columns = 16;

// Rows are formed and transformed a pair at a time, or for narrow planes as many pairs as fill
// 64 KiB (an eighth of an L2 cache), so that a narrow plane's rows cost few calls.
constexpr std::size_t batch_doubles = 8192;
std::size_t batch_rows(std::size_t w) {
  const std::size_t pairs = batch_doubles / std::max(w, doubles_per_line) / 2;
  return 2 * std::max<std::size_t>(pairs, 1);
}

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

// One row worker's scratch: the solver's, then the divergence's window (two rows each of gx and
// gy, as floats), then the source's floats.
struct row_worker_layout {
  std::size_t window;  // doubles from the start
  std::size_t extra;
  std::size_t total;
};

row_worker_layout row_layout(const plane_split& s, std::size_t extra_floats) {
  const auto w = static_cast<std::size_t>(s.width);
  row_worker_layout r{};
  r.window =
      round_to_line(row_scratch_doubles(static_cast<int>(s.width), static_cast<int>(s.height)));
  r.extra = r.window + round_to_line(2 * w);
  r.total = r.extra + round_to_line((extra_floats + 1) / 2);
  return r;
}

// FFTW-MPI's in-place transpose keeps a buffer of one block of rows by one block of columns.
std::size_t transpose_buffer_doubles(const plane_split& s, int ranks) {
  if (ranks == 1) return 0;
  return static_cast<std::size_t>(s.row_block) * static_cast<std::size_t>(s.column_block);
}

}  // namespace

void append_slab_solve_buffers(workspace* table, const plane_split& split, int ranks, int threads,
                               std::size_t extra_floats) {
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
  table->push_back(table_row<double>(buffer_name::transpose_buffer, made_by::solver,
                                     transpose_buffer_doubles(split, ranks)));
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
                 double* plane, const divergence_source& source, float* minima) {
  int ranks = 1;
  MPI_Comm_size(comm, &ranks);
  const solve_plan& plan = solver.plan;
  const std::size_t w = plan.width;
  const std::size_t h = plan.height;
  const auto first_row = static_cast<std::size_t>(split.rows.first);
  const auto rows = static_cast<std::size_t>(split.rows.count);
  const row_worker_layout layout = row_layout(split, source.extra_floats);
  double* const row_scratch = solver.row_scratch.get();
  const std::size_t pairs = pairs_of(split.rows.count);

  // 1. The rows: divergence and forward transform.
  const std::size_t batch = batch_rows(w);
  parallel_for(threads, pairs, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    double* scratch = row_scratch + chunk * layout.total;
    auto* window_floats = reinterpret_cast<float*>(scratch + layout.window);
    const divergence_window window{window_floats, window_floats + 2 * w};
    auto* extra = reinterpret_cast<float*>(scratch + layout.extra);
    const std::size_t i_end = std::min(2 * end, rows);
    if (source.start) source.start(first_row + 2 * begin, window, extra);
    // Batches start at even rows: the chunk does, and a batch is an even count of rows unless it
    // ends at the slab's last row, which is then the plane's.
    for (std::size_t i0 = 2 * begin; i0 < i_end; i0 += batch) {
      const std::size_t lines = std::min(batch, i_end - i0);
      for (std::size_t i = i0; i < i0 + lines; ++i) {
        const std::size_t k = first_row + i;
        source.row(k, window, extra);
        // divergence_row reads gx's row k and gy's rows k - 1 and k: in the window they are rows
        // 1 and 0 and 1 (row 0 and 0 for k = 0), and the field's last row is the window's own
        // last row exactly when k is the plane's last row.
        const std::size_t at = k == 0 ? 0 : 1;
        divergence_row(window.gx, window.gy, w, at + (k + 1 == h ? 1 : 2), at, plane + i * w);
        if (k > 0 && k + 1 < h) std::copy_n(gy_slot(window, k, w), w, gy_above_slot(window));
      }
      forward_rows(plan, first_row + i0, lines, plane + i0 * w, w, plane + i0 * w, w, scratch);
    }
  });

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
  const float_rows out = first_float_plane(plane, w);
  parallel_for(threads, pairs, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    const std::size_t i0 = 2 * begin;
    const std::size_t i_end = std::min(2 * end, rows);
    double* scratch = row_scratch + chunk * layout.total;
    backward_rows(plan, first_row + i0, i_end - i0, plane + i0 * w, w, out.row(i0), out.stride,
                  scratch);
    float m = reconstruction_minimum_start;
    for (std::size_t i = i0; i < i_end; ++i) m = plane_minimum(out.row(i), w, m);
    minima[chunk] = m;
  });
  float m = reconstruction_minimum_start;
  for (std::size_t c = 0; c < row_workers(split, threads); ++c) m = running_minimum(m, minima[c]);
  return combine_minima(comm, m, reconstruction_minimum_start);
}
