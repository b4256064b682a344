#pragma once

#include <cstdint>
#include <vector>

enum class pgm_read {
  complete,      // header and the whole raster were read
  short_raster,  // the raster ended early; the rest of the pixels are zero
  failed,        // nothing usable was read
};

// Loads an 8-bit greyscale PGM file into *pixels (width x height bytes, rows from the top)
// and its size into *width and *height. Every problem is reported on standard output as one
// line naming the path.
pgm_read read_pgm(const char* path, int* width, int* height, std::vector<std::uint8_t>* pixels);

// Writes a binary PGM with maximum grey value 255. Reports a failure on standard output and
// returns false.
bool write_pgm(const char* path, int width, int height, const std::uint8_t* pixels);
