#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

enum class pgm_read {
  complete,        // header and the whole raster were read
  short_raster,    // the raster ended early; the rest of the pixels are zero
  cannot_read,     // the file could not be opened or a read failed
  not_pgm,         // the first token is neither P5 nor P2
  invalid_header,  // a header number is missing, malformed or out of range
  too_large,       // the caller's run for this size would not fit in memory
  invalid_raster,  // a plain (P2) sample is not a number or exceeds the maximum grey value
  no_memory,       // the pixel buffer could not be allocated
};

// True when an image of this size, with samples of this many bytes, can be processed; asked
// before any pixel is allocated. The parser needs one: it is what keeps a short header from
// forcing a huge allocation.
using pgm_size_check = std::function<bool(int width, int height, int sample_bytes)>;

// The largest maximum grey value of one-byte samples; above it, up to 65535, a sample takes two.
constexpr int pgm_byte_maxval = 255;

struct pgm_image {
  int width = 0;
  int height = 0;
  int maxval = 0;
  int sample_bytes = 1;  // 1 for maxval up to 255, else 2
  bool plain = false;    // P2: samples written as decimal numbers
  // width x height samples, rows from the top; two-byte samples most significant byte first,
  // as a binary raster stores them, whichever the file's form.
  std::vector<std::uint8_t> pixels;
  const char* reason = "";  // what is wrong, for invalid_header
};

// Parses a PGM image from f, which may be a pipe: it is read front to back, never sought.
// Never prints and never ends the process. The header fields of *image are filled as far as
// they were read; the pixels only for complete and short_raster. Memory: the pixels alone,
// width x height x sample_bytes, allocated only once fits has accepted the size.
// A short raster leaves the missing samples 0, a two-byte sample cut after its first byte too.
pgm_read parse_pgm(std::FILE* f, const pgm_size_check& fits, pgm_image* image);

// The same for an image held in memory.
pgm_read parse_pgm_bytes(const void* data, std::size_t size, const pgm_size_check& fits,
                         pgm_image* image);

// Loads a greyscale PGM file into *image as parse_pgm does. Every problem is reported on
// standard output as one line naming the path (short_raster too, though the image is kept).
pgm_read read_pgm(const char* path, const pgm_size_check& fits, pgm_image* image);

// Writes a binary PGM with maximum grey value 255, one byte a pixel. The file appears under path
// only once it has been written in full; a failure leaves any existing file of that name as it
// was, is reported on standard output and returns false.
bool write_pgm(const char* path, int width, int height, const std::uint8_t* pixels);

// The same with maximum grey value 65535: width x height two-byte samples, most significant byte
// first, 2 x width x height bytes.
bool write_pgm16(const char* path, int width, int height, const std::uint8_t* samples);
