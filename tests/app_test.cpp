#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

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

// The program run the way a user runs it: in its own working directory, input elsewhere.
class Program : public testing::Test {
 protected:
  temp_dir work;
  temp_dir inputs;

  run_result run(const std::vector<std::string>& args) { return run_program(exe, args, work.path); }

  fs::path input(const std::string& name, const std::string& bytes) {
    const fs::path p = inputs.path / name;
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
  return "===========================\n"
         "Input image " +
         path +
         "\n"
         "Height = " +
         std::to_string(h) + ", Width = " + std::to_string(w) +
         "\n"
         "===========================\n"
         "Minimum value of image = " +
         minimum +
         "\n"
         "Calculating Gradients...\n"
         "Solving Poisson Equation...\n"
         "===========================\n"
         "Mean square error = " +
         mse +
         "\n"
         "Writing reconstructed image Reconstructed.pgm\n"
         "Writing Error image between input and reconstructed image Error.pgm\n";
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
      input("wide.pgm", pgm_bytes(640, 480, std::vector<std::uint8_t>(640 * 480, 1)));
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

TEST_F(Program, RefusedInputsWriteNothing) {
  write_file(work.path / "Reconstructed.pgm", "keep me");
  const std::string missing = (inputs.path / "absent.pgm").string();
  const std::string bad = input("bad.pgm", "P5\n4x3\n255\n" + std::string(12, '\0')).string();
  const std::string zero = input("zero.pgm", "P5\n0 3\n255\n").string();
  const std::pair<std::string, std::string> cases[] = {
      {missing, "Cannot read input file " + missing + "\n"},
      {inputs.path.string(), "Cannot read input file " + inputs.path.string() + "\n"},
      {bad, bad + " has an invalid PGM header\n"},
      {zero, zero + " has an invalid PGM header\n"},
  };
  for (const auto& [path, line] : cases) {
    const run_result r = run({path});
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_EQ(r.out, line);
  }
  EXPECT_EQ(work_files(), std::vector<std::string>{"Reconstructed.pgm"});
  EXPECT_EQ(read_file(work.path / "Reconstructed.pgm"), "keep me");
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

TEST_F(Program, ErrorImageIsWrittenWhenTheReconstructionCannotBe) {
  fs::create_directory(work.path / "Reconstructed.pgm");
  const fs::path in = input("img.pgm", pgm_bytes(2, 2, {1, 2, 3, 4}));
  const run_result r = run({in.string()});
  EXPECT_EQ(r.status, 1);
  std::string want = report(in.string(), 2, 2, "1.000000", "0.000000");
  want.insert(want.find("Writing Error"), "Cannot write output file Reconstructed.pgm\n");
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(read_file(work.path / "Error.pgm"), pgm_bytes(2, 2, {0, 0, 0, 0}));
}

}  // namespace
