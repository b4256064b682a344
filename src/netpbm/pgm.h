#pragma once

// Greyscale PGM images: parsing (binary P5 and plain P2, 8 and 16 bits) and the bytes of the
// binary header the program writes. Nothing here prints, writes a file or ends the process: a
// problem comes back as a pgm_read value with its detail, and the caller says what it means.
//
// Grammar read: the magic P5 or P2, the width, the height and the maximum grey value (1 to
// 65535), separated by white space, where a comment from '#' to the end of its line may stand;
// exactly one white-space character (or a comment's line end) after the maximum grey value;
// then the raster, rows from the top. A binary sample is one byte up to a maximum grey value of
// 255, else two, the most significant first (netpbm/samples.h); binary samples above the maximum
// grey value are kept, plain ones refused. Bytes after the raster are ignored.
//
// Sizes: width and height 1 to INT_MAX each; the raster is allocated only once the caller's
// size check has accepted them, so a short header cannot force a large allocation.
// Thread safety: every function works on its own arguments alone; calls on different images
// and streams may run on any threads at once.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "netpbm/samples.h"

enum class pgm_read {
  complete,        // header and the whole raster were read
  short_raster,    // the raster ended early; the missing samples are 0
  cannot_read,     // the file could not be opened or a read failed
  not_pgm,         // the first token is neither P5 nor P2
  invalid_header,  // a header number is missing, malformed or out of range
  too_large,       // the caller's size check refused the size
  invalid_raster,  // a plain (P2) sample is not a number or exceeds the maximum grey value
  no_memory,       // the raster could not be allocated
};

// True when an image of this size, with samples of this many bytes, can be processed; asked
// before the raster is allocated, with width and height already in range. The parser needs a
// check: an empty one is a caller's mistake, refused with std::invalid_argument before anything
// is read.
using pgm_size_check = std::function<bool(int width, int height, int sample_bytes)>;

struct pgm_image {
  int width = 0;
  int height = 0;
  int maxval = 0;
  int sample_bytes = 1;  // pgm_sample_bytes(maxval): 1 up to 255, else 2
  bool plain = false;    // P2: samples written as decimal numbers
  // Bytes of the file before the raster: where a binary raster starts, for a reader that reads
  // it by offset.
  std::size_t raster_offset = 0;
  // width x height samples, rows from the top; two-byte samples most significant byte first,
  // as a binary raster stores them, whichever the file's form.
  std::vector<std::uint8_t> pixels;
  const char* reason = "";  // for invalid_header: what is wrong (static text)
};

// Parses a PGM from f, front to back, never seeking (a pipe will do). The header fields of
// *image are filled as far as they were read; the pixels only for complete and short_raster,
// and otherwise left empty. Memory: the pixels alone, width x height x sample_bytes, allocated
// only once fits has accepted the size. A short raster leaves the missing samples 0, a two-byte
// sample cut after its first byte too. f is read but not closed.
pgm_read parse_pgm(std::FILE* f, const pgm_size_check& fits, pgm_image* image);

// The same for an image held in memory (size bytes at data).
pgm_read parse_pgm_bytes(const void* data, std::size_t size, const pgm_size_check& fits,
                         pgm_image* image);

// What reading a file came to, with what a message needs to say why.
struct pgm_status {
  pgm_read kind = pgm_read::cannot_read;
  int error = 0;            // for cannot_read: the errno of the open or read that failed
  const char* reason = "";  // for invalid_header: what is wrong (static text)
  int width = 0;            // for too_large and no_memory: the header's size
  int height = 0;
};

// Opens path and parses it as parse_pgm does. On complete and short_raster, *image receives the
// image; on every other outcome *image is left exactly as it was and the status holds the
// detail. The file is closed before the call returns.
pgm_status read_pgm(const char* path, const pgm_size_check& fits, pgm_image* image);

// ---- Reading in two steps, for a reader that places the raster itself ----------------------

// Bytes of the raster of a header that was read: width x height x sample_bytes.
std::size_t pgm_raster_bytes(const pgm_image& image);

// Parses the header from f and asks fits, leaving f at the raster's first byte. complete when
// the header is whole and fits accepted its size: the raster is then still to be read, and
// image->pixels stays empty. Every other outcome is final, as parse_pgm's.
pgm_read parse_pgm_header(std::FILE* f, const pgm_size_check& fits, pgm_image* image);

// The raster after a header parse_pgm_header accepted, read from f as it comes (a pipe will do;
// a plain raster is parsed) into pixels, pgm_raster_bytes(image) bytes that need not be
// initialised: complete, short_raster (the missing samples 0, as parse_pgm leaves them),
// invalid_raster or cannot_read, with *error the errno of a failed read.
pgm_read read_pgm_raster(std::FILE* f, const pgm_image& image, std::uint8_t* pixels, int* error);

// Rows [first, first + count) of a binary raster read by offset (f a regular file: see
// is_regular_file in netpbm/input.h) into rows, count x width samples; calls on different rows
// may run on several threads at once. complete, short_raster when the file ends before the last
// of them (the samples beyond its end 0, and a sample cut after its first byte too, so the
// pieces together are what read_pgm_raster gives), or cannot_read with *error.
pgm_read read_pgm_rows(std::FILE* f, const pgm_image& image, std::size_t first, std::size_t count,
                       std::uint8_t* rows, int* error);

// ---- Reading a raster a few rows at a time, front to back ---------------------------------

// For a reader that holds only some rows at a time and cannot read the raster by offset (a pipe;
// a plain raster, whose samples have no fixed place): the rows in order, each call going on where
// the last one stopped, with what read_pgm_raster would have put there. The stream keeps the
// plain raster's lexer (one character ahead) between calls; f is not moved by anything else
// meanwhile. One thread at a time.
struct pgm_row_stream {
  std::FILE* file = nullptr;
  const pgm_image* image = nullptr;  // the header parse_pgm_header accepted; outlives the stream
  // So far: complete or short_raster (every sample past the raster's end is 0), or, final,
  // invalid_raster or cannot_read with error the errno.
  pgm_read outcome = pgm_read::complete;
  int error = 0;
  bool begun = false;
  int next = EOF;  // the plain lexer's character ahead
  std::size_t consumed = 0;
};

// A stream over the raster of f, which stands at the raster's first byte.
pgm_row_stream start_pgm_rows(std::FILE* f, const pgm_image& image);

// The next count rows into rows (count x width samples); returns the outcome so far. Once it is
// invalid_raster or cannot_read nothing more is read and rows are undefined.
pgm_read read_next_pgm_rows(pgm_row_stream* stream, std::size_t count, std::uint8_t* rows);

// The header of a binary PGM as the program writes it: "P5\n<width> <height>\n<maxval>\n".
std::string pgm_header(int width, int height, int maxval);
