#pragma once

// A rank's rows of an output written into the shared file by plain POSIX calls, with no MPI call,
// so that a rank writes its outputs on threads of its own, every file at once, as GradSolve writes
// its files: Open MPI runs MPI-IO's calls one at a time in a process. The rows are stored through
// shared mappings of the file, their blocks reserved first (fallocate), so that the ranks and a
// rank's writers fill one file side by side, where write calls on one file run one at a time.
// Only the whole pages of a stretch are mapped: the partial pages at its ends, shared with the
// stretches beside it (another rank's, perhaps on another host of a network file system, which
// writes a mapped page back whole), go by write calls, and so does everything where the file
// system reserves no blocks, a piece cannot be mapped or the file may only be written. The file
// is the one raster_io.h's write_rows fills, laid out by the same raster_layout, on a file system
// that every rank sees (as MPI-IO's POSIX driver needs too); each rank's bytes are its own
// stretch of the file, so no two ranks write the same byte. The ranks then agree on the outcome
// with agree_write_errors, on the thread that made the session.
//
// Memory: nothing beyond the caller's rows and, per writer, a mapping of at most 8 MiB of the
// file at a time (address space, and resident while mapped, but no memory of its own: the pages
// are the file's page cache, as a write call's are). The rows are only read.

#include <mpi.h>

#include <cstddef>

#include "cluster/raster_io.h"

// Writes image rows [rows.first, rows.first + rows.count) from src (laid out as read_rows leaves
// them) into the existing file at path at their place after layout.data_offset, syncs them to
// disk once and closes the file. sizes_file (one rank, the one that made the file): first sets
// the file's size to data_offset + height x row_bytes and writes header_bytes of header at its
// start. The rows are split into `writers` stretches (at least 1), each on a thread of its own
// (this one included; where a thread cannot be had, this one writes its stretch), joined before
// the sync. The file is opened by name and never created. Returns 0, or the errno of the first
// step that failed (a full disk's ENOSPC as the blocks are reserved, EIO for a write that moved
// nothing without an error). Any thread; calls on different files, or on different ranks' rows
// of one file, may run at once. The file must keep at least its final size while the rows are
// stored (a mapped page cut off by another process's truncation ends the process with SIGBUS):
// a temporary of a random name, which nothing else opens.
int write_rows_here(const char* path, const void* header, std::size_t header_bytes, bool sizes_file,
                    const raster_layout& layout, line_range rows, const void* src, int writers = 1);

// What writing a file came to over the ranks, the same on every rank: 0, or the errno of the
// lowest rank where it failed, and that rank.
struct rank_write_error {
  int error = 0;
  int rank = -1;
  bool ok() const { return error == 0; }
};

// Every rank's outcome of write_rows_here for one file, agreed. Collective over comm.
rank_write_error agree_write_errors(MPI_Comm comm, int error);

// The steps of write_rows_here, for a rank that writes its rows a piece at a time (a rank out of
// core): open_rows_file opens the file (sizing it and writing its header when sizes_file) and
// returns its descriptor, or -1 with *error set; *mappable, when given, says whether it was
// opened for reading too, as a shared mapping needs; write_rows_at writes rows [rows.first,
// rows.first + rows.count) of the raster from src by write calls, as write_rows_here lays them
// out, 0 or an errno; close_rows_file syncs and closes it and returns the first errno of error
// (the earlier steps') and its own. Calls on one descriptor may run on several threads for
// different rows.
int open_rows_file(const char* path, const void* header, std::size_t header_bytes, bool sizes_file,
                   const raster_layout& layout, int* error, bool* mappable = nullptr);
int write_rows_at(int fd, const raster_layout& layout, line_range rows, const void* src);
int close_rows_file(int fd, int error);
