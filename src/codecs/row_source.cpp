/*
 * Carries rows from a decoder to the caller and translates what came of it into the status types.
 * The public reads wrap a virtual pixel read in pick, which takes out the chosen channel, and in
 * kept, which records the first final failure under a mutex. Reading rows as they come falls back
 * on reading by position from a counter. Two sources are built on this, one over an image in
 * memory and one over a PGM stream.
 */
#include "codecs/row_source.h"

#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

// Ties go to upper, since only a strictly greater rank picks lower: of two invalid pieces the
// upper one's detail is kept, while a lower read error (3) still wins over an upper short raster
// (1).
rows_status join_rows_status(const rows_status& upper, const rows_status& lower) {
  const auto rank = [](rows_outcome k) {
    switch (k) {
      case rows_outcome::cannot_read:
        return 3;
      case rows_outcome::invalid:
        return 2;
      case rows_outcome::short_raster:
        return 1;
      case rows_outcome::complete:
        break;
    }
    return 0;
  };
  return rank(lower.kind) > rank(upper.kind) ? lower : upper;
}

codec_status rows_codec_status(const rows_status& s, const raster_shape& shape,
                               const row_source* source) {
  codec_status status;
  status.shape = shape;
  switch (s.kind) {
    case rows_outcome::complete:
      status.kind = codec_read::complete;
      break;
    case rows_outcome::cannot_read:
      status.kind = codec_read::cannot_read;
      status.error = s.error;
      break;
    case rows_outcome::short_raster:
      status.kind = codec_read::invalid;
      status.detail = "the raster is cut short";
      break;
    case rows_outcome::invalid:
      status.kind = codec_read::invalid;
      // An outcome that went through rows_pgm_status has lost its words, so an empty detail falls
      // back on what kept recorded in the source.
      status.detail = !s.detail.empty()   ? s.detail
                      : source != nullptr ? source->first_failure().detail
                                          : "";
      break;
  }
  return status;
}

// A row of 100 RGB pixels of two-byte samples takes 600 bytes with every channel and 200 with one
// chosen. A rows buffer needs count times this many.
std::size_t row_source::delivered_row_bytes() const {
  const auto b = static_cast<std::size_t>(sample_size(shape_.kind));
  return channel_ < 0 ? static_cast<std::size_t>(row_bytes(shape_))
                      : b * static_cast<std::size_t>(shape_.width);
}

// The callback must fill count rows of every channel. For channel 1 of two-byte RGB, b is 2 and
// step 6: the samples start at byte 2, and pixel 1's moves from bytes 8 and 9 to bytes 2 and 3.
rows_status row_source::pick(std::size_t count, std::uint8_t* rows,
                             const std::function<rows_status(std::uint8_t*)>& read) const {
  if (channel_ < 0 || shape_.channels == 1) return read(rows);
  // Every channel into a buffer of the call's own, then the chosen one out of it.
  const auto b = static_cast<std::size_t>(sample_size(shape_.kind));
  const auto step = b * static_cast<std::size_t>(shape_.channels);
  const std::size_t n = count * static_cast<std::size_t>(shape_.width);
  std::vector<std::uint8_t> pixels(n * step);
  rows_status s = read(pixels.data());
  // A final failure copies nothing to the caller, while a short raster goes on to be copied, its
  // missing samples included.
  if (s.final()) return s;
  const std::uint8_t* from = pixels.data() + b * static_cast<std::size_t>(channel_);
  for (std::size_t i = 0; i < n; ++i) std::memcpy(rows + i * b, from + i * step, b);
  return s;
}

rows_status row_source::read_rows(std::size_t first, std::size_t count, std::uint8_t* rows) const {
  if (!by_position()) throw std::logic_error("read_rows: the source is read as it comes");
  return kept(pick(count, rows, [&](std::uint8_t* to) { return read_pixels(first, count, to); }));
}

// Later failures do not replace the first. The reference returned is the argument itself, so a
// caller passing a temporary must copy it in the same expression, as read_rows does by returning a
// value.
const rows_status& row_source::kept(const rows_status& s) const {
  if (s.final()) {
    const std::lock_guard<std::mutex> hold(failure_lock_);
    if (!failure_.final()) failure_ = s;
  }
  return s;
}

rows_status row_source::first_failure() const {
  const std::lock_guard<std::mutex> hold(failure_lock_);
  return failure_;
}

rows_status row_source::next_rows(std::size_t count, std::uint8_t* rows) {
  const rows_status s = pick(count, rows, [&](std::uint8_t* to) { return next_pixels(count, to); });
  // Advanced only after the read, as the default next_pixels takes next_ for its first row. A
  // short or failed read advances it too.
  next_ += count;
  return kept(s);
}

