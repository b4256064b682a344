#include "netpbm/pgm.h"

#include "files/output.h"
#include "netpbm/input.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Where a number or token may end: white space, the start of a comment, or the end of the file.
bool ends_token(int c) { return c == EOF || c == '#' || is_header_space(c); }

// Skips a comment that starts at c == '#' up to and including its CR or LF. Returns that
// line end, or EOF.
int skip_comment(std::FILE* f, int c) {
  while (c != EOF && c != '\n' && c != '\r') c = std::getc(f);
  return c;
}

// Skips white space and comments starting at the already read character c; returns the
// first character of the next token, already read, or EOF.
int skip_blank(std::FILE* f, int c) {
  for (;;) {
    if (c == '#') c = skip_comment(f, c);
    if (c == EOF || !is_header_space(c)) return c;
    c = std::getc(f);
  }
}

enum class number { ok, missing, not_a_number, out_of_range };

// A decimal int with an optional sign, starting at the already read character c. On ok,
// *after holds the character that ended it, already read. Overflow is caught digit by digit
// and stops the reading there, so a run of any length overruns nothing.
number read_number(std::FILE* f, int c, int* value, int* after) {
  if (c == EOF) return number::missing;
  const bool negative = c == '-';
  if (c == '-' || c == '+') c = std::getc(f);
  if (!is_digit(c)) return number::not_a_number;
  int v = 0;
  for (; is_digit(c); c = std::getc(f)) {
    const int d = c - '0';
    if (v > (INT_MAX - d) / 10) return number::out_of_range;
    v = v * 10 + d;
  }
  if (!ends_token(c)) return number::not_a_number;
  *value = negative ? -v : v;
  *after = c;
  return number::ok;
}

// A header number: its range and what to say when it is wrong.
struct field {
  int lo;
  int hi;
  const char* missing;
  const char* not_a_number;
  const char* out_of_range;
};

constexpr field width_field{1, INT_MAX, "missing width", "width is not a number",
                            "width out of range"};
constexpr field height_field{1, INT_MAX, "missing height", "height is not a number",
                             "height out of range"};
constexpr field maxval_field{1, 65535, "missing maximum grey value",
                             "maximum grey value is not a number",
                             "maximum grey value out of range"};

// One header number after any white space from c; false with *reason set when it is wrong.
bool read_field(std::FILE* f, int c, const field& want, int* value, int* after,
                const char** reason) {
  int v = 0;
  switch (read_number(f, skip_blank(f, c), &v, after)) {
    case number::ok:
      if (v >= want.lo && v <= want.hi) {
        *value = v;
        return true;
      }
      *reason = want.out_of_range;
      return false;
    case number::missing:
      *reason = want.missing;
      return false;
    case number::not_a_number:
      *reason = want.not_a_number;
      return false;
    case number::out_of_range:
      *reason = want.out_of_range;
      return false;
  }
  return false;
}

// The magic token: true for P5 or P2, with *after the character that ended it. Reads at most
// three characters of it, however long it is.
bool read_magic(std::FILE* f, bool* plain, int* after) {
  int c = skip_blank(f, std::getc(f));
  std::string token;
  for (; !ends_token(c) && token.size() < 3; c = std::getc(f)) token += static_cast<char>(c);
  if (token != "P5" && token != "P2") return false;
  *plain = token == "P2";
  *after = c;
  return true;
}

// The samples of a plain raster: decimal numbers from 0 to maxval between white space and
// comments. The raster ends after the last sample's terminating character.
pgm_read read_plain_raster(std::FILE* f, int c, pgm_image* image) {
  const std::size_t bytes = static_cast<std::size_t>(image->sample_bytes);
  for (std::size_t i = 0; i < image->pixels.size(); i += bytes) {
    c = skip_blank(f, c);
    if (c == EOF) return pgm_read::short_raster;
    int v = 0;
    if (read_number(f, c, &v, &c) != number::ok || v < 0 || v > image->maxval) {
      return pgm_read::invalid_raster;
    }
    if (bytes == 2) {
      image->pixels[i] = static_cast<std::uint8_t>(v >> 8);
      image->pixels[i + 1] = static_cast<std::uint8_t>(v & 0xff);
    } else {
      image->pixels[i] = static_cast<std::uint8_t>(v);
    }
  }
  return pgm_read::complete;
}

