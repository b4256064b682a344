/*
 * Turns netpbm files or byte arrays into rasters, and rasters back into files. The magic's second
 * character picks the route: grey forms go to netpbm's parsers and their outcomes are translated
 * into codec_status, while P6, P3 and PF are parsed by read_colour, whether from a path, from
 * memory or for a row source. Header and raster are taken in order from one stream, with one
 * character held ahead, so a binary raster must be read just after end_header accepts. Colour
 * decoding fills a local raster, handed over only on success. Writing passes a header and pointers
 * into the caller's samples to prepare_output.
 */
#include "codecs/pnm.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "codecs/row_source.h"
#include "netpbm/input.h"
#include "netpbm/pfm.h"
#include "netpbm/pgm.h"
#include "netpbm/samples.h"

namespace {

codec_status invalid(const char* why) {
  codec_status s;
  s.kind = codec_read::invalid;
  s.detail = why;
  return s;
}

// The header's reader: one character ahead, comments when the format has them.
struct reader {
  std::FILE* f;
  bool comments;
  // An int, so that EOF stays distinct from a 0xFF byte. The stream always stands one byte past
  // this character.
  int c;
};

void next(reader* r) { r->c = std::getc(r->f); }

// Fixed to the six ASCII blanks, whatever the locale. EOF is not one of them, so a loop that skips
// blanks ends with the input.
bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void skip_blank(reader* r) {
  for (;;) {
    // A comment is skipped up to its line end, not past it; that line end is then taken here as an
    // ordinary blank on the next pass.
    if (is_space(r->c)) {
      next(r);
    } else if (r->comments && r->c == '#') {
      while (r->c != EOF && r->c != '\n' && r->c != '\r') next(r);
    } else {
      return;
    }
  }
}

// A decimal number from least to most after any blank; false when there is none.
bool read_number(reader* r, std::uint64_t least, std::uint64_t most, std::uint64_t* value) {
  skip_blank(r);
  if (r->c < '0' || r->c > '9') return false;
  std::uint64_t v = 0;
  while (r->c >= '0' && r->c <= '9') {
    v = v * 10 + static_cast<std::uint64_t>(r->c - '0');
    // Checked after each digit, which also prevents overflow: v never exceeds most before it is
    // multiplied, and the callers' limits are at most INT32_MAX. With most 65535, "65536" goes
    // from 6553 to 65536 and is refused at its last digit.
    if (v > most) return false;
    next(r);
  }
  // The number must end at a blank, a comment or the end of input, so "12x" is refused rather than
  // read as 12. The character after the number is left in r->c, where end_header looks for the
  // header's last blank.
  if (r->c != EOF && !is_space(r->c) && !(r->comments && r->c == '#')) return false;
  *value = v;
  // Too small a number is refused only here, after *value has been set, so callers must not use
  // the value when the result is false.
  return v >= least;
}

// Widths, heights and maximum values start at 1, so a zero is refused along with a missing number.
bool read_count(reader* r, std::uint64_t most, std::uint64_t* value) {
  return read_number(r, 1, most, value);
}

// The one white-space character that ends a header, consumed.
bool end_header(reader* r) {
  // In "255# note" and a newline, the comment is passed over and the newline serves as the closing
  // blank.
  if (r->comments && r->c == '#') {
    while (r->c != EOF && r->c != '\n' && r->c != '\r') next(r);
  }
  // The blank is already off the stream, so the next byte read is the raster's first. Calling next
  // here would swallow a sample.
  return is_space(r->c);
}

// The returned check refers to the caller's fits rather than copying it, so it must not outlive
// that call. An empty fits accepts every shape.
pgm_size_check grey_check(const raster_size_check& fits) {
  return [&fits](int w, int h, int b) {
    return !fits || fits({w, h, 1, b == 2 ? sample_kind::uint16 : sample_kind::uint8});
  };
}

// What netpbm's PGM reader came to, as a raster.
codec_status grey_result(const pgm_status& st, pgm_image&& pgm, raster_image* image) {
  codec_status s;
  // Set before the switch so that too_large and no_memory can report the dimensions the parser
  // came to; the cases that go through invalid return a fresh status without them.
  s.shape = {st.width, st.height, 1,
             pgm.sample_bytes == 2 ? sample_kind::uint16 : sample_kind::uint8};
  switch (st.kind) {
    case pgm_read::complete:
      break;
    case pgm_read::short_raster:
      return invalid("the raster is cut short");
    case pgm_read::cannot_read:
      s.error = st.error;
      return s;
    case pgm_read::not_pgm:
      s.kind = codec_read::not_this_kind;
      return s;
    case pgm_read::invalid_header:
      return invalid(st.reason);
    case pgm_read::invalid_raster:
      return invalid("a plain sample is not a number or exceeds the maximum");
    case pgm_read::too_large:
      s.kind = codec_read::too_large;
      return s;
    case pgm_read::no_memory:
      s.kind = codec_read::no_memory;
      return s;
  }
  image->shape = {pgm.width, pgm.height, 1,
                  pgm.sample_bytes == 2 ? sample_kind::uint16 : sample_kind::uint8};
  // The samples change owner without a copy. This is reached only on complete, so a failed read
  // leaves *image alone.
  image->samples = std::move(pgm.pixels);
  s.kind = codec_read::complete;
  s.shape = image->shape;
  return s;
}

codec_status read_grey(const char* path, const raster_size_check& fits, raster_image* image) {
  pgm_image pgm;
  const pgm_status st = read_pgm(path, grey_check(fits), &pgm);
  return grey_result(st, std::move(pgm), image);
}

// As with grey_check, the limits refer to fits and are good only while the caller's check lives.
pfm_limits float_limits(const raster_size_check& fits) {
  pfm_limits limits;
  limits.fits = [&fits](int w, int h) { return !fits || fits({w, h, 1, sample_kind::float32}); };
  return limits;
}

// What netpbm's PFM reader came to, as a raster.
codec_status grey_float_result(const pfm_status& st, pfm_image&& pfm, raster_image* image) {
  codec_status s;
  s.shape = {st.width, st.height, 1, sample_kind::float32};
  switch (st.kind) {
    case pfm_read::complete:
      break;
    case pfm_read::cannot_read:
      s.error = st.error;
      return s;
    case pfm_read::not_pfm:
    // A colour PFM is no failure of the file, only not a form this path handles; read_pnm sends PF
    // to read_colour.
    case pfm_read::colour:
      s.kind = codec_read::not_this_kind;
      return s;
    case pfm_read::invalid_header:
      return invalid(st.reason);
    case pfm_read::size_mismatch:
    case pfm_read::short_raster:
      return invalid("the raster is cut short");
    case pfm_read::not_finite:
      return invalid("a value is not finite");
    case pfm_read::too_large:
      s.kind = codec_read::too_large;
      return s;
    case pfm_read::no_memory:
      s.kind = codec_read::no_memory;
      return s;
  }
  s.shape = {pfm.width, pfm.height, 1, sample_kind::float32};
  image->shape = s.shape;
  // The plane holds floats and the raster bytes, so the values are copied in the machine's byte
  // order: 6 floats become 24 bytes.
  image->samples.resize(pfm.plane.size() * sizeof(float));
  std::memcpy(image->samples.data(), pfm.plane.data(), image->samples.size());
  s.kind = codec_read::complete;
  return s;
}

codec_status read_grey_float(const char* path, const raster_size_check& fits, raster_image* image) {
  pfm_image pfm;
  const pfm_status st = read_pfm(path, float_limits(fits), &pfm);
  return grey_float_result(st, std::move(pfm), image);
}

// The raster of a P6, P3 or PF after its header, into image (allocated here).
codec_status read_colour_raster(reader* r, char form, const raster_shape& shape,
                                std::uint64_t maxval, bool big_endian, raster_image* image) {
  if (!allocate_raster(shape, image)) {
    codec_status s;
    s.kind = codec_read::no_memory;
    return s;
  }
  std::uint8_t* out = image->samples.data();
  const std::size_t bytes = image->samples.size();
  if (form == '3') {
    const std::size_t samples = bytes / static_cast<std::size_t>(sample_size(shape.kind));
    // Comments belong to the header alone: from here a '#' among the samples makes read_number
    // fail.
    r->comments = false;
    // Steps past the blank that end_header left in r->c. Only the plain form may do this, since in
    // a binary one the next byte is already a sample.
    next(r);
    for (std::size_t i = 0; i < samples; ++i) {
      std::uint64_t v = 0;
      if (!read_number(r, 0, maxval, &v)) {
        return invalid("a plain sample is not a number or exceeds the maximum");
      }
      store_sample(out, sample_size(shape.kind), i, static_cast<unsigned>(v));
    }
  } else if (std::fread(out, 1, bytes, r->f) != bytes) {
    // A read error is reported with its errno; an early end without one means the raster is cut
    // short.
    if (std::ferror(r->f) != 0) {
      codec_status s;
      s.error = errno;
      return s;
    }
    return invalid("the raster is cut short");
  }
  if (form == 'F') {
    // Rows bottom-up in the file's byte order: to rows from the top in the machine's.
    const std::size_t stride = static_cast<std::size_t>(row_bytes(shape));
    std::vector<std::uint8_t> row(stride);
    const auto h = static_cast<std::size_t>(shape.height);
    // Swaps rows in pairs from the outside in, through one spare row. With 5 rows, 0 and 4 then 1
    // and 3 change places, and row 2 stays; an image of one row is left as it is.
    for (std::size_t k = 0; k < h / 2; ++k) {
      std::memcpy(row.data(), out + k * stride, stride);
      std::memcpy(out + k * stride, out + (h - 1 - k) * stride, stride);
      std::memcpy(out + (h - 1 - k) * stride, row.data(), stride);
    }
    const bool machine_big = std::endian::native == std::endian::big;
    if (big_endian != machine_big) {
      // Reverses each four-byte float in place: bytes 0 1 2 3 become 3 2 1 0.
      for (std::size_t i = 0; i < bytes; i += 4) {
        std::swap(out[i], out[i + 3]);
        std::swap(out[i + 1], out[i + 2]);
      }
    }
  }
  codec_status s;
  s.kind = codec_read::complete;
  s.shape = shape;
  return s;
}

}  // namespace

