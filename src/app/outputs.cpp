/*
 * Describes each file as a list of pieces, the header and then the raster where it already lies in
 * memory, and hands the list to prepare_output. The write_ functions publish the result at once.
 */
#include "app/outputs.h"

#include <string>

#include "netpbm/pfm.h"
#include "netpbm/pgm.h"
#include "netpbm/samples.h"

pending_output prepare_pgm(const char* path, int width, int height, int sample_bytes,
                           const std::uint8_t* samples) {
  const std::string header =
      pgm_header(width, height, sample_bytes == 2 ? pgm_wide_maxval : pgm_byte_maxval);
  // The size is multiplied as size_t: 40000 x 30000 samples of 2 bytes are 2,400,000,000 bytes,
  // too many for a 32-bit int.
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

pending_output prepare_pfm(const char* path, int width, int height, const float* rows,
                           std::size_t stride, output_piece* pieces) {
  const std::string header = pfm_header(width, height);
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  // This piece points into the local header, so the caller's list is of no use after the return.
  pieces[0] = {header.data(), header.size()};
  for (std::size_t r = 0; r < h; ++r) {
    // File row 0 is the bottom image row: with h = 3 it starts at rows + 2 * stride. The length
    // counts w floats, not stride, which keeps row padding out of the file.
    pieces[r + 1] = {rows + pfm_image_row(r, h) * stride, w * sizeof(float)};
  }
  return prepare_output(path, pieces, pfm_piece_count(height));
}

output_status write_pfm(const char* path, int width, int height, const float* plane,
                        output_piece* pieces) {
  return publish_output(
      prepare_pfm(path, width, height, plane, static_cast<std::size_t>(width), pieces));
}
