/*
 * Checks reading and writing of one-channel float images: the parser on bytes in memory, the file
 * reader and its messages, the writer, and the source that hands out rows. Input files are built
 * as strings, a text header followed by raster bytes from le() or be(), so the parser's tests do
 * not lean on the writer. parse() and load() wrap the two ways in: one fills the image directly,
 * the other goes through a path and turns the status into text. Expected planes start at the top
 * row while files start at the bottom one, hence the swapped rows.
 */
#include "netpbm/pfm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/messages.h"
#include "codecs/pfm_rows.h"
#include "netpbm/input.h"
#include "netpbm/outputs.h"
#include "support.h"

namespace {

bool any_size(int /*width*/, int /*height*/) { return true; }

// Taken by value so that a missing size check can be filled in without touching the caller's
// limits. The parser throws on an empty check, so a test of that case has to call parse_pfm_bytes
// itself.
pfm_read parse(const std::string& bytes, pfm_image* image, pfm_limits limits = {}) {
  if (!limits.fits) limits.fits = any_size;
  return parse_pfm_bytes(bytes.data(), bytes.size(), limits, image);
}

// Shifts the bits out instead of copying memory, so the bytes come out the same on a host of
// either byte order. 1.0f has the bits 0x3f800000 and gives 00 00 80 3f.
std::string le(const std::vector<float>& values) {
  std::string s;
  for (const float v : values) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (int b = 0; b < 4; ++b) s += static_cast<char>((bits >> (8 * b)) & 0xff);
  }
  return s;
}

// The same bits with the highest byte first: 1.0f gives 3f 80 00 00. It goes with a positive scale
// in the header, as le() goes with a negative one.
std::string be(const std::vector<float>& values) {
  std::string s;
  for (const float v : values) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (int b = 3; b >= 0; --b) s += static_cast<char>((bits >> (8 * b)) & 0xff);
  }
  return s;
}

// NaN compares unequal even to itself, so a test that expects one back has to compare bytes or
// positions, not floats.
const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

struct good_case {
  const char* name;
  std::string bytes;
  int width;
  int height;
  // Follows from the sign of the scale alone: negative is little-endian, positive big-endian. The
  // magnitude is not applied to the values, so a scale of -0.003921 still gives 1e30 and -0.5 back
  // unchanged.
  bool big_endian;
  std::vector<float> plane;  // row 0 the top
};

// GoogleTest picks this up by overload when it describes a parameter. Without it a failure would
// dump the struct, raster bytes included.
void PrintTo(const good_case& c, std::ostream* os) { *os << c.name; }

class Accepted : public testing::TestWithParam<good_case> {};

TEST_P(Accepted, ReadsTheFieldTopRowFirst) {
  const good_case& c = GetParam();
  pfm_image image;
  // Fatal on purpose: after a refusal the fields below would only add noise to the one failure
  // that matters.
  ASSERT_EQ(parse(c.bytes, &image), pfm_read::complete);
  EXPECT_EQ(image.width, c.width);
  EXPECT_EQ(image.height, c.height);
  EXPECT_EQ(image.big_endian, c.big_endian);
  EXPECT_EQ(image.plane, c.plane);
}

// The file's rows run bottom-up: 3 4 is the file's first row and the image's last.
INSTANTIATE_TEST_SUITE_P(
    Files, Accepted,
    testing::Values(
        good_case{"LittleEndian", "Pf\n2 2\n-1.0\n" + le({3, 4, 1, 2}), 2, 2, false, {1, 2, 3, 4}},
        good_case{"BigEndian", "Pf\n2 2\n1.0\n" + be({3, 4, 1, 2}), 2, 2, true, {1, 2, 3, 4}},
        good_case{"ScaleMagnitudeIgnored",
                  "Pf 1 2 -0.003921 " + le({-0.5f, 1e30f}),
                  1,
                  2,
                  false,
                  {1e30f, -0.5f}},
        good_case{"BigScaleAnyForm",
                  "Pf\t3\t1\t+2e3\n" + be({0.25f, -0.0f, 7}),
                  3,
                  1,
                  true,
                  {0.25f, -0.0f, 7}},
        good_case{"CrLfLinesLfIsRaster", "Pf\r\n1 1\r\n-1\n" + le({9}), 1, 1, false, {9}},
        good_case{"SignedSizes", "Pf +2 +1 -1.0\n" + le({5, 6}), 2, 1, false, {5, 6}},
        good_case{"BytesAfterRasterIgnored", "Pf 1 1 -1 " + le({8}) + "tail", 1, 1, false, {8}},
        good_case{"Subnormal", "Pf 1 1 -1 " + le({1e-45f}), 1, 1, false, {1e-45f}}),
    [](const auto& info) { return std::string(info.param.name); });

