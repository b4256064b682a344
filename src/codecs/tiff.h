#pragma once

// TIFF images through libtiff: the first image of a file read into a raster_image
// (codecs/raster.h), and one written from a raster through files/'s atomic writer
// (files/output.h). Nothing here prints or ends the process: libtiff's errors and warnings go
// to handlers of this call's own (never the process-wide ones), the error's text kept as the
// status's detail.
//
// Read: grey (MinIsBlack) and RGB, with one extra sample taken as alpha, at 8 or 16 bits
// (unsigned) or 32-bit float; samples interleaved (PlanarConfiguration 1); strips or tiles;
// uncompressed, PackBits, LZW or Deflate, with or without a predictor. Anything else is
// unsupported, named in the detail. Before anything is allocated the shape is asked of the
// caller's check, every strip or tile must lie inside the file, and the raster may need at most
// the compression's largest expansion (tiff_expansion) times the bytes the strips hold, so that
// neither a lying byte count nor a tiny file that inflates to gigabytes costs memory. libtiff's
// own allocations are capped at tiff_allocation_limit. Memory: the raster, and one strip's or
// tile's buffer beside it.
//
// Written: grey and RGB, with or without alpha, at 8, 16 or 32-bit float: strips of about
// tiff_strip_bytes, Deflate with the horizontal predictor (the floating-point one for floats).
// The file is encoded in memory (at most the raster's size and a few KB, since Deflate stores a
// block that would grow), then written.
//
// Thread safety: every call has its own libtiff state and handlers; calls may run at once.
// Failure leaves *image as it was (read) or no file (write).

#include <cstdint>
#include <cstdio>
#include <memory>

#include "codecs/raster.h"
#include "files/output.h"

class row_source;

// Strips the writer makes: rows of about this many bytes each (at least one row).
inline constexpr std::uint64_t tiff_strip_bytes = std::uint64_t{256} << 10;

// The most one libtiff allocation may take beyond the raster itself: its directory, strip
// tables and coder buffers. A file whose tables need more is refused as invalid.
inline constexpr std::uint64_t tiff_allocation_limit = std::uint64_t{256} << 20;

// The most image data one stored byte can give under a compression scheme (libtiff's number):
// 1 uncompressed; PackBits 64 (two bytes repeat one up to 128 times); Deflate 1032 (zlib's
// bound); LZW 4096 (one 9-bit code stands for a string of up to 4096 bytes, bounded generously
// at a byte). 0 for a scheme not read here.
std::uint64_t tiff_expansion(int compression);

// Whether the first bytes are a classic or BigTIFF header's ("II*\0", "MM\0*", "II+\0",
// "MM\0+"); 4 bytes are looked at.
bool is_tiff_signature(const std::uint8_t* bytes, std::size_t size);

// A row source (codecs/row_source.h) over the TIFF open on f, standing at its first byte, read by
// position; a file that is not regular (a pipe) is read whole into memory first, at most
// hold_limit bytes (unsupported beyond them). The refusals are read_tiff's.
codec_status open_tiff_rows(std::FILE* f, const raster_size_check& fits, std::uint64_t hold_limit,
                            std::unique_ptr<row_source>* out);

codec_status read_tiff(const char* path, const raster_size_check& fits, raster_image* image);

// The same over size bytes at data, which bound what the strips can hold as a file's size does.
codec_status read_tiff_bytes(const void* data, std::size_t size, const raster_size_check& fits,
                             raster_image* image);

// Every shape a raster holds can be written (1 to 4 channels, any sample kind).
bool tiff_can_hold(const raster_shape& shape);

// The TIFF of shape over samples (raster_bytes(shape) bytes, not copied), written to its
// temporary and synced, to be published. A shape tiff_can_hold refuses is a caller's mistake:
// std::invalid_argument.
pending_output prepare_tiff(const char* path, const raster_shape& shape,
                            const std::uint8_t* samples);
