#include "mpi_app/rank_file_store.h"

#include <mpi.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <functional>
#include <new>
#include <optional>
#include <vector>

#include "app/messages.h"
#include "app/output_list.h"
#include "app/report.h"
#include "app/run_planning.h"
#include "cluster/collective.h"
#include "cluster/rank_writes.h"
#include "codecs/pfm_rows.h"
#include "files/scratch.h"
#include "mpi_app/rank_slab.h"
#include "mpi_app/rank_workspace.h"
#include "mpi_app/slab_outputs.h"
#include "netpbm/input.h"
#include "netpbm/pgm.h"
#include "outofcore/field_out_of_core.h"
#include "outofcore/geometry.h"
#include "outofcore/pipeline.h"
#include "outofcore/plane_file.h"
#include "outofcore/solve_passes.h"
#include "parallel/parallel_for.h"
#include "roundtrip/image_round_trip.h"
#include "roundtrip/plane_solve.h"
#include "roundtrip/stages.h"

namespace buffer_name {
// A piece's columns of the rank's rows, as its file holds them: rows x P n doubles.
inline constexpr buffer_tag piece_rows{"piece rows"};
// The rank's n columns of a piece, whole: H x n doubles, row-major (none on one rank, which
// solves them where they were read).
inline constexpr buffer_tag piece_columns{"piece columns"};
}  // namespace buffer_name

namespace {

// MPI_Alltoallw counts its displacements in int bytes: a piece's buffers stay below this.
constexpr std::size_t most_piece_bytes = INT_MAX;

std::size_t rows_of(const plane_split& split) { return static_cast<std::size_t>(split.rows.count); }

// Bytes of the two piece buffers for n columns a rank.
std::size_t piece_bytes(const plane_split& split, int ranks, std::size_t n) {
  const auto p = static_cast<std::size_t>(ranks);
  const std::size_t sent = rows_of(split) * p * n;
  const std::size_t whole = ranks == 1 ? 0 : static_cast<std::size_t>(split.height) * n;
  return (sent + whole) * sizeof(double);
}

workspace rank_file_workspace(const out_of_core_shape& shape, const out_of_core_layout& layout,
                              const plane_split& split, int ranks, std::size_t n) {
  workspace t = out_of_core_workspace(shape, layout);
  const auto p = static_cast<std::size_t>(ranks);
  t.push_back(table_row<double>(buffer_name::piece_rows, made_by::caller,
                                std::max<std::size_t>(rows_of(split) * p * n, 1)));
  t.push_back(table_row<double>(buffer_name::piece_columns, made_by::caller,
                                ranks == 1 ? 1 : static_cast<std::size_t>(split.height) * n));
  // A byte a stretch of the rank's rows: the sum reads back only the rows with differences.
  t.push_back(table_row<std::uint8_t>(
      buffer_name::zero_stretches, made_by::caller,
      std::max<std::size_t>(
          rows_of(split) * zero_stretches_per_row(static_cast<std::size_t>(split.width)), 1)));
  return t;
}

// The line of the lowest rank whose code is not 0, printed on rank 0; whether there was one.
bool ended_on_some_rank(const ranks& r, int code, const std::string& line) {
  const agreed_status agreed = agree_status(r.comm, code);
  if (agreed.code == 0) return false;
  std::uint64_t length = line.size();
  MPI_Bcast(&length, 1, MPI_UINT64_T, agreed.rank, r.comm);
  std::string text = r.rank == agreed.rank ? line : std::string(length, '\0');
  MPI_Bcast(text.data(), static_cast<int>(length), MPI_CHAR, agreed.rank, r.comm);
  print_on_root(r, text);
  return true;
}

// Thrown on every rank at once when the run ends on some rank's failure, its line printed.
struct rank_run_ended {};

void end_if_failed(const ranks& r, const std::string& line) {
  if (ended_on_some_rank(r, line.empty() ? 0 : 1, line)) throw rank_run_ended{};
}

// Thrown by a read again that does not give what the first read gave.
struct input_changed_here {
  int error = 0;
};

struct rank_file_store {
  rank_file_store(const ranks& rs, const rank_file_image& im, const plane_split& sp,
                  const rank_file_plan& pl, const std::string& scratch_dir,
                  const image_stage_hooks& h)
      : r(rs), image(im), split(sp), plan(pl), dir(scratch_dir), hooks(h) {}

  const ranks& r;
  const rank_file_image& image;
  const plane_split& split;
  const rank_file_plan& plan;
  const std::string& dir;
  const image_stage_hooks& hooks;
  const rank_file_coded* coded = nullptr;  // a coded image's channels, else the PGM raster
  const rank_file_field* field = nullptr;  // or a gradient field's two PFMs
  input_file gx_file;                      // the field's, opened on every rank
  input_file gy_file;
  std::unique_ptr<row_source> gx_rows;
  std::unique_ptr<row_source> gy_rows;
  int channel = 0;             // the coded image's channel in the store
  float dealt_minimum = 0.0f;  // a dealt channel's minimum over the rank's rows
  std::FILE* input = nullptr;
  input_file own_input;  // the input opened here, off rank 0
  pgm_image header;      // what read_pgm_rows needs of it
  scratch_file scratch;
  std::optional<solve_setup> setup;
  double_buffer piece_rows;
  double_buffer piece_columns;
  std::unique_ptr<std::uint8_t[]> zero_marks;  // zero_stretches, row k's at k x its count
  pgm_read first_read = pgm_read::complete;    // this rank's
  pgm_read agreed_read = pgm_read::complete;   // the run's: the first in row order
  std::vector<slab_output> outputs;
  std::vector<slab_output_written> written;

  const solve_context& c() const { return setup->context; }

  // The file holds sub-slab s's plane rows in its place, [first x W, end x W) doubles, as tiles,
  // one a piece of the column pass (plan.piece_columns x ranks columns, the last one short) in
  // column order, each its rows' segments of the piece back to back: the column pass moves a
  // tile a call, where a row-major plane would take a call for each row's segment.
  std::size_t piece_width() const { return plan.piece_columns * static_cast<std::size_t>(r.count); }
  std::uint64_t tile_at(std::size_t slab, std::size_t base) const {
    const slab_geometry& g = c().g;
    const std::size_t first = g.slab_first(slab);
    return plane_bytes(w(), first) +
           static_cast<std::uint64_t>(g.slab_end(slab) - first) * base * sizeof(double);
  }

