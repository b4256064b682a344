#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "memory.h"
#include "run.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

const std::string exe = GRADSOLVE_EXE;
const fs::path source_dir = GRADSOLVE_SOURCE_DIR;

TEST(WrapToByte, TruncatesAndKeepsTheLowEightBits) {
  const std::pair<float, int> cases[] = {
      {0.0f, 0},
      {0.7f, 0},
      {-0.7f, 0},
      {3.9f, 3},
      {4.9999995f, 4},
      {-1.0f, 255},
      {-2.5f, 254},
      {255.0f, 255},
      {255.99f, 255},
      {256.0f, 0},
      {300.0f, 44},
      {-256.0f, 0},
      {1e18f, static_cast<int>(static_cast<long long>(1e18f) & 255)},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(wrap_to_byte(v), want) << v;
}

TEST(WrapToByte, ValuesNoSixtyFourBitIntegerHoldsGiveZero) {
  for (float v : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                  -std::numeric_limits<float>::infinity(), 1e30f, -1e30f, 0x1p63f}) {
    EXPECT_EQ(wrap_to_byte(v), 0) << v;
  }
}

TEST(RunMemory, HugeSizesSaturateInsteadOfWrapping) {
  EXPECT_EQ(run_bytes(INT_MAX, INT_MAX), SIZE_MAX);
  EXPECT_EQ(run_bytes(INT_MAX, 1 << 30), SIZE_MAX);
  EXPECT_FALSE(run_fits_in_memory(INT_MAX, INT_MAX));
  EXPECT_FALSE(run_fits_in_memory(1000000, 1000000));
  EXPECT_TRUE(run_fits_in_memory(512, 512));
  EXPECT_LT(run_bytes(512, 512), physical_memory_bytes());
}

// The program run the way a user runs it: in its own working directory, input elsewhere.
class Program : public testing::Test {
 protected:
  temp_dir work;
  temp_dir inputs;

  run_result run(const std::vector<std::string>& args, const run_options& options = {}) {
    return run_program(exe, args, work.path, options);
  }

  fs::path input(const std::string& name, const std::string& bytes) {
    fs::path p = inputs.path / name;
    write_file(p, bytes);
    return p;
  }

  std::vector<std::string> work_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work.path)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

std::string report(const std::string& path, int h, int w, const std::string& minimum,
                   const std::string& mse) {
  const std::string separator = "===========================\n";
  std::string r = separator;
  r += "Input image " + path + "\n";
  r += "Height = " + std::to_string(h) + ", Width = " + std::to_string(w) + "\n";
  r += separator;
  r += "Minimum value of image = " + minimum + "\n";
  r += "Calculating Gradients...\n";
  r += "Solving Poisson Equation...\n";
  r += separator;
  r += "Mean square error = " + mse + "\n";
  r += "Writing reconstructed image Reconstructed.pgm\n";
  r += "Writing Error image between input and reconstructed image Error.pgm\n";
  return r;
}

const std::string usage = "Usage: GradSolve <filename.pgm>\n";

