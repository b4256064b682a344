/*
 * Checks reading and writing of grey images in raw (P5) and plain (P2) form, with one or two bytes
 * a sample. Most parsing tests are tables of whole files as strings, run through parse(); tests
 * that need a real file go through load(), which also makes the message a user would see. The
 * writer's tests look at what is left on disk: the exact bytes, permissions, links, and the old
 * file after a failed write. Several of them change state of the whole process, such as the umask
 * or the file size limit, and put that back before they go on.
 */
#include "netpbm/pgm.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/messages.h"
#include "netpbm/outputs.h"
#include "netpbm/samples.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

bool any_size(int /*width*/, int /*height*/, int /*sample_bytes*/) { return true; }
// Refuses even a 1 x 1 image, which shows that the parser obeys the check and has no idea of its
// own about what is small enough.
bool no_size(int /*width*/, int /*height*/, int /*sample_bytes*/) { return false; }

// A test that does not care about size leaves out the check. An empty one that is passed in goes
// through unchanged, so the test for the exception can use this helper too.
pgm_read parse(const std::string& bytes, pgm_image* image, const pgm_size_check& fits = any_size) {
  return parse_pgm_bytes(bytes.data(), bytes.size(), fits, image);
}

// What read_pgm left in the image, plus the message. The -7 is a size no file can give, since
// widths and heights below 1 are refused.
struct loaded {
  pgm_read status = pgm_read::cannot_read;
  int width = -7;
  int height = -7;
  std::vector<std::uint8_t> pixels;
  std::string out;  // what the program says of it
};

// The image starts with -7 in its size so that callers can tell an untouched image from a filled
// one. The message gets an empty memory verdict, which is enough because any_size lets every size
// pass and too_large cannot come up.
loaded load(const std::string& path) {
  loaded r;
  pgm_image image;
  image.width = -7;
  image.height = -7;
  testing::internal::CaptureStdout();
  const pgm_status status = read_pgm(path.c_str(), any_size, &image);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the reader never prints";
  r.status = status.kind;
  r.out = pgm_read_text(path.c_str(), status, {});
  r.width = image.width;
  r.height = image.height;
  r.pixels = image.pixels;
  return r;
}

// Contains tab, line feed and vertical tab (9, 10, 11), which a reader that skips white space
// inside the raster would lose, and 255, which would go wrong if a signed char were widened. There
// is no zero byte, since that would end the literal early.
const std::string twelve = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\xff";
// Built from twelve, so it has to stay below it: variables in one source file are initialised in
// the order they are written.
const std::vector<std::uint8_t> twelve_pixels(twelve.begin(), twelve.end());
const std::string twelve_plain = "1 2 3 4\n5 6 7 8\n9 10 11 255\n";

// The LF of a CR LF becomes the first pixel; the last byte is not read.
std::vector<std::uint8_t> shifted_by_lf() {
  // Leaves out 255 and puts 10 in front, giving 10, 1, 2 up to 11: still twelve pixels.
  std::vector<std::uint8_t> p(twelve_pixels.begin(), twelve_pixels.end() - 1);
  p.insert(p.begin(), '\n');
  return p;
}

struct good_case {
  const char* name;
  std::string bytes;
  // The default suits most rows of the table; the others name their own pixels because the header
  // ends one byte earlier than it looks, or the raster differs.
  std::vector<std::uint8_t> pixels = twelve_pixels;
};

void PrintTo(const good_case& c, std::ostream* os) { *os << c.name; }

class Accepted : public testing::TestWithParam<good_case> {};

// All files in the table are 4 x 3, so the size is fixed here and only the pixels vary.
TEST_P(Accepted, LoadsFourByThree) {
  pgm_image image;
  EXPECT_EQ(parse(GetParam().bytes, &image), pgm_read::complete);
  EXPECT_EQ(image.width, 4);
  EXPECT_EQ(image.height, 3);
  EXPECT_EQ(image.pixels, GetParam().pixels);
}