struct bad_case {
  const char* name;
  std::string bytes;
  pfm_read status;
  // Stays empty for the kinds that need no further detail; in the table, invalid headers are the
  // ones that name a reason. It must not be null, because the text is compared with an empty
  // string.
  const char* reason = "";
};

void PrintTo(const bad_case& c, std::ostream* os) { *os << c.name; }

class Refused : public testing::TestWithParam<bad_case> {};

TEST_P(Refused, WithItsKindAndNoPlane) {
  pfm_image image;
  EXPECT_EQ(parse(GetParam().bytes, &image), GetParam().status);
  // Compares the characters; EXPECT_EQ on two char pointers would compare addresses.
  EXPECT_STREQ(image.reason, GetParam().reason);
  EXPECT_TRUE(image.plane.empty());
}

// Fields are read in order and the first bad one decides the status. In "Pf 4x3 -1" the token 4x3
// is the width, so the width is blamed and not a missing height. 2147483648 is one more than an
// int holds and 5000 nines are far more, yet both are out of range and do not wrap. A scale of
// zero, of either sign, is refused along with NaN and 1e999. "Pf 2 2 -1" has a whole header
// although nothing follows it, so it is the raster that is short.
INSTANTIATE_TEST_SUITE_P(
    All, Refused,
    testing::Values(
        bad_case{"Empty", "", pfm_read::not_pfm},
        bad_case{"Pgm", "P5\n1 1\n255\n\x07", pfm_read::not_pfm},
        bad_case{"LowerCase", "pf 1 1 -1 " + le({1}), pfm_read::not_pfm},
        bad_case{"LongMagic", "Pfx 1 1 -1 " + le({1}), pfm_read::not_pfm},
        bad_case{"Colour", "PF\n1 1\n-1.0\n" + le({1, 2, 3}), pfm_read::colour},
        bad_case{"MagicOnly", "Pf\n", pfm_read::invalid_header, "missing width"},
        bad_case{"NoHeight", "Pf 4", pfm_read::invalid_header, "missing height"},
        bad_case{"NoScale", "Pf 4 3\n", pfm_read::invalid_header, "missing scale"},
        bad_case{"ZeroWidth", "Pf 0 3 -1\n", pfm_read::invalid_header, "width out of range"},
        bad_case{"NegativeHeight", "Pf 3 -3 -1\n", pfm_read::invalid_header, "height out of range"},
        bad_case{"WidthOverflows", "Pf 2147483648 1 -1\n", pfm_read::invalid_header,
                 "width out of range"},
        bad_case{"HugeDigitRun", "Pf 1 " + std::string(5000, '9') + " -1\n",
                 pfm_read::invalid_header, "height out of range"},
        bad_case{"GluedJunk", "Pf 4x3 -1\n", pfm_read::invalid_header, "width is not a number"},
        bad_case{"JunkScale", "Pf 1 1 -1.0x\n" + le({1}), pfm_read::invalid_header,
                 "scale is not a number"},
        bad_case{"ZeroScale", "Pf 1 1 0.0\n" + le({1}), pfm_read::invalid_header,
                 "scale is not a finite nonzero number"},
        bad_case{"NegativeZeroScale", "Pf 1 1 -0\n" + le({1}), pfm_read::invalid_header,
                 "scale is not a finite nonzero number"},
        bad_case{"NanScale", "Pf 1 1 nan\n" + le({1}), pfm_read::invalid_header,
                 "scale is not a finite nonzero number"},
        bad_case{"OverflowingScale", "Pf 1 1 -1e999\n" + le({1}), pfm_read::invalid_header,
                 "scale is not a finite nonzero number"},
        bad_case{"NoRasterAtAll", "Pf 2 2 -1", pfm_read::short_raster},
        bad_case{"ShortRaster", "Pf 2 2 -1\n" + le({1, 2, 3}), pfm_read::short_raster},
        bad_case{"ShortByOneByte", "Pf 1 1 -1\n" + le({1}).substr(0, 3), pfm_read::short_raster}),
    [](const auto& info) { return std::string(info.param.name); });

