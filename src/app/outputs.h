#pragma once

// The program's output files: netpbm's encoding (the headers, the PFM's bottom-up rows) written
// through files/'s atomic writer, with its guarantees (files/output.h: whole files or none,
// links judged, temporaries removed on a signal). Nothing here prints; the status says what
// went wrong. Calls may run on several threads at once, on different paths.

#include <cstddef>
#include <cstdint>

#include "files/output.h"

// The outputs' names, in the working directory: what the report prints and what users' scripts
// look for, for both programs.
inline constexpr const char* reconstructed_pgm = "Reconstructed.pgm";
inline constexpr const char* error_pgm = "Error.pgm";
inline constexpr const char* reconstructed_pfm = "Reconstructed.pfm";
inline constexpr const char* error_pfm = "Error.pfm";
inline constexpr const char* cloned_pgm = "Cloned.pgm";

// A binary PGM of width x height samples of sample_bytes bytes (1: maximum grey value 255; 2:
// 65535, each sample most significant byte first), straight from samples, which is not copied:
// written to its temporary and synced, to be published with publish_output (files/output.h).
pending_output prepare_pgm(const char* path, int width, int height, int sample_bytes,
                           const std::uint8_t* samples);

// prepare_pgm, then published.
output_status write_pgm(const char* path, int width, int height, int sample_bytes,
                        const std::uint8_t* samples);

// The pieces a PFM of this height is written as: its header and each row.
constexpr std::size_t pfm_piece_count(int height) {
  return static_cast<std::size_t>(height < 0 ? 0 : height) + 1;
}

// A width x height float plane (row 0 the top, row k at rows + k * stride, stride >= width) as a
// one-channel PFM in the machine's byte order (scale -1.0 on a little-endian machine), rows
// bottom-up, straight from the rows: written to its temporary, to be published. pieces holds
// pfm_piece_count(height) elements of the caller's, which receive the list of rows: the run
// counts them in its workspace.
pending_output prepare_pfm(const char* path, int width, int height, const float* rows,
                           std::size_t stride, output_piece* pieces);

// prepare_pfm of a packed plane (stride = width), then published.
output_status write_pfm(const char* path, int width, int height, const float* plane,
                        output_piece* pieces);

// ---- Written a slab of rows at a time ------------------------------------------------------

// An output file whose rows come a slab at a time and are each written where they belong (a
// PFM's rows bottom-up), through files/'s streaming form of the atomic writer (open_output): the
// header is written when it is opened, the rows as they come, and close_raster_output syncs and
// closes it, to be published with publish_output. A failure is kept in stream.status and
// reported by close_raster_output's pending output. Calls on one file from one thread at a time.
struct raster_output {
  output_stream stream;
  std::uint64_t raster_offset = 0;  // the header's bytes
  std::size_t row_bytes = 0;
  std::size_t height = 0;
  bool bottom_up = false;  // a PFM's rows
};

// A binary PGM as prepare_pgm writes one, and a one-channel PFM as prepare_pfm does.
raster_output open_pgm_output(const char* path, int width, int height, int sample_bytes);
raster_output open_pfm_output(const char* path, int width, int height);

// Image rows [first, first + count), row 0 the top, packed at rows (count x row_bytes bytes).
void write_output_rows(raster_output* output, std::size_t first, std::size_t count,
                       const void* rows);

pending_output close_raster_output(raster_output output);