bool is_pnm_signature(const std::uint8_t* b, std::size_t size) {
  return size >= 2 && b[0] == 'P' &&
         (b[1] == '2' || b[1] == '3' || b[1] == '5' || b[1] == '6' || b[1] == 'f' || b[1] == 'F');
}

namespace {

// A binary PPM's raster, rows from the top, each sample as the raster holds it: by position in
// a regular file, else as it comes.
class ppm_source final : public row_source {
 public:
  // Borrows f without closing it, so the file must stay open as long as the source is read. The
  // offset is that of the first sample, just after the header.
  ppm_source(std::FILE* f, const raster_shape& shape, std::uint64_t offset)
      : file_(f), offset_(offset), by_offset_(is_regular_file(f)) {
    shape_ = shape;
  }
  bool by_position() const override { return by_offset_; }

 protected:
  rows_status read_pixels(std::size_t first, std::size_t count, std::uint8_t* rows) const override {
    const auto stride = static_cast<std::size_t>(row_bytes(shape_));
    rows_status s;
    // Reads at an explicit offset, leaving the stream's own position out of it. For a uint8 image
    // 4 pixels wide the stride is 12, so row 2 starts 24 bytes after the raster's start.
    const std::size_t got = pread_full(file_, static_cast<std::size_t>(offset_) + first * stride,
                                       rows, count * stride, &s.error);
    return ended(s, got, count * stride);
  }
  rows_status next_pixels(std::size_t count, std::uint8_t* rows) override {
    // A regular file goes through the base class; only a stream that cannot be read by position,
    // such as a pipe, is consumed in order below.
    if (by_offset_) return row_source::next_pixels(count, rows);
    const std::size_t want = count * static_cast<std::size_t>(row_bytes(shape_));
    rows_status s;
    const std::size_t got = std::fread(rows, 1, want, file_);
    if (got < want && std::ferror(file_) != 0) s.error = errno;
    return ended(s, got, want);
  }

