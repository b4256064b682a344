#pragma once

// The command's workspace: the table of its round trip's driver (roundtrip/image_round_trip.h,
// roundtrip/field_round_trip.h), which a library caller weighs the same way, with the rows only
// the command has, the PFMs' row lists, added. The size check sums this table and every buffer
// is allocated from it (roundtrip/workspace.h), so the two cannot drift apart.
//
// Every function is a pure function of its arguments except weigh_run, which reads the limits
// the platform gives (platform/memory.h); all are safe from any thread.

#include <cstddef>

#include "roundtrip/workspace.h"

namespace buffer_name {
// A PFM's header and rows as the writer takes them, a list per PFM.
inline constexpr buffer_tag pfm_pieces{"PFM pieces"};
}  // namespace buffer_name

enum class run_kind {
  image8,     // a PGM with one-byte samples
  image16,    // a PGM with two-byte samples
  gradients,  // two PFM gradient fields
};

struct run_shape {
  run_kind kind = run_kind::image8;
  int width = 0;
  int height = 0;
  int threads = 1;           // as the run uses it: 1 to max_threads
  bool write_float = false;  // the image run also writes PFMs
  // The gradient run holds both fields whole beside the plane, since a file that is no regular
  // file (a pipe) cannot be read again for the residual.
  bool fields_kept = false;
};

// The table of a run of this shape. Shapes below 1 x 1 give counts of 0; counts never wrap
// (at most INT_MAX^2 x 2, which a size_t holds).
workspace run_workspace(const run_shape& shape);

// workspace_bytes(run_workspace(shape)).
std::size_t run_bytes(const run_shape& shape);

// The threads a run has at once, the main thread among them: the driver's, and with more than
// one worker, a writer for each file, which writes while the run goes on.
int run_threads(const run_shape& shape);

// Whether the run fits in the memory the process may use (weigh_workspace over the table, with
// run_threads' stacks); a shape below 1 x 1 never fits.
memory_verdict weigh_run(const run_shape& shape);
