#pragma once

// A row source: an image's rows as a run takes them, whatever the file's format. Every codec
// gives one (PGM and PPM here, PNG in codecs/png.h, TIFF in codecs/tiff.h, a PFM field in
// codecs/pfm_rows.h), and the runs read through it alone: in memory, out of core
// (outofcore/image_out_of_core.h, outofcore/field_out_of_core.h) and on the ranks.
//
// The shape is the image's (width, height, channels, sample kind). A source gives either every
// channel of a row, interleaved (row_bytes(shape) bytes a row), or one chosen channel as a grey
// row (width x sample size bytes), two-byte samples most significant first as a PGM stores them.
//
// Two ways to read, as the format and the file allow:
// - by position (by_position()): rows [first, first + count) in any order, from any number of
//   threads at once (binary PGM and PPM in a regular file, by pread; TIFF, each strip or tile
//   decoded through libtiff's random access under the source's own lock; an image held in
//   memory). A second read gives the same bytes unless the file changed.
// - as they come (next_rows): the next count rows after the last call's, one thread at a time
//   (PNG, plain PGM, pipes). Every source can be read this way; by_position sources then go on
//   from where the previous next_rows stopped.
//
// Refusals (header, size, the file too short) come from the opener before a source exists, in
// the codec's own status (pgm_status, codec_status), so the run's lines keep their words. What a
// read of rows came to is a rows_status: complete; short_raster (the file ended: the missing
// samples are 0, the run goes on as the design's "missing data" run); invalid (a corrupt or cut
// stream, detail in the codec's words: nothing more is read); cannot_read (errno).
//
// Memory: a source holds its decoder's state and at most one strip, tile row or row of every
// channel beside the caller's rows; an interlaced PNG, which cannot be read in row order, a
// plain PPM and a TIFF arriving through a pipe, which libtiff must seek in, are held whole
// (holds_whole), within the opener's hold limit. Sources do not print.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "codecs/raster.h"
#include "netpbm/input.h"
#include "netpbm/pgm.h"

enum class rows_outcome {
  complete,
  short_raster,  // the file ended inside the raster: the rows past its end are 0
  invalid,       // the stream is corrupt or cut: detail says why; final
  cannot_read,   // a read failed: error is its errno; final
};

struct rows_status {
  rows_outcome kind = rows_outcome::complete;
  int error = 0;
  std::string detail;
  // For invalid from a float source (a PFM): the first value from the top that is not finite.
  // Such a read has read all its rows; a field's reader goes on to say a later short raster.
  int row = 0;
  int column = 0;
  bool final() const { return kind == rows_outcome::invalid || kind == rows_outcome::cannot_read; }
};

// Two reads of consecutive pieces joined as one read of both would say: a read error first,
// then an invalid stream, then a short raster.
rows_status join_rows_status(const rows_status& upper, const rows_status& lower);

// A read's outcome as a pgm_status, the form the PGM run's lines and the out-of-core driver's
// hooks take for every format: complete, short_raster, invalid_raster (the source's
// first_failure() then holds the codec's words) or cannot_read with the errno.
pgm_status rows_pgm_status(const rows_status& s, std::size_t width, std::size_t height);

class row_source;

// A read's outcome as a codec_status of an image of the given shape, for the coded runs' lines:
// a cut raster and an invalid stream are invalid images (the latter in the read's words, else
// in source's first failure's, when there is a source), a read error cannot_read.
codec_status rows_codec_status(const rows_status& s, const raster_shape& shape,
                               const row_source* source);

class row_source {
 public:
  row_source() = default;
  virtual ~row_source() = default;
  row_source(const row_source&) = delete;
  row_source& operator=(const row_source&) = delete;

  const raster_shape& shape() const { return shape_; }

  // Chooses one channel (0 to channels - 1) for every read after, or -1 for all of them.
  void choose_channel(int channel) { channel_ = channel; }
  int channel() const { return channel_; }

  // Bytes of one row as the reads give them: one channel's or every channel's.
  std::size_t delivered_row_bytes() const;

  virtual bool by_position() const = 0;

  // Whether the source holds the whole image in memory (an interlaced PNG, a plain PPM) or its
  // whole file (a TIFF that came through a pipe): at most about raster_bytes(shape()) beside what
  // the reader holds.
  virtual bool holds_whole() const { return false; }

  // Whether next_rows gives the rows from the image's last up, as a PFM stores them: each call
  // then gives the image rows just above the previous call's, in image order (its top row
  // first), and reads the file in its own order whether or not the source reads by position
  // too. A store reading as they come fills its slabs from the bottom. False for the others.
  virtual bool bottom_up() const { return false; }

  // Rows [first, first + count) that a reader of its own placed as the file holds them (MPI-IO
  // at the raster's offset, every channel), made what read_rows gives. Not thread safe for
  // overlapping rows. For a PFM: native byte order, up to the first value not finite (invalid).
  // The default leaves them, for a file that holds its rows as a read gives them (a binary PGM).
  virtual rows_status settle_placed_rows(std::size_t first, std::size_t count,
                                         std::uint8_t* rows) const;

  // Rows [first, first + count) into rows; only when by_position(). Thread safe.
  rows_status read_rows(std::size_t first, std::size_t count, std::uint8_t* rows) const;

  // The next count rows into rows.
  rows_status next_rows(std::size_t count, std::uint8_t* rows);

  // The first read that came to invalid or cannot_read, with its detail; complete when none
  // has. For a caller that carried the outcome on in a status without room for the words.
  rows_status first_failure() const;

 protected:
  // Every channel of rows [first, first + count), interleaved, into rows.
  virtual rows_status read_pixels(std::size_t first, std::size_t count,
                                  std::uint8_t* rows) const = 0;
  // The next count rows of every channel.
  virtual rows_status next_pixels(std::size_t count, std::uint8_t* rows);

  raster_shape shape_;

 private:
  rows_status pick(std::size_t count, std::uint8_t* rows,
                   const std::function<rows_status(std::uint8_t*)>& read) const;

  const rows_status& kept(const rows_status& s) const;

  int channel_ = -1;
  std::size_t next_ = 0;
  mutable std::mutex failure_lock_;
  mutable rows_status failure_;  // the row next_rows goes on from, for a by_position source
};

// An image held in memory, read by position.
std::unique_ptr<row_source> raster_rows(raster_image image);

// A PGM whose header parse_pgm_header accepted, f standing at its raster's first byte: by
// position for a binary raster in a regular file (netpbm/pgm.h: read_pgm_rows), else as it
// comes (read_next_pgm_rows). f and header outlive the source. A short raster's missing samples
// are 0 (short_raster), a plain sample that is no number invalid.
std::unique_ptr<row_source> pgm_rows(std::FILE* f, const pgm_image& header);

// The whole image of a source, every channel, into image (allocated here): what read_image
// gives, read through the source. A short raster is invalid ("the raster is cut short").
codec_status read_all_rows(row_source* source, raster_image* image);