  // Sub-slab s's rows between the slot (row-major, W doubles a row) and their tiles.
  void move_slab_rows(std::size_t slab, std::byte* slot, bool reading) const {
    const slab_geometry& g = c().g;
    const std::size_t count = g.slab_end(slab) - g.slab_first(slab);
    double* const rows = slot_plane(slot);
    for (std::size_t base = 0; base < w(); base += piece_width()) {
      const std::size_t bytes = std::min(piece_width(), w() - base) * sizeof(double);
      if (reading) {
        read_plane_pieces(*c().scratch, tile_at(slab, base), rows + base, bytes,
                          w() * sizeof(double), count);
      } else {
        write_plane_pieces(*c().scratch, tile_at(slab, base), rows + base, bytes,
                           w() * sizeof(double), count);
      }
    }
  }
  // A coded channel's output samples of the rank's row k after the plane: the reconstruction's
  // (which 0) or the difference's (which 1).
  std::uint64_t output_samples_at(int which, std::size_t k) const {
    return plane_bytes(w(), rows_of(split)) +
           (static_cast<std::uint64_t>(which) * rows_of(split) + k) * row_bytes();
  }
  // A dealt channel's rows held in the file: the rank's and a row either side, [lo, hi).
  line_range dealt_rows() const {
    if (coded == nullptr || !coded->dealt || rows_of(split) == 0) return {0, 0};
    const std::size_t lo = first_row() == 0 ? 0 : first_row() - 1;
    const std::size_t hi = std::min(first_row() + rows_of(split) + 1, h());
    return {static_cast<std::ptrdiff_t>(lo), static_cast<std::ptrdiff_t>(hi - lo)};
  }
  std::uint64_t dealt_row_at(std::size_t k) const {
    return output_samples_at(2, 0) +
           static_cast<std::uint64_t>(k - static_cast<std::size_t>(dealt_rows().first)) *
               row_bytes();
  }
  std::uint64_t scratch_bytes() const {
    if (coded == nullptr) return plane_bytes(w(), rows_of(split));
    return output_samples_at(2, 0) + static_cast<std::uint64_t>(dealt_rows().count) * row_bytes();
  }

  std::size_t w() const { return static_cast<std::size_t>(image.width); }
  std::size_t h() const { return static_cast<std::size_t>(image.height); }
  std::size_t first_row() const { return static_cast<std::size_t>(split.rows.first); }
  std::size_t row_bytes() const { return w() * static_cast<std::size_t>(image.sample_bytes); }
  std::byte* samples_of(std::byte* slot) const { return slot + c().slot.samples; }

  // Image rows [first, first + count) into rows; the outcome, *error a failed read's errno.
  pgm_read read_rows(std::size_t first, std::size_t count, std::uint8_t* rows, int* error) const {
    *error = 0;
    if (coded != nullptr && coded->dealt) {
      read_plane(*c().scratch, dealt_row_at(first), rows, count * row_bytes());
      return pgm_read::complete;
    }
    if (coded != nullptr) return coded->read(first, count, rows, error);
    if (input == nullptr) return pgm_read::cannot_read;
    return read_pgm_rows(input, header, first, count, rows, error);
  }

  // The same rows again, as the first read gave them, or input_changed_here.
  void read_again(std::size_t first, std::size_t count, std::uint8_t* rows) const {
    int error = 0;
    const pgm_read got = read_rows(first, count, rows, &error);
    if (got == pgm_read::cannot_read || got == pgm_read::invalid_raster ||
        (got == pgm_read::short_raster && first_read == pgm_read::complete)) {
      throw input_changed_here{error};
    }
  }

