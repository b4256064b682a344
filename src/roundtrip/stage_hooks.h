#pragma once

// How far a run has got, for a caller that shows it (the command's progress line): a driver calls
// begin as each stage starts, with the units of work ahead of it (rows or columns), and advance
// as units get done. Hooks, not printing: a driver says where it is, the caller decides what to
// show. Nothing here changes what a run computes.
//
// begin runs on the driver's calling thread; advance may run on any of its threads at once, so
// the caller's advanced must be safe for that. Empty hooks do nothing.

#include <cstdint>
#include <functional>

// The stages of a run, as the drivers report them and the progress line names them
// (app/progress.h).
enum class trip_stage {
  reading,                 // the input, a first time
  gradients,               // the divergence alone; no driver forms it apart from row_transforms
  row_transforms,          // each row's divergence and its forward transform
  column_transforms,       // the column pass: forward, the division, backward
  inverse_row_transforms,  // each row's backward transform
  comparing,               // the shift, the samples and the difference of the image run
  residual,                // the gradient run's shift and integrability residual
  writing,                 // the outputs, at the end
};

struct stage_hooks {
  std::function<void(trip_stage stage, std::uint64_t units)> begun;
  std::function<void(std::uint64_t units)> advanced;

  void begin(trip_stage stage, std::uint64_t units) const {
    if (begun) begun(stage, units);
  }
  void advance(std::uint64_t units) const {
    if (advanced) advanced(units);
  }
};