// The first value that is not finite, in the image's order: rows from the top.
TEST(ParsePfm, NamesTheFirstValueThatIsNotFinite) {
  struct where {
    std::string bytes;
    int row;
    int column;
  };
  // File row r of an image h rows high is image row h - 1 - r. In the second case inf is the first
  // value in the file, at image row 1, column 0, but -inf at row 0, column 2 is the one named; a
  // scan in file order would give the wrong answer.
  const where cases[] = {
      {"Pf 3 2 -1\n" + le({1, nan, 3, 4, 5, 6}), 1, 1},     // the file's first row is the last
      {"Pf 3 2 -1\n" + le({inf, 2, 3, 4, 5, -inf}), 0, 2},  // in both rows: the top one wins
      {"Pf 1 1 1\n" + be({-inf}), 0, 0},
      {"Pf 2 1 1\n" + be({0, nan}), 0, 1},
  };
  for (const auto& c : cases) {
    pfm_image image;
    EXPECT_EQ(parse(c.bytes, &image), pfm_read::not_finite);
    EXPECT_EQ(image.row, c.row);
    EXPECT_EQ(image.column, c.column);
    // The raster was complete here, but one bad value is enough for the caller to get no plane at
    // all.
    EXPECT_TRUE(image.plane.empty());
  }
}

TEST(ParsePfm, SizeIsCheckedBeforeThePlaneIsAllocated) {
  int asked = 0;
  pfm_limits limits;
  // The lambda holds asked by reference, so the call is still seen here although parse() works on
  // its own copy of limits.
  limits.fits = [&](int width, int height) {
    asked = 1;
    return width < 1000 && height < 1000;
  };
  pfm_image image;
  // The plane would need about 1.8e19 bytes. The input has no raster either, so the answer
  // too_large and not short_raster shows that the size is weighed before the data is looked at.
  EXPECT_EQ(parse("Pf 2147483647 2147483647 -1\n", &image, limits), pfm_read::too_large);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(image.width, INT_MAX) << "the size is kept for the message";

  // A width and height in the limits demand exactly that size. The 1 x 2 file has the same number
  // of pixels as 2 x 1, so comparing the pixel counts would not be enough to refuse it.
  limits.width = 2;
  limits.height = 1;
  asked = 0;
  EXPECT_EQ(parse("Pf 1 2 -1\n" + le({1, 2}), &image, limits), pfm_read::size_mismatch);
  EXPECT_EQ(asked, 0) << "a mismatch is found before the size is weighed";
  // The same image object has just been through two refusals; a parse that succeeds must still end
  // as complete.
  EXPECT_EQ(parse("Pf 2 1 -1\n" + le({1, 2}), &image, limits), pfm_read::complete);
}

struct loaded {
  pfm_read status;
  std::string out;
};

// The size check's verdict on a run that does not fit, as the program words a refusal.
const memory_verdict refused{false, 172'000'000'000, 22'300'000'000};

// Captures standard output around the read alone, then makes the message from the returned status.
// The limits go to both calls, since the text for a wrong size also names the wanted size and the
// file it was taken from. The image is dropped; only kind and text are of interest.
loaded load(const std::string& path, const pfm_limits& limits) {
  pfm_image image;
  testing::internal::CaptureStdout();
  const pfm_status status = read_pfm(path.c_str(), limits, &image);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the reader never prints";
  return {status.kind, pfm_read_text(path.c_str(), status, limits, refused)};
}

