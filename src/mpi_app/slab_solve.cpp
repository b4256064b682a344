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

// Columns on one host are dealt in multiples of this: two cache lines of doubles.
constexpr std::ptrdiff_t shared_column_unit = 16;

std::ptrdiff_t shared_column_block(std::ptrdiff_t width, int ranks) {
  const std::ptrdiff_t b = (width + ranks - 1) / ranks;
  return (b + shared_column_unit - 1) / shared_column_unit * shared_column_unit;
}

// A piece of columns takes at most this many doubles of a rank's part of the window (32 MiB),
// and at most a sixteenth of the rank's share of the plane: enough columns for each of a rank's
// workers to take blocks of them, few enough rounds that their barriers cost little, and a window
// that adds no more to a rank's resident memory (its own part, and its rows' stretches of the
// others' parts) than an eighth of its plane, as FFTW-MPI's buffer does on 8 ranks.
constexpr std::size_t piece_doubles = std::size_t{1} << 22;
constexpr std::size_t plane_share_per_piece = 16;

// On one rank the columns are taken straight from the plane, in row-major blocks; on more, whole
// columns after the transpose, or row-major blocks of a piece in the window on one host.
std::size_t column_workers(const plane_split& s, int ranks, int threads) {
  const auto h = static_cast<std::size_t>(s.height);
  if (ranks == 1) {
    return solve_column_workers(threads, static_cast<std::size_t>(s.width), h,
                                column_layout::row_blocks);
  }
  return std::max(
      solve_column_workers(threads, static_cast<std::size_t>(s.columns.count), h,
                           column_layout::whole_columns),
      solve_column_workers(threads, slab_piece_columns(s, ranks), h, column_layout::row_blocks));
}

// One row worker's scratch, laid out as the in-memory solve's (roundtrip/plane_solve.h).
solve_row_scratch row_layout(const plane_split& s, std::size_t extra_floats) {
  return solve_row_scratch_layout(static_cast<std::size_t>(s.width),
                                  static_cast<std::size_t>(s.height), extra_floats);
}

}  // namespace

line_range shared_columns_of_rank(std::ptrdiff_t width, int ranks, int rank) {
  return block_of_rank(width, shared_column_block(width, ranks), rank);
}

std::size_t slab_piece_columns(const plane_split& split, int ranks) {
  const auto unit = static_cast<std::size_t>(shared_column_unit);
  const auto h = static_cast<std::size_t>(split.height);
  const std::size_t share = h * static_cast<std::size_t>(split.width) /
                            static_cast<std::size_t>(ranks) / plane_share_per_piece;
  const std::size_t units = std::max<std::size_t>(1, std::min(piece_doubles, share) / h / unit);
  return std::min(units * unit, static_cast<std::size_t>(shared_column_block(split.width, ranks)));
}

std::size_t slab_window_doubles(const plane_split& split, int ranks) {
  if (ranks == 1) return 0;
  return static_cast<std::size_t>(split.height) * separate_lines(slab_piece_columns(split, ranks));
}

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
  const std::size_t transposes = buffer - std::min(buffer, reused_bytes / sizeof(double));
  table->push_back(table_row<double>(buffer_name::transpose_buffer, made_by::solver, transposes));
  // On one host the window takes the transposes' place, which stay counted should it not be made.
  const std::size_t window = split.one_host ? slab_window_doubles(split, ranks) : 0;
  table->push_back(table_row<double>(buffer_name::column_window, made_by::solver,
                                     window - std::min(window, transposes)));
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
  if (ranks > 1 && split.one_host) {
    s.piece_columns = slab_piece_columns(split, ranks);
    s.window_doubles = slab_window_doubles(split, ranks);
    s.window = map_host_plane(comm, s.window_doubles * static_cast<std::size_t>(ranks));
  }
  if (ranks > 1 && !s.window) {
    s.to_columns = plan_rows_to_columns(comm, split, plane, plane);
    if (!s.to_columns) return false;
    s.to_rows = plan_columns_to_rows(comm, split, plane, plane);
    if (!s.to_rows) return false;
  }
  *solver = std::move(s);
  return true;
}

