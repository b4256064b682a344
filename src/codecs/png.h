#pragma once

// PNG images through libpng: read into a raster_image (codecs/raster.h) and written from one
// through files/'s atomic writer (files/output.h). Nothing here prints or ends the process.
//
// Read: every PNG libpng accepts, as grey (1 channel), grey and alpha (2), RGB (3) or RGBA (4)
// at 8 or 16 bits: a palette becomes RGB (RGBA when it has transparency), grey of 1, 2 or 4
// bits becomes 8; 16-bit samples stay most significant byte first; interlaced images are read
// whole. Gamma, colour profiles, text and every other ancillary chunk but tRNS are skipped
// unread. The shape is asked of the caller's check
// before the raster is allocated, and a regular file's size must be able to hold it: deflate
// expands at most png_deflate_expansion times, so a shape needing more filtered image data than
// that times the file's size is refused (beyond_file) before anything is allocated, which stops
// a tiny file that inflates to gigabytes. Rows are decoded one at a time straight into the
// raster; libpng's other allocations are a few rows and ancillary chunks, each at most
// png_chunk_limit bytes, and a file is read through png_read_buffer_bytes of buffer. A file
// libpng finds corrupt or cut short, its CRCs included, is invalid with libpng's message.
//
// Written: 8 or 16 bits, 1 to 4 channels, non-interlaced, compressed as png_write_level says
// (chosen for the round trip's cost: doc/performance.md). Memory: libpng's rows and zlib's
// state, and png_write_buffer_bytes of output buffer.
//
// Thread safety: every call has its own libpng state; calls on different files may run at once.
// Failure leaves *image as it was (read) or no file (write).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "codecs/raster.h"
#include "files/output.h"

class row_source;

// Deflate's largest expansion, 1032 to 1 (zlib's technical notes): a stream of nothing but
// the longest matches, 258 bytes in two bits or so.
inline constexpr std::uint64_t png_deflate_expansion = 1032;

// The most libpng allocates for one ancillary chunk (a colour profile, compressed text): such
// chunks are read and dropped, so a large one is nothing an image needs.
inline constexpr std::uint64_t png_chunk_limit = std::uint64_t{8} << 20;

// How the writer compresses: the Up filter on every row (one pass over a row, where libpng's
// default tries all five), then zlib's Huffman coding alone for an image whose Up differences
// are small but seldom zero (a reconstruction: on a 6000 x 4000 RGB photograph a file 3 %
// larger than libpng's defaults write, in about a fifth less time than the run-length strategy
// takes), or the run-length strategy, which looks for repeats of the byte before alone, for
// one whose rows mostly repeat the row above (an error image, nearly all zeros, which Huffman
// coding alone cannot take below one bit a byte). Which one is told from every
// png_sampled_row-th row, at least half of whose bytes must equal those above them for
// run-length coding. The level matters little under either strategy; 1 is the fastest.
// Measured in doc/performance.md.
inline constexpr int png_write_level = 1;
inline constexpr int png_sampled_row = 16;

// zlib's output buffer, which is also each IDAT chunk's size: 1 MiB makes a 40 MB file some
// forty writes, where libpng's 8 KB makes five thousand.
inline constexpr std::size_t png_write_buffer_bytes = std::size_t{1} << 20;

// The reader's stdio buffer: libpng asks for a file's image data 4 KB or so at a time, and a
// 40 MB file read through 1 MiB takes forty system calls rather than ten thousand.
inline constexpr std::size_t png_read_buffer_bytes = std::size_t{1} << 20;

// Whether the first bytes of a file are a PNG's signature (8 bytes at most are looked at).
bool is_png_signature(const std::uint8_t* bytes, std::size_t size);

// A row source (codecs/row_source.h) over the PNG open on f, standing at its first byte: rows as
// they come; an interlaced image, whose rows come in seven passes over the whole image, decoded
// whole when opened, at most hold_limit bytes of it (unsupported beyond them, before anything
// is allocated). The refusals are otherwise read_png's.
codec_status open_png_rows(std::FILE* f, const raster_size_check& fits, std::uint64_t hold_limit,
                           std::unique_ptr<row_source>* source);

codec_status read_png(const char* path, const raster_size_check& fits, raster_image* image);

// The same over size bytes at data, which bound what they can hold as a file's size does.
codec_status read_png_bytes(const void* data, std::size_t size, const raster_size_check& fits,
                            raster_image* image);

// Whether a raster of this shape can be written as a PNG: 8 or 16 bits, 1 to 4 channels.
bool png_can_hold(const raster_shape& shape);

// The PNG of shape over samples (raster_bytes(shape) bytes, not copied), written to its
// temporary and synced, to be published (files/output.h). A shape png_can_hold refuses, or a
// sample count that does not match it, is a caller's mistake: std::invalid_argument.
pending_output prepare_png(const char* path, const raster_shape& shape,
                           const std::uint8_t* samples);
