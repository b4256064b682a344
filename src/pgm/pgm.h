#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

enum class pgm_read {
  complete,        // header and the whole raster were read
  short_raster,    // the raster ended early; the rest of the pixels are zero
  cannot_read,     // the file could not be opened or a read failed
  not_pgm,         // the first token is neither P5 nor P2
  invalid_header,  // a header number is missing, malformed or out of range
  sixteen_bit,     // maximum grey value 256 to 65535: two bytes per sample
  too_large,       // the caller's run for this size would not fit in memory
  invalid_raster,  // a plain (P2) sample is not a number or exceeds the maximum grey value
  no_memory,       // the pixel buffer could not be allocated
};

// True when an image of this size can be processed; asked before any pixel is allocated.
// The parser needs one: it is what keeps a short header from forcing a huge allocation.
using pgm_size_check = bool (*)(int width, int height);

struct pgm_image {
  int width = 0;
  int height = 0;
  int maxval = 0;
  bool plain = false;  // P2: samples written as decimal numbers
  std::vector<std::uint8_t> pixels;
  const char* reason = "";  // what is wrong, for invalid_header
};

// Parses a PGM image from f, which may be a pipe: it is read front to back, never sought.
// Never prints and never ends the process. The header fields of *image are filled as far as
// they were read; the pixels only for complete and short_raster.
pgm_read parse_pgm(std::FILE* f, pgm_size_check fits, pgm_image* image);

// The same for an image held in memory.
pgm_read parse_pgm_bytes(const void* data, std::size_t size, pgm_size_check fits, pgm_image* image);

// Loads an 8-bit greyscale PGM file into *pixels (width x height bytes, rows from the top)
// and its size into *width and *height. Every problem is reported on standard output as one
// line naming the path; the size variables are only set once the header has been accepted.
pgm_read read_pgm(const char* path, int* width, int* height, std::vector<std::uint8_t>* pixels,
                  pgm_size_check fits);

// Writes a binary PGM with maximum grey value 255. The file appears under path only once it
// has been written in full; a failure leaves any existing file of that name as it was,
// is reported on standard output and returns false.
bool write_pgm(const char* path, int width, int height, const std::uint8_t* pixels);