rows_status row_source::settle_placed_rows(std::size_t /*first*/, std::size_t /*count*/,
                                           std::uint8_t* /*rows*/) const {
  return {};
}

rows_status row_source::next_pixels(std::size_t count, std::uint8_t* rows) {
  return read_pixels(next_, count, rows);
}

namespace {

class held_rows final : public row_source {
 public:
  explicit held_rows(raster_image image) : image_(std::move(image)) { shape_ = image_.shape; }
  bool by_position() const override { return true; }
  bool holds_whole() const override { return true; }

 protected:
  // Concurrent calls only read image_, so no lock is needed. first + count must stay within the
  // height.
  rows_status read_pixels(std::size_t first, std::size_t count, std::uint8_t* rows) const override {
    const auto stride = static_cast<std::size_t>(row_bytes(shape_));
    std::memcpy(rows, image_.samples.data() + first * stride, count * stride);
    return {};
  }

 private:
  raster_image image_;
};

rows_status of_pgm(pgm_read kind, int error) {
  rows_status s;
  switch (kind) {
    case pgm_read::complete:
      break;
    case pgm_read::short_raster:
      s.kind = rows_outcome::short_raster;
      break;
    case pgm_read::invalid_raster:
      s.kind = rows_outcome::invalid;
      s.detail = "a plain sample is not a number or exceeds the maximum";
      break;
    default:
      s.kind = rows_outcome::cannot_read;
      s.error = error;
      break;
  }
  return s;
}

class pgm_source final : public row_source {
 public:
  pgm_source(std::FILE* f, const pgm_image& header)
      : file_(f),
        header_(header),
        by_offset_(!header.plain && is_regular_file(f)),
        stream_(start_pgm_rows(f, header)) {
    shape_ = {header.width, header.height, 1,
              header.sample_bytes == 2 ? sample_kind::uint16 : sample_kind::uint8};
  }
  bool by_position() const override { return by_offset_; }

 protected:
  rows_status read_pixels(std::size_t first, std::size_t count, std::uint8_t* rows) const override {
    int error = 0;
    return of_pgm(read_pgm_rows(file_, header_, first, count, rows, &error), error);
  }
  rows_status next_pixels(std::size_t count, std::uint8_t* rows) override {
    if (by_offset_) return row_source::next_pixels(count, rows);
    const pgm_read kind = read_next_pgm_rows(&stream_, count, rows);
    return of_pgm(kind, stream_.error);
  }

 private:
  std::FILE* file_;
  const pgm_image& header_;
  bool by_offset_;
  pgm_row_stream stream_;
};

}  // namespace

// The detail has no place in a pgm_status and is dropped. Width and height are narrowed to int, so
// they must lie in a raster_shape's range.
pgm_status rows_pgm_status(const rows_status& s, std::size_t width, std::size_t height) {
  pgm_status p;
  p.width = static_cast<int>(width);
  p.height = static_cast<int>(height);
  switch (s.kind) {
    case rows_outcome::complete:
      p.kind = pgm_read::complete;
      break;
    case rows_outcome::short_raster:
      p.kind = pgm_read::short_raster;
      break;
    case rows_outcome::invalid:
      p.kind = pgm_read::invalid_raster;
      break;
    case rows_outcome::cannot_read:
      p.kind = pgm_read::cannot_read;
      p.error = s.error;
      break;
  }
  return p;
}

std::unique_ptr<row_source> raster_rows(raster_image image) {
  return std::make_unique<held_rows>(std::move(image));
}

std::unique_ptr<row_source> pgm_rows(std::FILE* f, const pgm_image& header) {
  return std::make_unique<pgm_source>(f, header);
}

// Expects a source whose next_rows has not been called yet, as it asks for the full height from
// wherever that stands. The rows go into a local raster, moved out at the end, so image is
// unchanged on every failure.
codec_status read_all_rows(row_source* source, raster_image* image) {
  codec_status status;
  status.shape = source->shape();
  raster_image decoded;
  if (!allocate_raster(source->shape(), &decoded)) {
    status.kind = codec_read::no_memory;
    return status;
  }
  source->choose_channel(-1);
  const rows_status s =
      source->next_rows(static_cast<std::size_t>(source->shape().height), decoded.samples.data());
  if (s.kind == rows_outcome::cannot_read) {
    status.kind = codec_read::cannot_read;
    status.error = s.error;
    return status;
  }
  if (s.kind != rows_outcome::complete) {
    status.kind = codec_read::invalid;
    status.detail = s.kind == rows_outcome::short_raster ? "the raster is cut short" : s.detail;
    return status;
  }
  *image = std::move(decoded);
  status.kind = codec_read::complete;
  return status;
}