  // The line a local pass's failure ends the run with.
  std::string failure_line(const std::function<void()>& pass) const {
    try {
      pass();
    } catch (const scratch_failure& f) {
      return scratch_failure_text(dir.c_str(), f.status);
    } catch (const field_changed& changed) {
      return field->line(changed.which, changed.status);
    } catch (const input_changed_here& changed) {
      if (coded != nullptr) return coded->changed;
      pgm_status s;
      s.kind = pgm_read::cannot_read;
      s.error = changed.error;
      return pgm_read_text(image.path.c_str(), s, memory_verdict{});
    }
    return {};
  }
};

// The input, the scratch file and the buffers, on every rank or on none.
bool open_store(rank_file_store* s, std::FILE* root_file) {
  const rank_file_image& im = s->image;
  s->header.width = im.width;
  s->header.height = im.height;
  s->header.sample_bytes = im.sample_bytes;
  s->header.raster_offset = static_cast<std::size_t>(im.raster_offset);
  int error = 0;
  if (s->field != nullptr) {
    // Both fields' row sources, opened on every rank for reads by position.
    s->gx_file = open_input(im.path.c_str(), &error);
    if (s->gx_file) s->gy_file = open_input(s->field->gy_path.c_str(), &error);
    if (s->gy_file) {
      s->gx_rows = pfm_rows(s->gx_file.get(), s->field->gx);
      s->gy_rows = pfm_rows(s->gy_file.get(), s->field->gy);
    }
  } else if (s->coded != nullptr) {
    // The caller's row sources read the coded image.
  } else if (s->r.root()) {
    s->input = root_file;
  } else {
    s->own_input = open_input(im.path.c_str(), &error);
    s->input = s->own_input.get();
  }
  pgm_status opened;
  opened.error = error;
  const bool open = s->field != nullptr   ? s->gy_rows != nullptr
                    : s->coded != nullptr ? true
                                          : s->input != nullptr;
  opened.width = im.width;
  opened.height = im.height;
  const std::string unopened =
      s->field == nullptr
          ? pgm_read_text(im.path.c_str(), opened, memory_verdict{})
          : s->field->line(s->gx_file ? field_component::gy : field_component::gx,
                           {pfm_read::cannot_read, error, "", im.width, im.height, 0, 0});
  if (ended_on_some_rank(s->r, open ? 0 : 1, unopened)) {
    return false;
  }
  const std::uint64_t need = s->scratch_bytes();
  const std::string refused =
      need == 0 ? std::string()
                : scratch_refusal(im.path, im.width, im.height, need, s->dir, &s->scratch);
  if (ended_on_some_rank(s->r, refused.empty() ? 0 : 1, refused)) return false;
  bool made = true;
  try {
    s->setup.emplace(s->plan.shape, s->plan.layout, s->plan.table, s->scratch, *s->hooks.stages);
    s->piece_rows = allocate_aligned(s->plan.table, buffer_name::piece_rows);
    s->piece_columns = allocate_aligned(s->plan.table, buffer_name::piece_columns);
    s->zero_marks = allocate<std::uint8_t>(s->plan.table, buffer_name::zero_stretches);
  } catch (const std::bad_alloc&) {
    made = false;
  }
  if (ended_on_some_rank(s->r, made ? 0 : 1, no_memory_text(im.width, im.height))) return false;
  // The file's plane is the rank's rows.
  slab_geometry& g = s->setup->context.g;
  g.h = rows_of(s->split);
  g.first_row = s->first_row();
  s->setup->context.slab_transfer = [s](std::size_t slab, std::byte* slot, bool reading) {
    s->move_slab_rows(slab, slot, reading);
  };
  return true;
}

std::optional<float> input_minimum_of(rank_file_store& s) {
  const solve_context& c = s.c();
  const slab_geometry& g = c.g;
  const float start = input_minimum_start(s.image.sample_bytes);
  float m = start;
  pgm_status status;
  status.kind = pgm_read::complete;
  auto* rows = reinterpret_cast<std::uint8_t*>(s.samples_of(c.slots));
  // A dealt channel's minimum was taken as its rows came, as GradSolve takes a kept raster's.
  if (s.coded != nullptr && s.coded->dealt) m = s.dealt_minimum;
  end_if_failed(s.r, s.failure_line([&] {
    if (s.coded != nullptr && s.coded->dealt) return;
    for (std::size_t sl = 0; sl < g.slabs(); ++sl) {
      const std::size_t count = g.slab_end(sl) - g.slab_first(sl);
      int error = 0;
      const pgm_read got = s.read_rows(g.first_row + g.slab_first(sl), count, rows, &error);
      if (got == pgm_read::cannot_read || got == pgm_read::invalid_raster) {
        status.kind = got;
        status.error = error;
        break;
      }
      if (got == pgm_read::short_raster) status.kind = got;
      m = running_minimum(
          m, samples_minimum(c.threads, rows, s.image.sample_bytes, count * g.w, start, c.minima));
    }
  }));
  s.first_read = status.kind;
  s.agreed_read = pgm_read::complete;
  // The first outcome in row order is the run's, as one reader of the whole raster meets it.
  const int code = status.kind == pgm_read::complete ? 0 : static_cast<int>(status.kind) + 1;
  const agreed_status agreed = agree_status(s.r.comm, code);
  if (agreed.code != 0) {
    int figures[2] = {static_cast<int>(status.kind), status.error};
    MPI_Bcast(figures, 2, MPI_INT, agreed.rank, s.r.comm);
    pgm_status run;
    run.kind = static_cast<pgm_read>(figures[0]);
    run.error = figures[1];
    run.width = s.image.width;
    run.height = s.image.height;
    s.agreed_read = run.kind;
    if (s.coded != nullptr) {
      print_on_root(s.r, s.r.root() ? s.coded->failed(run, agreed.rank == 0) : std::string());
      return std::nullopt;
    }
    print_on_root(s.r, pgm_read_text(s.image.path.c_str(), run, memory_verdict{}));
    if (run.kind != pgm_read::short_raster) return std::nullopt;
  }
  if (s.r.root() && s.channel == 0) {
    report_image_banner(s.image.path.c_str(), s.image.width, s.image.height);
  }
  return combine_minima(s.r.comm, m, start);
}

// The columns a piece at a time, through both piece buffers.
void exchange_columns(rank_file_store& s, std::string* failure) {
  const solve_context& c = s.c();
  const std::size_t w = s.w();
  const std::size_t rows = c.g.h;
  const int ranks = s.r.count;
  const auto p = static_cast<std::size_t>(ranks);
  const std::size_t n = s.plan.piece_columns;
  const std::size_t piece = p * n;
  double* const sent = s.piece_rows.get();
  double* const whole = s.piece_columns.get();
  // The rank's rows' segments of columns [base, base + m), row k's at k x m.
  // The piece's tile of each sub-slab, its rows at theirs in the piece's rows (k x m).
  const slab_geometry& g = c.g;
  const auto segments = [&](std::size_t base, std::size_t m, bool reading) {
    if (!failure->empty() || rows == 0) return;
    *failure = s.failure_line([&] {
      parallel_for(c.threads, g.slabs(), [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t sl = begin; sl < end; ++sl) {
          const std::size_t first = g.slab_first(sl);
          const std::size_t bytes = (g.slab_end(sl) - first) * m * sizeof(double);
          if (reading) {
            read_plane(*c.scratch, s.tile_at(sl, base), sent + first * m, bytes);
          } else {
            write_plane(*c.scratch, s.tile_at(sl, base), sent + first * m, bytes);
          }
        }
      });
    });
  };
  std::vector<int> send_counts(p);
  std::vector<int> send_at(p);
  std::vector<MPI_Datatype> send_types(p, MPI_DOUBLE);
  std::vector<int> whole_counts(p);
  std::vector<int> whole_at(p);
  std::vector<MPI_Datatype> whole_types(p, MPI_DOUBLE);
  for (std::size_t base = 0; base < w; base += piece) {
    const std::size_t m = std::min(piece, w - base);
    segments(base, m, true);
    if (ranks == 1) {
      solve_columns_split(*c.plan, c.threads, column_layout::row_blocks, base, m, sent, m, 1,
                          c.column_scratch, c.column_stride);
    } else {
      // Rank q's columns of the piece: [base + q n, + its count), none past the piece.
      const auto count_of = [&](std::size_t q) {
        const std::size_t from = std::min(q * n, m);
        return std::min(n, m - from);
      };
      const std::size_t mine = count_of(static_cast<std::size_t>(s.r.rank));
      MPI_Datatype column_row = MPI_DOUBLE;
      if (mine > 0) {
        MPI_Type_contiguous(static_cast<int>(mine), MPI_DOUBLE, &column_row);
        MPI_Type_commit(&column_row);
      }
      for (std::size_t q = 0; q < p; ++q) {
        const std::size_t count = count_of(q);
        send_counts[q] = 0;
        send_at[q] = 0;
        send_types[q] = MPI_DOUBLE;
        if (count > 0 && rows > 0) {
          MPI_Type_vector(static_cast<int>(rows), static_cast<int>(count), static_cast<int>(m),
                          MPI_DOUBLE, &send_types[q]);
          MPI_Type_commit(&send_types[q]);
          send_counts[q] = 1;
          send_at[q] = static_cast<int>(q * n * sizeof(double));
        }
        const line_range theirs =
            block_of_rank(s.split.height, s.split.row_block, static_cast<int>(q));
        whole_counts[q] = mine > 0 ? static_cast<int>(theirs.count) : 0;
        whole_at[q] =
            static_cast<int>(static_cast<std::size_t>(theirs.first) * mine * sizeof(double));
        whole_types[q] = column_row;
      }
      MPI_Alltoallw(sent, send_counts.data(), send_at.data(), send_types.data(), whole,
                    whole_counts.data(), whole_at.data(), whole_types.data(), s.r.comm);
      if (mine > 0) {
        solve_columns_split(*c.plan, c.threads, column_layout::row_blocks,
                            base + static_cast<std::size_t>(s.r.rank) * n, mine, whole, mine, 1,
                            c.column_scratch, c.column_stride);
      }
      MPI_Alltoallw(whole, whole_counts.data(), whole_at.data(), whole_types.data(), sent,
                    send_counts.data(), send_at.data(), send_types.data(), s.r.comm);
      for (std::size_t q = 0; q < p; ++q) {
        if (send_counts[q] > 0) MPI_Type_free(&send_types[q]);
      }
      if (mine > 0) MPI_Type_free(&column_row);
    }
    segments(base, m, false);
    s.hooks.stages->advance(m);
  }
}

