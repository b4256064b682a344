#pragma once

// GradSolve --clone SOURCE.pgm --mask MASK.pgm [--offset ROW,COL] [--mix] TARGET.pgm: reads the
// three images whole, pastes the source's masked pixels into the target by their gradients
// (editing/clone.h) and writes Cloned.pgm, the target's size and sample size, each value rounded
// to the nearest sample (halves up) and clipped to 0 and the target's maximum grey value. Prints
// the report, or one line for what refused the run; returns the exit status (0 done, 1 a refused
// input or a failed write), writing nothing when it refuses. Memory: the three rasters, their
// floats and the solve's work over the region's bounding box (editing/poisson.h).

#include "app/command_line.h"

int run_clone(const command_line& c, int threads);