// Exactly one character after the maximum grey value ends the header. In "255\r\n" that is the CR,
// so the LF is already a pixel. A comment glued to the value runs to its line end, and there too a
// CR is enough. After that a '#' is a pixel like any other. In raw files the bytes are kept even
// when they exceed the maximum, as with a maximum of 1 here; nothing is scaled, in either form.
INSTANTIATE_TEST_SUITE_P(
    Files, Accepted,
    testing::Values(
        good_case{"WritersOwn", "P5\n4 3\n255\n" + twelve},
        good_case{"HeaderOnOneLine", "P5 4 3 255 " + twelve},
        good_case{"Tabs", "P5\t4\t3\t255\t" + twelve},
        good_case{"RunsOfWhiteSpace", "P5 \t\r\n4\n\n 3\v\f255\n" + twelve},
        good_case{"CrLfLinesInHeader", "P5\r\n4 3\r\n255\n" + twelve},
        good_case{"CrLfAfterMaxval", "P5\n4 3\n255\r\n" + twelve, shifted_by_lf()},
        good_case{"GimpComment", "P5\n# CREATOR: GIMP PNM Filter Version 1.1\n4 3\n255\n" + twelve},
        good_case{"CommentsBetweenEveryField", "#a\nP5#b\n#c\r4#d\n\n# e\n3 #f\n255\n" + twelve},
        good_case{"CommentGluedToMaxvalEndsTheHeader", "P5\n4 3\n255#x y\n" + twelve},
        good_case{"CommentAfterMaxvalEndingInCrLf", "P5\n4 3\n255#z\r\n" + twelve, shifted_by_lf()},
        good_case{"HashInRasterIsAPixel", "P5\n4 3\n255\n#" + twelve,
                  std::vector<std::uint8_t>{'#', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        good_case{"SignsAndLeadingZeros", "P5 +0004 0003 +00255\n" + twelve},
        good_case{"SmallMaxvalKeepsBytes", "P5 4 3 1\n" + twelve},
        good_case{"BytesAfterRaster", "P5\n4 3\n255\n" + twelve + "trailing"},
        good_case{"TwoImagesReadsTheFirst", "P5\n4 3\n255\n" + twelve + "P5\n1 1\n255\n\x07"},
        good_case{"Plain", "P2\n4 3\n255\n" + twelve_plain},
        good_case{"PlainOnOneLineNoFinalBlank", "P2 4 3 255 1 2 3 4 5 6 7 8 9 10 11 255"},
        good_case{"PlainWithCommentsAndCrLf",
                  "P2\r\n# plain\r\n4 3\r\n255\r\n1 2 3 4#row\r\n5 6 7 8\r\n# x\r\n9 10 11 "
                  "255\r\n"},
        good_case{"PlainSmallMaxvalKeepsValues",
                  "P2 4 3 11 " + std::string("1 2 3 4 5 6 7 8 9 10 11 0"),
                  std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// One row per way a file is refused, with what the parser says about it.
struct bad_case {
  const char* name;
  std::string bytes;
  pgm_read status;
  // Filled in for invalid headers only; the other kinds say enough by themselves and leave it
  // empty.
  const char* reason = "";
};

void PrintTo(const bad_case& c, std::ostream* os) { *os << c.name; }

class Refused : public testing::TestWithParam<bad_case> {};

TEST_P(Refused, WithItsKindAndNoPixels) {
  pgm_image image;
  EXPECT_EQ(parse(GetParam().bytes, &image), GetParam().status);
  EXPECT_STREQ(image.reason, GetParam().reason);
  // Unlike a short raster, which keeps what was read, these refusals leave no pixels.
  EXPECT_TRUE(image.pixels.empty());
}

// The first token has to be P5 or P2 as a whole: P55 and P5 followed by 300 letters are refused,
// as are the other formats of the family. Blanks and comments before it are skipped, so a file
// made up of nothing else has no magic at all.
INSTANTIATE_TEST_SUITE_P(
    Magic, Refused,
    testing::Values(bad_case{"Empty", "", pgm_read::not_pgm},
                    bad_case{"OnlyBlanksAndComments", " \n# nothing\n", pgm_read::not_pgm},
                    bad_case{"Bitmap", "P1\n4 3\n" + std::string(12, '0'), pgm_read::not_pgm},
                    bad_case{"PlainPixmap", "P3\n4 3\n255\n", pgm_read::not_pgm},
                    bad_case{"RawBitmap", "P4\n4 3\n" + twelve, pgm_read::not_pgm},
                    bad_case{"Pixmap", "P6\n4 1\n255\n" + twelve, pgm_read::not_pgm},
                    bad_case{"Pam", "P7\nWIDTH 4\n", pgm_read::not_pgm},
                    bad_case{"Word", "hello 4 3 255\n" + twelve, pgm_read::not_pgm},
                    bad_case{"LowerCase", "p5 4 3 255\n" + twelve, pgm_read::not_pgm},
                    bad_case{"GluedDigit", "P55 4 3 255\n" + twelve, pgm_read::not_pgm},
                    bad_case{"LongTokenStartingP5", "P5" + std::string(300, 'x') + " 4 3 255\n",
                             pgm_read::not_pgm}),
    [](const auto& info) { return std::string(info.param.name); });

// The fields are taken in order and the first one that fails gives the reason. A number has to
// fill its token, so 4x3, 4.0 and a lone minus are not numbers, while 0, -3 and 2147483648 are
// numbers out of range. The maximum grey value may be 1 to 65535. The last row has a good header:
// 4096 is above its maximum of 4095, so the raster is at fault and there is no reason text.
INSTANTIATE_TEST_SUITE_P(
    Header, Refused,
    testing::Values(
        bad_case{"MagicOnly", "P5", pgm_read::invalid_header, "missing width"},
        bad_case{"EndsInComment", "P5\n# never ends", pgm_read::invalid_header, "missing width"},
        bad_case{"EndsAfterWidth", "P5 4", pgm_read::invalid_header, "missing height"},
        bad_case{"EndsInCommentAfterHeight", "P5 4 3 # eof", pgm_read::invalid_header,
                 "missing maximum grey value"},
        bad_case{"Word", "P5 four 3 255\n", pgm_read::invalid_header, "width is not a number"},
        bad_case{"GluedJunk", "P5\n4x3\n255\n" + twelve, pgm_read::invalid_header,
                 "width is not a number"},
        bad_case{"DecimalPoint", "P5\n4.0 3\n255\n" + twelve, pgm_read::invalid_header,
                 "width is not a number"},
        bad_case{"SignOnly", "P5\n4 - 3\n255\n", pgm_read::invalid_header,
                 "height is not a number"},
        bad_case{"JunkAfterMaxval", "P5\n4 3\n255X" + twelve, pgm_read::invalid_header,
                 "maximum grey value is not a number"},
        bad_case{"ZeroWidth", "P5\n0 3\n255\n", pgm_read::invalid_header, "width out of range"},
        bad_case{"NegativeHeight", "P5\n4 -3\n255\n", pgm_read::invalid_header,
                 "height out of range"},
        bad_case{"WidthOverflowsInt", "P5\n2147483648 1\n255\n", pgm_read::invalid_header,
                 "width out of range"},
        bad_case{"HugeDigitRun", "P5\n1 " + std::string(10000, '9') + "\n255\n",
                 pgm_read::invalid_header, "height out of range"},
        bad_case{"MaxvalZero", "P5\n4 3\n0\n" + twelve, pgm_read::invalid_header,
                 "maximum grey value out of range"},
        bad_case{"MaxvalBeyondSixteenBits", "P5\n4 3\n65536\n" + twelve, pgm_read::invalid_header,
                 "maximum grey value out of range"},
        bad_case{"SixteenBitPlainAboveMaxval", "P2\n2 1\n4095\n4095 4096\n",
                 pgm_read::invalid_raster}),
    [](const auto& info) { return std::string(info.param.name); });

// Plain samples are checked one by one against the maximum grey value: 256 is too much for 255,
// and 16 for 15. This is stricter than the raw form, where larger bytes are kept. A run of 10000
// digits counts as too large and does not wrap to some small value.
INSTANTIATE_TEST_SUITE_P(
    PlainRaster, Refused,
    testing::Values(bad_case{"AboveMaxval", "P2 2 1 255 7 256", pgm_read::invalid_raster},
                    bad_case{"AboveSmallMaxval", "P2 2 1 15 15 16", pgm_read::invalid_raster},
                    bad_case{"Negative", "P2 2 1 255 -1 7", pgm_read::invalid_raster},
                    bad_case{"Word", "P2 2 1 255 7 x", pgm_read::invalid_raster},
                    bad_case{"GluedJunk", "P2 2 1 255 7 8x", pgm_read::invalid_raster},
                    bad_case{"Overflow", "P2 2 1 255 7 " + std::string(10000, '9'),
                             pgm_read::invalid_raster},
                    bad_case{"BinaryBytes", "P2 4 3 255\n" + twelve, pgm_read::invalid_raster}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParsePgmSize, IsAskedBeforeAnyPixelIsAllocated) {
  int asked_width = 0;
  int asked_height = 0;
  // Notes the size it is asked about and refuses, so the parser has to stop there.
  const auto refuse = [&](int width, int height, int /*sample_bytes*/) {
    asked_width = width;
    asked_height = height;
    return false;
  };
  // Neither header is followed by samples. If the raster were read first the result would be
  // short_raster, so too_large shows the order for both forms.
  for (const std::string header :
       {"P5 2147483647 2147483647 255\n", "P2 2147483647 2147483647 255\n"}) {
    pgm_image image;
    EXPECT_EQ(parse(header, &image, refuse), pgm_read::too_large);
    EXPECT_EQ(asked_width, INT_MAX);
    EXPECT_EQ(asked_height, INT_MAX);
    EXPECT_EQ(image.width, INT_MAX) << "the size is kept for the message";
    EXPECT_TRUE(image.pixels.empty());
  }
  pgm_image image;
  EXPECT_EQ(parse("P5 1 1 255\n\x07", &image, no_size), pgm_read::too_large);
}

// What a short raster leaves: the samples that came, then zeros.
TEST(ParsePgmShort, ZeroFillsTheRest) {
  // The size comes from the header, the rest from the data: the first file promises twelve pixels
  // and brings five, so seven zeros follow. A file that stops right after the maximum grey value,
  // or inside a comment there, has a valid header and an empty raster. In the plain form two
  // samples of three arrive and one zero is added.
  const std::pair<std::string, std::vector<std::uint8_t>> cases[] = {
      {"P5\n4 3\n255\n\x09\x08\x07\x06\x05", {9, 8, 7, 6, 5, 0, 0, 0, 0, 0, 0, 0}},
      {"P5\n2 2\n255", {0, 0, 0, 0}},
      {"P5\n2 2\n255#comment to the end", {0, 0, 0, 0}},
      {"P2\n3 1\n255\n7 8", {7, 8, 0}},
      {"P2\n3 1\n255\n7 8 # more to come", {7, 8, 0}},
      {"P2\n3 1\n255", {0, 0, 0}},
  };
  for (const auto& [bytes, pixels] : cases) {
    pgm_image image;
    EXPECT_EQ(parse(bytes, &image), pgm_read::short_raster) << bytes;
    EXPECT_EQ(image.pixels, pixels) << bytes;
  }
}

TEST(ReadPgm, ReportsTheSizeOnlyForAnImage) {
  const temp_dir dir;
  const auto path = (dir.path / "in.pgm").string();
  write_file(path, "P5\n4 3\n255\n" + twelve);
  loaded r = load(path);
  EXPECT_EQ(r.status, pgm_read::complete);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.width, 4);
  EXPECT_EQ(r.height, 3);
  EXPECT_EQ(r.pixels, twelve_pixels);

  // Two bytes of twelve. A short raster still counts as an image, so the size is reported and the
  // pixels are filled up to twelve, but there is a message as well.
  write_file(path, "P5\n4 3\n255\n\x09\x08");
  r = load(path);
  EXPECT_EQ(r.status, pgm_read::short_raster);
  EXPECT_EQ(r.out, path + " missing data\n");
  EXPECT_EQ(r.width, 4);
  EXPECT_EQ(r.pixels.size(), 12u);

  // The width and height are good and come before the bad field, yet neither may reach the
  // caller's image.
  write_file(path, "P5\n4 3\n0\n" + twelve);
  r = load(path);
  EXPECT_EQ(r.status, pgm_read::invalid_header);
  EXPECT_EQ(r.out, path + " has an invalid PGM header: maximum grey value out of range\n");
  EXPECT_EQ(r.width, -7) << "size variables are left alone";
  EXPECT_TRUE(r.pixels.empty());
}

TEST(ReadPgm, FilesThatCannotBeRead) {
  // A file that cannot be opened and one that opens but cannot be read end in the same status and
  // the same message.
  const temp_dir dir;
  // A directory opens but fails its first read; so does /proc/self/mem, at address 0.
  for (const auto& path :
       {(dir.path / "absent.pgm").string(), dir.path.string(), std::string("/proc/self/mem")}) {
    const loaded r = load(path);
    EXPECT_EQ(r.status, pgm_read::cannot_read) << path;
    EXPECT_EQ(r.out, "Cannot read input file " + path + "\n");
    EXPECT_EQ(r.width, -7);
  }
}

TEST(WritePgm, WritesExactBytesWidthFirst) {
  temp_dir dir;
  const auto path = (dir.path / "out.pgm").string();
  const std::uint8_t pixels[6] = {0, 1, 2, 253, 254, 255};
  testing::internal::CaptureStdout();
  // The arguments are width, height and bytes per sample. Width and height differ, so a header
  // with the two swapped would not match.
  EXPECT_TRUE(write_pgm(path.c_str(), 3, 2, 1, pixels).ok());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::string bytes = read_file(path);
  EXPECT_EQ(bytes.size(), 17u);
  // The length is given because the raster starts with a zero byte, which would otherwise end the
  // string. The header is 3 + 4 + 4 = 11 bytes and the pixels are 6, in all 17.
  EXPECT_EQ(bytes, std::string("P5\n3 2\n255\n\x00\x01\x02\xfd\xfe\xff", 17));
}

TEST(WritePgm, RoundTripsThroughTheReader) {
  temp_dir dir;
  const auto path = (dir.path / "rt.pgm").string();
  ASSERT_TRUE(write_pgm(path.c_str(), 4, 3, 1, twelve_pixels.data()).ok());
  const loaded r = load(path);
  EXPECT_EQ(r.status, pgm_read::complete);
  EXPECT_EQ(r.pixels, twelve_pixels);
}

unsigned mode_of(const fs::path& p) {
  // The word struct is needed, because a function named stat hides the type of that name.
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0);
  // Drops the file type bits and keeps the nine permission bits.
  return st.st_mode & 0777;
}

TEST(WritePgm, NewFilesGetTheUmasksPermissions) {
  temp_dir dir;
  const std::uint8_t pixel = 0;
  // Each mask gets a file name of its own, so each write makes a new file and does not replace
  // one. The modes to expect are 0664, 0640 and 0600.
  for (const unsigned mask : {002u, 027u, 077u}) {
    const auto path = dir.path / ("out" + std::to_string(mask) + ".pgm");
    const mode_t old = umask(mask);
    EXPECT_TRUE(write_pgm(path.c_str(), 1, 1, 1, &pixel).ok());
    // The umask belongs to the whole process, so it is put back at once. The check on the write is
    // not fatal, so this line is reached even if the write failed.
    umask(old);
    EXPECT_EQ(mode_of(path), 0666 & ~mask) << mask;
  }
}

TEST(WritePgm, AReplacedFileKeepsItsPermissions) {
  temp_dir dir;
  const auto path = dir.path / "out.pgm";
  write_file(path, "old");
  // A mode the common umasks do not give to a new file (022 would give 0644), so the test cannot
  // pass by accident if the permissions are not carried over.
  fs::permissions(path, fs::perms(0604));
  const std::uint8_t pixel = 9;
  EXPECT_TRUE(write_pgm(path.c_str(), 1, 1, 1, &pixel).ok());
  EXPECT_EQ(read_file(path), pgm_bytes(1, 1, {9}));
  EXPECT_EQ(mode_of(path), 0604u);
}

TEST(WritePgm, WritesThroughASymbolicLink) {
  temp_dir dir;
  fs::create_directory(dir.path / "elsewhere");
  const auto real = dir.path / "elsewhere" / "real.pgm";
  write_file(real, "old");
  const auto link = dir.path / "out.pgm";
  fs::create_symlink(real, link);
  const std::uint8_t pixel = 9;
  EXPECT_TRUE(write_pgm(link.c_str(), 1, 1, 1, &pixel).ok());
  // If the writer replaced the path itself, the link would have become a regular file and real.pgm
  // would still hold the old text.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), pgm_bytes(1, 1, {9}));
  // The target's directory holds nothing else afterwards, so no helper file was left beside the
  // real one.
  EXPECT_EQ(names_in(dir.path / "elsewhere"), std::vector<std::string>{"real.pgm"});
}

TEST(WritePgm, FailuresLeaveNothingBehind) {
  temp_dir dir;
  const std::uint8_t pixel = 0;
  // A directory stands where the output should go, so the write must fail without removing it.
  const auto in_directory = dir.path / "taken.pgm";
  fs::create_directory(in_directory);
  const auto nowhere = dir.path / "no-such-dir" / "out.pgm";
  const std::pair<fs::path, std::string> cases[] = {
      {in_directory, "Is a directory"},
      {nowhere, "No such file or directory"},
  };
  for (const auto& [path, reason] : cases) {
    testing::internal::CaptureStdout();
    const output_status status = write_pgm(path.c_str(), 1, 1, 1, &pixel);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the writer never prints";
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(write_failure_text(path.c_str(), status),
              "Cannot write output file " + path.string() + ": " + reason + "\n");
  }
  EXPECT_TRUE(fs::is_directory(in_directory));
  // Covers both failures at once: no partial output or helper file remains, and the missing
  // directory was not created.
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"taken.pgm"});
}

// A write that runs out of room, as on a full disk: the file size limit makes it fail.
TEST(WritePgm, AWriteThatRunsOutOfRoomKeepsTheOldFile) {
  temp_dir dir;
  const auto path = dir.path / "out.pgm";
  write_file(path, "old");
  // 65536 bytes, one for each pixel of 256 x 256, and so far beyond the limit of 1000 that the
  // write must fail partway.
  const std::vector<std::uint8_t> pixels(1 << 16, 7);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit is lowered. The hard limit keeps its value, so the process may raise the
  // soft one again without special rights.
  small.rlim_cur = 1000;
  // By default this signal ends the process. Once it is ignored, the write returns an error
  // instead, the one whose text is "File too large".
  std::signal(SIGXFSZ, SIG_IGN);
  testing::internal::CaptureStdout();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const output_status status = write_pgm(path.c_str(), 256, 256, 1, pixels.data());
  // The limit holds for every file the process writes, the test's own output included, so it is
  // lifted before anything else happens.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(write_failure_text(path.c_str(), status),
            "Cannot write output file " + path.string() + ": File too large\n");
  EXPECT_FALSE(status.ok());
  // The old content must survive in full, so the target may not be truncated before the new data
  // is known to be written.
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"out.pgm"});
}