TEST_F(Program, ConstantImageRebuildsToZeros) {
  const fs::path in = input("seven.pgm", pgm_bytes(4, 3, std::vector<std::uint8_t>(12, 7)));
  const run_result r = run({in.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, report(in.string(), 3, 4, "7.000000", "0.000000"));
  EXPECT_EQ(r.err, "");
  const std::string zeros = pgm_bytes(4, 3, std::vector<std::uint8_t>(12, 0));
  EXPECT_EQ(read_file(work.path / "Reconstructed.pgm"), zeros);
  EXPECT_EQ(read_file(work.path / "Error.pgm"), zeros);
}

TEST_F(Program, SizeLineGivesHeightFirst) {
  const fs::path in =
      input("wide.pgm", pgm_bytes(640, 480, std::vector<std::uint8_t>(std::size_t{640} * 480, 1)));
  const run_result r = run({in.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Height = 480, Width = 640\n"), std::string::npos);
}

TEST_F(Program, OnePixelImage) {
  const fs::path in = input("one.pgm", pgm_bytes(1, 1, {200}));
  const run_result r = run({in.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, report(in.string(), 1, 1, "200.000000", "0.000000"));
  EXPECT_EQ(read_file(work.path / "Reconstructed.pgm"), pgm_bytes(1, 1, {0}));
}

// Photographs come back exactly: the round trip errs by far less than one grey level, and the
// shifted values land on or just above the input's levels.
TEST_F(Program, PhotographsComeBackExactly) {
  const std::pair<fs::path, std::pair<int, int>> photos[] = {
      {source_dir / "examples" / "astronaut.pgm", {512, 512}},
      {source_dir / "tests" / "data" / "astronaut_301x207.pgm", {207, 301}},
  };
  for (const auto& [path, size] : photos) {
    const run_result r = run({path.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, report(path.string(), size.first, size.second, "0.000000", "0.000000"));
    EXPECT_EQ(read_file(work.path / "Reconstructed.pgm"), read_file(path)) << path;
    const std::size_t n = static_cast<std::size_t>(size.first) * size.second;
    EXPECT_EQ(read_file(work.path / "Error.pgm"),
              pgm_bytes(size.second, size.first, std::vector<std::uint8_t>(n, 0)));
  }
}

// Single rows, single columns and odd shapes take the edge paths of the gradient and solve
// passes. Each comes back within a fraction of a grey level: the error image is all zeros and
// every rebuilt byte is its input level above the minimum, or one less where the value landed
// just below it.
TEST_F(Program, NarrowAndOddShapesRoundTrip) {
  const std::pair<int, int> shapes[] = {{1, 9}, {9, 1}, {2, 5}, {5, 2}, {7, 3}, {3, 7}, {1, 2}};
  for (const auto& [w, h] : shapes) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    std::vector<std::uint8_t> pixels(n);
    for (std::size_t i = 0; i < n; ++i) pixels[i] = static_cast<std::uint8_t>(20 + (i * 37) % 200);
    const std::uint8_t lowest = *std::min_element(pixels.begin(), pixels.end());
    const fs::path in = input("shape.pgm", pgm_bytes(w, h, pixels));
    const run_result r = run({in.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, report(in.string(), h, w, std::to_string(lowest) + ".000000", "0.000000"));
    EXPECT_EQ(read_file(work.path / "Error.pgm"), pgm_bytes(w, h, std::vector<std::uint8_t>(n, 0)));
    const std::string rebuilt = read_file(work.path / "Reconstructed.pgm");
    const std::string header = pgm_bytes(w, h, {});
    ASSERT_EQ(rebuilt.size(), header.size() + n);
    for (std::size_t i = 0; i < n; ++i) {
      const int want = pixels[i] - lowest;
      const int got = static_cast<std::uint8_t>(rebuilt[header.size() + i]);
      EXPECT_TRUE(got == want || got == want - 1)
          << "pixel " << i << ": " << got << " for " << want;
    }
  }
}

TEST_F(Program, ReplacesExistingOutputs) {
  write_file(work.path / "Reconstructed.pgm", std::string(100000, 'x'));
  write_file(work.path / "Error.pgm", "old");
  const fs::path in = input("two.pgm", pgm_bytes(2, 1, {3, 5}));
  EXPECT_EQ(run({in.string()}).status, 0);
  EXPECT_EQ(read_file(work.path / "Reconstructed.pgm"), pgm_bytes(2, 1, {0, 2}));
  EXPECT_EQ(read_file(work.path / "Error.pgm"), pgm_bytes(2, 1, {0, 0}));
}

TEST_F(Program, UsageAndHelp) {
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{}, 2}, {{"-h"}, 0}, {{"--help"}, 0}, {{"--help", "more"}, 0}};
  for (const auto& [args, status] : cases) {
    const run_result r = run(args);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(work_files().empty());
}

// Every refusal, as the user sees it: one line, status 1, and nothing written or touched.
TEST_F(Program, RefusedInputsWriteNothing) {
  write_file(work.path / "Reconstructed.pgm", "keep me");
  const std::string missing = (inputs.path / "absent.pgm").string();
  const std::string dir = inputs.path.string();
  const auto file = [this](const std::string& name, const std::string& bytes) {
    return input(name, bytes).string();
  };
  const std::string p6 = file("colour.pgm", "P6\n1 1\n255\n\x01\x02\x03");
  const std::string empty = file("empty.pgm", "");
  const std::string word = file("word.pgm", std::string(300, 'P') + " 1 1 255\n\x07");
  const std::string glued = file("glued.pgm", "P5\n4x3\n255\n" + std::string(12, '\0'));
  const std::string zero = file("zero.pgm", "P5\n0 3\n255\n");
  const std::string open_comment = file("comment.pgm", "P5\n4 3\n# no end");
  const std::string maxval0 = file("maxval0.pgm", "P5 1 1 0\n\x07");
  const std::string deep = file("deep.pgm", "P5 1 1 65535\n\x01\x02");
  const std::string huge = file("huge.pgm", "P5\n1000000 1000000\n255\n");
  const std::string widest = file("widest.pgm", "P5 2147483647 2147483647 255\n");
  const std::string plain = file("plain.pgm", "P2 2 1 255\n3 256\n");
  const std::pair<std::string, std::string> cases[] = {
      {missing, "Cannot read input file " + missing + "\n"},
      {dir, "Cannot read input file " + dir + "\n"},
      {"/proc/self/mem", "Cannot read input file /proc/self/mem\n"},
      {p6, p6 + " is not a PGM image\n"},
      {empty, empty + " is not a PGM image\n"},
      {word, word + " is not a PGM image\n"},
      {glued, glued + " has an invalid PGM header: width is not a number\n"},
      {zero, zero + " has an invalid PGM header: width out of range\n"},
      {open_comment, open_comment + " has an invalid PGM header: missing maximum grey value\n"},
      {maxval0, maxval0 + " has an invalid PGM header: maximum grey value out of range\n"},
      {deep, deep + " has 16-bit samples, which GradSolve does not read\n"},
      {huge, huge + " is too large: 1000000 x 1000000 pixels\n"},
      {widest, widest + " is too large: 2147483647 x 2147483647 pixels\n"},
      {plain, plain + " has an invalid PGM raster\n"},
  };
  for (const auto& [path, line] : cases) {
    const run_result r = run({path});
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_EQ(r.out, line);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(work_files(), std::vector<std::string>{"Reconstructed.pgm"});
  EXPECT_EQ(read_file(work.path / "Reconstructed.pgm"), "keep me");
}

// Under AddressSanitizer the address space limit would stop the sanitizer itself.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif

// The address space limit is one the size check reads: the run is refused before it starts.
TEST_F(Program, AnAddressSpaceLimitRefusesTheRunUpFront) {
  if (address_sanitizer) GTEST_SKIP() << "address space limits and AddressSanitizer do not mix";
  const fs::path in =
      input("big.pgm", pgm_bytes(2000, 2000, std::vector<std::uint8_t>(4000000, 3)));
  run_options limited;
  limited.address_space_limit = 64L << 20;
  const run_result r = run({in.string()}, limited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, in.string() + " is too large: 2000 x 2000 pixels\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(work_files().empty());
}

// With /proc hidden the check cannot read the limit and leaves it out; the allocation that
// then fails is reported after the report lines already printed.
TEST_F(Program, AnAllocationThatFailsIsReported) {
  if (address_sanitizer) GTEST_SKIP() << "address space limits and AddressSanitizer do not mix";
  const fs::path in =
      input("big.pgm", pgm_bytes(2000, 2000, std::vector<std::uint8_t>(4000000, 3)));
  run_options limited;
  limited.address_space_limit = 64L << 20;
  limited.hide_proc = true;
  const run_result r = run({in.string()}, limited);
  if (r.status == setup_refused) GTEST_SKIP() << "cannot give the run an empty /proc (needs root)";
  EXPECT_EQ(r.status, 1);
  const std::string line = "Not enough memory for a 2000 x 2000 image\n";
  ASSERT_GE(r.out.size(), line.size());
  EXPECT_EQ(r.out.substr(r.out.size() - line.size()), line);
  EXPECT_EQ(r.out.rfind("===========================\nInput image " + in.string(), 0), 0u);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(work_files().empty());
}

TEST_F(Program, ReadsPlainImages) {
  const fs::path in = input("plain.pgm", "P2\n# hand-made\n3 2\n15\n 1 2 3\n4 5 15\n");
  const run_result r = run({in.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, report(in.string(), 2, 3, "1.000000", "0.000000"));
  EXPECT_EQ(read_file(work.path / "Reconstructed.pgm"), pgm_bytes(3, 2, {0, 1, 2, 3, 4, 14}));
}

// Standard input is a pipe: nothing can be sought or sized, and reads come in pieces.
TEST_F(Program, ReadsFromAPipe) {
  const fs::path photo = source_dir / "examples" / "astronaut.pgm";
  run_options piped;
  piped.input = read_file(photo);
  run_result r = run({"/dev/stdin"}, piped);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, report("/dev/stdin", 512, 512, "0.000000", "0.000000"));
  EXPECT_EQ(read_file(work.path / "Reconstructed.pgm"), piped.input);

  fs::remove(work.path / "Reconstructed.pgm");
  fs::remove(work.path / "Error.pgm");
  piped.input = "P6\n1 1\n255\n\x01\x02\x03";
  r = run({"/dev/stdin"}, piped);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "/dev/stdin is not a PGM image\n");
  EXPECT_TRUE(work_files().empty());
}

TEST_F(Program, ShortRasterCompletesTheRunAndFails) {
  const fs::path in = input("short.pgm", "P5\n3 2\n255\n\x04\x04\x04\x04");
  const run_result r = run({in.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            in.string() + " missing data\n" + report(in.string(), 2, 3, "0.000000", "0.000000"));
  EXPECT_EQ(read_file(work.path / "Reconstructed.pgm"), pgm_bytes(3, 2, {4, 4, 4, 4, 0, 0}));
  EXPECT_EQ(read_file(work.path / "Error.pgm"), pgm_bytes(3, 2, {0, 0, 0, 0, 0, 0}));
}

TEST_F(Program, LongPathIsPrintedInFull) {
  fs::path dir = inputs.path;
  for (int i = 0; i < 5; ++i) dir /= std::string(60, static_cast<char>('a' + i));
  fs::create_directories(dir);
  const fs::path in = dir / "long.pgm";
  write_file(in, pgm_bytes(2, 2, {1, 2, 3, 4}));
  ASSERT_GT(in.string().size(), 300u);
  const run_result r = run({in.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, report(in.string(), 2, 2, "1.000000", "0.000000"));
}

TEST_F(Program, UnwritableWorkingDirectory) {
  const fs::path in = input("img.pgm", pgm_bytes(2, 2, {1, 2, 3, 4}));
  const run_result r = run_program(exe, {in.string()}, "/proc");
  EXPECT_EQ(r.status, 1);
  std::string want = report(in.string(), 2, 2, "1.000000", "0.000000");
  want.insert(want.find("Writing Error"), "Cannot write output file Reconstructed.pgm\n");
  want += "Cannot write output file Error.pgm\n";
  EXPECT_EQ(r.out, want);
}

// As on a full disk: every write beyond the file size limit fails.
TEST_F(Program, AFailedWriteLeavesTheExistingOutputAsItWas) {
  write_file(work.path / "Reconstructed.pgm", "keep me");
  const fs::path in = input("img.pgm", pgm_bytes(64, 64, std::vector<std::uint8_t>(4096, 5)));
  run_options limited;
  limited.file_size_limit = 1000;
  const run_result r = run({in.string()}, limited);
  EXPECT_EQ(r.status, 1);
  std::string want = report(in.string(), 64, 64, "5.000000", "0.000000");
  want.insert(want.find("Writing Error"), "Cannot write output file Reconstructed.pgm\n");
  want += "Cannot write output file Error.pgm\n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(work_files(), std::vector<std::string>{"Reconstructed.pgm"});
  EXPECT_EQ(read_file(work.path / "Reconstructed.pgm"), "keep me");
}

TEST_F(Program, NewOutputsFollowTheUmask) {
  const fs::path in = input("img.pgm", pgm_bytes(2, 2, {1, 2, 3, 4}));
  run_options masked;
  masked.umask = 027;
  EXPECT_EQ(run({in.string()}, masked).status, 0);
  for (const char* name : {"Reconstructed.pgm", "Error.pgm"}) {
    EXPECT_EQ(fs::status(work.path / name).permissions(), fs::perms(0640)) << name;
  }
}

TEST_F(Program, ErrorImageIsWrittenWhenTheReconstructionCannotBe) {
  fs::create_directory(work.path / "Reconstructed.pgm");
  const fs::path in = input("img.pgm", pgm_bytes(2, 2, {1, 2, 3, 4}));
  const run_result r = run({in.string()});
  EXPECT_EQ(r.status, 1);
  std::string want = report(in.string(), 2, 2, "1.000000", "0.000000");
  want.insert(want.find("Writing Error"), "Cannot write output file Reconstructed.pgm\n");
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(read_file(work.path / "Error.pgm"), pgm_bytes(2, 2, {0, 0, 0, 0}));
  EXPECT_TRUE(fs::is_directory(work.path / "Reconstructed.pgm"));
  EXPECT_EQ(work_files(), (std::vector<std::string>{"Error.pgm", "Reconstructed.pgm"}));
}

}  // namespace
