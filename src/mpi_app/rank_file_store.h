#pragma once

// A rank's slab out of core: the image run's store (roundtrip/image_stages.h) over the rank's rows
// when some rank's in-memory table does not fit its memory or --memory, and the gradient run's
// (roundtrip/field_stages.h; rank_file_field below) over the same file and passes. Each rank's rows
// of the solve's W x H double plane live in an unlinked scratch file of its own (files/scratch.h,
// rows x W doubles), and the rank holds only pieces of them (outofcore/working_set.h's table for
// its cap, beside the pieces of columns below):
//
//   1. reading: the rank's rows of the binary raster read by offset a sub-slab at a time, for the
//      input minimum, combined in rank order by the running-minimum rule;
//   2. the solve: the forward pass (divergence from the rows read again, a row either side, and
//      the forward row transforms: outofcore/solve_passes.h's forward_pass over the rank's rows);
//      the columns a piece at a time: for each piece of P x n columns, every rank reads its rows'
//      segments of the piece from its file (which holds each sub-slab as tiles, one a piece, so
//      that a sub-slab's part of a piece is one read), MPI_Alltoallw hands each rank its n columns
//      whole (every rank's rows in rank order, row-major), which it solves as the in-memory path
//      solves them (solver/passes.h's pairs), and a second MPI_Alltoallw brings the segments home
//      to be written back; then the backward pass (backward_pass), narrowed to float, the minimum
//      combined in rank order;
//   3. comparing: a sub-slab at a time, the reconstruction and the samples read again, shifted
//      and compared, the output rows written at their offsets into the shared outputs' temporaries
//      (mpi_app/slab_outputs.h) and the differences into the scratch file, from which the ordered
//      squared-error sum reads them back in row order, chained from rank to rank.
// Every line gets the arithmetic it gets in memory, so the report and every output byte are
// GradSolve's, whatever the rank count, thread count and cap.
//
// Memory: rank_file_plan's table, at most the smaller of --memory and what the rank may use
// (app/run_planning.h's plan_out_of_core), allocated inside the run and released before it
// returns. Scratch space: rows x W doubles a rank (for a coded channel also its rows' samples of
// both outputs). Collective over the ranks' communicator, every
// rank calling each function in the same order; each rank runs its layout's threads.
// Failures: a refusal, a failing scratch file, an input changed under the run, refused memory:
// rank 0 prints the line of the lowest rank that failed (GradSolve's words) and every rank
// returns 1 with nothing left behind.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/coded_run.h"
#include "cluster/slabs.h"
#include "mpi_app/ranks.h"
#include "netpbm/pfm.h"
#include "netpbm/pgm.h"
#include "outofcore/image_out_of_core.h"
#include "outofcore/working_set.h"
#include "roundtrip/field_round_trip.h"
#include "roundtrip/field_stages.h"
#include "roundtrip/image_stages.h"
#include "roundtrip/workspace.h"

// The binary raster of a regular file, as every rank knows it from rank 0's header.
struct rank_file_image {
  std::string path;
  int width = 0;
  int height = 0;
  int sample_bytes = 1;
  std::uint64_t raster_offset = 0;
  bool write_float = false;
  // A gradient field (path is gx's): 8 bytes of input a pixel, the reconstruction's PFM the
  // only output (rank_file_field).
  bool field = false;
};

// How each rank works out of core.
struct rank_file_plan {
  out_of_core_shape shape;
  out_of_core_layout layout;      // the rank's own: its sub-slabs and threads
  std::size_t piece_columns = 0;  // n, even, the same on every rank
  workspace table;
};

// The plan of every rank under its own limits and cap (--memory, 0 when not given), less held
// (what the rank holds beside its pieces: rank 0's whole outputs of a coded run): false on every
// rank, with rank 0 printing the lowest refusing rank's line, when not even a rank's least
// working set fits beside held (GradSolve's least refusal, naming the rank's least with held).
bool plan_rank_files(const ranks& r, const rank_file_image& image, const plane_split& split,
                     int threads, std::uint64_t memory_cap, std::uint64_t held,
                     rank_file_plan* plan);

