#pragma once

// The command's two runs, each from its input files to its outputs: the image run
// (app/image_run.cpp) and the gradient run (app/field_run.cpp). Each reads its headers, weighs
// the run (app/run_planning.h), and runs in memory over its workspace (roundtrip/) or, when it
// does not fit, out of core (outofcore/), its report and messages printed as it goes
// (app/console.h) and its outputs written by the jobs of app/output_jobs.h. Returns the exit
// status: 0 done; 1 a refused input, a short raster, a failed write or a reconstruction too
// large. Sets the run's image size (app/image_size.h) once the input's header is read. On the
// main thread, between progress_begin and progress_end.

#include "app/command_line.h"

int run_image(const command_line& c, int threads);
int run_gradients(const command_line& c, int threads);
