#include "netpbm/pfm.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "netpbm/input.h"
#include "netpbm/lexer.h"

namespace {

constexpr bool native_big_endian = std::endian::native == std::endian::big;

// Longer than any number a writer prints for the scale.
constexpr std::size_t scale_limit = 64;

// The scale: a number whose sign is the byte order. false with *reason set when it is no
// such number.
bool read_scale(header_lexer* lexer, bool* big_endian, const char** reason) {
  skip_blank(lexer);
  if (lexer->c == EOF) {
    *reason = "missing scale";
    return false;
  }
  std::string token;
  char* end = nullptr;
  const double scale =
      read_word(lexer, scale_limit, &token) ? std::strtod(token.c_str(), &end) : 0.0;
  if (end == nullptr || end == token.c_str() || *end != '\0') {
    *reason = "scale is not a number";
    return false;
  }
  // Its sign is the byte order; zero has none worth trusting, and NaN or infinity none at all.
  if (!std::isfinite(scale) || scale == 0.0) {
    *reason = "scale is not a finite nonzero number";
    return false;
  }
  *big_endian = scale > 0.0;
  return true;
}

pfm_read parse_header(header_lexer* lexer, pfm_image* image) {
  skip_blank(lexer);
  std::string token;
  if (!read_word(lexer, 2, &token)) return pfm_read::not_pfm;
  if (token == "PF") return pfm_read::colour;
  if (token != "Pf") return pfm_read::not_pfm;
  if (!read_header_number(lexer, width_field, &image->width, &image->reason) ||
      !read_header_number(lexer, height_field, &image->height, &image->reason) ||
      !read_scale(lexer, &image->big_endian, &image->reason)) {
    return pfm_read::invalid_header;
  }
  return pfm_read::complete;
}

std::uint32_t swap_bytes(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}

pfm_read parse_header_and_size(std::FILE* f, const pfm_limits& limits, pfm_image* image) {
  header_lexer lexer = start_lexer(f, false);
  const pfm_read header = parse_header(&lexer, image);
  if (header != pfm_read::complete) return header;
  if (limits.width != 0 && (image->width != limits.width || image->height != limits.height)) {
    return pfm_read::size_mismatch;
  }
  if (!limits.fits(image->width, image->height)) return pfm_read::too_large;
  // c is the one white-space character that ends the header (or EOF, which leaves no raster):
  // the stream stands right after it.
  image->raster_offset = lexer.consumed;
  return pfm_read::complete;
}

pfm_status status_of(const pfm_image& image, pfm_read kind) {
  pfm_status s;
  s.kind = kind;
  s.width = image.width;
  s.height = image.height;
  return s;
}

// Rows [first, first + count) in place: into native order, and the first value from the top
// that is not finite.
pfm_status make_rows_native(const pfm_image& image, std::size_t first, std::size_t count,
                            float* rows, std::size_t stride) {
  const auto w = static_cast<std::size_t>(image.width);
  const bool swap = image.big_endian != native_big_endian;
  for (std::size_t k = 0; k < count; ++k) {
    float* row = rows + k * stride;
    for (std::size_t l = 0; l < w; ++l) {
      float& v = row[l];
      if (swap) v = std::bit_cast<float>(swap_bytes(std::bit_cast<std::uint32_t>(v)));
      if (!std::isfinite(v)) {
        pfm_status s = status_of(image, pfm_read::not_finite);
        s.row = static_cast<int>(first + k);
        s.column = static_cast<int>(l);
        return s;
      }
    }
  }
  return status_of(image, pfm_read::complete);
}

pfm_read parse_stream(std::FILE* f, const pfm_limits& limits, pfm_image* image) {
  const pfm_read header = parse_header_and_size(f, limits, image);
  if (header != pfm_read::complete) return header;
  // fits has bounded the count; at most INT_MAX^2, which a size_t holds.
  const auto w = static_cast<std::size_t>(image->width);
  const std::size_t n = w * static_cast<std::size_t>(image->height);
  try {
    image->plane.resize(n);
  } catch (const std::bad_alloc&) {
    return pfm_read::no_memory;
  }
  const pfm_status s = read_pfm_raster(f, *image, image->plane.data(), w);
  image->row = s.row;
  image->column = s.column;
  return s.kind;
}

}  // namespace

pfm_read parse_pfm_header(std::FILE* f, const pfm_limits& limits, pfm_image* image) {
  if (!limits.fits) throw std::invalid_argument("parse_pfm_header needs a size check");
  const pfm_read status = parse_header_and_size(f, limits, image);
  // A failed read looks like the end of the file to the lexer; it is neither.
  return std::ferror(f) != 0 ? pfm_read::cannot_read : status;
}