// The run out of core: its scratch file made in scratch_dir (this rank's: --scratch, else
// $TMPDIR, else /tmp) after its room is checked, the stages with hooks' report lines, the
// outputs published once the report's last line is out. root_file: rank 0's open input (null
// elsewhere, where the input is opened by path). Returns the run's exit status.
int run_image_from_rank_files(const ranks& r, const rank_file_image& image,
                              const plane_split& split, const rank_file_plan& plan,
                              const std::string& scratch_dir, std::FILE* root_file,
                              const image_stage_hooks& hooks);

// A coded image's colour channels through the same store, one round trip each (app/coded_run.h),
// its rows read by position through each rank's own row source. Out of core the rank's scratch
// file also holds its rows' output samples of the channel (rows x W samples of both outputs),
// and once the channel's sum is done rank 0 takes every rank's output rows, in row order, a
// piece at a time through its first slot, and hands them to rows.
struct rank_file_coded {
  int channels = 1;                    // colour channels, each its own round trip
  std::function<void(int ch)> choose;  // before channel ch's first read, on every rank
  // Image rows [first, first + count) of the chosen channel into rows: the outcome (complete,
  // cannot_read or invalid_raster), *error a failed read's errno. Called by one thread at a time.
  std::function<pgm_read(std::size_t first, std::size_t count, std::uint8_t* rows, int* error)>
      read;
  // Rank 0: the line of a first read that failed, on rank 0 itself when here.
  std::function<std::string(const pgm_status& status, bool here)> failed;
  std::string changed;  // the line of a read again that did not give what the first gave
  // A source that no rank reads by position (a PNG, a pipe): rank 0 holds the image decoded and
  // deals each channel's rows, the rank's and a row either side, into the ranks' scratch files
  // (after the outputs' samples), from which each rank reads them; take gives rank 0 image rows
  // [first, first + count) of channel ch packed, and read is not called.
  bool dealt = false;
  std::function<void(int ch, std::size_t first, std::size_t count, std::uint8_t* rows)> take;
  // Rank 0: channel ch's output rows, in row order.
  std::function<void(int ch, const image_output_rows& rows)> rows;
};

// The coded run out of core, every channel; each channel's input minimum and mean square error
// (on every rank), or nothing when the run ended (its line printed on rank 0).
std::optional<std::vector<channel_result>> run_coded_from_rank_files(
    const ranks& r, const rank_file_image& image, const plane_split& split,
    const rank_file_plan& plan, const std::string& scratch_dir, const rank_file_coded& coded);

// A gradient field's two PFMs through the same store, both regular files that every rank reads
// its rows of by position (codecs/pfm_rows.h): gx's and gy's rows on the forward pass (the
// slot's plane rows hold them side by side, gy's row above the sub-slab in its side row), each
// read checked and the pieces' outcomes joined in row order and then in rank order, as one read
// of the whole says it; then the shift a sub-slab at a time, the shifted rows written back and
// at their offsets into the reconstruction's temporary, and the residual's gx terms and then its
// gy terms chained from rank to rank over the shifted rows and the fields read again (the last
// row's gy terms with the next rank's first row). Scratch space: rows x W doubles a rank.
struct rank_file_field {
  std::string gy_path;
  pfm_image gx;  // width, height, big_endian, raster_offset: as rank 0 parsed them
  pfm_image gy;
  // The line of a field's outcome that is not complete, or of one read again that differs
  // (GradSolve's words); called on any rank.
  std::function<std::string(field_component which, const pfm_status& status)> line;
  std::function<void()> whole;  // rank 0's banner, once both fields are known whole
};

// The gradient run out of core; the run's exit status, its lines printed on rank 0 and the
// reconstruction published once the residual's line is out (the temporary removed when the
// residual overflowed single precision).
int run_field_from_rank_files(const ranks& r, const rank_file_image& image,
                              const plane_split& split, const rank_file_plan& plan,
                              const std::string& scratch_dir, const rank_file_field& field,
                              const field_stage_hooks& hooks);
