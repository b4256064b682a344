// What decides, before a run out of core starts, whether it may: the least memory it works in
// and the lines that refuse it (what the input holds of its raster: raster_extent_test.cpp).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/messages.h"
#include "outofcore/pipeline.h"
#include "outofcore/working_set.h"
#include "solver/passes.h"
#include "support.h"

namespace {

TEST(WorkingSet, TheScratchHoldsTheDoublePlaneAndWhatCannotBeReadAgain) {
  EXPECT_EQ(out_of_core_scratch_bytes(40000, 40000), 12800000000u);
  EXPECT_EQ(out_of_core_scratch_bytes(60000, 60000), 28800000000u);
  EXPECT_EQ(out_of_core_scratch_bytes(1, 1), 8u);
  // 8 x INT_MAX^2 is beyond 64 bits: the count saturates rather than wrapping to a small one.
  EXPECT_EQ(out_of_core_scratch_bytes(INT_MAX, INT_MAX), UINT64_MAX);
  EXPECT_EQ(out_of_core_scratch_bytes(0, 5), 0u);
  EXPECT_EQ(out_of_core_scratch_bytes(5, -1), 0u);
  // A pipe's or a plain raster's samples, or a piped field's two float planes, are kept too.
  EXPECT_EQ(out_of_core_scratch_bytes({1000, 300, 1, 1, false, false, false}), 2400000u);
  EXPECT_EQ(out_of_core_scratch_bytes({1000, 300, 1, 1, false, false, true}), 2700000u);
  EXPECT_EQ(out_of_core_scratch_bytes({1000, 300, 4, 2, false, true, true}), 3000000u);
  EXPECT_EQ(out_of_core_scratch_bytes({1000, 300, 1, 8, true, false, true}), 4800000u);
  EXPECT_EQ(out_of_core_scratch_bytes({INT_MAX, INT_MAX, 1, 8, true, false, true}), UINT64_MAX);
}

// The least working set is its table at slabs of two rows and blocks of two columns: the plan,
// each thread's row and column scratch, and three pipeline slots, a sliver of the image however
// large it is; and each thread adds the same.
TEST(WorkingSet, TheLeastIsAFewRowsOrAFewColumnsBesideThePlanAndTheThreadsScratch) {
  const out_of_core_shape shapes[] = {
      {40000, 40000, 1, 1, false, false, false}, {60000, 60000, 4, 2, false, true, false},
      {6000, 5000, 8, 8, true, false, true},     {40000, 3, 2, 1, false, false, true},
      {1, 100000, 1, 2, false, false, false},    {1, 1, 1, 1, false, false, false},
  };
  for (const out_of_core_shape& s : shapes) {
    SCOPED_TRACE(std::to_string(s.width) + " x " + std::to_string(s.height) + ", " +
                 std::to_string(s.threads) + " threads");
    const auto w = static_cast<std::size_t>(s.width);
    const auto h = static_cast<std::size_t>(s.height);
    const std::size_t least = out_of_core_least_bytes(s);
    const out_of_core_layout at_least{s.threads, std::min<std::size_t>(h, least_slab_rows),
                                      std::min<std::size_t>(w, least_block_columns)};
    EXPECT_EQ(least, workspace_bytes(out_of_core_workspace(s, at_least)));
    // Every piece is in it: the plan, each thread's scratch, and the slots, each of which holds a
    // slab's rows (the plane's doubles and an image's samples) or a block's columns.
    const std::size_t per_thread =
        8 * (row_scratch_doubles(s.width, s.height) + column_scratch_doubles(s.width, s.height));
    const std::size_t slab = at_least.slab_rows * w * slab_pixel_bytes(s);
    const std::size_t block = h * at_least.block_columns * 8;
    EXPECT_GE(least, solve_plan_bytes(s.width, s.height) + s.threads * per_thread +
                         pipeline_slots * std::max(slab, block));
    // A fraction of the scratch plane for the large images.
    if (w * h >= 1000000) {
      EXPECT_LT(least, out_of_core_scratch_bytes(s.width, s.height) / 20);
    }
    // One more thread, one more thread's scratch: the solver's, the divergence's window of
    // 4 W floats and an image's two rows of values, each buffer on whole cache lines.
    out_of_core_shape one_more = s;
    one_more.threads = s.threads + 1;
    const std::size_t step = out_of_core_least_bytes(one_more) - least;
    EXPECT_GE(step, per_thread + 16 * w);
    EXPECT_LE(step, per_thread + 16 * w + (s.field ? 0 : 8 * w) + std::size_t{4 * 64 + 4});
  }
  EXPECT_EQ(out_of_core_least_bytes({0, 10, 1, 1, false, false, false}), 0u);
}

TEST(WorkingSet, ATightCapIsMetWithFewerThreads) {
  const out_of_core_shape s{6000, 5000, 8, 1, false, false, false};
  out_of_core_shape t = s;
  t.threads = 3;
  const std::size_t three = out_of_core_least_bytes(t);
  t.threads = 1;
  const std::size_t one = out_of_core_least_bytes(t);
  EXPECT_EQ(out_of_core_threads(s, SIZE_MAX), 8);
  EXPECT_EQ(out_of_core_threads(s, out_of_core_least_bytes(s)), 8);
  EXPECT_EQ(out_of_core_threads(s, three), 3);
  EXPECT_EQ(out_of_core_threads(s, three - 1), 2);
  EXPECT_EQ(out_of_core_threads(s, one), 1);
  EXPECT_EQ(out_of_core_threads(s, one - 1), 0);
  EXPECT_EQ(out_of_core_layout_for(s, one - 1).threads, 0);
}

// The layout a cap gives fills it: its table fits, and two rows more a slab or two columns more a
// block would not, up to slabs and blocks of an eighth of the plane, blocks of 64 KiB segments
// where the memory allows. Shapes with odd sides and one-row and one-column planes among them.
TEST(WorkingSet, TheLayoutFillsTheCapWithSlabsAndBlocksOfEvenSizes) {
  struct layout_case {
    out_of_core_shape shape;
    std::size_t cap;
  };
  const layout_case cases[] = {
      {{6000, 5000, 8, 1, false, false, false}, std::size_t{64} << 20},
      {{6000, 5000, 1, 2, false, true, true}, std::size_t{64} << 20},
      {{6000, 5000, 4, 8, true, false, false}, std::size_t{16} << 20},
      {{5, 777, 1, 2, false, false, false}, 0},  // just above its least
      {{4099, 1, 3, 1, false, false, false}, std::size_t{2} << 20},
      {{1, 4099, 2, 8, true, false, true}, std::size_t{3} << 20},
      {{60000, 60000, 15, 1, false, false, false}, std::size_t{8} << 30},
      {{301, 207, 8, 1, false, false, false}, std::size_t{1} << 30},
  };
  for (const layout_case& c : cases) {
    const out_of_core_shape& s = c.shape;
    SCOPED_TRACE(std::to_string(s.width) + " x " + std::to_string(s.height) + " under " +
                 std::to_string(c.cap) + " (0: just above its least)");
    const auto w = static_cast<std::size_t>(s.width);
    const auto h = static_cast<std::size_t>(s.height);
    const std::size_t cap = c.cap != 0 ? c.cap : out_of_core_least_bytes(s) + 1000;
    const out_of_core_layout l = out_of_core_layout_for(s, cap);
    ASSERT_EQ(l.threads, out_of_core_threads(s, cap));
    ASSERT_GE(l.threads, 1);
    EXPECT_LE(workspace_bytes(out_of_core_workspace(s, l)), cap);
    EXPECT_TRUE(l.slab_rows % 2 == 0 || l.slab_rows == h) << l.slab_rows;
    EXPECT_TRUE(l.block_columns % 2 == 0 || l.block_columns == w) << l.block_columns;
    const std::size_t most_rows = std::min(h, ((h + 7) / 8 + 1) / 2 * 2);
    const std::size_t most_columns =
        std::max(std::min(w, ((w + 7) / 8 + 1) / 2 * 2), std::min<std::size_t>(w, 8192));
    EXPECT_LE(l.slab_rows, most_rows);
    EXPECT_LE(l.block_columns, most_columns);
    out_of_core_layout more = l;
    more.slab_rows = std::min(l.slab_rows + 2, h);
    if (l.slab_rows < most_rows) {
      EXPECT_GT(workspace_bytes(out_of_core_workspace(s, more)), cap);
    }
    more = l;
    more.block_columns = std::min(l.block_columns + 2, w);
    if (l.block_columns < most_columns) {
      EXPECT_GT(workspace_bytes(out_of_core_workspace(s, more)), cap);
    }
  }
  // Under a generous cap: an eighth of the rows, and blocks of 8192 columns (64 KiB segments).
  const out_of_core_layout big =
      out_of_core_layout_for({60000, 60000, 4, 1, false, false, false}, std::size_t{64} << 30);
  EXPECT_EQ(big.slab_rows, 7500u);
  EXPECT_EQ(big.block_columns, 8192u);
}

// ---- The pipeline ---------------------------------------------------------------------------

// Every item is read, worked and written once, each stage in item order, in the slot item %
// slots, and never more items between a read and its write than there are slots; the reader
// runs ahead of the work, and the writer behind it.
TEST(Pipeline, ItemsPassEachStageInOrderThroughARingOfSlots) {
  for (const std::size_t slots : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(std::to_string(slots) + " slots");
    constexpr std::size_t items = 200;
    std::vector<std::byte> memory(slots * 8);
    std::mutex lock;
    std::vector<std::string> log;
    std::atomic<int> in_flight{0};
    std::atomic<int> most_in_flight{0};
    const auto note = [&](const char* stage, std::size_t i, std::byte* slot) {
      const std::lock_guard<std::mutex> hold(lock);
      log.push_back(std::string(stage) + std::to_string(i));
      EXPECT_EQ(slot, memory.data() + (i % slots) * 8);
    };
    pass_stages p;
    p.read = [&](std::size_t i, std::byte* slot) {
      most_in_flight.store(std::max(most_in_flight.load(), ++in_flight));
      std::memcpy(slot, &i, sizeof i);
      note("r", i, slot);
    };
    p.work = [&](std::size_t i, std::byte* slot) {
      std::size_t got = 0;
      std::memcpy(&got, slot, sizeof got);
      EXPECT_EQ(got, i);
      got += 1000;
      std::memcpy(slot, &got, sizeof got);
      note("k", i, slot);
    };
    p.write = [&](std::size_t i, std::byte* slot) {
      std::size_t got = 0;
      std::memcpy(&got, slot, sizeof got);
      EXPECT_EQ(got, i + 1000);
      note("w", i, slot);
      --in_flight;
    };
    run_pass(items, memory.data(), 8, slots, p);
    EXPECT_LE(most_in_flight.load(), static_cast<int>(slots));
    ASSERT_EQ(log.size(), 3 * items);
    std::size_t next[3] = {0, 0, 0};
    for (const std::string& entry : log) {
      const std::size_t stage = std::string("rkw").find(entry[0]);
      EXPECT_EQ(std::stoul(entry.substr(1)), next[stage]++) << entry;
    }
  }
}

// A stage that throws ends the pass: no item is worked after a failed read, and run_pass gives
// back the exception once its threads have ended. Empty stages do nothing.
TEST(Pipeline, AFailureEndsThePassAndComesBack) {
  std::vector<std::byte> memory(3);
  for (const char* failing : {"read", "work", "write"}) {
    SCOPED_TRACE(failing);
    std::atomic<std::size_t> worked{0};
    pass_stages p;
    const std::string f = failing;
    p.read = [&](std::size_t i, std::byte*) {
      if (f == "read" && i == 5) throw std::runtime_error("read 5");
    };
    p.work = [&](std::size_t i, std::byte*) {
      if (f == "work" && i == 5) throw std::runtime_error("work 5");
      worked = std::max<std::size_t>(worked, i + 1);
    };
    p.write = [&](std::size_t i, std::byte*) {
      if (f == "write" && i == 5) throw std::runtime_error("write 5");
    };
    try {
      run_pass(1000, memory.data(), 1, 3, p);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), f + " 5");
    }
    // The items before it may or may not have been worked by then; none after it is.
    if (f == "read") {
      EXPECT_LE(worked.load(), 5u);
    }
    // At most the slots' worth of items beyond the one that failed.
    EXPECT_LE(worked.load(), 5u + 3u);
  }
  std::size_t count = 0;
  pass_stages only_work;
  only_work.work = [&](std::size_t, std::byte*) { ++count; };
  run_pass(7, memory.data(), 1, 3, only_work);
  EXPECT_EQ(count, 7u);
  run_pass(0, memory.data(), 1, 3, pass_stages{});
}

