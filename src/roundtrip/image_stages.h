#pragma once

// The image round trip's stages in their one order, over a store of the solve's plane: the
// input minimum over the rows, the solve from the image's divergence, the shift-and-compare pass,
// and the squared-error sum, one float sum in index order that may run behind the pass. The whole
// plane in memory (roundtrip/image_round_trip.cpp), slabs in a scratch file
// (outofcore/image_out_of_core.cpp) and a rank's slab (mpi_app/image_run.cpp) are the stores;
// each offers these free functions, found by argument-dependent lookup:
//
//   std::optional<float> input_minimum_of(S& s)
//       the input's rows in place (read, when the store reads them) and their minimum by the
//       running-minimum rule from input_minimum_start, joined in index order; nothing when the
//       input was refused (the store has said why).
//   float solve_image(S& s, float input_minimum)
//       the solve's passes from image_divergence_source's rows; the reconstruction's minimum.
//   std::optional<float> compare_and_sum(S& s, const image_minima& m,
//                                        const squared_error_fold& fold,
//                                        const std::function<void()>& outputs_final)
//       shift_and_compare over every row, each row's differences folded into the sum by fold in
//       index order (behind the pass, or after it, on one thread at a time), outputs_final called
//       once every output sample and float is final; the sum, or nothing when the store refused
//       to go on (it has said why).
//
// Sizes: w x h, the store's, 1 <= w, h. Memory: nothing of its own; the stores allocate from
// their tables. What is modified: the store's samples and plane, as the store says. The stores
// advance the comparing stage as their pass goes. Whatever a store or a hook throws leaves the
// call once the store's threads have ended.

#include <cstddef>
#include <functional>
#include <optional>

#include "roundtrip/stage_hooks.h"
#include "roundtrip/stages.h"

struct image_minima {
  float input = 0.0f;
  float reconstruction = 0.0f;
};

// The squared-error sum continued from partial over count differences of a row, a row's pieces
// and the rows given in index order.
using squared_error_fold =
    std::function<float(float partial, const float* difference, std::size_t count)>;

struct image_stage_hooks {
  std::function<void(float input_minimum)> minimum;  // the input minimum, before the solve
  std::function<void()> solving;                     // just before the solve
  std::function<void()> solved;                      // the solve done, before the pass
  // Every sample and float of the outputs is final; the squared-error sum may still be running.
  std::function<void()> outputs_final;
  const stage_hooks* stages = nullptr;
};

struct image_stage_result {
  image_minima minima;
  float mean_square_error = 0.0f;
};

// The round trip's figures; nothing when the store refused the input or the pass.
template <class Store>
std::optional<image_stage_result> run_image_stages(Store& store, std::size_t w, std::size_t h,
                                                   const image_stage_hooks& hooks) {
  image_stage_result r;
  const std::optional<float> input_min = input_minimum_of(store);
  if (!input_min) return std::nullopt;
  r.minima.input = *input_min;
  if (hooks.minimum) hooks.minimum(r.minima.input);

  if (hooks.solving) hooks.solving();
  r.minima.reconstruction = solve_image(store, r.minima.input);
  if (hooks.solved) hooks.solved();

  hooks.stages->begin(trip_stage::comparing, h);
  // One float sum in index order: its rounding is part of the printed figure.
  const squared_error_fold fold = [](float partial, const float* difference, std::size_t count) {
    return squared_error_sum(difference, count, partial);
  };
  const std::optional<float> sum = compare_and_sum(store, r.minima, fold, [&] {
    if (hooks.outputs_final) hooks.outputs_final();
  });
  if (!sum) return std::nullopt;
  r.mean_square_error = mean_square_error(*sum, w * h);
  return r;
}