// Two-byte samples, most significant first, whichever form the file has; the raster is held in
// that byte order.
struct wide_case {
  const char* name;
  std::string bytes;
  int width;
  int height;
  int maxval;
  // Values as numbers, not bytes, so that the raw and plain forms can be compared in the same way.
  std::vector<int> samples;
  pgm_read status = pgm_read::complete;
};

void PrintTo(const wide_case& c, std::ostream* os) { *os << c.name; }

class SixteenBit : public testing::TestWithParam<wide_case> {};

TEST_P(SixteenBit, ReadsTwoBytesASample) {
  const wide_case& c = GetParam();
  pgm_image image;
  EXPECT_EQ(parse(c.bytes, &image), c.status);
  EXPECT_EQ(image.width, c.width);
  EXPECT_EQ(image.height, c.height);
  EXPECT_EQ(image.maxval, c.maxval);
  // Depends on the maximum grey value and not on the samples: 255 and below take one byte, 256 and
  // above take two.
  EXPECT_EQ(image.sample_bytes, 2);
  std::vector<int> got;
  // Steps by pairs, and the condition asks for both bytes before load_sample16 reads them, so an
  // empty raster simply gives no samples.
  for (std::size_t i = 0; i + 1 < image.pixels.size(); i += 2) {
    got.push_back(static_cast<int>(load_sample16(&image.pixels[i])));
  }
  EXPECT_EQ(got, c.samples);
}

