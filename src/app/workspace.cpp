#include "app/workspace.h"

#include <algorithm>

#include "app/outputs.h"
#include "files/output.h"
#include "parallel/parallel_for.h"
#include "roundtrip/field_round_trip.h"
#include "roundtrip/image_round_trip.h"

namespace {

// The PFMs a run writes, each with a row list of its own since they are written at once.
std::size_t pfm_files(const run_shape& s) {
  if (s.kind == run_kind::gradients) return 1;
  return s.write_float ? 2 : 0;
}

// The PGMs and PFMs a run writes.
int output_files(const run_shape& s) {
  if (s.kind == run_kind::gradients) return 1;
  return s.write_float ? 4 : 2;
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
  const std::size_t files = pfm_files(s);
  if (files > 0) {
    t.push_back(table_row<output_piece>(buffer_name::pfm_pieces, made_by::caller,
                                        files * pfm_piece_count(s.height)));
  }
  return t;
}

std::size_t run_bytes(const run_shape& shape) { return workspace_bytes(run_workspace(shape)); }

int run_threads(const run_shape& s) {
  const int driver = s.kind == run_kind::gradients ? std::clamp(s.threads, 1, max_threads)
                                                   : image_round_trip_threads(s.threads);
  return s.threads > 1 ? driver + output_files(s) : driver;
}

memory_verdict weigh_run(const run_shape& shape) {
  const workspace table = run_workspace(shape);
  if (shape.width < 1 || shape.height < 1) return {false, workspace_bytes(table), 0};
  return weigh_workspace(table, run_threads(shape));
}
