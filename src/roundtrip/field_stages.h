#pragma once

// The gradient-field round trip's stages in their one order, over a store of the solve's plane:
// the field's rows placed and the solve, the shift to minimum 0, and the integrability residual
// over the field read again in index order (every gx term, then every gy term, one double sum).
// The whole plane in memory (roundtrip/field_round_trip.cpp), slabs in a scratch file
// (outofcore/field_out_of_core.cpp) and a rank's slab (mpi_app/field_run.cpp) are the stores;
// each offers these free functions, found by argument-dependent lookup:
//
//   std::optional<float> solve_field(S& s, const std::function<void()>& whole)
//       the field's rows placed and the solve's passes; calls whole once the field is known to be
//       whole, before the passes that follow; the reconstruction's minimum, or nothing when the
//       field was refused (the store has said why).
//   void shift_rows(S& s, float minimum, const residual_folds& folds)
//       every reconstruction row shifted to minimum 0 and handed on as the store hands rows on. A
//       store that reads the reconstruction from a file folds gx's terms on the shift's own read
//       of each slab, so that it reads the reconstruction twice, not three times; one that holds
//       the plane folds none here, so that its writers start before the residual.
//   double fold_residual(S& s, const residual_folds& folds)
//       the terms shift_rows did not fold, continued from those it did: gx's rows, then gy's
//       rows but the last, with the field's rows read again, in index order, on one thread at a
//       time; the sum.
//
// Sizes: w x h, the store's, 1 <= w, h. Memory: nothing of its own; the stores allocate from
// their tables. What is modified: the store's plane, which ends holding the shifted
// reconstruction as the store says. The stores advance the residual's stage as their passes go.
// Threads: folds run on one thread at a time, in row order; whatever a store or a hook throws
// leaves the call.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "roundtrip/stage_hooks.h"
#include "roundtrip/stages.h"

// The residual's sum continued from partial over row k's gx terms: row k of the shifted
// reconstruction and gx's row k.
using gx_term_fold = std::function<double(double partial, const float* rec, const float* gx)>;
// The same over row k's gy terms: rows k and k + 1 of the shifted reconstruction and gy's row k,
// for k < H - 1.
using gy_term_fold =
    std::function<double(double partial, const float* rec, const float* below, const float* gy)>;
struct residual_folds {
  gx_term_fold gx;
  gy_term_fold gy;
};

struct field_stage_hooks {
  std::function<void()> solving;  // the field whole, before the rest of the solve
  std::function<void()> solved;   // the solve done
  // The reconstruction is final, shifted to minimum 0; the residual's remaining terms to come.
  std::function<void()> reconstruction_final;
  const stage_hooks* stages = nullptr;
};

// The residual, not finite when the reconstruction overflowed single precision; nothing when the
// store refused the field.
template <class Store>
std::optional<double> run_field_stages(Store& store, std::size_t w, std::size_t h,
                                       const field_stage_hooks& hooks) {
  const std::optional<float> minimum = solve_field(store, [&] {
    if (hooks.solving) hooks.solving();
  });
  if (!minimum) return std::nullopt;
  if (hooks.solved) hooks.solved();

  // The stage's units: the rows of gx's terms, then those of gy's.
  hooks.stages->begin(trip_stage::residual, 2 * std::uint64_t{h} - 1);
  // Every value takes part in some difference once the field has more than one pixel, so a
  // value that overflowed single precision shows in the residual.
  const residual_folds folds{
      [w](double partial, const float* rec, const float* g) {
        return row_residual_sum(rec, g, w, 1, partial);
      },
      [w](double partial, const float* rec, const float* below, const float* g) {
        return column_residual_row(rec, below, g, w, partial);
      }};
  shift_rows(store, *minimum, folds);
  if (hooks.reconstruction_final) hooks.reconstruction_final();
  const double sum = fold_residual(store, folds);
  return integrability_residual_of_sum(sum, w, h);
}
