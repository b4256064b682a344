#pragma once

// Which codec a file goes through: told from a file's first bytes when it is read, and from a
// name's extension when one is written. The one place the formats are listed, so that every
// entry point (the command, libgradsolve, the Python module) reads and writes the same ones.
//
// Pure functions and the codecs' own calls: safe from any thread.

#include <cstdint>
#include <string>

#include "codecs/raster.h"
#include "files/output.h"
#include "netpbm/input.h"

enum class image_format {
  unknown,
  pgm,  // P5, P2: grey
  ppm,  // P6, P3: RGB
  pfm,  // Pf, PF: float grey or RGB
  png,
  tiff,
};

// The format of size bytes from a file's start (8 are enough); unknown when none matches.
image_format format_of_bytes(const std::uint8_t* bytes, std::size_t size);

// The format of the file at path, from its first bytes; unknown for a file that cannot be read
// or matches none. A file that is not regular (a pipe) is not opened: unknown.
image_format format_of_file(const char* path);

// The file at path opened for reading, its format told from its first bytes, and the stream
// standing at its first byte again: a regular file is rewound; any other (a pipe, a FIFO,
// standard input's /dev/stdin) is read through a stream of this call's own that gives the
// bytes looked at before the rest (not regular, so every reader takes it as it comes). Empty,
// with *error the errno, when it cannot be opened; unknown for bytes of no format here.
input_file open_image_input(const char* path, image_format* format, int* error);

// The format a name's extension asks for (.pgm, .ppm, .pnm, .pfm, .png, .tif, .tiff, in any
// case); unknown for any other.
image_format format_of_name(const std::string& path);

// The extension outputs of a format take: "pgm", "ppm", "pfm", "png", "tiff".
const char* format_extension(image_format format);

// The format's name in messages: "PGM", "PPM", "PFM", "PNG", "TIFF"; "" for unknown.
const char* format_name(image_format format);

// The format's codec read path: whichever matches its first bytes.
codec_status read_image(const char* path, const raster_size_check& fits, raster_image* image);

// Whether the format can hold the shape (PGM grey integer, PPM RGB integer, PFM grey or RGB
// float, PNG integer with any channels, TIFF any).
bool format_can_hold(image_format format, const raster_shape& shape);

// The format's writer: its temporary written and synced, to be published. format_can_hold must
// accept the shape (std::invalid_argument otherwise).
pending_output prepare_image(image_format format, const char* path, const raster_shape& shape,
                             const std::uint8_t* samples);