namespace {

// One round of the columns' movement on one host, on the rank's rows: the stretches of the
// pieces of round `back` copied home from every rank's part of the window (when back >= 0), then
// the stretches of round `out` copied into them (when out < rounds). Rows over the workers.
void move_pieces(const slab_solver& solver, const plane_split& split, int ranks, int threads,
                 double* plane, std::ptrdiff_t back, std::ptrdiff_t out, std::ptrdiff_t rounds) {
  const auto w = static_cast<std::size_t>(split.width);
  const auto first = static_cast<std::size_t>(split.rows.first);
  const std::size_t m = solver.piece_columns;
  const std::size_t stride = separate_lines(m);
  double* const window = solver.window.get();
  // Columns [c, c + n) of rank q's piece in the given round, n = 0 where it has none.
  const auto piece = [&](int q, std::ptrdiff_t round, std::size_t* c) {
    const line_range mine = shared_columns_of_rank(split.width, ranks, q);
    const auto done = static_cast<std::size_t>(round) * m;
    const auto count = static_cast<std::size_t>(mine.count);
    *c = static_cast<std::size_t>(mine.first) + done;
    return done >= count ? std::size_t{0} : std::min(m, count - done);
  };
  parallel_for(threads, static_cast<std::size_t>(split.rows.count),
               [&](std::size_t /*chunk*/, std::size_t begin, std::size_t end) {
                 for (int q = 0; q < ranks; ++q) {
                   double* part = window + static_cast<std::size_t>(q) * solver.window_doubles;
                   std::size_t c = 0;
                   if (back >= 0) {
                     const std::size_t n = piece(q, back, &c);
                     for (std::size_t i = begin; n > 0 && i < end; ++i) {
                       std::copy_n(part + (first + i) * stride, n, plane + i * w + c);
                     }
                   }
                   if (out < rounds) {
                     const std::size_t n = piece(q, out, &c);
                     for (std::size_t i = begin; n > 0 && i < end; ++i) {
                       std::copy_n(plane + i * w + c, n, part + (first + i) * stride);
                     }
                   }
                 }
               });
}

// A piece's columns [first, first + count) in the window, row-major blocks `stride` apart, handed
// to the rank's workers sixteen at a time (the row block solve_columns takes at once):
// solve_columns_split hands out 256 at a time, which of a piece of a few hundred columns leaves
// all but one or two workers idle (2 ranks x 4 threads at 16384^2: pieces of 256 columns, one
// worker solving each). The workers are the row-block workers of slab_piece_columns, whose
// scratch the solver holds.
void solve_piece(const slab_solver& solver, int threads, std::size_t first, std::size_t count,
                 double* part, std::size_t stride) {
  constexpr std::size_t unit = 16;
  const solve_plan& plan = solver.plan;
  parallel_pieces(threads, (count + unit - 1) / unit, 1,
                  [&](std::size_t worker, std::size_t begin, std::size_t end) {
                    const std::size_t j = begin * unit;
                    const std::size_t n = std::min(end * unit, count) - j;
                    double* own = plan.height == 1 ? nullptr
                                                   : solver.column_scratch.get() +
                                                         worker * solver.column_worker_doubles;
                    solve_columns(plan, first + j, n, part + j, stride, 1, own);
                  });
}

// The columns on one host: every rank's columns a piece at a time through the window.
void solve_columns_on_host(MPI_Comm comm, const slab_solver& solver, const plane_split& split,
                           int ranks, int threads, double* plane) {
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  const std::size_t m = solver.piece_columns;
  const std::size_t stride = separate_lines(m);
  const auto block = static_cast<std::size_t>(shared_column_block(split.width, ranks));
  const auto rounds = static_cast<std::ptrdiff_t>((block + m - 1) / m);
  const line_range mine = shared_columns_of_rank(split.width, ranks, rank);
  double* const part = solver.window.get() + static_cast<std::size_t>(rank) * solver.window_doubles;
  for (std::ptrdiff_t round = 0; round < rounds; ++round) {
    move_pieces(solver, split, ranks, threads, plane, round - 1, round, rounds);
    // Every rank's stretches of this round's pieces are in place before any is solved, and
    // every piece is solved before any rank copies it home.
    host_barrier(comm);
    const std::size_t done = static_cast<std::size_t>(round) * m;
    const auto count = static_cast<std::size_t>(mine.count);
    if (done < count) {
      solve_piece(solver, threads, static_cast<std::size_t>(mine.first) + done,
                  std::min(m, count - done), part, stride);
    }
    host_barrier(comm);
  }
  move_pieces(solver, split, ranks, threads, plane, rounds - 1, rounds, rounds);
}

}  // namespace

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
  } else if (solver.window) {
    solve_columns_on_host(comm, solver, split, ranks, threads, plane);
  } else {
    const transpose_buffer_reuse buffer(slab_transpose_buffer_doubles(split, ranks), threads);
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