// The divergence of a sub-slab's rows by the in-memory run's own source: the samples of image
// rows first - 1 .. end are in the slot, row k at index k - first + 1.
divergence_source sub_slab_source(const rank_file_store& s, std::size_t first,
                                  const std::uint8_t* samples, float input_min) {
  const std::size_t row_bytes = s.row_bytes();
  return image_divergence_source(
      [=](std::size_t k) { return samples + (k + 1 - first) * row_bytes; }, s.image.sample_bytes,
      input_min, s.w(), s.h());
}

// The solve after its forward pass: the columns over the ranks, the backward pass, the
// reconstruction's minimum combined in rank order.
float solve_columns_and_back(rank_file_store& s) {
  std::string failure;
  s.hooks.stages->begin(trip_stage::column_transforms, s.w());
  exchange_columns(s, &failure);
  end_if_failed(s.r, failure);
  float m = reconstruction_minimum_start;
  end_if_failed(s.r, s.failure_line([&] { m = backward_pass(s.c()); }));
  return combine_minima(s.r.comm, m, reconstruction_minimum_start);
}

float solve_image(rank_file_store& s, float input_min) {
  const solve_context& c = s.c();
  const slab_geometry& g = c.g;
  end_if_failed(s.r, s.failure_line([&] {
    forward_pass(
        c,
        [&](std::size_t slab, std::byte* slot) {
          // The sub-slab's rows and one either side, row k at index k - first + 1.
          const std::size_t first = g.first_row + g.slab_first(slab);
          const std::size_t from = first == 0 ? 0 : first - 1;
          const std::size_t to = std::min(g.first_row + g.slab_end(slab) + 1, s.h());
          auto* rows = reinterpret_cast<std::uint8_t*>(s.samples_of(slot));
          s.read_again(from, to - from, rows + (from + 1 - first) * s.row_bytes());
        },
        [&](std::size_t slab, std::byte* slot) {
          return sub_slab_source(s, g.first_row + g.slab_first(slab),
                                 reinterpret_cast<const std::uint8_t*>(s.samples_of(slot)),
                                 input_min);
        });
  }));
  return solve_columns_and_back(s);
}

// The outputs' temporaries, each open on this rank for its rows.
struct open_outputs {
  std::vector<std::string> paths;
  std::vector<int> fds;
  std::vector<int> errors;

  open_outputs() = default;
  open_outputs(const open_outputs&) = delete;
  open_outputs& operator=(const open_outputs&) = delete;
  ~open_outputs() { close_all(); }

  void close_all() {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] >= 0) errors[i] = close_rows_file(fds[i], errors[i]);
      fds[i] = -1;
    }
  }
};

std::vector<slab_output> outputs_of(const rank_file_store& s, line_range rows,
                                    const output_planes& planes) {
  return slab_outputs_of(run_outputs(s.image.field, s.image.write_float), s.image.width,
                         s.image.height, s.image.field ? 0 : s.image.sample_bytes, rows, planes);
}

// The outputs' temporaries made and opened for this rank's rows.
void open_output_files(rank_file_store& s, open_outputs* files) {
  files->paths = make_slab_temporaries(s.r, s.outputs, &s.written);
  files->fds.assign(s.outputs.size(), -1);
  files->errors.assign(s.outputs.size(), 0);
  for (std::size_t i = 0; i < s.outputs.size(); ++i) {
    if (files->paths[i].empty()) continue;
    const slab_output& o = s.outputs[i];
    raster_layout layout = o.layout;
    layout.data_offset = static_cast<MPI_Offset>(o.header.size());
    files->fds[i] = open_rows_file(files->paths[i].c_str(), o.header.data(), o.header.size(),
                                   s.r.root(), layout, &files->errors[i]);
  }
}

// Image rows [first, first + count) of every output, from planes, at their offsets; a failed
// write is kept for the output and stops its writes.
void write_output_rows(const rank_file_store& s, std::size_t first, std::size_t count,
                       const output_planes& planes, open_outputs* files) {
  const line_range rows{static_cast<std::ptrdiff_t>(first), static_cast<std::ptrdiff_t>(count)};
  const std::vector<slab_output> pieces = outputs_of(s, rows, planes);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (files->fds[i] < 0 || files->errors[i] != 0) continue;
    raster_layout layout = pieces[i].layout;
    layout.data_offset = static_cast<MPI_Offset>(pieces[i].header.size());
    files->errors[i] = write_rows_at(files->fds[i], layout, rows, pieces[i].data);
  }
}

// The temporaries closed; the run ended when the pass failed on some rank, else every output's
// write errors agreed over the ranks.
void close_output_files(rank_file_store& s, open_outputs* files, const std::string& failure) {
  files->close_all();
  end_if_failed(s.r, failure);
  for (std::size_t i = 0; i < s.outputs.size(); ++i) {
    if (!files->paths[i].empty()) {
      s.written[i].written = agree_write_errors(s.r.comm, files->errors[i]);
    }
  }
}

// Rows [first, first + count) of the rank's output rows of a coded channel from its scratch file
// into the slot, as the compare pass left them there: the samples of both outputs, the
// reconstruction and the differences (a sub-slab's after its reconstruction).
struct output_piece {
  std::uint8_t* samples;
  std::uint8_t* errors;
  float* reconstruction;
  float* differences;
};

output_piece output_piece_of(const rank_file_store& s, std::byte* slot, std::size_t count) {
  const solve_context& c = s.c();
  auto* floats = reinterpret_cast<float*>(slot);
  return {reinterpret_cast<std::uint8_t*>(s.samples_of(slot)),
          reinterpret_cast<std::uint8_t*>(slot + c.slot.errors), floats, floats + count * c.g.w};
}

void read_output_rows(const rank_file_store& s, std::size_t first, std::size_t count,
                      const output_piece& to) {
  const solve_context& c = s.c();
  const slab_geometry& g = c.g;
  const std::size_t w = g.w;
  const std::size_t rb = s.row_bytes();
  read_plane(*c.scratch, s.output_samples_at(0, first), to.samples, count * rb);
  read_plane(*c.scratch, s.output_samples_at(1, first), to.errors, count * rb);
  for (std::size_t k = first; k < first + count;) {
    const std::size_t sl = k / g.slab_rows;
    const std::size_t from = g.slab_first(sl);
    const std::size_t end = std::min(g.slab_end(sl), first + count);
    const std::uint64_t rec = reconstruction_offset(g, from);
    const std::uint64_t diff =
        rec + static_cast<std::uint64_t>(g.slab_end(sl) - from) * w * sizeof(float);
    const std::uint64_t skip = static_cast<std::uint64_t>(k - from) * w * sizeof(float);
    const std::size_t bytes = (end - k) * w * sizeof(float);
    read_plane(*c.scratch, rec + skip, to.reconstruction + (k - first) * w, bytes);
    read_plane(*c.scratch, diff + skip, to.differences + (k - first) * w, bytes);
    k = end;
  }
}