 private:
  // A raster cut short is invalid, as the whole reader finds it.
  static rows_status ended(rows_status s, std::size_t got, std::size_t want) {
    // The error is tested first because a failed read also comes back short, and would otherwise
    // pass for a truncated file.
    if (s.error != 0) {
      s.kind = rows_outcome::cannot_read;
    } else if (got < want) {
      s.kind = rows_outcome::invalid;
      s.detail = "the raster is cut short";
    }
    return s;
  }

  std::FILE* file_;
  std::uint64_t offset_;
  bool by_offset_;
};

// A P6, P3 or PF after its magic on f; file the input's size when known (else 0). With source,
// a P6's raster is left to read through the source made there, a P3's read and held in it.
codec_status read_colour(std::FILE* f, std::uint64_t file, char form, const raster_size_check& fits,
                         raster_image* image, std::unique_ptr<row_source>* source = nullptr) {
  codec_status status;
  reader r{f, form != 'F', 0};
  next(&r);
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  // The magic must be followed by a blank, or by a comment where the form has them; "P6x" is taken
  // for some other kind of file, not for a damaged PPM.
  if (!is_space(r.c) && !(r.comments && r.c == '#')) {
    status.kind = codec_read::not_this_kind;
    return status;
  }
  if (!read_count(&r, INT32_MAX, &width)) return invalid("width missing or out of range");
  if (!read_count(&r, INT32_MAX, &height)) return invalid("height missing or out of range");
  std::uint64_t maxval = 0;
  bool big_endian = false;
  // The casts are exact because both counts were held to INT32_MAX. The sample kind is provisional
  // until the maximum or the scale has been read.
  raster_shape shape{static_cast<int>(width), static_cast<int>(height), 3, sample_kind::uint8};
  if (form == 'F') {
    skip_blank(&r);
    std::string scale;
    // Caps the token at 64 characters. A longer one leaves a character that is not blank in r.c,
    // which end_header then refuses.
    while (r.c != EOF && !is_space(r.c) && scale.size() < 64) {
      scale.push_back(static_cast<char>(r.c));
      next(&r);
    }
    char* end = nullptr;
    const double value = std::strtod(scale.c_str(), &end);
    // strtod must use up the whole token, so "1.0abc" is refused, as are "nan" and "inf". Zero is
    // refused because it has no sign to give a byte order.
    if (scale.empty() || *end != '\0' || value == 0.0 || !std::isfinite(value)) {
      return invalid("scale missing or not a non-zero number");
    }
    // A positive scale means most significant byte first, a negative one least; its magnitude is
    // not used.
    big_endian = value > 0.0;
    shape.kind = sample_kind::float32;
  } else {
    if (!read_count(&r, pgm_wide_maxval, &maxval)) {
      return invalid("maximum value missing or out of range");
    }
    shape.kind = maxval > pgm_byte_maxval ? sample_kind::uint16 : sample_kind::uint8;
  }
  if (!end_header(&r)) return invalid("no white space after the header");
  status.shape = shape;
  if (form != '3') {
    // A binary raster's exact size: a regular file that cannot hold it is refused before the
    // raster is allocated.
    const long at = std::ftell(f);
    // What is left after the header. "P6", "2 2" and "255", each with a newline, take 11 bytes, so
    // a 20-byte file leaves 9, short of the 12 that 2 x 2 RGB needs, and is refused. A size of 0
    // means unknown and skips the test.
    const std::uint64_t after = at >= 0 && file > static_cast<std::uint64_t>(at)
                                    ? file - static_cast<std::uint64_t>(at)
                                    : 0;
    if (file != 0 && after < raster_bytes(shape)) {
      return beyond_file_status(shape, file, raster_bytes(shape), after);
    }
  }
  if (fits && !fits(shape)) {
    status.kind = codec_read::too_large;
    return status;
  }
  // Nothing of the raster has been read yet: the source takes f where the header ended, and a
  // short raster shows only when its rows are asked for.
  if (source != nullptr && form == '6') {
    const long at = std::ftell(f);
    *source = std::make_unique<ppm_source>(f, shape, at >= 0 ? static_cast<std::uint64_t>(at) : 0);
    status.kind = codec_read::complete;
    return status;
  }
  // Decoded aside, so that a raster failing halfway does not disturb the caller's image.
  raster_image decoded;
  status = read_colour_raster(&r, form, shape, maxval, big_endian, &decoded);
  if (!status.ok()) return status;
  if (source != nullptr) {
    *source = raster_rows(std::move(decoded));
  } else if (image != nullptr) {
    *image = std::move(decoded);
  }
  return status;
}

}  // namespace

