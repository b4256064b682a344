/*
 * Runs the gradient-field round trip over one double plane held in memory, as the store that
 * run_field_stages drives. The caller first puts the field into the plane's rows as floats; the
 * solve then replaces it with the reconstruction, so the residual takes the field back through
 * reread, block by block. The shift is shared among the workers, while the residual's terms are
 * folded in row order on the calling thread, one double sum passed from block to block. The run
 * allocates its scratch from the workspace table, so the table must have been made for the same
 * size.
 */
#include "roundtrip/field_round_trip.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "parallel/parallel_for.h"
#include "roundtrip/field_stages.h"
#include "roundtrip/stages.h"

namespace {

// The residual rereads the field about 1 MiB at a time: few reads, and a block stays in cache.
constexpr std::size_t reread_floats = std::size_t{1} << 18;
// Rows in one reread block, at least 1 and at most h: w = 4000 gives 262144 / 4000 = 65 rows,
// while w = 300000 gives 0, raised to 1. The inner max keeps a width of 0 from dividing by zero.
std::size_t reread_rows(std::size_t w, std::size_t h) {
  return std::min(h, std::max<std::size_t>(1, reread_floats / std::max<std::size_t>(w, 1)));
}

// The whole plane in memory: the field placed by the caller, the solve over the plane, the
// residual's field rows given back by the caller's reread.
struct plane_store {
  std::size_t w;
  std::size_t h;
  int threads;
  double* plane;
  float_rows rec;  // the reconstruction, at the plane's first floats
  const workspace& table;
  const field_reread& reread;
  float* minima;
  float* scratch;
  const stage_hooks& stages;
};

// The field is in the plane before the run starts, so whole is called at once. A value always
// comes back, which lets run_field_round_trip dereference its result unchecked.
std::optional<float> solve_field(plane_store& s, const std::function<void()>& whole) {
  whole();
  return solve_in_plane(
      static_cast<int>(s.w), static_cast<int>(s.h), s.threads, s.plane, s.table,
      field_source(field_gx_rows(s.plane, s.w), field_gy_rows(s.plane, s.w), s.w, s.h), s.minima,
      s.stages);
}

void shift_rows(plane_store& s, float minimum, const residual_folds& /*folds*/) {
  const float_rows& f = s.rec;
  parallel_for(s.threads, s.h, [&](std::size_t /*chunk*/, std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) shift_to_minimum(f.row(k), s.w, minimum);
  });
}

double fold_gx_terms(plane_store& s, const gx_term_fold& gx) {
  const float_rows& f = s.rec;
  // The field_rows scratch is sized with this same function, so a full block of rows x w floats
  // fits in it.
  const std::size_t block = reread_rows(s.w, s.h);
  double sum = 0.0;
  for (std::size_t k0 = 0; k0 < s.h; k0 += block) {
    const std::size_t rows = std::min(block, s.h - k0);
    const float* g = s.reread(field_component::gx, k0, rows, s.scratch);
    for (std::size_t i = 0; i < rows; ++i) sum = gx(sum, f.row(k0 + i), g + i * s.w);
    s.stages.advance(rows);
  }
  return sum;
}

double fold_gy_terms(plane_store& s, const gy_term_fold& gy, double sum) {
  const float_rows& f = s.rec;
  const std::size_t block = reread_rows(s.w, s.h);
  // The last row has no row below it, so h - 1 rows are folded; h = 1 skips the loop and returns
  // gx's sum unchanged. Together with gx's h rows the advances total 2h - 1, the count
  // run_field_stages announces.
  for (std::size_t k0 = 0; k0 + 1 < s.h; k0 += block) {
    const std::size_t rows = std::min(block, s.h - 1 - k0);
    const float* g = s.reread(field_component::gy, k0, rows, s.scratch);
    for (std::size_t i = 0; i < rows; ++i) {
      const std::size_t k = k0 + i;
      sum = gy(sum, f.row(k), f.row(k + 1), g + i * s.w);
    }
    s.stages.advance(rows);
  }
  return sum;
}

// Every term, after the shift: the writers have the rows by then.
double fold_residual(plane_store& s, const residual_folds& folds) {
  return fold_gy_terms(s, folds.gy, fold_gx_terms(s, folds.gx));
}

}  // namespace

// A side below 1 counts as 0, which gives empty rows and no solve buffers rather than a negative
// size wrapped to a huge one.
workspace field_round_trip_workspace(const field_round_trip_size& s, bool fields_kept) {
  const std::size_t w = s.width < 1 ? 0 : static_cast<std::size_t>(s.width);
  const std::size_t h = s.height < 1 ? 0 : static_cast<std::size_t>(s.height);
  const std::size_t n = w * h;
  workspace t;
  t.push_back(table_row<double>(buffer_name::work_plane, made_by::caller, n));
  if (fields_kept) {
    t.push_back(table_row<float>(buffer_name::gx_field, made_by::caller, n));
    t.push_back(table_row<float>(buffer_name::gy_field, made_by::caller, n));
  }
  t.push_back(table_row<float>(buffer_name::field_rows, made_by::driver, reread_rows(w, h) * w));
  t.push_back(table_row<float>(buffer_name::chunk_minima, made_by::driver,
                               solve_minimum_chunks(s.threads, h)));
  if (n > 0) append_solve_buffers(&t, s.width, s.height, s.threads, 0);
  return t;
}

// The reconstruction later takes these same floats, so gx cannot be read from the plane after the
// solve.
float_rows field_gx_rows(double* plane, std::size_t width) {
  return first_float_plane(plane, width);
}

float_rows field_gy_rows(double* plane, std::size_t width) {
  return second_float_plane(plane, width);
}

void place_field(const float* gx, const float* gy, const field_round_trip_size& size,
                 double* plane) {
  const auto w = static_cast<std::size_t>(size.width);
  const auto h = static_cast<std::size_t>(size.height);
  const float_rows gx_rows = field_gx_rows(plane, w);
  const float_rows gy_rows = field_gy_rows(plane, w);
  parallel_for(size.threads, h, [&](std::size_t /*chunk*/, std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      std::copy_n(gx + k * w, w, gx_rows.row(k));
      std::copy_n(gy + k * w, w, gy_rows.row(k));
    }
  });
}

double run_field_round_trip(const field_round_trip_size& size, const workspace& table,
                            double* plane, const field_reread& reread,
                            const field_round_trip_hooks& hooks) {
  const auto w = static_cast<std::size_t>(size.width);
  const auto h = static_cast<std::size_t>(size.height);
  // These two own the scratch until the call returns; the store only borrows their pointers.
  const auto minima = allocate<float>(table, buffer_name::chunk_minima, made_by::driver);
  const auto rows = allocate<float>(table, buffer_name::field_rows, made_by::driver);
  plane_store store{w,     h,      size.threads, plane,      first_float_plane(plane, w),
                    table, reread, minima.get(), rows.get(), hooks.stages};
  const field_stage_hooks stage_hooks_of{hooks.solving, hooks.solved, hooks.reconstruction_final,
                                         &hooks.stages};
  return *run_field_stages(store, w, h, stage_hooks_of);
}