TEST(OutOfCoreLines, SizesAsMemoryTakesThem) {
  const std::pair<std::uint64_t, std::string> exact[] = {
      {1, "1"},
      {1000000, "1000000"},
      {1024, "1K"},
      {1536 << 10, "1536K"},
      {64ull << 20, "64M"},
      {3ull << 30, "3G"},
      {2ull << 40, "2T"},
      {1ull << 50, "1024T"},
  };
  for (const auto& [bytes, text] : exact) EXPECT_EQ(memory_size_text(bytes, false), text);
  // Rounded up, in a unit of which there are at least ten: never less than asked for.
  const std::pair<std::uint64_t, std::string> rounded[] = {
      {1, "1"},           {10239, "10239"},     {10240, "10K"},    {10241, "11K"},
      {9751756, "9524K"}, {10485760, "10M"},    {13107201, "13M"}, {13631488, "13M"},
      {13631489, "14M"},  {11ull << 30, "11G"},
  };
  for (const auto& [bytes, text] : rounded) EXPECT_EQ(memory_size_text(bytes, true), text);
}

TEST(OutOfCoreLines, EachRefusalIsOneLineThatSaysWhy) {
  EXPECT_EQ(scratch_space_text("big.pgm", 60000, 60000, 28800000000, "/tmp", 12345678901),
            "big.pgm is too large: 60000 x 60000 pixels need 28.8 GB of scratch space in /tmp, "
            "12.3 GB free\n");
  const memory_verdict memory{false, 17600000000, 8200000000};
  raster_extent extent{raster_holding::short_file, 1000, 1600000000};
  EXPECT_EQ(short_file_text("lie.pgm", 40000, 40000, memory, extent, false),
            "lie.pgm is too large: 40000 x 40000 pixels: the run needs 17.6 GB, 8.2 GB available, "
            "and the file holds 1000 of its 1600000000 raster bytes\n");
  extent.needed = 3199999999;
  EXPECT_EQ(short_file_text("lie.pgm", 40000, 40000, memory, extent, true),
            "lie.pgm is too large: 40000 x 40000 pixels: the run needs 17.6 GB, 8.2 GB available, "
            "and the file holds 1000 bytes after its header, where a plain raster of that size "
            "takes at least 3199999999\n");
  EXPECT_EQ(memory_cap_text("big.pgm", 6000, 5000, 1 << 20, 9751756),
            "big.pgm is too large for --memory 1M: 6000 x 5000 pixels need at least 9524K out of "
            "core\n");
}

}  // namespace
