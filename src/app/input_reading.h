#pragma once

// The command's reads of its inputs: a PGM's raster and a PFM field's, from a regular file by
// rows split over the threads (each thread reading its rows into place by offset), from a pipe
// or a plain raster as they come; the progress line's reading stage moves as rows arrive. The
// readers of netpbm/ parse; the statuses they give are joined here in row order, so that the
// pieces say what one read of the whole says. Where a function says a line is printed, it is
// the line app/messages.h words for the status (app/console.h). Run on the main thread, the
// workers inside each call.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "codecs/row_source.h"
#include "netpbm/input.h"
#include "netpbm/pfm.h"
#include "netpbm/pgm.h"
#include "roundtrip/plane_solve.h"
#include "roundtrip/workspace.h"

// Every row of source, as it delivers them (one channel or all), into rows: by position split
// over the threads, else as they come; the reading stage's line moves as rows arrive. Joined in
// row order: the first read error, else an invalid stream, else a short raster, else complete.
rows_status read_source_split(row_source* source, int threads, std::uint8_t* rows);

// A PGM's raster into samples (pgm_raster_bytes(header) bytes): the first read error, else a
// short raster, else complete.
pgm_status read_pgm_raster_split(std::FILE* f, const pgm_image& header, int threads,
                                 std::uint8_t* samples);

// One field's file, open from its header to the residual's reread.
struct field_file {
  const std::string* path;
  input_file file;
  pfm_image header;
  std::unique_ptr<row_source> rows;  // the raster's rows (codecs/pfm_rows.h), once the header is
                                     // accepted
};

// Opens a field and reads its header; false, with its line printed, when it is refused.
bool open_field(const std::string& path, const pfm_limits& limits, const memory_verdict& verdict,
                field_file* field);

// The field's raster: from a regular file into the rows of in_plane; otherwise (kept not null)
// as it comes, into the kept plane of W x H floats. Its line is printed; true when it is
// complete.
bool read_field_and_report(const field_file& field, const pfm_limits& limits,
                           const memory_verdict& verdict, int threads, const float_rows& in_plane,
                           float* kept);

// The field's raster read as read_field_and_report reads it, without printing.
pfm_status read_field_raster(const field_file& field, int threads, const float_rows& in_plane,
                             float* kept);

// Whether path names a regular file, asked of the gy field before it is opened: stat rather than
// open, since opening a FIFO could wait for its writer, and closing it again could break that
// writer.
bool is_regular_path(const std::string& path);

// The limits the gy field is read with: gx's size, which gx_path names in a refusal.
pfm_limits gy_limits(const std::string& gx_path, int width, int height);