// The rows a message of the coded run moves between the ranks: the ranks' shortest sub-slab,
// which every rank's first slot holds, and no more than MPI's int count takes of floats.
std::size_t rows_a_message(const rank_file_store& s) {
  const solve_context& c = s.c();
  const std::size_t row = std::max(c.g.w * sizeof(float), s.row_bytes());
  auto piece = static_cast<std::uint64_t>(
      std::max<std::size_t>(1, std::min(c.g.slab_rows, static_cast<std::size_t>(INT_MAX) / row)));
  MPI_Allreduce(MPI_IN_PLACE, &piece, 1, MPI_UINT64_T, MPI_MIN, s.r.comm);
  return static_cast<std::size_t>(piece);
}

// Every rank's output rows of the coded channel to rank 0, in rank order and row order, a piece
// of the ranks' shortest sub-slab at a time (what every rank's first slot holds); a failed read
// of the scratch file sends what it has and ends the run once every piece has gone.
void hand_coded_outputs(rank_file_store& s) {
  const solve_context& c = s.c();
  const std::size_t w = c.g.w;
  const std::size_t rb = s.row_bytes();
  const std::size_t k = rows_a_message(s);
  const output_piece to = output_piece_of(s, c.slots, k);
  // Four messages a piece: both outputs' samples, then both float planes.
  const auto moved = [&](std::size_t count, const std::function<void(void*, std::size_t)>& move) {
    move(to.samples, count * rb);
    move(to.errors, count * rb);
    move(to.reconstruction, count * w * sizeof(float));
    move(to.differences, count * w * sizeof(float));
  };
  std::string failure;
  const auto read_here = [&](std::size_t first, std::size_t count) {
    if (failure.empty()) failure = s.failure_line([&] { read_output_rows(s, first, count, to); });
  };
  if (!s.r.root()) {
    for (std::size_t first = 0; first < rows_of(s.split); first += k) {
      const std::size_t count = std::min(k, rows_of(s.split) - first);
      read_here(first, count);
      moved(count, [&](void* data, std::size_t bytes) {
        MPI_Send(data, static_cast<int>(bytes), MPI_BYTE, 0, 0, s.r.comm);
      });
    }
  } else {
    for (int q = 0; q < s.r.count; ++q) {
      const line_range theirs = block_of_rank(s.split.height, s.split.row_block, q);
      const auto rows = static_cast<std::size_t>(theirs.count);
      for (std::size_t first = 0; first < rows; first += k) {
        const std::size_t count = std::min(k, rows - first);
        if (q == 0) {
          read_here(first, count);
        } else {
          moved(count, [&](void* data, std::size_t bytes) {
            MPI_Recv(data, static_cast<int>(bytes), MPI_BYTE, q, 0, s.r.comm, MPI_STATUS_IGNORE);
          });
        }
        s.coded->rows(s.channel, {static_cast<std::size_t>(theirs.first) + first, count, to.samples,
                                  to.errors, to.reconstruction, to.differences});
      }
    }
  }
  end_if_failed(s.r, failure);
}

// Rank 0 deals channel ch's rows into every rank's file, rank by rank, a piece of the ranks'
// shortest sub-slab at a time through each rank's first slot; a failed write on a rank takes the
// rest of its pieces and ends the run once every piece has gone.
void deal_channel(rank_file_store& s, int ch) {
  const solve_context& c = s.c();
  const std::size_t rb = s.row_bytes();
  const std::size_t k = rows_a_message(s);
  auto* rows = reinterpret_cast<std::uint8_t*>(s.samples_of(c.slots));
  std::string failure;
  const float start = input_minimum_start(s.image.sample_bytes);
  s.dealt_minimum = start;
  const auto write_here = [&](std::size_t first, std::size_t count) {
    // The minimum of the rows that are the rank's own, not those either side.
    const std::size_t from = std::max(first, s.first_row());
    const std::size_t end = std::min(first + count, s.first_row() + rows_of(s.split));
    if (from < end) {
      s.dealt_minimum =
          running_minimum(s.dealt_minimum, samples_minimum(c.threads, rows + (from - first) * rb,
                                                           s.image.sample_bytes,
                                                           (end - from) * c.g.w, start, c.minima));
    }
    if (failure.empty()) {
      failure =
          s.failure_line([&] { write_plane(*c.scratch, s.dealt_row_at(first), rows, count * rb); });
    }
  };
  const auto dealt_of = [&](int q) {
    // q's rows and one either side, as dealt_rows gives them on q.
    const line_range theirs = block_of_rank(s.split.height, s.split.row_block, q);
    if (theirs.count <= 0) return line_range{0, 0};
    const auto f = static_cast<std::size_t>(theirs.first);
    const std::size_t lo = f == 0 ? 0 : f - 1;
    const std::size_t hi = std::min(f + static_cast<std::size_t>(theirs.count) + 1, s.h());
    return line_range{static_cast<std::ptrdiff_t>(lo), static_cast<std::ptrdiff_t>(hi - lo)};
  };
  const int from = s.r.root() ? 0 : s.r.rank;
  const int to = s.r.root() ? s.r.count : s.r.rank + 1;
  for (int q = from; q < to; ++q) {
    const line_range dealt = dealt_of(q);
    const auto lo = static_cast<std::size_t>(dealt.first);
    for (std::size_t i = 0; i < static_cast<std::size_t>(dealt.count); i += k) {
      const std::size_t count = std::min(k, static_cast<std::size_t>(dealt.count) - i);
      const auto bytes = static_cast<int>(count * rb);
      if (s.r.root()) s.coded->take(ch, lo + i, count, rows);
      if (q != s.r.rank) {
        MPI_Send(rows, bytes, MPI_BYTE, q, 0, s.r.comm);
        continue;
      }
      if (!s.r.root()) MPI_Recv(rows, bytes, MPI_BYTE, 0, 0, s.r.comm, MPI_STATUS_IGNORE);
      write_here(lo + i, count);
    }
  }
  end_if_failed(s.r, failure);
}

