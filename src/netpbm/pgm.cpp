#include "netpbm/pgm.h"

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
pgm_read read_plain_raster(header_lexer* lexer, pgm_image* image) {
  const auto bytes = static_cast<std::size_t>(image->sample_bytes);
  const std::size_t count = image->pixels.size() / bytes;
  for (std::size_t i = 0; i < count; ++i) {
    skip_blank(lexer);
    if (lexer->c == EOF) return pgm_read::short_raster;
    std::int64_t v = 0;
    // "-0" is 0; any other sign of a negative is refused.
    if (read_number(lexer, static_cast<std::uint64_t>(image->maxval), &v) != number::ok || v < 0) {
      return pgm_read::invalid_raster;
    }
    store_sample(image->pixels.data(), image->sample_bytes, i, static_cast<unsigned>(v));
  }
  return pgm_read::complete;
}

// A binary raster, straight into place. Of a two-byte sample whose second byte is missing, the
// first is dropped too: half a sample is no sample.
pgm_read read_binary_raster(std::FILE* f, pgm_image* image) {
  const std::size_t size = image->pixels.size();
  const std::size_t got = std::fread(image->pixels.data(), 1, size, f);
  if (got == size) return pgm_read::complete;
  if (image->sample_bytes == 2 && got % 2 == 1) image->pixels[got - 1] = 0;
  return pgm_read::short_raster;
}

pgm_read parse_stream(std::FILE* f, const pgm_size_check& fits, pgm_image* image) {
  header_lexer lexer = start_lexer(f, true);
  if (!read_magic(&lexer, &image->plain)) return pgm_read::not_pgm;
  if (!read_field(&lexer, width_field, &image->width, &image->reason) ||
      !read_field(&lexer, height_field, &image->height, &image->reason) ||
      !read_field(&lexer, maxval_field, &image->maxval, &image->reason)) {
    return pgm_read::invalid_header;
  }
  image->sample_bytes = pgm_sample_bytes(image->maxval);
  if (!fits(image->width, image->height, image->sample_bytes)) return pgm_read::too_large;

  // c is the one character that ends the header; a comment there ends with its line end.
  if (lexer.c == '#') skip_comment(&lexer);
  image->raster_offset = lexer.consumed;
  // At most INT_MAX^2 x 2 bytes, which a size_t holds; fits has bounded it far lower.
  const std::size_t size = static_cast<std::size_t>(image->width) *
                           static_cast<std::size_t>(image->height) *
                           static_cast<std::size_t>(image->sample_bytes);
  try {
    image->pixels.assign(size, 0);
  } catch (const std::bad_alloc&) {
    return pgm_read::no_memory;
  }
  if (lexer.c == EOF) return pgm_read::short_raster;
  if (!image->plain) return read_binary_raster(f, image);
  advance(&lexer);
  return read_plain_raster(&lexer, image);
}

}  // namespace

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

std::string pgm_header(int width, int height, int maxval) {
  return "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
         std::to_string(maxval) + "\n";
}
