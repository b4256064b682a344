#pragma once

// The MPI program's output files, written by every rank at once: rank 0 makes each file's
// temporary by files/'s rules (prepare_shared_output: the link rule, a random name created
// exclusively, removal on a signal), every rank writes its rows into it at their offset and
// syncs them once (cluster/rank_writes.h), every file at once on a thread of its own as
// GradSolve writes its files, and only later, once the run has printed what comes before
// the file's report line, rank 0 prints that line and renames the temporary into place, or says
// why the file could not be written and removes it. So the files appear whole or not at all,
// and in the order and under the rules of GradSolve's. Every rank arms the temporaries for
// removal on a signal as soon as it learns their names: Open MPI kills a job's other ranks
// outright once one has died, and rank 0 may be the last to run.
//
// Collective over the ranks' communicator (mpi_app/ranks.h), except where said.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/output_list.h"
#include "app/report.h"
#include "cluster/rank_writes.h"
#include "cluster/raster_io.h"
#include "files/output.h"
#include "mpi_app/ranks.h"

// One output as every rank holds its part of it.
struct slab_output {
  output_role role = output_role::reconstruction;
  const char* name = "";  // its path, from the working directory
  std::string header;     // its header, the same on every rank
  raster_layout layout;   // its rows after the header (data_offset: the header's length)
  line_range rows;        // the rank's rows
  const void* data = nullptr;
};

// The rank's part of each of a run's files (app/output_list.h), in the list's order: its rows
// [rows.first, rows.first + rows.count) of each file's plane, rows of samples of sample_bytes
// bytes packed, float rows planes.float_stride floats apart.
std::vector<slab_output> slab_outputs_of(std::span<const output_file> files, int width, int height,
                                         int sample_bytes, line_range rows,
                                         const output_planes& planes);

// One output written into its temporary.
struct slab_output_written {
  pending_output pending;     // rank 0: the temporary, removed unless published
  output_status created;      // rank 0: how making the temporary went
  shared_output_guard guard;  // the other ranks: the temporary armed for removal here too
  rank_write_error written;   // how filling it went, on every rank
};

// Makes every output's temporary on rank 0 (into *done's pending and created, which it sizes to
// the outputs) and arms it for removal on the other ranks; returns each temporary's path on every
// rank, empty where rank 0 could not make it (no rank then writes it).
std::vector<std::string> make_slab_temporaries(const ranks& r,
                                               const std::vector<slab_output>& outputs,
                                               std::vector<slab_output_written>* done);

// Makes every output's temporary on rank 0 and fills it from every rank: on more than one of the
// rank's threads, every file at once on a thread of its own (where threads can be had), its rows
// over threads / files writers (at least one); on one, one file after another. The writing
// threads make no MPI call.
std::vector<slab_output_written> write_slab_outputs(const ranks& r,
                                                    const std::vector<slab_output>& outputs,
                                                    int threads);

// Rank 0 prints each output's "Writing" line and renames its temporary into place, or prints why
// the file could not be written, in order; a failed file leaves whatever held its name as it
// was. True on every rank when every file is in place.
bool publish_slab_outputs(const ranks& r, const std::vector<slab_output>& outputs,
                          std::vector<slab_output_written> written);