std::optional<float> compare_and_sum(rank_file_store& s, const image_minima& m,
                                     const squared_error_fold& fold,
                                     const std::function<void()>& outputs_final) {
  const solve_context& c = s.c();
  const slab_geometry& g = c.g;
  const std::size_t w = g.w;
  const std::size_t rb = s.row_bytes();
  // A coded image's outputs are rank 0's, taken after the sum.
  if (s.coded == nullptr) s.outputs = outputs_of(s, s.split.rows, {});
  open_outputs files;
  if (s.coded == nullptr) open_output_files(s, &files);
  const auto floats = slot_reconstruction;
  const auto differences = [&](std::byte* slot) { return slot_differences(c, slot); };
  const auto samples = [&](std::byte* slot) {
    return reinterpret_cast<std::uint8_t*>(s.samples_of(slot));
  };
  const auto errors = [&](std::byte* slot) { return slot_errors(c, slot); };
  // The differences of a sub-slab: after its reconstruction, in its place in the plane.
  const auto differences_at = [&](std::size_t first, std::size_t count) {
    return reconstruction_offset(g, first) + static_cast<std::uint64_t>(count) * w * sizeof(float);
  };
  pass_stages p;
  p.read = [&](std::size_t sl, std::byte* slot) {
    const std::size_t first = g.slab_first(sl);
    const std::size_t count = g.slab_end(sl) - first;
    read_plane_split(c, reconstruction_offset(g, first), slot, count * w * sizeof(float),
                     w * sizeof(float));
    s.read_again(g.first_row + first, count, samples(slot));
  };
  const std::size_t stretches = zero_stretches_per_row(w);
  p.work = [&](std::size_t sl, std::byte* slot) {
    const std::size_t first = g.slab_first(sl);
    const std::size_t count = g.slab_end(sl) - first;
    parallel_for(c.threads, count, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        shift_and_compare(samples(slot) + i * rb, s.image.sample_bytes, m.input,
                          floats(slot) + i * w, m.reconstruction, differences(slot) + i * w,
                          errors(slot) + i * rb, w);
        mark_zero_stretches(differences(slot) + i * w, w,
                            s.zero_marks.get() + (first + i) * stretches);
      }
    });
  };
  p.write = [&](std::size_t sl, std::byte* slot) {
    const std::size_t first = g.slab_first(sl);
    const std::size_t count = g.slab_end(sl) - first;
    write_plane_split(c, differences_at(first, count), differences(slot), count * w * sizeof(float),
                      w * sizeof(float));
    if (s.coded != nullptr) {
      // The reconstruction shifted, for its float output.
      if (s.image.write_float) {
        write_plane_split(c, reconstruction_offset(g, first), floats(slot),
                          count * w * sizeof(float), w * sizeof(float));
      }
      write_plane(*c.scratch, s.output_samples_at(0, first), samples(slot), count * rb);
      write_plane(*c.scratch, s.output_samples_at(1, first), errors(slot), count * rb);
      return;
    }
    write_output_rows(s, g.first_row + first, count,
                      {samples(slot), errors(slot), floats(slot), differences(slot), w}, &files);
  };
  std::string failure = s.failure_line([&] {
    s.hooks.stages->begin(trip_stage::comparing, g.h);
    run_pass(g.slabs(), c.slots, c.slot.bytes, pipeline_slots, p);
  });
  close_output_files(s, &files, failure);
  outputs_final();
  // The differences read back a row at a time, in row order, only where the row has a stretch
  // the sum cannot step over; a failed read stops the reads but not the chain, which every rank
  // continues, and then ends the run.
  float* const read_back = floats(c.slots);
  const auto all_marked = [&](const std::uint8_t* marks) {
    return std::all_of(marks, marks + stretches, [](std::uint8_t b) { return b != 0; });
  };
  const float sum = chained_fold(s.r.comm, 0.0f, [&](float partial) {
    failure = s.failure_line([&] {
      for (std::size_t sl = 0; sl < g.slabs(); ++sl) {
        const std::size_t first = g.slab_first(sl);
        const std::size_t count = g.slab_end(sl) - first;
        for (std::size_t i = 0; i < count; ++i) {
          const std::uint8_t* marks = s.zero_marks.get() + (first + i) * stretches;
          if (all_marked(marks) && zero_stretches_keep(partial)) continue;
          const std::uint64_t row_at =
              differences_at(first, count) + static_cast<std::uint64_t>(i) * w * sizeof(float);
          read_plane(*c.scratch, row_at, read_back, w * sizeof(float));
          partial = sum_row(fold, read_back, w, marks, partial);
        }
      }
    });
    return partial;
  });
  end_if_failed(s.r, failure);
  if (s.coded != nullptr) hand_coded_outputs(s);
  return sum;
}

// The field's statuses of this rank's rows joined over the ranks in rank order (the lower rank's
// rows are above), as one read of the whole says it.
pfm_status joined_over_ranks(const ranks& r, const pfm_status& mine) {
  int figures[4] = {static_cast<int>(mine.kind), mine.error, mine.row, mine.column};
  std::vector<int> all(4 * static_cast<std::size_t>(r.count));
  MPI_Allgather(figures, 4, MPI_INT, all.data(), 4, MPI_INT, r.comm);
  pfm_status joined = mine;
  joined.kind = pfm_read::complete;
  for (int q = 0; q < r.count; ++q) {
    pfm_status theirs = mine;
    const int* f = all.data() + 4 * static_cast<std::size_t>(q);
    theirs.kind = static_cast<pfm_read>(f[0]);
    theirs.error = f[1];
    theirs.row = f[2];
    theirs.column = f[3];
    joined = join_pfm_pieces(joined, theirs);
  }
  return joined;
}

// The gradient run's store: rank_file_store's file and passes, with both fields' rows and the
// slot's places for them.
struct rank_field_store {
  rank_file_store& s;

  const rank_file_field& f() const { return *s.field; }
  const row_source& rows_of_field(field_component which) const {
    return which == field_component::gx ? *s.gx_rows : *s.gy_rows;
  }
  const pfm_image& header(field_component which) const {
    return which == field_component::gx ? f().gx : f().gy;
  }
  // Image rows [first, first + count) of a field into rows, stride floats apart.
  pfm_status read(field_component which, std::size_t first, std::size_t count, float* rows,
                  std::size_t stride) const {
    return read_pfm_source_rows(rows_of_field(which), header(which), first, count, rows, stride);
  }
  // The same rows again (stride W), as the first read gave them, or field_changed.
  void read_again(field_component which, std::size_t first, std::size_t count, float* rows) const {
    if (count == 0) return;
    const pfm_status got = read(which, first, count, rows, s.w());
    if (got.kind != pfm_read::complete) throw field_changed{which, got};
  }
  float* side_row(std::byte* slot) const {
    return reinterpret_cast<float*>(slot + s.c().slot.samples);
  }
  float* rec(std::byte* slot) const { return reinterpret_cast<float*>(slot); }
  // A slot's field rows, after the sub-slab's reconstruction rows.
  float* field_rows(std::byte* slot) const { return rec(slot) + s.c().g.slab_rows * s.w(); }
};