// Every refusal is one line naming the file.
TEST(ReadPfm, ReportsEachRefusalInOneLine) {
  const temp_dir dir;
  const auto file = [&](const char* name, const std::string& bytes) {
    std::string p = (dir.path / name).string();
    write_file(p, bytes);
    return p;
  };
  const std::string missing = (dir.path / "absent.pfm").string();
  const std::string pgm = file("a.pgm", "P5 1 1 255 \x07");
  const std::string colour = file("c.pfm", "PF 1 1 -1\n" + le({1, 2, 3}));
  const std::string header = file("h.pfm", "Pf 0 1 -1\n");
  // A valid file in itself. It is refused only because it is read with the limits that ask for 2 x
  // 2.
  const std::string other = file("o.pfm", "Pf 3 2 -1\n" + le({1, 2, 3, 4, 5, 6}));
  const std::string huge = file("g.pfm", "Pf 100000 100000 -1\n");
  const std::string cut = file("s.pfm", "Pf 2 2 -1\n" + le({1}));
  const std::string bad = file("n.pfm", "Pf 2 1 -1\n" + le({1, nan}));
  pfm_limits plain;
  // The cast comes before the multiplication: 100000 x 100000 is 10,000,000,000, which overflows
  // an int but not a long long.
  plain.fits = [](int w, int h) { return static_cast<long long>(w) * h < 1000000; };
  // Copied after fits is set, so the wanted size is added to a working size check.
  pfm_limits sized = plain;
  sized.width = 2;
  sized.height = 2;
  sized.like_path = "gx.pfm";
  // Each case points to its limits, so plain and sized have to outlive the table. The 172.0 GB and
  // 22.3 GB in the expected text are the fixed figures in refused, shown in units of 10^9 bytes;
  // they are not worked out from the file's size.
  const std::pair<std::pair<std::string, const pfm_limits*>, std::string> cases[] = {
      {{missing, &plain}, "Cannot read input file " + missing + "\n"},
      {{dir.path.string(), &plain}, "Cannot read input file " + dir.path.string() + "\n"},
      {{pgm, &plain}, pgm + " is not a PFM image\n"},
      {{colour, &plain}, colour + " is a colour PFM image; gradients take one channel (Pf)\n"},
      {{header, &plain}, header + " has an invalid PFM header: width out of range\n"},
      {{other, &sized}, other + " is 3 x 2 pixels, but gx.pfm is 2 x 2\n"},
      {{huge, &plain},
       huge + " is too large: 100000 x 100000 pixels: the run needs 172.0 GB, 22.3 GB available\n"},
      {{cut, &plain}, cut + " missing data: the raster is shorter than 2 x 2 x 4 bytes\n"},
      {{bad, &plain}, bad + " has a value that is not finite at row 0, column 1\n"},
  };
  for (const auto& [input, line] : cases) {
    const loaded r = load(input.first, *input.second);
    EXPECT_NE(r.status, pfm_read::complete) << input.first;
    // The whole text is compared, line end included, so a second line or a missing one would fail.
    EXPECT_EQ(r.out, line);
  }
}

TEST(WritePfm, WritesRowsBottomUpLittleEndian) {
  static_assert(std::endian::native == std::endian::little, "the expected bytes assume it");
  const temp_dir dir;
  const auto path = (dir.path / "out.pfm").string();
  // The last value is NaN to show that the writer passes it through, although the reader would
  // refuse the file.
  const float plane[6] = {1, 2, 3, -4, 0.5f, nan};
  // The caller provides the array of pieces the writer works with, sized from the height by
  // pfm_piece_count.
  std::vector<output_piece> pieces(pfm_piece_count(2));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(write_pfm(path.c_str(), 3, 2, plane, pieces.data()).ok());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Image row 1, which is -4 0.5 NaN, comes first in the file and row 0 last. Comparing the files
  // as bytes also lets the NaN match.
  EXPECT_EQ(read_file(path), "Pf\n3 2\n-1.0\n" + le({-4, 0.5f, nan, 1, 2, 3}));
}

