#include "roundtrip/field_round_trip.h"

#include <algorithm>
#include <cstdint>

#include "parallel/parallel_for.h"
#include "roundtrip/stages.h"

namespace {

// The residual rereads the field about 1 MiB at a time: few reads, and a block stays in cache.
constexpr std::size_t reread_floats = std::size_t{1} << 18;
std::size_t reread_rows(std::size_t w, std::size_t h) {
  return std::min(h, std::max<std::size_t>(1, reread_floats / std::max<std::size_t>(w, 1)));
}

// The stage's units: the rows of gx's terms, then those of gy's.
std::uint64_t residual_rows(std::size_t h) { return 2 * std::uint64_t{h} - 1; }

double residual(const float_rows& f, std::size_t w, std::size_t h, const field_reread& reread,
                float* scratch, const stage_hooks& stages) {
  const std::size_t block = reread_rows(w, h);
  double sum = 0.0;
  for (std::size_t k0 = 0; k0 < h; k0 += block) {
    const std::size_t rows = std::min(block, h - k0);
    const float* gx = reread(field_component::gx, k0, rows, scratch);
    for (std::size_t i = 0; i < rows; ++i) {
      sum = row_residual_sum(f.row(k0 + i), gx + i * w, w, 1, sum);
    }
    stages.advance(rows);
  }
  for (std::size_t k0 = 0; k0 + 1 < h; k0 += block) {
    const std::size_t rows = std::min(block, h - 1 - k0);
    const float* gy = reread(field_component::gy, k0, rows, scratch);
    for (std::size_t i = 0; i < rows; ++i) {
      const std::size_t k = k0 + i;
      sum = column_residual_row(f.row(k), f.row(k + 1), gy + i * w, w, sum);
    }
    stages.advance(rows);
  }
  return integrability_residual_of_sum(sum, w, h);
}

}  // namespace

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
  const int threads = size.threads;
  const auto minima = allocate<float>(table, buffer_name::chunk_minima, made_by::driver);
  const auto rows = allocate<float>(table, buffer_name::field_rows, made_by::driver);

  if (hooks.solving) hooks.solving();
  const float rec_min =
      solve_in_plane(size.width, size.height, threads, plane, table,
                     field_source(field_gx_rows(plane, w), field_gy_rows(plane, w), w, h),
                     minima.get(), hooks.stages);
  if (hooks.solved) hooks.solved();

  const float_rows f = first_float_plane(plane, w);
  hooks.stages.begin(trip_stage::residual, residual_rows(h));
  parallel_for(threads, h, [&](std::size_t /*chunk*/, std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) shift_to_minimum(f.row(k), w, rec_min);
  });
  if (hooks.reconstruction_final) hooks.reconstruction_final();
  // Every value takes part in some difference once the field has more than one pixel, so a
  // value that overflowed single precision shows in the residual.
  return residual(f, w, h, reread, rows.get(), hooks.stages);
}
