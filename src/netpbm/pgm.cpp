#include "netpbm/pgm.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "netpbm/lexer.h"

namespace {

constexpr header_field maxval_field{1, pgm_wide_maxval, "missing maximum grey value",
                                    "maximum grey value is not a number",
                                    "maximum grey value out of range"};

// The magic token: true for P5 or P2. Longer tokens ("P55", "P5x...") are not PGM.
bool read_magic(header_lexer* lexer, bool* plain) {
  skip_blank(lexer);
  std::string token;
  if (!read_word(lexer, 2, &token) || (token != "P5" && token != "P2")) return false;
  *plain = token == "P2";
  return true;
}

// The samples of a plain raster: decimal numbers from 0 to maxval between white space and
// comments. The raster ends after the last sample's terminating character.
pgm_read read_plain_raster(header_lexer* lexer, const pgm_image& image, std::uint8_t* pixels) {
  const auto bytes = static_cast<std::size_t>(image.sample_bytes);
  const std::size_t count = pgm_raster_bytes(image) / bytes;
  for (std::size_t i = 0; i < count; ++i) {
    skip_blank(lexer);
    if (lexer->c == EOF) {
      std::fill(pixels + i * bytes, pixels + count * bytes, std::uint8_t{0});
      return pgm_read::short_raster;
    }
    std::int64_t v = 0;
    // "-0" is 0; any other sign of a negative is refused.
    if (read_number(lexer, static_cast<std::uint64_t>(image.maxval), &v) != number::ok || v < 0) {
      return pgm_read::invalid_raster;
    }
    store_sample(pixels, image.sample_bytes, i, static_cast<unsigned>(v));
  }
  return pgm_read::complete;
}

// The bytes after the got that came of a binary piece of size bytes starting at a sample's
// first byte: 0, and of a two-byte sample whose second byte is missing the first too, since
// half a sample is no sample.
pgm_read finish_binary_piece(std::uint8_t* piece, std::size_t size, std::size_t got,
                             int sample_bytes) {
  if (got == size) return pgm_read::complete;
  if (sample_bytes == 2 && got % 2 == 1) --got;
  std::fill(piece + got, piece + size, std::uint8_t{0});
  return pgm_read::short_raster;
}

pgm_read read_binary_raster(std::FILE* f, const pgm_image& image, std::uint8_t* pixels) {
  const std::size_t size = pgm_raster_bytes(image);
  return finish_binary_piece(pixels, size, std::fread(pixels, 1, size, f), image.sample_bytes);
}

pgm_read parse_header(std::FILE* f, const pgm_size_check& fits, pgm_image* image) {
  header_lexer lexer = start_lexer(f, true);
  if (!read_magic(&lexer, &image->plain)) return pgm_read::not_pgm;
  if (!read_header_number(&lexer, width_field, &image->width, &image->reason) ||
      !read_header_number(&lexer, height_field, &image->height, &image->reason) ||
      !read_header_number(&lexer, maxval_field, &image->maxval, &image->reason)) {
    return pgm_read::invalid_header;
  }
  image->sample_bytes = pgm_sample_bytes(image->maxval);
  if (!fits(image->width, image->height, image->sample_bytes)) return pgm_read::too_large;

  // c is the one character that ends the header; a comment there ends with its line end. The
  // stream stands right after it, at the raster (or at the end, when c is EOF).
  if (lexer.c == '#') skip_comment(&lexer);
  image->raster_offset = lexer.consumed;
  return pgm_read::complete;
}

pgm_read parse_stream(std::FILE* f, const pgm_size_check& fits, pgm_image* image) {
  const pgm_read header = parse_header(f, fits, image);
  if (header != pgm_read::complete) return header;
  try {
    image->pixels.resize(pgm_raster_bytes(*image));
  } catch (const std::bad_alloc&) {
    return pgm_read::no_memory;
  }
  int error = 0;
  return read_pgm_raster(f, *image, image->pixels.data(), &error);
}

}  // namespace

std::size_t pgm_raster_bytes(const pgm_image& image) {
  // At most INT_MAX^2 x 2 bytes, which a size_t holds.
  return static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) *
         static_cast<std::size_t>(image.sample_bytes);
}

pgm_read parse_pgm_header(std::FILE* f, const pgm_size_check& fits, pgm_image* image) {
  if (!fits) throw std::invalid_argument("parse_pgm_header needs a size check");
  const pgm_read status = parse_header(f, fits, image);
  // A failed read looks like the end of the file to the lexer; it is neither.
  return std::ferror(f) != 0 ? pgm_read::cannot_read : status;
}

