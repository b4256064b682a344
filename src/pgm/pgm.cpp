#include "pgm.h"

#include "output.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

namespace {

struct file_closer {
  void operator()(std::FILE* f) const {
    // Input only: nothing written can be lost by a failing close.
    static_cast<void>(std::fclose(f));
  }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Where a number or token may end: white space, the start of a comment, or the end of the file.
bool ends_token(int c) { return c == EOF || c == '#' || is_space(c); }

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
    if (c == EOF || !is_space(c)) return c;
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
  for (std::uint8_t& pixel : image->pixels) {
    c = skip_blank(f, c);
    if (c == EOF) return pgm_read::short_raster;
    int v = 0;
    if (read_number(f, c, &v, &c) != number::ok || v < 0 || v > image->maxval) {
      return pgm_read::invalid_raster;
    }
    pixel = static_cast<std::uint8_t>(v);
  }
  return pgm_read::complete;
}

pgm_read parse_stream(std::FILE* f, pgm_size_check fits, pgm_image* image) {
  int c = EOF;
  if (!read_magic(f, &image->plain, &c)) return pgm_read::not_pgm;
  if (!read_field(f, c, width_field, &image->width, &c, &image->reason) ||
      !read_field(f, c, height_field, &image->height, &c, &image->reason) ||
      !read_field(f, c, maxval_field, &image->maxval, &c, &image->reason)) {
    return pgm_read::invalid_header;
  }
  if (image->maxval > 255) return pgm_read::sixteen_bit;
  if (!fits(image->width, image->height)) return pgm_read::too_large;

  // c is the one character that ends the header; a comment there ends with its line end.
  if (c == '#') c = skip_comment(f, c);
  const std::size_t size =
      static_cast<std::size_t>(image->width) * static_cast<std::size_t>(image->height);
  try {
    image->pixels.assign(size, 0);
  } catch (const std::bad_alloc&) {
    return pgm_read::no_memory;
  }
  if (image->plain) return read_plain_raster(f, c == EOF ? EOF : std::getc(f), image);
  if (c == EOF) return pgm_read::short_raster;
  return std::fread(image->pixels.data(), 1, size, f) == size ? pgm_read::complete
                                                              : pgm_read::short_raster;
}

}  // namespace

pgm_read parse_pgm(std::FILE* f, pgm_size_check fits, pgm_image* image) {
  pgm_read status = parse_stream(f, fits, image);
  // A failed read looks like the end of the file to the parser; it is neither.
  if (std::ferror(f) != 0) status = pgm_read::cannot_read;
  if (status != pgm_read::complete && status != pgm_read::short_raster) {
    image->pixels.clear();
    image->pixels.shrink_to_fit();
  }
  return status;
}

pgm_read parse_pgm_bytes(const void* data, std::size_t size, pgm_size_check fits,
                         pgm_image* image) {
  char none = 0;
  void* buffer = size == 0 ? &none : const_cast<void*>(data);
  const file_ptr f(fmemopen(buffer, size, "rb"));
  if (!f) return pgm_read::cannot_read;
  return parse_pgm(f.get(), fits, image);
}

pgm_read read_pgm(const char* path, int* width, int* height, std::vector<std::uint8_t>* pixels,
                  pgm_size_check fits) {
  pgm_image image;
  pgm_read status = pgm_read::cannot_read;
  if (const file_ptr f{std::fopen(path, "rb")}) status = parse_pgm(f.get(), fits, &image);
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
      std::printf("%s has an invalid PGM header: %s\n", path, image.reason);
      return status;
    case pgm_read::sixteen_bit:
      std::printf("%s has 16-bit samples, which GradSolve does not read\n", path);
      return status;
    case pgm_read::too_large:
      std::printf("%s is too large: %d x %d pixels\n", path, image.width, image.height);
      return status;
    case pgm_read::invalid_raster:
      std::printf("%s has an invalid PGM raster\n", path);
      return status;
    case pgm_read::no_memory:
      std::printf("Not enough memory for a %d x %d image\n", image.width, image.height);
      return status;
  }
  *width = image.width;
  *height = image.height;
  *pixels = std::move(image.pixels);
  return status;
}

bool write_pgm(const char* path, int width, int height, const std::uint8_t* pixels) {
  const std::string header =
      "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  const output_piece pieces[] = {
      {header.data(), header.size()},
      {pixels, static_cast<std::size_t>(width) * static_cast<std::size_t>(height)},
  };
  return write_output(path, pieces, 2);
}