TEST(WritePfm, RoundTripsThroughTheReaderBitForBit) {
  const temp_dir dir;
  // Single rows, single columns and an uneven block: a swap of width and height, or rows in the
  // wrong order, would show in at least one of them.
  const std::pair<int, int> sizes[] = {{1, 1}, {1, 5}, {5, 1}, {4, 3}};
  for (const auto& [w, h] : sizes) {
    std::vector<float> plane(static_cast<std::size_t>(w) * h);
    // The values fall by about 0.1 from 3 and are all different, so no two rows can be exchanged
    // unnoticed. Most have no exact binary form, so any detour that rounds would change their
    // bits.
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = -0.1f * static_cast<float>(i) + 3;
    const auto path = (dir.path / "rt.pfm").string();
    std::vector<output_piece> pieces(pfm_piece_count(h));
    ASSERT_TRUE(write_pfm(path.c_str(), w, h, plane.data(), pieces.data()).ok());
    const std::string bytes = read_file(path);
    pfm_image image;
    ASSERT_EQ(parse(bytes, &image), pfm_read::complete);
    EXPECT_EQ(image.width, w);
    EXPECT_EQ(image.height, h);
    // Compares the bits, which is stricter than float equality: 0 and -0 are equal as floats but
    // not here.
    EXPECT_EQ(std::memcmp(image.plane.data(), plane.data(), plane.size() * sizeof(float)), 0);
  }
}

TEST(WritePfm, AFailureIsReported) {
  const temp_dir dir;
  // The parent directory is absent, so the output cannot be created, whatever rights the test runs
  // with.
  const auto path = (dir.path / "no-such-dir" / "out.pfm").string();
  const float v = 1;
  output_piece pieces[2];
  testing::internal::CaptureStdout();
  const output_status status = write_pfm(path.c_str(), 1, 1, &v, pieces);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the writer never prints";
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(write_failure_text(path.c_str(), status),
            "Cannot write output file " + path + ": No such file or directory\n");
}

TEST(ParsePfm, GivesTheRastersOffset) {
  // Offsets count from the first byte, leading blanks included, to just after the one character
  // that ends the scale. For "Pf\n2 1\n-1.0\n" that is 3 + 4 + 5 = 12; in the second case the two
  // leading blanks are part of the 14.
  const std::pair<std::string, std::size_t> cases[] = {
      {"Pf\n2 1\n-1.0\n" + le({1, 2}), 12},
      {"  Pf 1 1 +2e3\t" + be({1}), 14},
      {"Pf\r\n1 1\r\n-1\n" + le({9}), 12},
  };
  for (const auto& [bytes, offset] : cases) {
    pfm_image image;
    EXPECT_EQ(parse(bytes, &image), pfm_read::complete) << bytes;
    EXPECT_EQ(image.raster_offset, offset) << bytes;
  }
}

TEST(ParsePfm, AnEmptySizeCheckIsRefusedBeforeReading) {
  const std::string bytes = "Pf 1 1 -1 " + le({1});
  pfm_image image;
  EXPECT_THROW(parse_pfm_bytes(bytes.data(), bytes.size(), {}, &image), std::invalid_argument);
  // The path does not exist, so getting the exception and not a cannot_read status proves that the
  // check comes before the file is opened.
  EXPECT_THROW(read_pfm("/nonexistent.pfm", {}, &image), std::invalid_argument);
}

