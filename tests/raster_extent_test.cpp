// Whether an input file holds the raster its header promises, measured before a run out of
// core starts on it.

#include "netpbm/raster_extent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <string>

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

}  // namespace
