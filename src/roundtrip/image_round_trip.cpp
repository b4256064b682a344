/*
 * Takes an image through its gradients and back in memory, then compares the reconstruction with
 * the input samples. The samples' minimum comes first because the solve's divergence is formed
 * from values relative to it; the solve leaves the reconstruction in the plane's first floats, and
 * a last pass shifts it, writes the error samples and puts the differences in the second floats.
 * The squared differences are summed in row order, normally on an extra thread that follows the
 * workers through per-chunk progress counters. run_image_round_trip wires these steps into a store
 * for run_image_stages, with scratch from the workspace table.
 */
#include "roundtrip/image_round_trip.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include "parallel/parallel_for.h"
#include "roundtrip/image_stages.h"
#include "roundtrip/stages.h"
#include "solver/gradients.h"

namespace {

using progress_counter = std::atomic<std::uint32_t>;

// The pass hands rows to the sum in blocks of about 64 Ki pixels: few enough hand-overs to cost
// nothing, small enough that the sum starts right behind the pass and reads rows still in cache.
constexpr std::size_t block_pixels = std::size_t{1} << 16;
// Needs w >= 1. A width of 4000 gives 65536 / 4000 = 16 rows, and one above 65536 still gives 1,
// so the loops that step by it advance.
std::size_t block_rows(std::size_t w) { return std::max<std::size_t>(1, block_pixels / w); }

struct dims {
  std::size_t w;
  std::size_t h;
  std::size_t n;
  std::size_t b;  // bytes a sample
};

// A sample_bytes other than 2 is taken as 1, and a side below 1 as 0.
dims dims_of(const image_round_trip_size& s) {
  const std::size_t w = s.width < 1 ? 0 : static_cast<std::size_t>(s.width);
  const std::size_t h = s.height < 1 ? 0 : static_cast<std::size_t>(s.height);
  return {w, h, w * h, s.sample_bytes == 2 ? std::size_t{2} : std::size_t{1}};
}

divergence_source image_source(const dims& d, const std::uint8_t* samples, float input_min,
                               double screen) {
  // The stride is in bytes: 640 two-byte samples make 1280. The lambda copies it and the pointer,
  // so it does not depend on d staying alive.
  const std::size_t row_bytes = d.w * d.b;
  return image_divergence_source([=](std::size_t k) { return samples + k * row_bytes; },
                                 static_cast<int>(d.b), input_min, d.w, d.h, screen);
}

struct pass_planes {
  std::uint8_t* samples;
  std::uint8_t* errors;
  float_rows rec;
  float_rows diff;
  float input_min;
  float rec_min;
};

// Touches only rows [first, last) of the planes, so calls on separate ranges can run at once. A
// row of diff is ready for sum_rows only after this returns.
void compare_rows(const dims& d, const pass_planes& p, std::size_t first, std::size_t last) {
  const int bytes = static_cast<int>(d.b);
  for (std::size_t k = first; k < last; ++k) {
    const std::size_t at = k * d.w * d.b;
    shift_and_compare(p.samples + at, bytes, p.input_min, p.rec.row(k), p.rec_min, p.diff.row(k),
                      p.errors + at, d.w);
  }
}

// Takes the running sum in and hands it on, so that the blocks make one fold over the rows. Adding
// up separate block sums would round differently in float and make the result depend on the split.
float sum_rows(const dims& d, const float_rows& diff, const squared_error_fold& fold,
               std::size_t first, std::size_t last, float sum) {
  for (std::size_t k = first; k < last; ++k) sum = fold(sum, diff.row(k), d.w);
  return sum;
}

// The pass over the threads' chunks of rows, each publishing how many of its rows are done, and
// the sum behind it in index order on a thread of its own, which follows the chunks one after the
// other. Returns the sum once outputs_final has run.
float pass_and_sum(const dims& d, const pass_planes& p, int threads, progress_counter* progress,
                   const squared_error_fold& fold, const std::function<void()>& outputs_final,
                   const stage_hooks& stages) {
  const std::size_t rows_per_block = block_rows(d.w);
  // With one chunk, pass and sum alternate on the calling thread and the progress counters are not
  // used.
  if (chunk_count(threads, d.h) == 1) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < d.h; k += rows_per_block) {
      const std::size_t last = std::min(d.h, k + rows_per_block);
      compare_rows(d, p, k, last);
      sum = sum_rows(d, p.diff, fold, k, last, sum);
      stages.advance(last - k);
    }
    outputs_final();
    return sum;
  }
  const std::size_t chunks = chunk_count(threads, d.h);
  // Must precede the summing thread's start: a counter left above 0 would let it read difference
  // rows not yet written.
  for (std::size_t c = 0; c < chunks; ++c) progress[c].store(0);
  float sum = 0.0f;
  const auto follow = [&] {
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::size_t begin = chunk_start(threads, d.h, c);
      const std::size_t end = chunk_start(threads, d.h, c + 1);
      // Counters are relative to the chunk's first row. With begin = 50 and a count of 0, the loop
      // waits, as 50 + 0 <= 50; once the count is 16 it sums rows 50 to 65, sets k to 66 and waits
      // again. An empty chunk is skipped.
      for (std::size_t k = begin; k < end;) {
        // The acquire pairs with the worker's release store, so the difference rows the count
        // covers are visible before they are summed.
        std::uint32_t done = progress[c].load(std::memory_order_acquire);
        while (begin + done <= k) {
          progress[c].wait(done, std::memory_order_acquire);
          done = progress[c].load(std::memory_order_acquire);
        }
        sum = sum_rows(d, p.diff, fold, k, begin + done, sum);
        k = begin + done;
      }
    }
  };
  std::jthread summer;
  try {
    summer = std::jthread(follow);
  } catch (const std::system_error&) {
    // No thread to be had: the sum follows the whole pass on this one, to the same bits.
  }
  parallel_for(threads, d.h, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; k += rows_per_block) {
      const std::size_t last = std::min(end, k + rows_per_block);
      compare_rows(d, p, k, last);
      // Stored only after compare_rows, since the count declares those rows finished. One
      // notification is enough because only the summing thread waits.
      progress[chunk].store(static_cast<std::uint32_t>(last - begin), std::memory_order_release);
      progress[chunk].notify_one();
      stages.advance(last - k);
    }
  });
  // Every row is written by now, but the sum may still be reading the differences, so the hook
  // must not change the plane's second floats.
  outputs_final();
  if (summer.joinable()) {
    // The join is what makes reading sum here valid, as the other thread writes it until then.
    summer.join();
  } else {
    // Reached when the thread could not be started; all counts are complete, so follow never
    // waits.
    follow();
  }
  return sum;
}

