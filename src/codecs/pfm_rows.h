#pragma once

// A one-channel PFM's rows as a row source (codecs/row_source.h): float samples in the machine's
// byte order, each row checked for values that are not finite. The gradient runs read their gx
// and gy rows through it, in memory, out of core and on the ranks.
//
// By position (by_position()) for a regular file: image rows [first, first + count) by pread,
// one row at a time from the file's bottom-up place (netpbm/pfm.h: read_pfm_rows), from any
// number of threads. As they come, for a pipe and for a regular file alike (a field kept whole
// beside a piped one is read so): bottom_up(), each next_rows call the file's next rows by
// stdio from where f stands, which are the image rows above the previous call's
// (read_next_pfm_rows).
//
// A read comes to complete; short_raster (the file ended: the rest of the call's rows are
// undefined); cannot_read with errno; or, once every row of the call was read, invalid with the
// first value from the top that is not finite in row and column (the rows below it are left as
// the file holds them). pfm_rows_status gives that back in the PFM's own words (pfm_status), so
// the field runs' lines and the joins of pieces (join_pfm_pieces) are the parser's.
//
// Memory: the source holds a copy of the header (its plane empty), nothing else. f outlives the
// source; nothing is printed.

#include <cstddef>
#include <cstdio>
#include <memory>

#include "codecs/row_source.h"
#include "netpbm/pfm.h"

// f standing at the raster's first byte of a PFM whose header parse_pfm_header accepted; f may
// be null for a source used only to settle rows a reader of its own placed (settle_placed_rows).
std::unique_ptr<row_source> pfm_rows(std::FILE* f, const pfm_image& header);

// A read's rows_status from a pfm_rows source as the PFM parser says it, with header's size.
pfm_status pfm_rows_status(const rows_status& s, const pfm_image& header);

// Image rows [first, first + count) of a by-position pfm_rows source into rows, stride floats
// apart (stride >= the width), row by row; said as one read_pfm_rows of them says it: a read that
// fails or finds the file's end stops there.
pfm_status read_pfm_source_rows(const row_source& source, const pfm_image& header,
                                std::size_t first, std::size_t count, float* rows,
                                std::size_t stride);
