/*
 * Turns opened input files into sample rows and a read status. A field passes through open_field,
 * which parses its header and makes its row source, then read_field_and_report, which fills the
 * plane or a kept buffer; a PGM raster goes through read_pgm_raster_split. Split reads give each
 * chunk its own status, joined in row order once the threads finish.
 */
#include "app/input_reading.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/console.h"
#include "app/messages.h"
#include "app/progress.h"
#include "codecs/pfm_rows.h"
#include "parallel/parallel_for.h"

namespace {
// Rows read between two advances of the reading stage's line: about 4 MiB.
constexpr std::size_t progress_read_bytes = std::size_t{4} << 20;
// At least one row, since a step of zero would keep the read loops from advancing; the inner
// maximum avoids dividing by zero. Rows of 16000 bytes give 4194304 / 16000 = 262 rows.
std::size_t rows_per_read(std::size_t row_bytes) {
  return std::max<std::size_t>(1, progress_read_bytes / std::max<std::size_t>(row_bytes, 1));
}

// Reads errno for cannot_read, so nothing that may change errno can come between the failed parse
// and this call.
pfm_status header_status(pfm_read kind, const pfm_image& header) {
  pfm_status s;
  s.kind = kind;
  if (kind == pfm_read::cannot_read) s.error = errno;
  s.reason = header.reason;
  s.width = header.width;
  s.height = header.height;
  return s;
}

}  // namespace

rows_status read_source_split(row_source* source, int threads, std::uint8_t* rows) {
  const auto h = static_cast<std::size_t>(source->shape().height);
  const std::size_t row_bytes = source->delivered_row_bytes();
  const std::size_t piece = rows_per_read(row_bytes);
  progress_stage_begun(trip_stage::reading, h);
  // Without access by position the rows can only be taken in order on this thread; a final status
  // ends the loop before the next piece.
  if (!source->by_position()) {
    rows_status status;
    for (std::size_t k = 0; k < h && !status.final(); k += piece) {
      const std::size_t count = std::min(piece, h - k);
      status = join_rows_status(status, source->next_rows(count, rows + k * row_bytes));
      progress_advance(count);
    }
    return status;
  }
  std::vector<rows_status> chunks(chunk_count(threads, h));
  parallel_for(threads, h, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    rows_status& s = chunks[chunk];
    for (std::size_t k = begin; k < end && !s.final(); k += piece) {
      const std::size_t count = std::min(piece, end - k);
      s = join_rows_status(s, source->read_rows(k, count, rows + k * row_bytes));
      progress_advance(count);
    }
  });
  rows_status joined;
  for (const rows_status& s : chunks) joined = join_rows_status(joined, s);
  return joined;
}

pgm_status read_pgm_raster_split(std::FILE* f, const pgm_image& header, int threads,
                                 std::uint8_t* samples) {
  const auto source = pgm_rows(f, header);
  return rows_pgm_status(read_source_split(source.get(), threads, samples),
                         static_cast<std::size_t>(header.width),
                         static_cast<std::size_t>(header.height));
}

pfm_status read_field_raster(const field_file& field, int threads, const float_rows& in_plane,
                             float* kept) {
  const auto w = static_cast<std::size_t>(field.header.width);
  // A kept field is read in order by one call, leaving in_plane untouched; the stage gets a total
  // of 0 because no rows are counted along the way.
  if (kept != nullptr) {
    progress_stage_begun(trip_stage::reading, 0);
    const auto h = static_cast<std::size_t>(field.header.height);
    return pfm_rows_status(field.rows->next_rows(h, reinterpret_cast<std::uint8_t*>(kept)),
                           field.header);
  }
  const auto h = static_cast<std::size_t>(field.header.height);
  const std::size_t piece = rows_per_read(w * sizeof(float));
  progress_stage_begun(trip_stage::reading, h);
  std::vector<pfm_status> chunks(chunk_count(threads, h));
  parallel_for(threads, h, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; k += piece) {
      const std::size_t count = std::min(piece, end - k);
      const pfm_status s = read_pfm_source_rows(*field.rows, field.header, k, count,
                                                in_plane.row(k), in_plane.stride);
      // The first piece replaces the default status rather than joining it. Later pieces are read
      // even after a failed one, unlike in read_source_split.
      chunks[chunk] = k == begin ? s : join_pfm_pieces(chunks[chunk], s);
      progress_advance(count);
    }
  });
  pfm_status joined = chunks.front();
  for (std::size_t i = 1; i < chunks.size(); ++i) joined = join_pfm_pieces(joined, chunks[i]);
  return joined;
}

bool open_field(const std::string& path, const pfm_limits& limits, const memory_verdict& verdict,
                field_file* field) {
  // Only the address is stored, so path must outlive field.
  field->path = &path;
  pfm_status status;
  // A failed open leaves the default kind, which must differ from complete or pfm_rows would get a
  // null file.
  field->file = open_input(path.c_str(), &status.error);
  if (field->file) {
    status =
        header_status(parse_pfm_header(field->file.get(), limits, &field->header), field->header);
  }
  if (status.kind == pfm_read::complete) {
    field->rows = pfm_rows(field->file.get(), field->header);
    return true;
  }
  console_message(pfm_read_text(path.c_str(), status, limits, verdict));
  return false;
}

bool read_field_and_report(const field_file& field, const pfm_limits& limits,
                           const memory_verdict& verdict, int threads, const float_rows& in_plane,
                           float* kept) {
  const pfm_status status = read_field_raster(field, threads, in_plane, kept);
  console_message(pfm_read_text(field.path->c_str(), status, limits, verdict));
  return status.kind == pfm_read::complete;
}

// Follows symbolic links, so a link to a regular file counts; a path that cannot be examined gives
// false.
bool is_regular_path(const std::string& path) {
  struct stat s {};
  return ::stat(path.c_str(), &s) == 0 && S_ISREG(s.st_mode);
}

// The size check accepts everything, since the run is weighed on gx; width and height are what
// hold gy to gx's size.
pfm_limits gy_limits(const std::string& gx_path, int width, int height) {
  pfm_limits limits;
  limits.fits = [](int /*w*/, int /*h*/) { return true; };
  limits.width = width;
  limits.height = height;
  limits.like_path = gx_path.c_str();
  return limits;
}
