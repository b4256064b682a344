/*
 * Works out, from a rank's split of the plane and its thread count, how many elements each buffer
 * of a run needs, and lists them as a table; nothing is allocated here. The image run and the
 * gradient run each fill in their own rows first, then append_slab_solve_buffers adds those of the
 * solve they share. A buffer a rank does not need still gets its row, with a size of zero.
 */
#include "mpi_app/rank_workspace.h"

#include <algorithm>
#include <cstdint>

#include "mpi_app/slab_solve.h"
#include "parallel/parallel_for.h"
#include "roundtrip/stages.h"

namespace {

std::size_t slab_pixels(const plane_split& s) {
  return static_cast<std::size_t>(s.rows.count) * static_cast<std::size_t>(s.width);
}

std::size_t plane_pixels(const plane_split& s) {
  return static_cast<std::size_t>(s.height) * static_cast<std::size_t>(s.width);
}

// Both minimum scans share one buffer: the input's over the slab's pixels, the reconstruction's
// over the solve's row chunks.
std::size_t minimum_chunks(const plane_split& s, int threads) {
  // The second term is at least 1, so the buffer has room for a minimum even on a rank with no
  // rows.
  return std::max(chunk_count(threads, slab_pixels(s)), slab_solve_minimum_chunks(s, threads));
}

}  // namespace

std::size_t image_source_floats(std::size_t width) { return 2 * width; }

// One rank has no transpose buffer, so letting its samples go would make room for nothing.
bool image_samples_may_be_read_twice(int ranks, bool by_offset) { return by_offset && ranks > 1; }

workspace image_rank_workspace(const plane_split& split, int ranks, int threads, int sample_bytes,
                               bool whole_raster, bool read_twice) {
  const auto b = static_cast<std::size_t>(sample_bytes);
  const auto w = static_cast<std::size_t>(split.width);
  const std::size_t samples = slab_pixels(split) * b;
  const std::size_t edges = 2 * w * b;
  workspace t;
  t.push_back(table_row<std::uint8_t>(buffer_name::input_samples, made_by::caller, samples));
  t.push_back(table_row<std::uint8_t>(buffer_name::edge_rows, made_by::caller, edges));
  t.push_back(table_row<std::uint8_t>(buffer_name::whole_raster, made_by::caller,
                                      whole_raster ? plane_pixels(split) * b : 0));
  t.push_back(table_row<double>(buffer_name::work_plane, made_by::caller, split.local_doubles));
  t.push_back(table_row<std::uint8_t>(buffer_name::error_samples, made_by::caller, samples));
  // Marks are rounded up per row, so none spans two rows: a width of 600 takes 3 a row.
  t.push_back(table_row<std::uint8_t>(
      buffer_name::zero_stretches, made_by::caller,
      static_cast<std::size_t>(split.rows.count) * zero_stretches_per_row(w)));
  t.push_back(
      table_row<float>(buffer_name::chunk_minima, made_by::caller, minimum_chunks(split, threads)));
  // The error samples come after the solve; samples read twice are gone while it moves columns.
  const std::size_t apart = samples + (read_twice ? samples + edges : 0);
  // With 100 rows of 1000 one-byte samples read twice, apart is 100000 + 102000 bytes, which takes
  // up to 25250 doubles off the transpose buffer's row, never below zero.
  append_slab_solve_buffers(&t, split, ranks, threads, image_source_floats(w), apart);
  return t;
}

std::size_t field_edge_floats(std::size_t width) { return 2 * width; }

workspace field_rank_workspace(const plane_split& split, int ranks, int threads, bool whole_field) {
  const auto w = static_cast<std::size_t>(split.width);
  workspace t;
  t.push_back(table_row<float>(buffer_name::gx_field, made_by::caller, slab_pixels(split)));
  t.push_back(table_row<float>(buffer_name::gy_field, made_by::caller, slab_pixels(split)));
  t.push_back(table_row<float>(buffer_name::edge_rows, made_by::caller, field_edge_floats(w)));
  t.push_back(table_row<float>(buffer_name::whole_raster, made_by::caller,
                               whole_field ? plane_pixels(split) : 0));
  t.push_back(table_row<double>(buffer_name::work_plane, made_by::caller, split.local_doubles));
  t.push_back(
      table_row<float>(buffer_name::chunk_minima, made_by::caller, minimum_chunks(split, threads)));
  // No extra row scratch, and no bytes to reuse: the transpose buffer is counted in full.
  append_slab_solve_buffers(&t, split, ranks, threads, 0, 0);
  return t;
}