codec_status read_pnm(const char* path, const raster_size_check& fits, raster_image* image) {
  codec_status status;
  const input_file f = open_input(path, &status.error);
  if (!f) return status;
  std::uint8_t magic[2] = {0, 0};
  const std::size_t got = std::fread(magic, 1, 2, f.get());
  if (got != 2 || !is_pnm_signature(magic, 2)) {
    // A file of fewer than two bytes is simply not of this kind; only a real read error yields an
    // errno.
    status.error = std::ferror(f.get()) != 0 ? errno : 0;
    if (status.error == 0) status.kind = codec_read::not_this_kind;
    return status;
  }
  const char form = static_cast<char>(magic[1]);
  if (form == '5' || form == '2') return read_grey(path, fits, image);
  if (form == 'f') return read_grey_float(path, fits, image);
  return read_colour(f.get(), regular_file_bytes(::fileno(f.get())), form, fits, image);
}

codec_status read_pnm_bytes(const void* data, std::size_t size, const raster_size_check& fits,
                            raster_image* image) {
  codec_status status;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (!is_pnm_signature(bytes, size)) {
    status.kind = codec_read::not_this_kind;
    return status;
  }
  const char form = static_cast<char>(bytes[1]);
  if (form == '5' || form == '2') {
    pgm_image pgm;
    pgm_status st;
    // The parser returns just the outcome and leaves the reason and dimensions in pgm, so a status
    // is put together for grey_result to treat both origins alike.
    st.kind = parse_pgm_bytes(data, size, grey_check(fits), &pgm);
    st.reason = pgm.reason;
    st.width = pgm.width;
    st.height = pgm.height;
    return grey_result(st, std::move(pgm), image);
  }
  if (form == 'f') {
    pfm_image pfm;
    pfm_status st;
    st.kind = parse_pfm_bytes(data, size, float_limits(fits), &pfm);
    st.reason = pfm.reason;
    st.width = pfm.width;
    st.height = pfm.height;
    return grey_float_result(st, std::move(pfm), image);
  }
  const input_file f = open_bytes(data, size);
  if (!f) {
    status.kind = codec_read::no_memory;
    return status;
  }
  // read_colour expects the stream just past the magic, which was checked from the bytes
  // themselves and not read from f.
  std::fseek(f.get(), 2, SEEK_SET);
  return read_colour(f.get(), size, form, fits, image);
}