// As read_pgm: a refusal leaves the caller's field as it was and says why in the status alone.
TEST(ReadPfm, AStatusCarriesTheDetailAndTheFieldIsLeftAlone) {
  const temp_dir dir;
  const auto file = [&](const char* name, const std::string& bytes) {
    std::string p = (dir.path / name).string();
    write_file(p, bytes);
    return p;
  };
  struct refusal {
    std::string path;
    pfm_status want;
  };
  // The wanted status lists kind, error number, reason, width, height, row and column; what is
  // left out keeps its default. "Pf 4 3 0" fails at the scale, after the size was read, so 4 and 3
  // are reported. In nan.pfm the third value opens the file's second row, which is image row 0,
  // column 0.
  const refusal cases[] = {
      {(dir.path / "absent.pfm").string(), {pfm_read::cannot_read, ENOENT}},
      {dir.path.string(), {pfm_read::cannot_read, EISDIR}},
      {file("h.pfm", "Pf 4 3 0\n"),
       {pfm_read::invalid_header, 0, "scale is not a finite nonzero number", 4, 3}},
      {file("big.pfm", "Pf 3000 2000 -1\n"), {pfm_read::too_large, 0, "", 3000, 2000}},
      {file("cut.pfm", "Pf 2 2 -1\n" + le({1, 2})), {pfm_read::short_raster, 0, "", 2, 2}},
      {file("nan.pfm", "Pf 2 2 -1\n" + le({1, 2, nan, 4})),
       {pfm_read::not_finite, 0, "", 2, 2, 0, 0}},
  };
  pfm_limits limits;
  limits.fits = [](int w, int h) { return w * h < 1000; };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.path);
    pfm_image image;
    // Values no successful read of these files could leave, so that any write to the caller's
    // image shows up below. This is where read_pfm differs from parse_pfm_bytes, which puts the
    // size, the reason and the position into the image itself.
    image.width = -7;
    image.plane = {42.0f};
    const pfm_status got = read_pfm(c.path.c_str(), limits, &image);
    EXPECT_EQ(got.kind, c.want.kind);
    EXPECT_EQ(got.error, c.want.error);
    EXPECT_STREQ(got.reason, c.want.reason);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
    EXPECT_EQ(got.row, c.want.row);
    EXPECT_EQ(got.column, c.want.column);
    EXPECT_EQ(image.width, -7);
    EXPECT_EQ(image.plane, std::vector<float>{42.0f});
  }
}

}  // namespace

namespace {

// A 3 x 4 big-endian field, bottom-up in the file: image row k holds 10k + l, but for the
// value at image row 2, column 1, which is NaN.
std::vector<float> field_values(bool with_nan) {
  std::vector<float> top_down;
  for (int k = 0; k < 4; ++k) {
    for (int l = 0; l < 3; ++l) top_down.push_back(static_cast<float>(10 * k + l));
  }
  // Index 7, where 21 would stand. Its row is neither the first nor the last, so a row counted
  // from the wrong end gives 1 and not 2.
  if (with_nan) top_down[2 * 3 + 1] = nan;
  return top_down;
}

std::string field_bytes(const std::vector<float>& top_down) {
  std::string s = "Pf\n3 4\n1.0\n";
  // The index is signed because the loop ends by going below zero; an unsigned one would wrap and
  // never stop. Row 3 is written first and row 0 last.
  for (std::ptrdiff_t k = 3; k >= 0; --k) {
    s += be(std::vector<float>(top_down.begin() + k * 3, top_down.begin() + k * 3 + 3));
  }
  return s;
}

// Keeps together what a row source needs while it is read. Members are destroyed in reverse order,
// so rows goes before the file it was made from.
struct opened_field {
  input_file file;
  pfm_image header;
  std::unique_ptr<row_source> rows;
};

// The header has to be parsed first: it fills in the layout pfm_rows needs and brings the stream
// to the raster, which matters for a pipe that cannot seek back. The check is EXPECT because
// ASSERT returns without a value and would not compile here.
opened_field open_field_rows(std::FILE* f) {
  opened_field o{input_file(f), {}, nullptr};
  pfm_limits limits;
  limits.fits = any_size;
  EXPECT_EQ(parse_pfm_header(o.file.get(), limits, &o.header), pfm_read::complete);
  o.rows = pfm_rows(o.file.get(), o.header);
  return o;
}

// Gives a stream that cannot seek. All bytes are written before anyone reads, so they must fit
// into the pipe's buffer, as these few dozen do. The writing end is then closed; otherwise a
// reader that runs past the data would wait for more and not see the end.
std::FILE* piped(const std::string& bytes) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  EXPECT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(ends[1]);
  return ::fdopen(ends[0], "rb");
}