pgm_read read_pgm_raster(std::FILE* f, const pgm_image& image, std::uint8_t* pixels, int* error) {
  *error = 0;
  pgm_read status = pgm_read::complete;
  if (image.plain) {
    header_lexer lexer = start_lexer(f, true);
    status = read_plain_raster(&lexer, image, pixels);
  } else {
    status = read_binary_raster(f, image, pixels);
  }
  if (std::ferror(f) != 0) {
    *error = errno;
    return pgm_read::cannot_read;
  }
  return status;
}

pgm_read read_pgm_rows(std::FILE* f, const pgm_image& image, std::size_t first, std::size_t count,
                       std::uint8_t* rows, int* error) {
  const std::size_t row_bytes =
      static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.sample_bytes);
  const std::size_t size = count * row_bytes;
  const std::size_t got = pread_full(f, image.raster_offset + first * row_bytes, rows, size, error);
  if (*error != 0) return pgm_read::cannot_read;
  return finish_binary_piece(rows, size, got, image.sample_bytes);
}

pgm_read parse_pgm(std::FILE* f, const pgm_size_check& fits, pgm_image* image) {
  if (!fits) throw std::invalid_argument("parse_pgm needs a size check");
  pgm_read status = parse_stream(f, fits, image);
  // A failed read looks like the end of the file to the parser; it is neither.
  if (std::ferror(f) != 0) status = pgm_read::cannot_read;
  if (status != pgm_read::complete && status != pgm_read::short_raster) {
    image->pixels.clear();
    image->pixels.shrink_to_fit();
  }
  return status;
}

pgm_read parse_pgm_bytes(const void* data, std::size_t size, const pgm_size_check& fits,
                         pgm_image* image) {
  const input_file f = open_bytes(data, size);
  if (!f) return pgm_read::cannot_read;
  return parse_pgm(f.get(), fits, image);
}

pgm_status read_pgm(const char* path, const pgm_size_check& fits, pgm_image* image) {
  if (!fits) throw std::invalid_argument("read_pgm needs a size check");
  pgm_status status;
  pgm_image parsed;
  const input_file f = open_input(path, &status.error);
  if (!f) return status;
  status.kind = parse_pgm(f.get(), fits, &parsed);
  switch (status.kind) {
    case pgm_read::complete:
    case pgm_read::short_raster:
      *image = std::move(parsed);
      break;
    case pgm_read::cannot_read:
      status.error = errno;
      break;
    case pgm_read::invalid_header:
      status.reason = parsed.reason;
      break;
    case pgm_read::too_large:
    case pgm_read::no_memory:
      status.width = parsed.width;
      status.height = parsed.height;
      break;
    case pgm_read::not_pgm:
    case pgm_read::invalid_raster:
      break;
  }
  return status;
}

pgm_row_stream start_pgm_rows(std::FILE* f, const pgm_image& image) {
  pgm_row_stream s;
  s.file = f;
  s.image = &image;
  return s;
}

pgm_read read_next_pgm_rows(pgm_row_stream* s, std::size_t count, std::uint8_t* rows) {
  if (s->outcome == pgm_read::invalid_raster || s->outcome == pgm_read::cannot_read) {
    return s->outcome;
  }
  const pgm_image& image = *s->image;
  const auto bytes = static_cast<std::size_t>(image.sample_bytes);
  const std::size_t size = count * static_cast<std::size_t>(image.width) * bytes;
  if (s->outcome == pgm_read::short_raster) {
    std::fill_n(rows, size, std::uint8_t{0});
    return s->outcome;
  }
  if (image.plain) {
    header_lexer lexer;
    if (s->begun) {
      lexer.file = s->file;
      lexer.comments = true;
      lexer.c = s->next;
      lexer.consumed = s->consumed;
    } else {
      lexer = start_lexer(s->file, true);
      s->begun = true;
    }
    const std::size_t samples = size / bytes;
    for (std::size_t i = 0; i < samples; ++i) {
      skip_blank(&lexer);
      if (lexer.c == EOF) {
        std::fill(rows + i * bytes, rows + size, std::uint8_t{0});
        s->outcome = pgm_read::short_raster;
        break;
      }
      std::int64_t v = 0;
      // "-0" is 0; any other sign of a negative is refused.
      if (read_number(&lexer, static_cast<std::uint64_t>(image.maxval), &v) != number::ok ||
          v < 0) {
        s->outcome = pgm_read::invalid_raster;
        break;
      }
      store_sample(rows, image.sample_bytes, i, static_cast<unsigned>(v));
    }
    s->next = lexer.c;
    s->consumed = lexer.consumed;
  } else {
    s->outcome =
        finish_binary_piece(rows, size, std::fread(rows, 1, size, s->file), image.sample_bytes);
  }
  if (std::ferror(s->file) != 0) {
    s->error = errno;
    s->outcome = pgm_read::cannot_read;
  }
  return s->outcome;
}

std::string pgm_header(int width, int height, int maxval) {
  return "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
         std::to_string(maxval) + "\n";
}
