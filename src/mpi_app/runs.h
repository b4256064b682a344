#pragma once

// The MPI program's two runs, each over the ranks (mpi_app/ranks.h), with GradSolve's report,
// messages, files and exit statuses: the image round trip (image_run.cpp) and the rebuild from
// a gradient field (field_run.cpp). Rank 0 reads the headers and speaks; every rank reads,
// solves and writes its own rows. Each returns the run's exit status, the same on every rank.
// Throws std::bad_alloc only where a small allocation outside the agreed ones fails, which
// leaves the ranks no way to agree (main ends them all).

#include <cstdint>
#include <string>

#include "app/command_line.h"
#include "codecs/format.h"
#include "mpi_app/ranks.h"
#include "netpbm/input.h"

// Rank 0's input, opened by main to tell its format (codecs/format.h's open_image_input: a pipe
// cannot be opened a second time), for run_image_on_ranks to read its header from; error the
// errno when it could not be opened. Rank 0 alone, before the run.
void hand_over_root_input(input_file file, int error);

// Where some rank's table does not fit its memory or --memory (c.memory_cap, per rank), every
// rank works out of core (mpi_app/rank_file_store.h) in c.scratch_dir, else $TMPDIR, else /tmp;
// a raster that cannot be read by offset (a pipe, a plain raster) is then refused.
int run_image_on_ranks(const ranks& r, const command_line& c, int threads);

// A PNG, TIFF or PPM input, channel by channel (coded_run.cpp): each rank reads its own rows
// where the format allows it by position, else rank 0 decodes and deals them; rank 0 gathers
// the outputs' rows and writes them in the input's format.
// root_file: rank 0's input, standing at its first byte (empty elsewhere).
int run_coded_on_ranks(const ranks& r, const command_line& c, int threads, image_format format,
                       input_file root_file);

// The gradient run (c.gx, c.gy): where some rank's table does not fit its memory or --memory,
// every rank works out of core as run_image_on_ranks does, reading both fields by position; a
// field that cannot be read by position (a pipe) is then refused.
int run_field_on_ranks(const ranks& r, const command_line& c, int threads);
