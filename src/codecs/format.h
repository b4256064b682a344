#pragma once

// Which codec a file goes through: told from a file's first bytes when it is read, and from a
// name's extension when one is written. The one place the formats are listed, so that every
// entry point (the command in memory and out of core, GradSolve-mpi, libgradsolve, the Python
// module) reads and writes the same ones: a format enters here and in its own codec, which
// gives its row source (codecs/row_source.h) and its writer, and nowhere else.
//
// Pure functions and the codecs' own calls: safe from any thread.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "codecs/raster.h"
#include "files/output.h"
#include "netpbm/input.h"

class row_source;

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

// A row source (codecs/row_source.h) over a PPM (P6 by position in a regular file, else as it
// comes; P3 read whole), PNG or TIFF input open on f (standing at its first byte), its shape
// accepted by fits before anything is allocated; the refusals are the codec's, as read_image gives
// them. A TIFF that is not in a regular file (a pipe) is read whole into memory first, and an
// interlaced PNG decoded whole, at most hold_limit bytes of either (unsupported beyond them,
// before more is read or allocated). f outlives the source.
codec_status open_coded_rows(std::FILE* f, image_format format, const raster_size_check& fits,
                             std::uint64_t hold_limit, std::unique_ptr<row_source>* source);

// Whether the image run reads the format through open_coded_rows, a colour channel at a time
// (PPM, PNG, TIFF); PGM has the run's own reader (netpbm/pgm.h, given to pgm_rows).
bool decoded_by_codecs(image_format format);

// Whether the format can hold the shape (PGM grey integer, PPM RGB integer, PFM grey or RGB
// float, PNG integer with any channels, TIFF any).
bool format_can_hold(image_format format, const raster_shape& shape);

// The format's writer: its temporary written and synced, to be published. format_can_hold must
// accept the shape (std::invalid_argument otherwise).
pending_output prepare_image(image_format format, const char* path, const raster_shape& shape,
                             const std::uint8_t* samples);