// The whole plane in memory: the caller's raster, error samples and plane, the pass's summing
// thread behind its workers.
struct plane_store {
  dims d;
  const image_round_trip_size& size;
  const workspace& table;
  const image_round_trip_buffers& buffers;
  float* minima;
  progress_counter* progress;
  const stage_hooks& stages;
};

// Always holds a value, as the samples are already in memory.
std::optional<float> input_minimum_of(plane_store& s) {
  const int bytes = static_cast<int>(s.d.b);
  return samples_minimum(s.size.threads, s.buffers.samples, bytes, s.d.n,
                         input_minimum_start(bytes), s.minima);
}

float solve_image(plane_store& s, float input_min) {
  return solve_in_plane(s.size.width, s.size.height, s.size.threads, s.buffers.plane, s.table,
                        image_source(s.d, s.buffers.samples, input_min, s.size.screen), s.minima,
                        s.stages);
}

std::optional<float> compare_and_sum(plane_store& s, const image_minima& m,
                                     const squared_error_fold& fold,
                                     const std::function<void()>& outputs_final) {
  // A double row of W has room for 2W floats: the reconstruction is in the first W, and the
  // differences go in the second W, which the solve no longer needs.
  const pass_planes p{s.buffers.samples,
                      s.buffers.error_samples,
                      first_float_plane(s.buffers.plane, s.d.w),
                      second_float_plane(s.buffers.plane, s.d.w),
                      m.input,
                      m.reconstruction};
  return pass_and_sum(s.d, p, s.size.threads, s.progress, fold, outputs_final, s.stages);
}

}  // namespace

workspace image_round_trip_workspace(const image_round_trip_size& s) {
  const dims d = dims_of(s);
  workspace t;
  t.push_back(table_row<std::uint8_t>(buffer_name::input_samples, made_by::caller, d.n * d.b));
  t.push_back(table_row<std::uint8_t>(buffer_name::error_samples, made_by::caller, d.n * d.b));
  t.push_back(table_row<double>(buffer_name::work_plane, made_by::caller, d.n));
  // One array serves both samples_minimum, which splits the pixels into chunks, and the solve's
  // minimum, which splits the rows, so it takes the larger count.
  t.push_back(table_row<float>(
      buffer_name::chunk_minima, made_by::driver,
      std::max(chunk_count(s.threads, d.n), solve_minimum_chunks(s.threads, d.h))));
  t.push_back(table_row<progress_counter>(buffer_name::pass_progress, made_by::driver,
                                          chunk_count(s.threads, d.h)));
  // The 2 * d.w must match extra_floats in image_divergence_source, which keeps two float rows
  // there.
  if (d.n > 0) append_solve_buffers(&t, s.width, s.height, s.threads, 2 * d.w);
  return t;
}

