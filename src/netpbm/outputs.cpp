/*
 * Writes PGM and PFM images, either whole or a few rows at a time. For a whole image, the header
 * and samples are listed as pieces for prepare_output, and publish_output takes the result. For
 * rows, opening writes the header at offset 0 and records where the raster starts,
 * write_output_rows places rows by offset, and closing gives a pending output too. Rows are
 * numbered from the top in memory, though PFM stores them bottom-up.
 */
#include "netpbm/outputs.h"

#include <string>
#include <utility>

#include "netpbm/pfm.h"
#include "netpbm/pgm.h"
#include "netpbm/samples.h"

pending_output prepare_pgm(const char* path, int width, int height, int sample_bytes,
                           const std::uint8_t* samples) {
  const std::string header = pgm_header(width, height, pgm_maxval_for(sample_bytes));
  // Each factor is widened before multiplying, since 50000 x 50000 samples already overflow an
  // int.
  const output_piece pieces[] = {
      {header.data(), header.size()},
      {samples, static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                    static_cast<std::size_t>(sample_bytes)},
  };
  return prepare_output(path, pieces, 2);
}

output_status write_pgm(const char* path, int width, int height, int sample_bytes,
                        const std::uint8_t* samples) {
  return publish_output(prepare_pgm(path, width, height, sample_bytes, samples));
}

// pieces is the caller's room for the header and one entry per row, height + 1 in all. stride
// counts floats, and what lies beyond width in a row stays out of the file.
pending_output prepare_pfm(const char* path, int width, int height, const float* rows,
                           std::size_t stride, output_piece* pieces) {
  // pieces[0] points into this local string, so that entry is of no use to the caller after the
  // return.
  const std::string header = pfm_header(width, height);
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  pieces[0] = {header.data(), header.size()};
  for (std::size_t r = 0; r < h; ++r) {
    pieces[r + 1] = {rows + pfm_image_row(r, h) * stride, w * sizeof(float)};
  }
  return prepare_output(path, pieces, pfm_piece_count(height));
}

output_status write_pfm(const char* path, int width, int height, const float* plane,
                        output_piece* pieces) {
  return publish_output(
      prepare_pfm(path, width, height, plane, static_cast<std::size_t>(width), pieces));
}

namespace {

raster_output open_raster(const char* path, const std::string& header, std::size_t row_bytes,
                          int height, bool bottom_up) {
  raster_output out;
  out.stream = open_output(path);
  out.raster_offset = header.size();
  out.row_bytes = row_bytes;
  out.height = static_cast<std::size_t>(height);
  out.bottom_up = bottom_up;
  write_output_at(&out.stream, 0, header.data(), header.size());
  return out;
}

}  // namespace

raster_output open_pgm_output(const char* path, int width, int height, int sample_bytes) {
  const std::string header = pgm_header(width, height, pgm_maxval_for(sample_bytes));
  return open_raster(path, header,
                     static_cast<std::size_t>(width) * static_cast<std::size_t>(sample_bytes),
                     height, false);
}

raster_output open_pfm_output(const char* path, int width, int height) {
  return open_raster(path, pfm_header(width, height),
                     static_cast<std::size_t>(width) * sizeof(float), height, true);
}

// rows holds count rows packed without padding, whose first is image row first.
void write_output_rows(raster_output* output, std::size_t first, std::size_t count,
                       const void* rows) {
  const auto* bytes = static_cast<const char*>(rows);
  if (!output->bottom_up) {
    write_output_at(&output->stream,
                    output->raster_offset + std::uint64_t{first} * output->row_bytes, bytes,
                    count * output->row_bytes);
    return;
  }
  // Neighbouring image rows run backwards in the file, so each takes its own write. In a 4 x 3 PFM
  // with a 12-byte header, image row 0 is file row 2, at 12 + 2 * 16 = 44.
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t file_row = pfm_image_row(first + i, output->height);
    write_output_at(&output->stream,
                    output->raster_offset + std::uint64_t{file_row} * output->row_bytes,
                    bytes + i * output->row_bytes, output->row_bytes);
  }
}

pending_output close_raster_output(raster_output output) {
  return close_output(std::move(output.stream));
}
