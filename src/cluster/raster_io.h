#pragma once

// A raster's rows read and written by all ranks at once with MPI-IO, each rank its own slab at
// its byte offset, so that the file can live on a cluster's shared file system and no rank holds
// more than its slab. A raster is height rows of row_bytes bytes from byte data_offset of the
// file, in image order (a PGM) or bottom row first (a PFM); the header before it is parsed on
// rank 0 (see computed_on_root) and written by rank 0.
//
// Every function is collective over comm (every rank calls it, also one with no rows) and
// returns the same outcome on every rank: a failure on any rank fails the call everywhere.
// Memory: nothing beyond the caller's rows but an MPI datatype per piece. Not for files that
// cannot be sought (pipes): MPI-IO reads at offsets. Paths are as every rank sees them, from its
// working directory; one with a colon is opened through ROMIO's POSIX driver (raster_io.cpp).

#include <mpi.h>

#include <cstddef>

#include "cluster/pieces.h"
#include "cluster/slabs.h"

enum class row_order {
  top_down,   // the file's first row is the image's row 0
  bottom_up,  // the file's first row is the image's last row
};

struct raster_layout {
  MPI_Offset data_offset = 0;  // where row data start: the header's length
  std::size_t row_bytes = 0;   // > 0
  std::ptrdiff_t height = 0;   // rows in the raster, every rank's together
  row_order order = row_order::top_down;
  // Bytes from one row to the next in the caller's memory: row_bytes when 0; otherwise at least
  // row_bytes, for rows that lie apart (a float plane in the rows of a double one).
  std::size_t memory_stride = 0;
  // Bytes a rank moves per call, at most max_piece_bytes (larger values are taken as that); the
  // same on every rank. Smaller pieces change nothing but the number of calls.
  std::size_t piece_bytes = max_piece_bytes;
};

// The pieces a rank reads a raster in, for read_rows' piece_bytes, as GradSolve reads its input:
// a 256 MiB slab read into a fresh buffer took 0.97 to 1.02 s in one call and 0.04 to 0.6 s in
// 4 MiB pieces (strace -T, 16384 x 16384 on one rank, a shared 15-core machine; 2.1 s once
// under a load of 40, when the kernel was short of huge pages for any reader).
inline constexpr std::size_t read_piece_bytes = std::size_t{4} << 20;

enum class raster_read {
  complete,      // every rank read all its rows
  short_raster,  // the file ends inside the raster: each rank's missing bytes are zero
  failed,        // the file could not be opened or a read failed on some rank
};

struct rows_read {
  raster_read status = raster_read::failed;
  // Bytes of the raster the file holds, every rank's together: height x row_bytes when
  // complete; for short_raster, where the file ends (the missing bytes are the last ones in the
  // file's order, for bottom_up the image's top rows).
  MPI_Offset raster_bytes = 0;
};

// Reads image rows [rows.first, rows.first + rows.count) into dst, rows.count rows of row_bytes
// (each memory_stride from the last) in image order whatever the file's order.
rows_read read_rows(MPI_Comm comm, const char* path, const raster_layout& layout, line_range rows,
                    void* dst);

// What writing came to, the same on every rank: MPI_SUCCESS, or the MPI error class of the first
// step that failed on the lowest rank where one failed with a class more telling than
// MPI_ERR_IO or MPI_ERR_OTHER (which ROMIO gives the ranks that only learn of another's
// failure), else on the lowest where one failed at all (MPI_ERR_IO for a write that moved less
// than asked without an error), and that rank.
struct rows_written {
  int error_class = MPI_SUCCESS;
  int rank = -1;
  bool ok() const { return error_class == MPI_SUCCESS; }
};

// Writes image rows [rows.first, rows.first + rows.count) from src (laid out as read_rows
// leaves them) into the existing file at path, and rank 0's header_bytes of header at its start
// (ignored on other ranks; the layout's data_offset is where the rows go), sets the file's size
// to data_offset + height x row_bytes and syncs it to disk. The file is opened by name and never
// created: the caller makes it (an atomic output's temporary) and publishes it once this
// succeeds everywhere. A failure of any rank's open, size, write, sync or close fails it on
// every rank.
rows_written write_rows(MPI_Comm comm, const char* path, const void* header,
                        std::size_t header_bytes, const raster_layout& layout, line_range rows,
                        const void* src);

// Rank 0's whole raster (height rows of row_bytes, image order; only read on rank 0) dealt to
// the ranks by block_of_rank(height, row_block, rank): every rank receives its rows in dst. For
// a raster that rank 0 alone can parse (a plain PGM's decimal samples).
void scatter_rows(MPI_Comm comm, const void* all, std::size_t row_bytes, std::ptrdiff_t height,
                  std::ptrdiff_t row_block, void* dst);

// The ranks' rows gathered on rank 0, scatter_rows the other way: every rank's rows (its
// block_of_rank(height, row_block, rank), row_bytes each, packed in mine) into all on rank 0
// (height rows, image order; not touched elsewhere). For outputs that rank 0 alone encodes (a
// PNG's or a TIFF's compressed stream).
void gather_rows(MPI_Comm comm, const void* mine, std::size_t row_bytes, std::ptrdiff_t height,
                 std::ptrdiff_t row_block, void* all);
