/*
 * Adapts the PFM parser's row reads to the row source interface and translates outcomes both ways.
 * Reads by position and reads in file order both fill the caller's buffer directly, and their
 * results pass through one mapping to rows_status. The sequential path keeps a count of rows
 * given, because the file runs from the bottom row up and each call's image position follows from
 * that count. A separate helper reads a range row by row and joins the outcomes into one PFM
 * status.
 */
#include "codecs/pfm_rows.h"

#include <cstddef>
#include <cstdint>

#include "netpbm/input.h"

namespace {

rows_status of_pfm(const pfm_status& p) {
  rows_status s;
  switch (p.kind) {
    case pfm_read::complete:
      break;
    case pfm_read::short_raster:
      s.kind = rows_outcome::short_raster;
      break;
    case pfm_read::not_finite:
      s.kind = rows_outcome::invalid;
      s.detail = "a value is not finite";
      s.row = p.row;
      s.column = p.column;
      break;
    // Any other kind becomes cannot_read, with the parser's errno kept.
    default:
      s.kind = rows_outcome::cannot_read;
      s.error = p.error;
      break;
  }
  return s;
}

class pfm_source final : public row_source {
 public:
  pfm_source(std::FILE* f, const pfm_image& header)
      : file_(f), header_(header), by_offset_(f != nullptr && is_regular_file(f)) {
    header_.plane.clear();
    shape_ = {header.width, header.height, 1, sample_kind::float32};
  }
  bool by_position() const override { return by_offset_; }
  bool bottom_up() const override { return true; }

  // Works on floats already in memory and uses no file, which is why the source may be made with a
  // null f.
  rows_status settle_placed_rows(std::size_t first, std::size_t count,
                                 std::uint8_t* rows) const override {
    return of_pfm(make_pfm_rows_native(header_, first, count, floats(rows), width()));
  }

 protected:
  rows_status read_pixels(std::size_t first, std::size_t count, std::uint8_t* rows) const override {
    return of_pfm(read_pfm_rows(file_, header_, first, count, floats(rows), width()));
  }
  rows_status next_pixels(std::size_t count, std::uint8_t* rows) override {
    const auto h = static_cast<std::size_t>(header_.height);
    // With 10 rows, a first call for 4 gets first = 6 (rows 6 to 9) and a second gets first = 2.
    // count must not exceed the rows left, or the unsigned subtraction wraps.
    const std::size_t first = h - done_ - count;
    done_ += count;
    const pfm_status got = read_next_pfm_rows(file_, header_, count, floats(rows), width());
    if (got.kind != pfm_read::complete) return of_pfm(got);
    // Only once every row of the call is there, as a whole raster's read says it.
    return of_pfm(make_pfm_rows_native(header_, first, count, floats(rows), width()));
  }

 private:
  std::size_t width() const { return static_cast<std::size_t>(header_.width); }
  static float* floats(std::uint8_t* rows) { return reinterpret_cast<float*>(rows); }

  std::FILE* file_;
  pfm_image header_;
  bool by_offset_;
  std::size_t done_ = 0;  // rows given as they come
};

}  // namespace

std::unique_ptr<row_source> pfm_rows(std::FILE* f, const pfm_image& header) {
  return std::make_unique<pfm_source>(f, header);
}

pfm_status pfm_rows_status(const rows_status& s, const pfm_image& header) {
  pfm_status p;
  p.width = header.width;
  p.height = header.height;
  switch (s.kind) {
    case rows_outcome::complete:
      p.kind = pfm_read::complete;
      break;
    case rows_outcome::short_raster:
      p.kind = pfm_read::short_raster;
      break;
    case rows_outcome::invalid:
      p.kind = pfm_read::not_finite;
      p.row = s.row;
      p.column = s.column;
      break;
    case rows_outcome::cannot_read:
      p.kind = pfm_read::cannot_read;
      p.error = s.error;
      break;
  }
  return p;
}

pfm_status read_pfm_source_rows(const row_source& source, const pfm_image& header,
                                std::size_t first, std::size_t count, float* rows,
                                std::size_t stride) {
  // Starts as complete with the header's size, which is also the answer when count is 0.
  pfm_status joined = pfm_rows_status({}, header);
  for (std::size_t i = 0; i < count; ++i) {
    auto* row = reinterpret_cast<std::uint8_t*>(rows + i * stride);
    const pfm_status s = pfm_rows_status(source.read_rows(first + i, 1, row), header);
    joined = join_pfm_pieces(joined, s);
    // A value that is not finite does not stop the loop: the later rows are still read, and each
    // outcome is joined to the earlier ones.
    if (s.kind == pfm_read::cannot_read || s.kind == pfm_read::short_raster) break;
  }
  return joined;
}