// Both fields read by position on the forward pass and checked on the way, gx's outcome before
// gy's; once either is found wanting the rest is only read, for the outcome. Then the columns
// and the backward pass.
std::optional<float> solve_field(rank_field_store& fs, const std::function<void()>& whole) {
  rank_file_store& s = fs.s;
  const solve_context& c = s.c();
  const slab_geometry& g = c.g;
  const std::size_t w = g.w;
  pfm_status outcome[2];
  for (pfm_status& o : outcome) {
    o.kind = pfm_read::complete;
    o.width = s.image.width;
    o.height = s.image.height;
  }
  std::atomic<bool> wanting{false};
  const auto read_rows = [&](field_component which, std::size_t first, std::size_t count,
                             float* rows, std::size_t stride) {
    pfm_status& o = outcome[which == field_component::gx ? 0 : 1];
    o = join_pfm_pieces(o, fs.read(which, first, count, rows, stride));
    if (o.kind != pfm_read::complete) wanting.store(true);
  };
  end_if_failed(s.r, s.failure_line([&] {
    forward_pass(
        c,
        [&](std::size_t slab, std::byte* slot) {
          const std::size_t first = g.first_row + g.slab_first(slab);
          const std::size_t count = g.slab_end(slab) - g.slab_first(slab);
          auto* rows = reinterpret_cast<float*>(slot);
          read_rows(field_component::gx, first, count, rows, 2 * w);
          read_rows(field_component::gy, first, count, rows + w, 2 * w);
          // The rank above reads and checks that row as its own.
          if (first > 0) fs.read(field_component::gy, first - 1, 1, fs.side_row(slot), w);
        },
        [&](std::size_t slab, std::byte* slot) {
          // gx's and gy's rows side by side in each plane row, which the divergence overwrites.
          const float_rows gx{reinterpret_cast<float*>(slot), 2 * w};
          const float_rows gy{reinterpret_cast<float*>(slot) + w, 2 * w};
          return field_source(gx, gy, w, s.h(), g.first_row + g.slab_first(slab),
                              fs.side_row(slot));
        },
        &wanting);
  }));
  // gx's outcome before gy's, each joined over the ranks in rank order.
  for (const field_component which : {field_component::gx, field_component::gy}) {
    const pfm_status joined = joined_over_ranks(s.r, outcome[which == field_component::gx ? 0 : 1]);
    if (joined.kind != pfm_read::complete) {
      print_on_root(s.r, s.r.root() ? fs.f().line(which, joined) : std::string());
      return std::nullopt;
    }
  }
  whole();
  return solve_columns_and_back(s);
}

// Each sub-slab's reconstruction shifted, written back, and written at its offset into the
// reconstruction's temporary; then gx's terms over the shifted rows and gx read again, chained
// from rank to rank.
void shift_rows(rank_field_store& fs, float minimum, const residual_folds& /*folds*/) {
  rank_file_store& s = fs.s;
  const solve_context& c = s.c();
  const slab_geometry& g = c.g;
  const std::size_t w = g.w;
  s.outputs = outputs_of(s, s.split.rows, {});
  open_outputs files;
  open_output_files(s, &files);
  pass_stages p;
  p.read = [&](std::size_t sl, std::byte* slot) {
    const std::size_t first = g.slab_first(sl);
    read_plane_split(c, reconstruction_offset(g, first), slot,
                     (g.slab_end(sl) - first) * w * sizeof(float), w * sizeof(float));
  };
  p.work = [&](std::size_t sl, std::byte* slot) {
    const std::size_t count = g.slab_end(sl) - g.slab_first(sl);
    parallel_for(c.threads, count, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) shift_to_minimum(fs.rec(slot) + i * w, w, minimum);
    });
  };
  p.write = [&](std::size_t sl, std::byte* slot) {
    const std::size_t first = g.slab_first(sl);
    const std::size_t count = g.slab_end(sl) - first;
    write_plane_split(c, reconstruction_offset(g, first), slot, count * w * sizeof(float),
                      w * sizeof(float));
    output_planes planes;
    planes.reconstruction = fs.rec(slot);
    planes.float_stride = w;
    write_output_rows(s, g.first_row + first, count, planes, &files);
  };
  std::string failure = s.failure_line([&] {
    if (g.h > 0) run_pass(g.slabs(), c.slots, c.slot.bytes, pipeline_slots, p);
  });
  close_output_files(s, &files, failure);
}

// The residual's sum over the rank's shifted rows, a sub-slab at a time through the first slot,
// chained from rank to rank: gx's terms, then gy's (row k with row k + 1, the rank's last row with
// the next rank's first, held in the first slot's side row).
double fold_residual(rank_field_store& fs, const residual_folds& folds) {
  rank_file_store& s = fs.s;
  const solve_context& c = s.c();
  const slab_geometry& g = c.g;
  const std::size_t w = g.w;
  std::byte* const slot = c.slots;
  float* const side = fs.side_row(slot);
  // The next rank's first shifted row, for this rank's last row's gy terms: a row beside the
  // table's pieces.
  std::vector<float> next(w);
  std::string failure = s.failure_line([&] {
    if (g.h > 0) read_plane(*c.scratch, reconstruction_offset(g, 0), side, w * sizeof(float));
  });
  end_if_failed(s.r, failure);
  // The ranks without rows are the last ones.
  const bool below_has_rows =
      s.r.rank + 1 < s.r.count &&
      block_of_rank(s.split.height, s.split.row_block, s.r.rank + 1).count > 0;
  MPI_Sendrecv(side, static_cast<int>(w), MPI_FLOAT,
               s.r.rank > 0 && g.h > 0 ? s.r.rank - 1 : MPI_PROC_NULL, 0, next.data(),
               static_cast<int>(w), MPI_FLOAT, below_has_rows ? s.r.rank + 1 : MPI_PROC_NULL, 0,
               s.r.comm, MPI_STATUS_IGNORE);
  const auto terms = [&](field_component which, double partial) {
    failure = s.failure_line([&] {
      for (std::size_t sl = 0; g.h > 0 && sl < g.slabs(); ++sl) {
        const std::size_t first = g.slab_first(sl);
        const std::size_t count = g.slab_end(sl) - first;
        read_plane_split(c, reconstruction_offset(g, first), slot, count * w * sizeof(float),
                         w * sizeof(float));
        // The row below the sub-slab's last: the next sub-slab's first, else the next rank's.
        const float* below = next.data();
        if (which == field_component::gy && sl + 1 < g.slabs()) {
          read_plane(*c.scratch, reconstruction_offset(g, g.slab_end(sl)), side, w * sizeof(float));
          below = side;
        }
        // gy's terms stop at the image's last row.
        const std::size_t global = g.first_row + first;
        const std::size_t used = which == field_component::gx
                                     ? count
                                     : std::min(count, s.h() - 1 - std::min(global, s.h() - 1));
        fs.read_again(which, global, used, fs.field_rows(slot));
        for (std::size_t k = 0; k < used; ++k) {
          const float* row = fs.rec(slot) + k * w;
          const float* g_row = fs.field_rows(slot) + k * w;
          if (which == field_component::gx) {
            partial = folds.gx(partial, row, g_row);
          } else {
            partial = folds.gy(partial, row, k + 1 < count ? row + w : below, g_row);
          }
        }
      }
    });
    return partial;
  };
  double sum = chained_fold(s.r.comm, 0.0,
                            [&](double partial) { return terms(field_component::gx, partial); });
  end_if_failed(s.r, failure);
  sum = chained_fold(s.r.comm, sum,
                     [&](double partial) { return terms(field_component::gy, partial); });
  end_if_failed(s.r, failure);
  return sum;
}
}  // namespace

