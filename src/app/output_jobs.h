#pragma once

// The command's writer jobs: each output file of a run's list (app/output_list.h) as a job that
// makes its temporary (files/output.h: written and synced, not yet in place) and later renames it
// into place once its "Writing" line has printed, the files in the list's order. With more than
// one thread a job's temporary is made on a thread of its own as soon as its data is final,
// while the run goes on; otherwise when its turn comes. A file whose writing fails leaves
// whatever held its name as it was, and every later file is still attempted.
//
// The jobs point into the caller's planes and streams, which must outlive them; a job's thread
// is joined before its file is published, or when the job is destroyed. start_writing and
// finish_all run on the run's main thread.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "app/output_list.h"
#include "files/output.h"
#include "netpbm/outputs.h"

// A run's files of the list, each name placed by --output-dir, --output-prefix and a batch's
// stem (output_path in app/command_line.h). The files' names point into paths, so the value is
// made where it is used and neither copied nor moved.
struct placed_outputs {
  placed_outputs(std::span<const output_file> list, const command_line& c);
  placed_outputs(const placed_outputs&) = delete;
  placed_outputs& operator=(const placed_outputs&) = delete;

  std::vector<std::string> paths;
  std::vector<output_file> files;
};

struct output_job {
  output_role role;
  const char* name;
  std::function<pending_output()> prepare;
  pending_output pending;
  std::jthread writer;
};

// Starts the job's temporary on a thread of its own when concurrently is set and a thread can be
// had; otherwise it is made by finish_all.
void start_writing(output_job* job, bool concurrently);

// Each job in order: its report line, its file in place, and the line of a failure. False when
// any failed.
bool finish_all(std::vector<output_job>* jobs);

// The jobs of files written whole from planes in memory, in the list's order. pieces holds
// pfm_piece_count(height) elements for each PFM among them (the run's pfm_pieces buffer).
std::vector<output_job> prepared_jobs(std::span<const output_file> files, int width, int height,
                                      int sample_bytes, const output_planes& planes,
                                      output_piece* pieces);

// Files written a slab of rows at a time (out of core), in the list's order: open_streamed
// appends an open stream for each to streams, write_streamed writes rows [first, first + count)
// of each from its plane (packed rows of the slab), and each of streamed_jobs' jobs closes its
// stream. Nothing is opened before the first rows come, so that no temporary exists while the
// solve runs.
void open_streamed(std::span<const output_file> files, int width, int height, int sample_bytes,
                   std::vector<raster_output>* streams);
void write_streamed(std::span<const output_file> files, std::size_t first, std::size_t count,
                    const output_planes& planes, std::vector<raster_output>* streams);
std::vector<output_job> streamed_jobs(std::span<const output_file> files,
                                      std::vector<raster_output>* streams);