// Copies because a byte buffer may not be read through a float pointer. The length must be a
// multiple of four, since the copy takes its size from the bytes and not from the floats.
std::vector<float> floats_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<float> v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), bytes.size());
  return v;
}

}  // namespace

// From a regular file the rows are read by position in image order, native; as they come they
// are the file's, from the image's last row up; a value that is not finite is said where the
// parser says it, in the image's rows, either way.
TEST(PfmRows, GiveImageRowsByPositionOrBottomUpAsTheyCome) {
  const temp_dir dir;
  const std::vector<float> values = field_values(false);
  write_file(dir.path / "f.pfm", field_bytes(values));
  opened_field regular = open_field_rows(std::fopen((dir.path / "f.pfm").c_str(), "rb"));
  ASSERT_TRUE(regular.rows->by_position());
  EXPECT_EQ(regular.rows->shape().kind, sample_kind::float32);
  EXPECT_EQ(regular.rows->delivered_row_bytes(), 12u);
  std::vector<std::uint8_t> got(std::size_t{2} * 12);
  // Starts at image row 1 and takes two rows: 10 11 12 20 21 22, which are values 3 to 8. The file
  // is big-endian, so equality also shows that the bytes were put into native order.
  const rows_status s = regular.rows->read_rows(1, 2, got.data());
  EXPECT_EQ(s.kind, rows_outcome::complete);
  EXPECT_EQ(floats_of(got), std::vector<float>(values.begin() + 3, values.begin() + 9));

  opened_field pipe = open_field_rows(piped(field_bytes(values)));
  ASSERT_FALSE(pipe.rows->by_position());
  ASSERT_TRUE(pipe.rows->bottom_up());
  // Batches climb from the bottom of the image, but the rows inside a batch are in image order:
  // the first call gives rows 2 and 3, the next gives rows 0 and 1.
  EXPECT_EQ(pipe.rows->next_rows(2, got.data()).kind, rows_outcome::complete);
  EXPECT_EQ(floats_of(got), std::vector<float>(values.begin() + 6, values.end()));
  EXPECT_EQ(pipe.rows->next_rows(2, got.data()).kind, rows_outcome::complete);
  EXPECT_EQ(floats_of(got), std::vector<float>(values.begin(), values.begin() + 6));

  const std::string bad = field_bytes(field_values(true));
  write_file(dir.path / "bad.pfm", bad);
  opened_field bad_file = open_field_rows(std::fopen((dir.path / "bad.pfm").c_str(), "rb"));
  opened_field bad_pipe = open_field_rows(piped(bad));
  std::vector<std::uint8_t> whole(std::size_t{4} * 12);
  // Both calls fill the same buffer, one after the other; only their statuses are looked at. The
  // two streams hold the same bytes, so one header serves for both.
  for (const rows_status& r :
       {bad_file.rows->read_rows(0, 4, whole.data()), bad_pipe.rows->next_rows(4, whole.data())}) {
    const pfm_status p = pfm_rows_status(r, bad_file.header);
    EXPECT_EQ(p.kind, pfm_read::not_finite);
    EXPECT_EQ(p.row, 2);
    EXPECT_EQ(p.column, 1);
  }

  // Cut inside the image's top row, the file's last: short, or a read by position of the rows
  // that are there complete.
  const std::string cut = field_bytes(values).substr(0, bad.size() - 4);
  // The bytes are 11 of header and 48 of raster, less the last float: 55 remain, and only image
  // row 0, column 2 is missing.
  write_file(dir.path / "cut.pfm", cut);
  opened_field cut_file = open_field_rows(std::fopen((dir.path / "cut.pfm").c_str(), "rb"));
  EXPECT_EQ(cut_file.rows->read_rows(0, 1, got.data()).kind, rows_outcome::short_raster);
  // Rows 1 and 2 lie before the cut in the file, so a read by position does not notice it.
  EXPECT_EQ(cut_file.rows->read_rows(1, 2, got.data()).kind, rows_outcome::complete);
  opened_field cut_pipe = open_field_rows(piped(cut));
  EXPECT_EQ(cut_pipe.rows->next_rows(4, whole.data()).kind, rows_outcome::short_raster);
}