bool plan_rank_files(const ranks& r, const rank_file_image& image, const plane_split& split,
                     int threads, std::uint64_t memory_cap, std::uint64_t held,
                     rank_file_plan* plan) {
  const out_of_core_shape shape{
      image.width, image.height,      threads, image.field ? 8 : image.sample_bytes,
      image.field, image.write_float, false};
  const auto outputs = static_cast<int>(run_outputs(image.field, image.write_float).size());
  const out_of_core_plan limits = plan_out_of_core(shape, memory_cap, outputs);
  // What the rank holds whole comes off its limit first, as GradSolve takes a coded run's
  // outputs off its own.
  const std::size_t limit = limits.limit > held ? limits.limit - static_cast<std::size_t>(held) : 0;
  out_of_core_shape one = shape;
  one.threads = 1;
  const std::size_t least_slabs = out_of_core_least_bytes(one);
  // At most a rank's block of every column at once: more would leave ranks without columns.
  const auto most_n = std::min(static_cast<std::size_t>(even_block(split.width, r.count)),
                               static_cast<std::size_t>(split.width));
  const std::size_t least_n = std::min<std::size_t>(2, most_n);
  const std::size_t least = least_slabs + piece_bytes(split, r.count, least_n);
  // The pieces take three quarters of what the least of the slabs leaves, or their least: each
  // round of the column pass costs two exchanges and a call a sub-slab each way, so fewer, wider
  // pieces gain most, where sub-slabs of a few dozen rows already stream at the file's speed
  // (8192 x 8192 on 2 ranks x 4 threads under 42 MiB, rows a call: the column pass took 1.27 s
  // at half, 0.82 s at three quarters).
  std::size_t n = 0;
  if (least <= limit) {
    const std::size_t room = (limit - least_slabs) / 4 * 3;
    const std::size_t per_column = std::max<std::size_t>(piece_bytes(split, r.count, 2) / 2, 1);
    n = std::max(least_n, std::min(room, most_piece_bytes) / per_column / 2 * 2);
    n = std::min(n, most_n);
  }
  const std::string refusal =
      n != 0 ? std::string()
      : limits.cap_binds
          ? memory_cap_text(image.path.c_str(), image.width, image.height, memory_cap, least + held)
          : too_large_text(image.path.c_str(), image.width, image.height,
                           {false, static_cast<std::size_t>(least + held), limits.limit});
  if (ended_on_some_rank(r, n == 0 ? 1 : 0, refusal)) return false;
  // The pieces are the same on every rank: the least of every rank's n.
  auto common = static_cast<std::uint64_t>(n);
  MPI_Allreduce(MPI_IN_PLACE, &common, 1, MPI_UINT64_T, MPI_MIN, r.comm);
  plan->piece_columns = static_cast<std::size_t>(common);
  plan->shape = shape;
  plan->layout =
      out_of_core_layout_for(shape, limit - piece_bytes(split, r.count, plan->piece_columns));
  // The columns go through the piece buffers, not the slots.
  plan->layout.block_columns = std::min<std::size_t>(split.width, least_block_columns);
  // A sub-slab need not be longer than the rank's rows (even, as sub-slabs start on even rows).
  const std::size_t rows = rows_of(split);
  if (rows > 0) plan->layout.slab_rows = std::min(plan->layout.slab_rows, rows + rows % 2);
  plan->table = rank_file_workspace(shape, plan->layout, split, r.count, plan->piece_columns);
  return true;
}

int run_image_from_rank_files(const ranks& r, const rank_file_image& image,
                              const plane_split& split, const rank_file_plan& plan,
                              const std::string& scratch_dir, std::FILE* root_file,
                              const image_stage_hooks& hooks) {
  rank_file_store s{r, image, split, plan, scratch_dir, hooks};
  if (!open_store(&s, root_file)) return 1;
  std::optional<image_stage_result> got;
  try {
    got = run_image_stages(s, s.w(), s.h(), hooks);
  } catch (const rank_run_ended&) {
    return 1;
  }
  if (!got) return 1;
  if (r.root()) report_mean_square_error(got->mean_square_error);
  const bool published = publish_slab_outputs(r, s.outputs, std::move(s.written));
  return published && s.agreed_read == pgm_read::complete ? 0 : 1;
}

std::optional<std::vector<channel_result>> run_coded_from_rank_files(
    const ranks& r, const rank_file_image& image, const plane_split& split,
    const rank_file_plan& plan, const std::string& scratch_dir, const rank_file_coded& coded) {
  const stage_hooks none;
  image_stage_hooks hooks;  // GradSolve's report of a coded image is printed whole at the end
  hooks.stages = &none;
  rank_file_store s{r, image, split, plan, scratch_dir, hooks};
  s.coded = &coded;
  if (!open_store(&s, nullptr)) return std::nullopt;
  std::vector<channel_result> results;
  for (int ch = 0; ch < coded.channels; ++ch) {
    s.channel = ch;
    coded.choose(ch);
    std::optional<image_stage_result> got;
    try {
      if (coded.dealt) deal_channel(s, ch);
      got = run_image_stages(s, s.w(), s.h(), hooks);
    } catch (const rank_run_ended&) {
      return std::nullopt;
    }
    if (!got) return std::nullopt;
    results.push_back({got->minima.input, got->mean_square_error});
  }
  return results;
}

int run_field_from_rank_files(const ranks& r, const rank_file_image& image,
                              const plane_split& split, const rank_file_plan& plan,
                              const std::string& scratch_dir, const rank_file_field& field,
                              const field_stage_hooks& hooks) {
  image_stage_hooks store_hooks;
  store_hooks.stages = hooks.stages;
  rank_file_store s{r, image, split, plan, scratch_dir, store_hooks};
  s.field = &field;
  if (!open_store(&s, nullptr)) return 1;
  rank_field_store fs{s};
  field_stage_hooks with_banner = hooks;
  with_banner.solving = [&] {
    if (field.whole) field.whole();
    if (hooks.solving) hooks.solving();
  };
  std::optional<double> residual;
  try {
    residual = run_field_stages(fs, s.w(), s.h(), with_banner);
  } catch (const rank_run_ended&) {
    return 1;
  }
  if (!residual) return 1;
  if (!std::isfinite(*residual)) {
    print_on_root(r, overflow_text());
    return 1;
  }
  if (r.root()) report_residual(*residual);
  return publish_slab_outputs(r, s.outputs, std::move(s.written)) ? 0 : 1;
}
