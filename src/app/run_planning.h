#pragma once

// Where a run works and in what memory: whether it fits in memory under --memory, and when it
// does not, the out-of-core layout the smaller of --memory and what the process may use gives,
// the refusal when not even the least working set fits, and the scratch file. The lines of a
// refusal are printed here (app/console.h), each as app/messages.h words it. Run on the main
// thread, before any raster is read.

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/command_line.h"
#include "app/workspace.h"
#include "files/scratch.h"
#include "outofcore/working_set.h"
#include "roundtrip/workspace.h"

// Whether a run of this shape fits in memory: what the process may use (weigh_run), and no more
// than --memory (cap, 0 when not given). When it does not, the figures of the tighter limit.
memory_verdict memory_verdict_of(const run_shape& shape, std::uint64_t cap);

// v, the verdict of a table of bytes bytes against what the process may use, with --memory (cap,
// 0 when not given) as a further limit: the figures of the tighter one.
memory_verdict capped_verdict(const memory_verdict& v, std::size_t bytes, std::uint64_t cap);

// How a run out of core works.
struct out_of_core_plan {
  out_of_core_layout layout;  // threads 0 when not even one thread's least fits
  std::size_t limit = 0;
  bool cap_binds = false;  // --memory is the limit
};

// The plan for shape under cap (--memory, 0 when not given), with outputs files written at the
// end (a thread each when the run has more than one).
out_of_core_plan plan_out_of_core(const out_of_core_shape& shape, std::uint64_t cap, int outputs);

// The line when not even one thread's least working set fits (plan.layout.threads == 0).
std::string least_refusal(const std::string& path, const out_of_core_shape& shape,
                          const out_of_core_plan& plan, std::uint64_t cap);

// The scratch directory of the command: --scratch, else $TMPDIR, else /tmp.
std::string scratch_dir_of(const command_line& c);

// Checks the room of the scratch directory dir for need bytes and makes the scratch file there;
// the line that says why not (scratch_failure_text's, or scratch_space_text's naming path's
// width x height), empty when the file is made. Prints nothing.
std::string scratch_refusal(const std::string& path, int width, int height, std::uint64_t need,
                            const std::string& dir, scratch_file* file);

// Checks the scratch directory's room and makes the scratch file there; false, with the line
// printed, when either fails.
bool make_scratch(const std::string& path, const out_of_core_shape& shape, const std::string& dir,
                  scratch_file* file);

// What a run out of core holds once every refusal is behind it: its plan, the scratch
// directory and the scratch file made there.
struct out_of_core_run {
  out_of_core_plan plan;
  std::string dir;
  scratch_file scratch;
};

// Plans the run (plan_out_of_core), refuses it when not even the least fits, and makes the
// scratch file (make_scratch); false, with the line printed, when the run cannot go. path is the
// input the lines name.
bool prepare_out_of_core(const command_line& c, const std::string& path,
                         const out_of_core_shape& shape, int outputs, out_of_core_run* run);