// On success with a P6, f must stay open for as long as *source is used; a P3's source holds its
// own samples.
codec_status open_ppm_rows(std::FILE* f, const raster_size_check& fits,
                           std::unique_ptr<row_source>* source) {
  codec_status status;
  std::uint8_t magic[2] = {0, 0};
  if (std::fread(magic, 1, 2, f) != 2 || magic[0] != 'P' || (magic[1] != '6' && magic[1] != '3')) {
    status.error = std::ferror(f) != 0 ? errno : 0;
    if (status.error == 0) status.kind = codec_read::not_this_kind;
    return status;
  }
  return read_colour(f, regular_file_bytes(::fileno(f)), static_cast<char>(magic[1]), fits, nullptr,
                     source);
}

bool pnm_can_hold(const raster_shape& shape) {
  // The sample kind is not tested, since each of the three has a form; two or four channels would
  // need alpha.
  return (shape.channels == 1 || shape.channels == 3) && shape.width > 0 && shape.height > 0;
}

pending_output prepare_pnm(const char* path, const raster_shape& shape,
                           const std::uint8_t* samples) {
  if (!pnm_can_hold(shape)) throw std::invalid_argument("prepare_pnm: a shape netpbm cannot hold");
  const bool grey = shape.channels == 1;
  std::string header;
  if (shape.kind == sample_kind::float32) {
    header = std::string(grey ? "Pf" : "PF") + "\n" + std::to_string(shape.width) + " " +
             std::to_string(shape.height) + "\n" +
             (std::endian::native == std::endian::little ? "-1.0" : "1.0") + "\n";
    // The header and each row become a piece of their own, so the rows can go out in reverse
    // without a flipped copy of the image.
    const auto h = static_cast<std::size_t>(shape.height);
    const auto stride = static_cast<std::size_t>(row_bytes(shape));
    std::vector<output_piece> pieces;
    pieces.reserve(h + 1);
    pieces.push_back({header.data(), header.size()});
    // Counts down without the unsigned index passing zero: for 3 rows, k is 2, 1, 0. The pieces
    // point into header and samples, which must both last until prepare_output returns.
    for (std::size_t k = h; k-- > 0;) pieces.push_back({samples + k * stride, stride});
    return prepare_output(path, pieces.data(), pieces.size());
  }
  // The maximum is the full range of the sample type, not the largest value present, so a uint16
  // image always gets two-byte samples.
  const int maxval = shape.kind == sample_kind::uint16 ? pgm_wide_maxval : pgm_byte_maxval;
  header = std::string(grey ? "P5" : "P6") + "\n" + std::to_string(shape.width) + " " +
           std::to_string(shape.height) + "\n" + std::to_string(maxval) + "\n";
  const output_piece pieces[] = {{header.data(), header.size()},
                                 {samples, static_cast<std::size_t>(raster_bytes(shape))}};
  return prepare_output(path, pieces, 2);
}