// Counts the summing thread as well: 8 gives 9, while 1, or anything below it, gives 1 because
// that pass sums on its own thread.
int image_round_trip_threads(int threads) {
  const int workers = std::clamp(threads, 1, max_threads);
  return workers > 1 ? workers + 1 : 1;
}

image_round_trip_result run_image_round_trip(const image_round_trip_size& size,
                                             const workspace& table,
                                             const image_round_trip_buffers& buffers,
                                             const image_round_trip_hooks& hooks) {
  const auto minima = allocate<float>(table, buffer_name::chunk_minima, made_by::driver);
  const auto progress =
      allocate<progress_counter>(table, buffer_name::pass_progress, made_by::driver);
  plane_store store{dims_of(size), size,           table,       buffers,
                    minima.get(),  progress.get(), hooks.stages};
  const image_stage_hooks stage_hooks_of{hooks.minimum, hooks.solving, hooks.solved,
                                         hooks.outputs_final, &hooks.stages};
  // Dereferenced unchecked: in this store both input_minimum_of and compare_and_sum always return
  // a value.
  const image_stage_result r = *run_image_stages(store, store.d.w, store.d.h, stage_hooks_of);
  return {r.minima.input, r.minima.reconstruction, r.mean_square_error};
}

// Each chunk writes its own slot of minima, which must hold chunk_count(threads, count) floats;
// the slots are then folded in index order. Chunk bounds are in samples, so with two-byte samples
// a chunk starting at 1000 reads from byte 2000.
float samples_minimum(int threads, const std::uint8_t* samples, int sample_bytes, std::size_t count,
                      float start, float* minima) {
  const auto b = static_cast<std::size_t>(sample_bytes);
  parallel_for(threads, count, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    minima[chunk] = input_minimum(samples + begin * b, sample_bytes, end - begin, start);
  });
  float m = start;
  for (std::size_t c = 0; c < chunk_count(threads, count); ++c) m = running_minimum(m, minima[c]);
  return m;
}

// The closures copy sample_row, so the source may outlive that argument, but not the samples it
// points to.
divergence_source image_divergence_source(
    const std::function<const std::uint8_t*(std::size_t k)>& sample_row, int sample_bytes,
    float input_minimum, std::size_t width, std::size_t height, double screen) {
  const std::size_t w = width;
  const std::size_t h = height;
  // The float image's rows k and k + 1 alternate between two rows of the chunk's extra scratch.
  const auto value_row = [=](std::size_t k, float* extra) {
    float* row = extra + (k % 2) * w;
    image_values(sample_row(k), sample_bytes, input_minimum, w, row);
    return row;
  };
  divergence_source s;
  s.extra_floats = 2 * w;
  // The samples are never overwritten by the divergence.
  s.starts_anywhere = true;
  // Prepares a run of rows beginning anywhere: row first goes into its slot, and row first - 1, if
  // there is one, into the other to form the vertical difference above. For first = 4, row 4 is in
  // slot 0 and row 3 in slot 1.
  s.start = [=](std::size_t first, const divergence_window& window, float* extra) {
    const float* row = value_row(first, extra);
    if (first > 0) vertical_differences(value_row(first - 1, extra), row, gy_above_slot(window), w);
  };
  // Expects row k in its slot already, put there by start or by row(k - 1), so calls must follow
  // start in steps of one. After start(4), row(4) puts row 5 over row 3 in slot 1, and row(5) then
  // reads it. The last row has nothing below, so no vertical difference is written.
  s.row = [=](std::size_t k, const divergence_window& window, float* extra) {
    const float* row = extra + (k % 2) * w;
    horizontal_differences(row, gx_slot(window, k, w), w);
    if (k + 1 < h) vertical_differences(row, value_row(k + 1, extra), gy_slot(window, k, w), w);
  };
  // Without a positive screen, data stays unset. When set, it must be read before row(k + 1),
  // which writes row k + 2 over the same slot.
  if (screen > 0.0) {
    s.screen = screen;
    // Row k's values stay in their slot through row(k): row k + 1's go in the other one.
    s.data = [=](std::size_t k, const float* extra) { return extra + (k % 2) * w; };
  }
  return s;
}
