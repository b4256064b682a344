// What decides, before a run out of core starts, whether it may: the raster its file holds, the
// least memory it works in, and the lines that refuse it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>

#include "app/messages.h"
#include "netpbm/raster_extent.h"
#include "outofcore/working_set.h"
#include "solver/passes.h"
#include "support.h"

namespace {

// An open descriptor, closed at the end of the test.
struct open_fd {
  explicit open_fd(int f) : fd(f) {}
  ~open_fd() {
    if (fd >= 0) close(fd);
  }
  open_fd(const open_fd&) = delete;
  open_fd& operator=(const open_fd&) = delete;
  int fd;
};

TEST(RasterExtent, ARegularFileIsMeasuredAgainstItsHeader) {
  const temp_dir dir;
  const std::string header = "P5\n40000 40000\n255\n";
  struct file_case {
    std::string name;
    std::size_t raster_bytes;  // what follows the header in the file
    std::uint64_t needed;
    raster_holding holding;
  };
  const file_case cases[] = {
      {"lie.pgm", 1000, 1600000000, raster_holding::short_file},
      {"header-only.pgm", 0, 12, raster_holding::short_file},
      {"one-short.pgm", 11, 12, raster_holding::short_file},
      {"exact.pgm", 12, 12, raster_holding::whole},
      {"longer.pgm", 20, 12, raster_holding::whole},
  };
  for (const file_case& c : cases) {
    const std::filesystem::path p = dir.path / c.name;
    write_file(p, header + std::string(c.raster_bytes, 'x'));
    const open_fd f(open(p.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(f.fd, 0);
    ASSERT_EQ(lseek(f.fd, 5, SEEK_SET), 5);
    const raster_extent e = measure_raster(f.fd, header.size(), c.needed);
    EXPECT_EQ(e.holding, c.holding) << c.name;
    EXPECT_EQ(e.held, c.raster_bytes) << c.name;
    EXPECT_EQ(e.needed, c.needed) << c.name;
    // The reader's place in the file is its own.
    EXPECT_EQ(lseek(f.fd, 0, SEEK_CUR), 5) << c.name;
  }
  // A header that claims more than the file's length holds nothing after it.
  const open_fd f(open((dir.path / "lie.pgm").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(measure_raster(f.fd, 1 << 20, 1).held, 0u);
}

// What cannot be measured by its size is read as it comes.
TEST(RasterExtent, APipeOrADeviceIsUnmeasured) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(write(ends[1], "P5\n2 2\n255\nabcd", 15), 15);
  const open_fd reader(ends[0]);
  const open_fd writer(ends[1]);
  EXPECT_EQ(measure_raster(reader.fd, 11, 4).holding, raster_holding::unmeasured);
  const open_fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(null.fd, 0);
  EXPECT_EQ(measure_raster(null.fd, 0, 1).holding, raster_holding::unmeasured);
  EXPECT_EQ(measure_raster(-1, 0, 1).holding, raster_holding::unmeasured);
}

// A plain raster's samples take a digit each and white space between: "0 0 0" is the shortest
// raster of three, and nothing shorter holds them.
TEST(RasterExtent, APlainRasterTakesAtLeastADigitAndASpaceASample) {
  EXPECT_EQ(plain_raster_least_bytes(0), 0u);
  EXPECT_EQ(plain_raster_least_bytes(1), 1u);
  EXPECT_EQ(plain_raster_least_bytes(3), std::string("0 0 0").size());
  const auto most = static_cast<std::uint64_t>(INT_MAX) * INT_MAX;
  EXPECT_EQ(plain_raster_least_bytes(most), 2 * most - 1);
}

TEST(WorkingSet, TheScratchHoldsTheDoublePlane) {
  EXPECT_EQ(out_of_core_scratch_bytes(40000, 40000), 12800000000u);
  EXPECT_EQ(out_of_core_scratch_bytes(60000, 60000), 28800000000u);
  EXPECT_EQ(out_of_core_scratch_bytes(1, 1), 8u);
  EXPECT_EQ(out_of_core_scratch_bytes(INT_MAX, INT_MAX),
            static_cast<std::uint64_t>(INT_MAX) * INT_MAX * 8);
  EXPECT_EQ(out_of_core_scratch_bytes(0, 5), 0u);
  EXPECT_EQ(out_of_core_scratch_bytes(5, -1), 0u);
}

// The least working set is a few rows and a block of columns beside the plan and each thread's
// scratch: a sliver of the image, however large, and each thread adds the same.
TEST(WorkingSet, TheLeastIsAFewRowsOrAFewColumnsBesideThePlanAndTheThreadsScratch) {
  const out_of_core_shape shapes[] = {
      {40000, 40000, 1, 1, false, false}, {60000, 60000, 4, 2, false, true},
      {6000, 5000, 8, 8, true, false},    {40000, 3, 2, 1, false, false},
      {1, 100000, 1, 2, false, false},    {1, 1, 1, 1, false, false},
  };
  for (out_of_core_shape s : shapes) {
    SCOPED_TRACE(std::to_string(s.width) + " x " + std::to_string(s.height) + ", " +
                 std::to_string(s.threads) + " threads");
    const auto w = static_cast<std::size_t>(s.width);
    const auto h = static_cast<std::size_t>(s.height);
    const std::size_t least = out_of_core_least_bytes(s);
    const std::size_t per_thread =
        8 * (row_scratch_doubles(s.width, s.height) + column_scratch_doubles(s.width, s.height));
    // Every piece is in it: the plan, each thread's scratch, a slab of rows or a block of columns.
    const std::size_t slab = std::min<std::size_t>(h, least_slab_rows) * w * slab_pixel_bytes(s);
    const std::size_t block = h * std::min<std::size_t>(w, least_block_columns) * 8;
    EXPECT_GE(least,
              solve_plan_bytes(s.width, s.height) + s.threads * per_thread + std::max(slab, block));
    // A fraction of the scratch plane for the large images.
    if (w * h >= 1000000) {
      EXPECT_LT(least, out_of_core_scratch_bytes(s.width, s.height) / 20);
    }
    // One more thread, one more thread's scratch (its two buffers each on a cache line).
    const out_of_core_shape one_more{s.width,       s.height, s.threads + 1,
                                     s.input_bytes, s.field,  s.write_float};
    const std::size_t step = out_of_core_least_bytes(one_more) - least;
    EXPECT_GE(step, per_thread);
    EXPECT_LE(step, per_thread + 128);
  }
  EXPECT_EQ(out_of_core_least_bytes({0, 10, 1, 1, false, false}), 0u);
}

TEST(WorkingSet, ATightCapIsMetWithFewerThreads) {
  const out_of_core_shape s{6000, 5000, 8, 1, false, false};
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