// Takes numbers so that zero bytes can stand in the middle, where a string literal would end.
std::string bytes_of(std::initializer_list<int> v) {
  std::string s;
  for (const int b : v) s += static_cast<char>(b);
  return s;
}

// The high byte comes first: 01 00 is 256 and 0f ff is 4095. Raw samples above the maximum are
// kept, as 65534 under a maximum of 1000. When the file ends in the middle of a sample that half
// is dropped: 01 02 03 gives 0x0102 and then zeros, not 0x0300. Plain samples end up in the same
// byte order as raw ones.
INSTANTIATE_TEST_SUITE_P(
    Files, SixteenBit,
    testing::Values(
        wide_case{"Maxval256",
                  "P5\n2 1\n256\n" + bytes_of({0x01, 0x00, 0x00, 0xff}),
                  2,
                  1,
                  256,
                  {256, 255}},
        wide_case{"Maxval4095OddSize",
                  "P5 3 3 4095\n" +
                      bytes_of({0x0f, 0xff, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0x08, 0x00}),
                  3,
                  3,
                  4095,
                  {4095, 1, 2, 3, 4, 5, 6, 7, 2048}},
        wide_case{"Maxval65535",
                  "P5\n2 1\n65535\n" + bytes_of({0xff, 0xff, 0x12, 0x34}),
                  2,
                  1,
                  65535,
                  {65535, 0x1234}},
        wide_case{"AboveMaxvalUsedAsIs",
                  "P5 2 1 1000 " + bytes_of({0xff, 0xfe, 0x03, 0xe9}),
                  2,
                  1,
                  1000,
                  {65534, 1001}},
        wide_case{"AllAboveOneThousand",
                  "P5 1 3 65535 " + bytes_of({0x07, 0xd0, 0x0b, 0xb8, 0x03, 0xe9}),
                  1,
                  3,
                  65535,
                  {2000, 3000, 1001}},
        wide_case{"Plain", "P2\n3 1\n65535\n65535 0 256\n", 3, 1, 65535, {65535, 0, 256}},
        wide_case{"PlainMaxval256", "P2 2 2 256 256 255 # c\n 1 0", 2, 2, 256, {256, 255, 1, 0}},
        wide_case{"ShortWhole",
                  "P5 3 1 65535 " + bytes_of({0x01, 0x02}),
                  3,
                  1,
                  65535,
                  {0x0102, 0, 0},
                  pgm_read::short_raster},
        wide_case{"ShortHalfSampleIsMissing",
                  "P5 3 1 65535 " + bytes_of({0x01, 0x02, 0x03}),
                  3,
                  1,
                  65535,
                  {0x0102, 0, 0},
                  pgm_read::short_raster},
        wide_case{
            "PlainShort", "P2 3 1 4095 4095", 3, 1, 4095, {4095, 0, 0}, pgm_read::short_raster}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParsePgmSize, AsksWithTheSampleSize) {
  std::vector<int> asked;
  // Refuses each time, so a header alone is enough input. The list of answers also shows that the
  // check is asked once for each file.
  const auto note = [&](int /*width*/, int /*height*/, int sample_bytes) {
    asked.push_back(sample_bytes);
    return false;
  };
  for (const std::string header : {"P5 1 1 255 ", "P5 1 1 256 ", "P2 1 1 65535 "}) {
    pgm_image image;
    EXPECT_EQ(parse(header, &image, note), pgm_read::too_large);
  }
  EXPECT_EQ(asked, (std::vector<int>{1, 2, 2}));
}

TEST(WritePgm16, WritesBigEndianSamplesUnderMaxval65535) {
  temp_dir dir;
  const auto path = (dir.path / "out.pgm").string();
  // Two samples, 65535 and 1, already with the high byte first. The writer takes them in that
  // order, and the file and the image read back hold the same four bytes.
  const std::uint8_t samples[4] = {0xff, 0xff, 0x00, 0x01};
  ASSERT_TRUE(write_pgm(path.c_str(), 2, 1, 2, samples).ok());
  // 13 bytes of header and 4 of samples. The length has to be given because of the zero byte among
  // them.
  EXPECT_EQ(read_file(path), std::string("P5\n2 1\n65535\n\xff\xff\x00\x01", 17));
  const loaded r = load(path);
  EXPECT_EQ(r.status, pgm_read::complete);
  EXPECT_EQ(r.pixels, std::vector<std::uint8_t>(samples, samples + 4));
}

// Where the raster starts, for a reader that reads it by offset: right after the one character
// that ends the header, or after the line end of a comment glued to the maximum grey value.
TEST(ParsePgm, GivesTheRastersOffset) {
  // In the second case the comment line counts too: 7 + 11 = 18. In the third the header is 10
  // bytes up to the grey value, 4 of comment and the CR, which makes 15 and leaves the LF as the
  // first pixel.
  const std::pair<std::string, std::size_t> cases[] = {
      {"P5\n4 3\n255\n" + twelve, 11},
      {"# lead\nP5 4 3 255 " + twelve, 18},
      {"P5\n4 3\n255#x y\r\n" + twelve, 15},
      {"P5\n2 1\n65535\n" + std::string("\x01\x02\x03\x04", 4), 13},
      {"P2 4 3 255\n" + twelve_plain, 11},
  };
  for (const auto& [bytes, offset] : cases) {
    pgm_image image;
    EXPECT_EQ(parse(bytes, &image), pgm_read::complete) << bytes;
    EXPECT_EQ(image.raster_offset, offset) << bytes;
  }
}

TEST(ParsePgm, AnEmptySizeCheckIsRefusedBeforeReading) {
  pgm_image image;
  EXPECT_THROW(parse("P5 1 1 255 \x07", &image, pgm_size_check{}), std::invalid_argument);
  // No such file exists, so the exception has to come before the attempt to open it; otherwise
  // this would be a cannot_read status.
  EXPECT_THROW(read_pgm("/nonexistent.pgm", pgm_size_check{}, &image), std::invalid_argument);
}

// A refusal leaves the caller's image as it was and says why in the status alone.
TEST(ReadPgm, AStatusCarriesTheDetailAndTheImageIsLeftAlone) {
  const temp_dir dir;
  const auto file = [&](const char* name, const std::string& bytes) {
    std::string p = (dir.path / name).string();
    write_file(p, bytes);
    return p;
  };
  struct refusal {
    std::string path;
    pgm_status want;
  };
  // Only the fields given here differ from the defaults, and the loop checks the others as well.
  // An invalid header carries its reason but no size, even though the width of 4 was good; a
  // refusal for size carries both numbers for the message. In plain.pgm the sample 10 is above the
  // maximum of 9.
  const refusal cases[] = {
      {(dir.path / "absent.pgm").string(), {pgm_read::cannot_read, ENOENT}},
      {dir.path.string(), {pgm_read::cannot_read, EISDIR}},
      {file("p6.pgm", "P6 1 1 255\n\x01\x02\x03"), {pgm_read::not_pgm}},
      {file("h.pgm", "P5 4 0 255\n"), {pgm_read::invalid_header, 0, "height out of range"}},
      {file("big.pgm", "P5 3000 2000 255\n"), {pgm_read::too_large, 0, "", 3000, 2000}},
      {file("plain.pgm", "P2 1 1 9 10"), {pgm_read::invalid_raster}},
  };
  const auto small = [](int w, int h, int /*sample_bytes*/) { return w * h < 1000; };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.path);
    pgm_image image;
    // Marks the caller's image with values the reader would not produce from these files, so that
    // any change made before the refusal is caught below.
    image.width = -7;
    image.maxval = -7;
    image.pixels = {42};
    const pgm_status got = read_pgm(c.path.c_str(), small, &image);
    EXPECT_EQ(got.kind, c.want.kind);
    EXPECT_EQ(got.error, c.want.error);
    EXPECT_STREQ(got.reason, c.want.reason);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
    EXPECT_EQ(image.width, -7);
    EXPECT_EQ(image.maxval, -7);
    EXPECT_EQ(image.pixels, std::vector<std::uint8_t>{42});
  }
}

}  // namespace
