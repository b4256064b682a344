/*
 * Builds the table of buffers for a run's shape and derives its byte count and memory verdict from
 * that same table, so a row added there counts in both. The output files, chosen by the run's kind
 * and write_float, decide the PFM row and the number of writer threads.
 */
#include "app/workspace.h"

#include <algorithm>
#include <span>

#include "app/output_list.h"
#include "files/output.h"
#include "netpbm/outputs.h"
#include "parallel/parallel_for.h"
#include "roundtrip/field_round_trip.h"
#include "roundtrip/image_round_trip.h"

namespace {

std::span<const output_file> files_of(const run_shape& s) {
  return run_outputs(s.kind == run_kind::gradients, s.write_float);
}

}  // namespace

workspace run_workspace(const run_shape& s) {
  workspace t;
  if (s.kind == run_kind::gradients) {
    t = field_round_trip_workspace({s.width, s.height, s.threads}, s.fields_kept);
  } else {
    t = image_round_trip_workspace(
        {s.width, s.height, s.kind == run_kind::image16 ? 2 : 1, s.threads});
  }
  // The PFMs are written at once, each from a row list of its own.
  const std::size_t files = pfm_outputs(files_of(s));
  if (files > 0) {
    // One row covers the lists of all PFMs: two files need 2 * pfm_piece_count(height) pieces.
    t.push_back(table_row<output_piece>(buffer_name::pfm_pieces, made_by::caller,
                                        files * pfm_piece_count(s.height)));
  }
  return t;
}

std::size_t run_bytes(const run_shape& shape) { return workspace_bytes(run_workspace(shape)); }

int run_threads(const run_shape& s) {
  const int driver = s.kind == run_kind::gradients ? std::clamp(s.threads, 1, max_threads)
                                                   : image_round_trip_threads(s.threads);
  // Four gradient workers and two files make 4 + 2 = 6 threads; a single worker adds none.
  return s.threads > 1 ? driver + static_cast<int>(files_of(s).size()) : driver;
}

memory_verdict weigh_run(const run_shape& shape) {
  const workspace table = run_workspace(shape);
  // Refused before weighing, since a table with counts of 0 could otherwise pass as fitting.
  if (shape.width < 1 || shape.height < 1) return {false, workspace_bytes(table), 0};
  return weigh_workspace(table, run_threads(shape));
}