pfm_status read_pfm_raster(std::FILE* f, const pfm_image& image, float* rows, std::size_t stride) {
  const auto w = static_cast<std::size_t>(image.width);
  const auto h = static_cast<std::size_t>(image.height);
  // Each of the file's rows is read straight into its place in the image.
  bool whole = true;
  for (std::size_t r = 0; r < h && whole; ++r) {
    whole = std::fread(rows + pfm_image_row(r, h) * stride, sizeof(float), w, f) == w;
  }
  if (std::ferror(f) != 0) {
    pfm_status s = status_of(image, pfm_read::cannot_read);
    s.error = errno;
    return s;
  }
  if (!whole) return status_of(image, pfm_read::short_raster);
  // Only once the whole raster is there.
  return make_rows_native(image, 0, h, rows, stride);
}

pfm_status read_pfm_rows(std::FILE* f, const pfm_image& image, std::size_t first, std::size_t count,
                         float* rows, std::size_t stride) {
  const auto w = static_cast<std::size_t>(image.width);
  const auto h = static_cast<std::size_t>(image.height);
  const std::size_t row_bytes = w * sizeof(float);
  for (std::size_t k = 0; k < count; ++k) {
    // The file stores rows bottom-up, so image row k is the file's row h - 1 - k.
    const std::size_t file_row = pfm_image_row(first + k, h);
    int error = 0;
    const std::size_t got = pread_full(f, image.raster_offset + file_row * row_bytes,
                                       rows + k * stride, row_bytes, &error);
    if (error != 0) {
      pfm_status s = status_of(image, pfm_read::cannot_read);
      s.error = error;
      return s;
    }
    if (got != row_bytes) return status_of(image, pfm_read::short_raster);
  }
  return make_rows_native(image, first, count, rows, stride);
}

pfm_status make_pfm_rows_native(const pfm_image& image, std::size_t first, std::size_t count,
                                float* rows, std::size_t stride) {
  return make_rows_native(image, first, count, rows, stride);
}

pfm_read parse_pfm(std::FILE* f, const pfm_limits& limits, pfm_image* image) {
  if (!limits.fits) throw std::invalid_argument("parse_pfm needs a size check");
  pfm_read status = parse_stream(f, limits, image);
  // A failed read looks like the end of the file to the parser; it is neither.
  if (std::ferror(f) != 0) status = pfm_read::cannot_read;
  if (status != pfm_read::complete) {
    image->plane.clear();
    image->plane.shrink_to_fit();
  }
  return status;
}

pfm_read parse_pfm_bytes(const void* data, std::size_t size, const pfm_limits& limits,
                         pfm_image* image) {
  const input_file f = open_bytes(data, size);
  if (!f) return pfm_read::cannot_read;
  return parse_pfm(f.get(), limits, image);
}

pfm_status read_pfm(const char* path, const pfm_limits& limits, pfm_image* image) {
  if (!limits.fits) throw std::invalid_argument("read_pfm needs a size check");
  pfm_status status;
  pfm_image parsed;
  const input_file f = open_input(path, &status.error);
  if (!f) return status;
  status.kind = parse_pfm(f.get(), limits, &parsed);
  if (status.kind == pfm_read::cannot_read) status.error = errno;
  if (status.kind == pfm_read::complete) {
    *image = std::move(parsed);
    return status;
  }
  status.reason = parsed.reason;
  status.width = parsed.width;
  status.height = parsed.height;
  status.row = parsed.row;
  status.column = parsed.column;
  return status;
}

pfm_status read_next_pfm_rows(std::FILE* f, const pfm_image& image, std::size_t count, float* rows,
                              std::size_t stride) {
  const auto w = static_cast<std::size_t>(image.width);
  bool whole = true;
  for (std::size_t i = 0; i < count && whole; ++i) {
    whole = std::fread(rows + (count - 1 - i) * stride, sizeof(float), w, f) == w;
  }
  if (std::ferror(f) != 0) {
    pfm_status s = status_of(image, pfm_read::cannot_read);
    s.error = errno;
    return s;
  }
  return status_of(image, whole ? pfm_read::complete : pfm_read::short_raster);
}

namespace {

// How far an outcome is from complete, as one read of a whole raster ranks them.
int severity(pfm_read kind) {
  switch (kind) {
    case pfm_read::cannot_read:
      return 3;
    case pfm_read::short_raster:
      return 2;
    case pfm_read::not_finite:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

pfm_status join_pfm_pieces(const pfm_status& upper, const pfm_status& lower) {
  return severity(lower.kind) > severity(upper.kind) ? lower : upper;
}

std::string pfm_header(int width, int height) {
  return "Pf\n" + std::to_string(width) + " " + std::to_string(height) +
         (native_big_endian ? "\n1.0\n" : "\n-1.0\n");
}
