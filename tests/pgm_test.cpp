#include "pgm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

struct loaded {
  pgm_read status = pgm_read::failed;
  int width = -7;
  int height = -7;
  std::vector<std::uint8_t> pixels;
  std::string out;  // what the reader printed
};

loaded load(const std::string& path) {
  loaded r;
  testing::internal::CaptureStdout();
  r.status = read_pgm(path.c_str(), &r.width, &r.height, &r.pixels);
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

loaded load_bytes(const std::string& bytes) {
  const temp_dir dir;
  const auto path = dir.path / "in.pgm";
  write_file(path, bytes);
  return load(path.string());
}

const std::string twelve = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\xff";
const std::vector<std::uint8_t> twelve_pixels(twelve.begin(), twelve.end());

struct header_case {
  const char* name;
  std::string bytes;
  std::vector<std::uint8_t> pixels = {};
};

// Keeps test names short in listings.
void PrintTo(const header_case& c, std::ostream* os) { *os << c.name; }

class ReadPgm : public testing::TestWithParam<header_case> {};

TEST_P(ReadPgm, LoadsFourByThree) {
  const loaded r = load_bytes(GetParam().bytes);
  EXPECT_EQ(r.status, pgm_read::complete);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.width, 4);
  EXPECT_EQ(r.height, 3);
  EXPECT_EQ(r.pixels, GetParam().pixels);
}

std::vector<std::uint8_t> shifted_by_lf() {
  std::vector<std::uint8_t> p(twelve_pixels.begin(), twelve_pixels.end() - 1);
  p.insert(p.begin(), '\n');
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ReadPgm,
    testing::Values(
        header_case{"WritersOwn", "P5\n4 3\n255\n" + twelve, twelve_pixels},
        header_case{"SingleSpaces", "P5 4 3 255 " + twelve, twelve_pixels},
        header_case{"RunsOfWhiteSpace", "P5 \t\r\n4\n\n 3\v\f255\n" + twelve, twelve_pixels},
        header_case{"BytesAfterRaster", "P5\n4 3\n255\n" + twelve + "trailing", twelve_pixels},
        // The LF of a CR LF becomes the first pixel; the last byte is not read.
        header_case{"CrLfAfterMaxval", "P5\n4 3\n255\r\n" + twelve, shifted_by_lf()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadPgmShort, ReportsAndZeroFillsTheRest) {
  temp_dir dir;
  const auto path = (dir.path / "short.pgm").string();
  write_file(path, "P5\n4 3\n255\n\x09\x08\x07\x06\x05");
  const loaded r = load(path);
  EXPECT_EQ(r.status, pgm_read::short_raster);
  EXPECT_EQ(r.out, path + " missing data\n");
  EXPECT_EQ(r.width, 4);
  EXPECT_EQ(r.height, 3);
  EXPECT_EQ(r.pixels, (std::vector<std::uint8_t>{9, 8, 7, 6, 5, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ReadPgmShort, HeaderWithoutRaster) {
  const loaded r = load_bytes("P5\n2 2\n255");
  EXPECT_EQ(r.status, pgm_read::short_raster);
  EXPECT_EQ(r.pixels, (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

class InvalidHeader : public testing::TestWithParam<header_case> {};

TEST_P(InvalidHeader, IsRefusedBeforeAnyPixelIsRead) {
  temp_dir dir;
  const auto path = (dir.path / "bad.pgm").string();
  write_file(path, GetParam().bytes);
  const loaded r = load(path);
  EXPECT_EQ(r.status, pgm_read::failed);
  EXPECT_EQ(r.out, path + " has an invalid PGM header\n");
  EXPECT_TRUE(r.pixels.empty());
  EXPECT_EQ(r.width, -7) << "size variables are left alone";
}

INSTANTIATE_TEST_SUITE_P(
    Headers, InvalidHeader,
    testing::Values(header_case{"Empty", ""}, header_case{"MagicOnly", "P5\n"},
                    header_case{"GluedJunk", "P5\n4x3\n255\n" + twelve},
                    header_case{"NoMaxval", "P5\n4 3\n"},
                    header_case{"ZeroWidth", "P5\n0 3\n255\n"},
                    header_case{"NegativeHeight", "P5\n4 -3\n255\n"},
                    header_case{"WidthOverflowsInt", "P5\n2147483648 1\n255\n"},
                    header_case{"HugeDigitRun", "P5\n" + std::string(10000, '9') + " 1\n255\n"},
                    header_case{"SignOnly", "P5\n- 3\n255\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadPgmFailure, MissingFileAndDirectoryCannotBeRead) {
  temp_dir dir;
  for (const auto& path : {(dir.path / "absent.pgm").string(), dir.path.string()}) {
    const loaded r = load(path);
    EXPECT_EQ(r.status, pgm_read::failed);
    EXPECT_EQ(r.out, "Cannot read input file " + path + "\n");
  }
}

TEST(WritePgm, WritesExactBytesWidthFirst) {
  temp_dir dir;
  const auto path = (dir.path / "out.pgm").string();
  const std::uint8_t pixels[6] = {0, 1, 2, 253, 254, 255};
  testing::internal::CaptureStdout();
  EXPECT_TRUE(write_pgm(path.c_str(), 3, 2, pixels));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::string bytes = read_file(path);
  EXPECT_EQ(bytes.size(), 17u);
  EXPECT_EQ(bytes, std::string("P5\n3 2\n255\n\x00\x01\x02\xfd\xfe\xff", 17));
}

TEST(WritePgm, RoundTripsThroughTheReader) {
  temp_dir dir;
  const auto path = (dir.path / "rt.pgm").string();
  ASSERT_TRUE(write_pgm(path.c_str(), 4, 3, twelve_pixels.data()));
  const loaded r = load(path);
  EXPECT_EQ(r.status, pgm_read::complete);
  EXPECT_EQ(r.pixels, twelve_pixels);
}

TEST(WritePgm, ReportsAnOutputThatCannotBeOpened) {
  temp_dir dir;
  const auto path = (dir.path / "no-such-dir" / "out.pgm").string();
  const std::uint8_t pixel = 0;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(write_pgm(path.c_str(), 1, 1, &pixel));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Cannot write output file " + path + "\n");
}

TEST(WritePgm, ReportsAFullDevice) {
  std::vector<std::uint8_t> pixels(1 << 16, 7);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(write_pgm("/dev/full", 256, 256, pixels.data()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Cannot write output file /dev/full\n");
}

}  // namespace
