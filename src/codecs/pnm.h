#pragma once

// The netpbm family as rasters (codecs/raster.h): colour PPM (binary P6, plain P3) and colour
// PFM (PF) read and written here; grey PGM (P5, P2) and one-channel PFM (Pf) read through
// netpbm/'s parsers and written with their headers, so that every member comes and goes as a
// raster. Nothing here prints.
//
// PPM: "P6" or "P3", width, height, maximum value (1 to 65535), white space or '#' comments
// between them, one white-space character, then the samples red, green, blue by pixel, rows
// from the top; binary samples take one byte up to a maximum of 255, else two, most significant
// first. Samples above the maximum are kept (binary) or refused (plain), as netpbm/pgm.h does. The
// raster comes as uint8 or uint16 whatever the maximum: the maximum is not kept.
// PF: "PF", width, height, a scale whose sign gives the byte order, one white-space character,
// three floats a pixel, rows from the bottom; no comments. Read top row first.
//
// A raster cut short, or a binary one whose regular file cannot hold it, is invalid: nothing of
// it is kept (a PGM's missing-data run is the command's own). Memory: the raster alone, allocated
// once the caller's check has accepted the shape and, for a regular file, its size can hold
// the raster. Thread safety: every call works on its own file; calls may run at once.
//
// Written: P5 (grey, uint8 or uint16: maximum 255 or 65535), P6 (RGB), Pf and PF (float32, the
// machine's byte order, rows bottom-up). Alpha has no place in these formats.

#include <cstdint>
#include <cstdio>
#include <memory>

#include "codecs/raster.h"
#include "files/output.h"

class row_source;

// Whether the first bytes are a netpbm magic read here: P2, P3, P5, P6, Pf or PF.
bool is_pnm_signature(const std::uint8_t* bytes, std::size_t size);

// A row source (codecs/row_source.h) over the PPM (P6 or P3) open on f, standing at its first
// byte: a P6's raster by position in a regular file, else as it comes; a P3's read whole when
// opened. A raster cut short is invalid. The refusals are read_pnm's.
codec_status open_ppm_rows(std::FILE* f, const raster_size_check& fits,
                           std::unique_ptr<row_source>* source);

codec_status read_pnm(const char* path, const raster_size_check& fits, raster_image* image);

// The same over size bytes at data, which bound a binary raster as a file's size does.
codec_status read_pnm_bytes(const void* data, std::size_t size, const raster_size_check& fits,
                            raster_image* image);

// Grey or RGB without alpha: uint8 and uint16 as P5/P6, float32 as Pf/PF.
bool pnm_can_hold(const raster_shape& shape);

// The file of shape over samples (not copied), written to its temporary and synced. A shape
// pnm_can_hold refuses is a caller's mistake: std::invalid_argument.
pending_output prepare_pnm(const char* path, const raster_shape& shape,
                           const std::uint8_t* samples);