// A binary raster of size bytes. Of a two-byte sample whose second byte is missing, the first
// is dropped too: half a sample is no sample.
pgm_read read_binary_raster(std::FILE* f, pgm_image* image) {
  const std::size_t size = image->pixels.size();
  const std::size_t got = std::fread(image->pixels.data(), 1, size, f);
  if (got == size) return pgm_read::complete;
  if (image->sample_bytes == 2 && got % 2 == 1) image->pixels[got - 1] = 0;
  return pgm_read::short_raster;
}

pgm_read parse_stream(std::FILE* f, const pgm_size_check& fits, pgm_image* image) {
  int c = EOF;
  if (!read_magic(f, &image->plain, &c)) return pgm_read::not_pgm;
  if (!read_field(f, c, width_field, &image->width, &c, &image->reason) ||
      !read_field(f, c, height_field, &image->height, &c, &image->reason) ||
      !read_field(f, c, maxval_field, &image->maxval, &c, &image->reason)) {
    return pgm_read::invalid_header;
  }
  image->sample_bytes = image->maxval > pgm_byte_maxval ? 2 : 1;
  if (!fits(image->width, image->height, image->sample_bytes)) return pgm_read::too_large;

  // c is the one character that ends the header; a comment there ends with its line end.
  if (c == '#') c = skip_comment(f, c);
  // At most INT_MAX^2 x 2 bytes, which a size_t holds; fits has bounded it far lower.
  const std::size_t size = static_cast<std::size_t>(image->width) *
                           static_cast<std::size_t>(image->height) *
                           static_cast<std::size_t>(image->sample_bytes);
  try {
    image->pixels.assign(size, 0);
  } catch (const std::bad_alloc&) {
    return pgm_read::no_memory;
  }
  if (image->plain) return read_plain_raster(f, c == EOF ? EOF : std::getc(f), image);
  if (c == EOF) return pgm_read::short_raster;
  return read_binary_raster(f, image);
}

}  // namespace

pgm_read parse_pgm(std::FILE* f, const pgm_size_check& fits, pgm_image* image) {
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

pgm_read read_pgm(const char* path, const pgm_size_check& fits, pgm_image* image) {
  pgm_image parsed;
  pgm_read status = pgm_read::cannot_read;
  if (const input_file f{std::fopen(path, "rb")}) status = parse_pgm(f.get(), fits, &parsed);
  switch (status) {
    case pgm_read::complete:
      break;
    case pgm_read::short_raster:
      std::printf("%s missing data\n", path);
      break;
    case pgm_read::cannot_read:
      std::printf("Cannot read input file %s\n", path);
      return status;
    case pgm_read::not_pgm:
      std::printf("%s is not a PGM image\n", path);
      return status;
    case pgm_read::invalid_header:
      std::printf("%s has an invalid PGM header: %s\n", path, parsed.reason);
      return status;
    case pgm_read::too_large:
      std::printf("%s is too large: %d x %d pixels\n", path, parsed.width, parsed.height);
      return status;
    case pgm_read::invalid_raster:
      std::printf("%s has an invalid PGM raster\n", path);
      return status;
    case pgm_read::no_memory:
      std::printf("Not enough memory for a %d x %d image\n", parsed.width, parsed.height);
      return status;
  }
  *image = std::move(parsed);
  return status;
}

namespace {

bool write_binary_pgm(const char* path, int width, int height, int maxval, int sample_bytes,
                      const std::uint8_t* samples) {
  const std::string header = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
                             std::to_string(maxval) + "\n";
  const output_piece pieces[] = {
      {header.data(), header.size()},
      {samples, static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                    static_cast<std::size_t>(sample_bytes)},
  };
  return write_output(path, pieces, 2);
}

}  // namespace

bool write_pgm(const char* path, int width, int height, const std::uint8_t* pixels) {
  return write_binary_pgm(path, width, height, pgm_byte_maxval, 1, pixels);
}

bool write_pgm16(const char* path, int width, int height, const std::uint8_t* samples) {
  return write_binary_pgm(path, width, height, 65535, 2, samples);
}
