#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "app/workspace.h"
#include "editing/clone.h"
#include "netpbm/outputs.h"
#include "netpbm/pfm.h"
#include "outofcore/working_set.h"
#include "parallel/parallel_for.h"
#include "platform/memory.h"
#include "roundtrip/convert.h"
#include "roundtrip/gradient_solve.h"
#include "solver/gradients.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

const std::string exe = GRADSOLVE_EXE;
const fs::path source_dir = GRADSOLVE_SOURCE_DIR;

TEST(RunMemory, HugeSizesSaturateInsteadOfWrapping) {
  for (const run_kind kind : {run_kind::image8, run_kind::image16, run_kind::gradients}) {
    EXPECT_EQ(run_bytes({kind, INT_MAX, INT_MAX, 1, true}), SIZE_MAX);
    EXPECT_EQ(run_bytes({kind, INT_MAX, 1 << 30, 1, false}), SIZE_MAX);
    EXPECT_FALSE(weigh_run({kind, INT_MAX, INT_MAX, 1, false}).fits);
    EXPECT_FALSE(weigh_run({kind, 1000000, 1000000, 1, false}).fits);
    EXPECT_TRUE(weigh_run({kind, 512, 512, 1, true}).fits);
    EXPECT_LT(run_bytes({kind, 512, 512, 1, true}), physical_memory_bytes());
  }
}

// A refusal names the limit that refuses: what the table sums against what the platform leaves.
TEST(RunMemory, ARefusalGivesTheNeedAndWhatIsAvailable) {
  const run_shape huge{run_kind::image8, 1000000, 1000000, 1, false};
  const memory_verdict v = weigh_run(huge);
  EXPECT_FALSE(v.fits);
  EXPECT_EQ(v.needed, run_bytes(huge));
  EXPECT_LT(v.available, v.needed);
  EXPECT_LE(v.available, physical_memory_bytes());
  EXPECT_EQ(weigh_run({run_kind::image8, INT_MAX, INT_MAX, 1, false}).needed, SIZE_MAX);
  EXPECT_FALSE(weigh_run({run_kind::image8, 0, 5, 1, false}).fits);
}

// The table is the memory check's whole count: per pixel, the 8-bit run holds its raster, the
// error samples and the double plane whose rows hold both float planes at the end (10 bytes,
// with or without --float), the 16-bit run 12, the gradient run the plane alone (8) when it reads
// its files again for the residual and both fields too (16) when it keeps them; beyond that only
// a few rows a worker, the solver's plan and, for PFM output, a row list a file.
TEST(RunMemory, CountsTenBytesAPixelAndAFewRowsAWorker) {
  const int w = 300;
  const int h = 200;
  const std::size_t n = std::size_t{w} * h;
  const std::size_t rows = pfm_piece_count(h) * sizeof(output_piece);
  struct shape_case {
    run_shape shape;
    std::size_t per_pixel;
    std::size_t pfm_rows;
  } const cases[] = {
      {{run_kind::image8, w, h, 1, false}, 10, 0},
      {{run_kind::image8, w, h, 1, true}, 10, 2 * rows},
      {{run_kind::image16, w, h, 1, false}, 12, 0},
      {{run_kind::image16, w, h, 3, true}, 12, 2 * rows},
      {{run_kind::gradients, w, h, 1, false, false}, 8, rows},
      {{run_kind::gradients, w, h, 1, false, true}, 16, rows},
  };
  for (const shape_case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.shape.kind));
    const int threads = c.shape.threads;
    // The solver's own work beyond its plane, and eight float rows a worker for the divergence's
    // and the reread's rows.
    const std::size_t solver_beyond_plane = solver_work_bytes(w, h, threads) - 8 * n;
    const std::size_t worker_rows = 8 * std::size_t{w} * sizeof(float) * threads + (1 << 20);
    const std::size_t bytes = run_bytes(c.shape);
    EXPECT_GE(bytes, c.per_pixel * n + c.pfm_rows);
    EXPECT_LE(bytes, c.per_pixel * n + c.pfm_rows + solver_beyond_plane + worker_rows);
    EXPECT_EQ(find_buffer(run_workspace(c.shape), buffer_name::work_plane).count, n);
  }
  // What the table does not list for the caller to make, at its element type, cannot be made.
  const workspace gradients = run_workspace({run_kind::gradients, w, h, 1, false});
  const workspace image8 = run_workspace({run_kind::image8, w, h, 1, false});
  EXPECT_THROW(allocate<std::uint8_t>(gradients, buffer_name::input_samples), std::logic_error);
  EXPECT_THROW(allocate<float>(gradients, buffer_name::gx_field), std::logic_error) << "rereads";
  EXPECT_THROW(allocate<std::uint16_t>(image8, buffer_name::error_samples), std::logic_error);
  EXPECT_THROW(allocate<std::byte>(image8, buffer_name::solve_plan), std::logic_error);
  EXPECT_THROW(allocate<double>(image8, buffer_name::row_scratch), std::logic_error)
      << "the driver's";
  EXPECT_THROW(allocate<output_piece>(image8, buffer_name::pfm_pieces), std::logic_error);
  EXPECT_NO_THROW(allocate<std::uint8_t>(image8, buffer_name::error_samples));
  EXPECT_NO_THROW(allocate<double>(image8, buffer_name::row_scratch, made_by::driver));
}

// The per-chunk buffers grow with the thread count and nothing else does.
TEST(RunMemory, CountsEveryChunksScratch) {
  const int w = 300;
  const int h = 200;
  for (const run_kind kind : {run_kind::image8, run_kind::gradients}) {
    std::size_t before = run_bytes({kind, w, h, 1, false});
    for (const int threads : {2, 7}) {
      const std::size_t bytes = run_bytes({kind, w, h, threads, false});
      EXPECT_GT(bytes, before);
      EXPECT_LT(bytes - before, solver_work_bytes(w, h, threads) + 8 * std::size_t{w} * threads);
      before = bytes;
    }
  }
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

  std::vector<std::string> work_files() const { return names_in(work.path); }

  // An output of an earlier run, which a run that fails must leave as it is.
  void keep(const std::string& name) { write_file(work.path / name, "keep me"); }

  // Whether that output is all the working directory holds, as it was.
  testing::AssertionResult kept_alone(const std::string& name) const {
    if (work_files() != std::vector<std::string>{name}) {
      testing::AssertionResult r = testing::AssertionFailure() << "the working directory holds";
      for (const std::string& file : work_files()) r << " " << file;
      return r;
    }
    if (read_file(work.path / name) != "keep me") {
      return testing::AssertionFailure() << name << " is not as it was";
    }
    return testing::AssertionSuccess();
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

// The report of a --float run.
std::string with_float_lines(std::string r) {
  r += "Writing reconstructed image Reconstructed.pfm\n";
  r += "Writing Error image between input and reconstructed image Error.pfm\n";
  return r;
}

// A report with each output's failure after its "Writing" line: reasons holds the system's
// words for each output in the order they are written, an empty one for a file written.
std::string with_failed_writes(const std::string& r, const std::vector<std::string>& reasons) {
  std::string out;
  std::size_t output = 0;
  for (std::size_t at = 0; at < r.size();) {
    const std::size_t end = std::min(r.find('\n', at), r.size() - 1) + 1;
    const std::string line = r.substr(at, end - at);
    out += line;
    at = end;
    if (line.rfind("Writing ", 0) != 0) continue;
    // The file's name ends the line.
    std::string name = line.substr(line.rfind(' ') + 1);
    name.pop_back();
    const std::string& reason = reasons.at(output++);
    if (reason.empty()) continue;
    out += "Cannot write output file ";
    out += name;
    out += ": ";
    out += reason;
    out += "\n";
  }
  EXPECT_EQ(output, reasons.size()) << "outputs in the report";
  return out;
}

const std::string usage = "Usage: GradSolve <filename.pgm>\n";

// Two-byte samples as a binary PGM holds them, high byte first.
std::string big_endian_samples(const std::vector<int>& samples) {
  std::string s;
  for (const int v : samples) {
    s += static_cast<char>((v >> 8) & 0xff);
    s += static_cast<char>(v & 0xff);
  }
  return s;
}

// The bytes of a binary PGM of two-byte samples under maximum grey value 65535.
std::string pgm16_bytes(int width, int height, const std::vector<int>& samples) {
  return "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n65535\n" +
         big_endian_samples(samples);
}

// Small inputs and all a run gives for each: its status, its standard output (the line before
// the report, then the report) and both files.
TEST_F(Program, SmallImagesGiveTheirStatusReportAndFiles) {
  struct image_case {
    const char* name;
    std::string bytes;
    int status;
    std::string before_report;  // after the input's path
    int height;
    int width;
    const char* minimum;
    std::string reconstructed;
    std::string error;
  };
  const image_case cases[] = {
      {"seven.pgm", pgm_bytes(4, 3, std::vector<std::uint8_t>(12, 7)), 0, "", 3, 4, "7.000000",
       pgm_bytes(4, 3, std::vector<std::uint8_t>(12, 0)),
       pgm_bytes(4, 3, std::vector<std::uint8_t>(12, 0))},
      {"one.pgm", pgm_bytes(1, 1, {200}), 0, "", 1, 1, "200.000000", pgm_bytes(1, 1, {0}),
       pgm_bytes(1, 1, {0})},
      {"plain.pgm", "P2\n# hand-made\n3 2\n15\n 1 2 3\n4 5 15\n", 0, "", 2, 3, "1.000000",
       pgm_bytes(3, 2, {0, 1, 2, 3, 4, 14}), pgm_bytes(3, 2, {0, 0, 0, 0, 0, 0})},
      // A short raster completes the run, its missing samples zeros, and fails it.
      {"short.pgm", "P5\n3 2\n255\n\x04\x04\x04\x04", 1, " missing data\n", 2, 3, "0.000000",
       pgm_bytes(3, 2, {4, 4, 4, 4, 0, 0}), pgm_bytes(3, 2, {0, 0, 0, 0, 0, 0})},
      // A cut sample counts as missing: its first byte is not used.
      {"cut.pgm", "P5\n3 1\n65535\n" + big_endian_samples({4000}) + "\x0f", 1, " missing data\n", 1,
       3, "0.000000", pgm16_bytes(3, 1, {4000, 0, 0}), pgm16_bytes(3, 1, {0, 0, 0})},
      // Values wrap to their low 16 bits, as bytes wrap to their low 8: a shifted reconstruction
      // of 65536 or more would come out as its remainder, never clamped.
      {"flat.pgm", pgm16_bytes(3, 2, std::vector<int>(6, 65535)), 0, "", 2, 3, "65535.000000",
       pgm16_bytes(3, 2, std::vector<int>(6, 0)), pgm16_bytes(3, 2, std::vector<int>(6, 0))},
  };
  for (const image_case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = input(c.name, c.bytes);
    const run_result r = run({in.string()});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, (c.before_report.empty() ? "" : in.string() + c.before_report) +
                         report(in.string(), c.height, c.width, c.minimum, "0.000000"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(work.path / "Reconstructed.pgm"), c.reconstructed);
    EXPECT_EQ(read_file(work.path / "Error.pgm"), c.error);
  }
}

TEST_F(Program, SizeLineGivesHeightFirst) {
  const fs::path in =
      input("wide.pgm", pgm_bytes(640, 480, std::vector<std::uint8_t>(std::size_t{640} * 480, 1)));
  const run_result r = run({in.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Height = 480, Width = 640\n"), std::string::npos);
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

const std::string synopsis =
    usage +
    "       GradSolve [run options] [--float] [--screen LAMBDA] [--] <filename.pgm>\n"
    "       GradSolve [run options] --gradients [--] <gx.pfm> <gy.pfm>\n"
    "       GradSolve [run options] --clone <source.pgm> --mask <mask.pgm> [--offset ROW,COL] "
    "[--mix] [--] <target.pgm>\n"
    "Run options: [--threads N] [--memory SIZE] [--scratch DIR] [--progress | --no-progress]\n";

// Whether r is the usage error that says line: that line, then the synopsis, status 2, and
// nothing on standard error.
testing::AssertionResult is_usage_error(const run_result& r, const std::string& line) {
  const std::string want = line + "\n" + synopsis;
  if (r.status != 2) return testing::AssertionFailure() << "status " << r.status;
  if (r.out != want) {
    return testing::AssertionFailure() << "standard output\n" << r.out << "instead of\n" << want;
  }
  if (!r.err.empty()) return testing::AssertionFailure() << "standard error " << r.err;
  return testing::AssertionSuccess();
}

TEST_F(Program, WithoutArgumentsPrintsTheUsageLineAlone) {
  const run_result r = run({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, usage);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(work_files().empty());
}

TEST_F(Program, HelpNamesEveryOptionAndVersionTheRelease) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"--help", "more"}, {"--threads", "2", "-h"}}) {
    const run_result r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, synopsis.size()), synopsis);
    for (const char* option :
         {"\n  --threads N  ", "\n  --memory SIZE  ", "\n  --scratch DIR  ", "\n  --progress  ",
          "\n  --no-progress  ", "\n  --float  ", "\n  --screen LAMBDA  ",
          "\n  --gradients GX GY  ", "\n  -h, --help  ", "\n  --version  ", "\n  --  "}) {
      EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
    EXPECT_EQ(r.err, "");
  }
  const run_result r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "GradSolve 0.1.0\n");
  EXPECT_TRUE(work_files().empty());
}

// A usage error: what is wrong, then the synopsis, status 2, and no file read or written.
TEST_F(Program, UsageErrorsReadAndWriteNothing) {
  const fs::path in = input("img.pgm", pgm_bytes(2, 2, {1, 2, 3, 4}));
  const std::string p = in.string();
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus", p}, "Unknown option --bogus (a file name starting with - goes after --)"},
      {{"-x.pgm"}, "Unknown option -x.pgm (a file name starting with - goes after --)"},
      {{"--float"}, "Missing input file name"},
      {{"--threads"}, "Option --threads needs a number of threads"},
      {{"--threads", "x", p}, "Invalid thread count 'x': give a whole number from 0 to 1024"},
      {{"--threads=-1", p}, "Invalid thread count '-1': give a whole number from 0 to 1024"},
      {{"--threads", "1025", p}, "Invalid thread count '1025': give a whole number from 0 to 1024"},
      {{"--gradients", p}, "Option --gradients needs two file names, GX.pfm and GY.pfm"},
      {{"--float", "--gradients", p, p}, "Options --float and --gradients do not go together"},
      {{p, "--float"}, "Option --float must come before the file names"},
      {{"--memory"}, "Option --memory needs a size"},
      {{"--scratch"}, "Option --scratch needs a directory"},
      {{"--scratch=", p}, "Option --scratch needs a directory"},
      {{"--progress=on", p}, "Option --progress=on: this option takes no value"},
      {{"--no-progress=", p}, "Option --no-progress=: this option takes no value"},
      {{p, "--memory=1G"}, "Option --memory=1G must come before the file names"},
      {{"--clone"}, "Option --clone needs a source image"},
      {{"--clone", p, p}, "Option --clone needs --mask MASK.pgm"},
      {{"--clone", p, "--mask"}, "Option --mask needs a mask image"},
      {{"--clone", p, "--mask", p, "--offset"},
       "Option --offset needs a row and a column, ROW,COL"},
      {{"--clone", p, "--mask", p, "--offset", "3", p},
       "Invalid offset '3': give ROW,COL, two whole numbers"},
      {{"--clone", p, "--mask", p, "--offset=1,-", p},
       "Invalid offset '1,-': give ROW,COL, two whole numbers"},
      {{"--mask", p, p}, "Option --mask goes with --clone"},
      {{"--offset", "1,2", "--mix", p}, "Option --offset goes with --clone"},
      {{"--mix=yes", p}, "Option --mix=yes: this option takes no value"},
      {{"--clone", p, "--mask", p, "--float", p},
       "Option --clone goes with neither --gradients nor --float"},
      {{"--output-dir"}, "Option --output-dir needs a directory"},
      {{"--output-dir=", p}, "Option --output-dir needs a directory"},
      {{"--output-prefix"},
       "Option --output-prefix needs a text (it may be empty: --output-prefix=)"},
      {{"--batch", "--gradients", p, p}, "Options --batch and --gradients do not go together"},
      {{"--batch=1", p}, "Option --batch=1: this option takes no value"},
      {{"--batch", p, p, "--float"}, "Option --float must come before the file names"},
      {{"--screen"}, "Option --screen needs a number, LAMBDA"},
      {{p, "--screen", "1"}, "Option --screen must come before the file names"},
      {{"--screen", "1", "--gradients", p, p},
       "Option --screen goes with neither --gradients nor --clone"},
      {{"--screen=0", "--gradients", p, p},
       "Option --screen goes with neither --gradients nor --clone"},
      {{"--clone", p, "--mask", p, "--screen", "0.5", p},
       "Option --screen goes with neither --gradients nor --clone"},
  };
  for (const auto& [args, line] : cases) EXPECT_TRUE(is_usage_error(run(args), line)) << line;
  EXPECT_TRUE(work_files().empty());
}

// Every malformed --memory: its own line, the synopsis, status 2, and nothing read or written,
// for the gradient run as for the image run.
TEST_F(Program, MalformedMemorySizesAreUsageErrors) {
  const fs::path in = input("img.pgm", pgm_bytes(2, 2, {1, 2, 3, 4}));
  const std::string p = in.string();
  const std::string tail =
      "': give a whole number of bytes above 0, or with a K, M, G or T suffix (powers of 1024)";
  for (const char* size : {"", "0", "0K", "-1", "-64M", "+5", " 8M", "1.5G", "64MB", "64 M", "2P",
                           "M", "0x100", "18446744073709551616", "16777216T"}) {
    for (const bool joined : {false, true}) {
      std::vector<std::string> args;
      if (joined) {
        args = {std::string("--memory=") + size, p};
      } else {
        args = {"--memory", size, "--gradients", p, p};
      }
      EXPECT_TRUE(is_usage_error(run(args), "Invalid memory size '" + std::string(size) + tail))
          << size;
    }
  }
  EXPECT_TRUE(work_files().empty());
}

// Every malformed or negative --screen: its own line, the synopsis, status 2, nothing read or
// written, in either spelling.
TEST_F(Program, MalformedScreensAreUsageErrors) {
  const fs::path in = input("img.pgm", pgm_bytes(2, 2, {1, 2, 3, 4}));
  const std::string tail = "': give a decimal number of at least 0, such as 0.01 or 1e-3";
  // The last, 10^310 - 1, is too large for a double.
  for (const std::string& lambda :
       {std::string(), std::string("-1"), std::string("-0"), std::string("-0.5"), std::string("+1"),
        std::string(" 1"), std::string("1 "), std::string("."), std::string("e3"),
        std::string("1e"), std::string("1e+"), std::string("1.2.3"), std::string("1,5"),
        std::string("0x10"), std::string("inf"), std::string("nan"), std::string("1e400"),
        std::string("1e999999999999"), std::string(310, '9')}) {
    for (const bool joined : {false, true}) {
      const std::vector<std::string> args =
          joined ? std::vector<std::string>{"--screen=" + lambda, in.string()}
                 : std::vector<std::string>{"--screen", lambda, in.string()};
      std::string line = "Invalid screen '";
      line += lambda;
      line += tail;
      EXPECT_TRUE(is_usage_error(run(args), line)) << lambda;
    }
  }
  EXPECT_TRUE(work_files().empty());
}

// --screen 0 is the plain run to the byte, whatever the spelling of 0 and the thread count; a
// lambda that matters changes the floats, the same on every thread count.
TEST_F(Program, ScreenZeroIsThePlainRunAndOthersDifferAlike) {
  const fs::path photo = source_dir / "tests" / "data" / "astronaut_301x207.pgm";
  const auto outputs = [&](const std::vector<std::string>& args) {
    const run_result r = run(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> files = {r.out};
    for (const char* name : {"Reconstructed.pgm", "Error.pgm", "Reconstructed.pfm", "Error.pfm"}) {
      files.push_back(read_file(work.path / name));
    }
    return files;
  };
  const std::vector<std::string> plain = outputs({"--float", photo.string()});
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--screen", "0", "--float", photo.string()},
           {"--screen=0.0", "--float", "--threads", "3", photo.string()},
           {"--float", "--screen", "0e7", "--threads", "8", photo.string()},
           // Below the least double: lambda 0.
           {"--float", "--screen", "1e-400", photo.string()}}) {
    EXPECT_EQ(outputs(args), plain) << args[1];
  }
  const std::vector<std::string> screened = outputs({"--screen", "2.5", "--float", photo.string()});
  EXPECT_NE(screened[4], plain[4]) << "Reconstructed.pfm";
  for (const char* threads : {"2", "7"}) {
    EXPECT_EQ(outputs({"--threads", threads, "--screen", "2.5", "--float", photo.string()}),
              screened)
        << threads;
  }
}

// Options do not change the image run's report or files, whatever the thread count.
TEST_F(Program, OptionsKeepTheImageRunsReportAndFiles) {
  const fs::path photo = source_dir / "tests" / "data" / "astronaut_301x207.pgm";
  const std::string want = report(photo.string(), 207, 301, "0.000000", "0.000000");
  std::string first_rec;
  std::string first_err;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {photo.string()},
           {"--threads", "1", photo.string()},
           {"--threads=2", photo.string()},
           {"--threads", "3", "--", photo.string()},
           {"--threads", "8", photo.string()},
           {"--threads", "0", photo.string()},
           // A run that fits needs no scratch directory.
           {"--memory=1T", "--scratch", "/nonexistent", "--no-progress", photo.string()},
           {"--progress", "--memory", "64M", photo.string()}}) {
    const run_result r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
    const std::string rec = read_file(work.path / "Reconstructed.pgm");
    const std::string err = read_file(work.path / "Error.pgm");
    if (first_rec.empty()) {
      first_rec = rec;
      first_err = err;
    }
    EXPECT_EQ(rec, first_rec);
    EXPECT_EQ(err, first_err);
  }
}

// With standard error a terminal, a run too short to want a progress line writes nothing there,
// and the report and files are as ever; --no-progress keeps the terminal silent whatever the run.
TEST_F(Program, AShortRunLeavesTheTerminalAlone) {
  const fs::path photo = source_dir / "tests" / "data" / "astronaut_301x207.pgm";
  run_options on_terminal;
  on_terminal.terminal = true;
  // What the program is given is a terminal, and what goes there comes back unchanged.
  ASSERT_EQ(
      run_program("/bin/sh", {"-c", "test -t 2 && printf 'a\\nb' >&2"}, work.path, on_terminal).err,
      "a\nb");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {photo.string()}, {"--no-progress", "--threads", "3", photo.string()}}) {
    const run_result r = run(args, on_terminal);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, report(photo.string(), 207, 301, "0.000000", "0.000000"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(work.path / "Reconstructed.pgm"), read_file(photo));
  }
  const run_result r = run({"--bogus"}, on_terminal);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "");
}

// Every refusal, as the user sees it: one line, status 1, and nothing written or touched.
TEST_F(Program, RefusedInputsWriteNothing) {
  keep("Reconstructed.pgm");
  const std::string missing = (inputs.path / "absent.pgm").string();
  const std::string dir = inputs.path.string();
  const auto file = [this](const std::string& name, const std::string& bytes) {
    return input(name, bytes).string();
  };
  // A colour PPM is read as one (tests/formats_test.cpp); a PAM is not.
  const std::string p6 =
      file("colour.pgm", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nENDHDR\n\x01\x02\x03");
  const std::string empty = file("empty.pgm", "");
  const std::string word = file("word.pgm", std::string(300, 'P') + " 1 1 255\n\x07");
  const std::string glued = file("glued.pgm", "P5\n4x3\n255\n" + std::string(12, '\0'));
  const std::string zero = file("zero.pgm", "P5\n0 3\n255\n");
  const std::string open_comment = file("comment.pgm", "P5\n4 3\n# no end");
  const std::string maxval0 = file("maxval0.pgm", "P5 1 1 0\n\x07");
  const std::string deep = file("deep.pgm", "P5 1 1 65536\n\x01\x02");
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
      {deep, deep + " has an invalid PGM header: maximum grey value out of range\n"},
      {plain, plain + " has an invalid PGM raster\n"},
  };
  for (const auto& [path, line] : cases) {
    const run_result r = run({path});
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_EQ(r.out, line);
    EXPECT_EQ(r.err, "");
  }
  // Too large: what the run needs, from the workspace's count, and what the machine leaves; and
  // as such a run would go out of core, what the file holds of the raster its header promises.
  const std::pair<std::string, int> large[] = {{huge, 1000000}, {widest, INT_MAX}};
  for (const auto& [path, side] : large) {
    const run_result r = run({path});
    EXPECT_EQ(r.status, 1) << path;
    const std::uint64_t raster =
        static_cast<std::uint64_t>(side) * static_cast<std::uint64_t>(side);
    EXPECT_TRUE(is_too_large_line(
        r.out, path, side, side, run_bytes({run_kind::image8, side, side, 1, false}),
        ", and the file holds 0 of its " + std::to_string(raster) + " raster bytes"));
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(kept_alone("Reconstructed.pgm"));
}

// The address space limit is one the size check reads. At ten bytes a pixel, 3000 x 3000 needs
// some 90 MB: under 64 MB it works out of core, with the report and files of the run without the
// limit. A line of 4000000 pixels needs more than the limit even out of core (two rows in each of
// three slots, and the row transform's scratch): refused before it starts, naming that least.
TEST_F(Program, AnAddressSpaceLimitSendsTheRunOutOfCoreOrRefusesItUpFront) {
  if (address_sanitizer) GTEST_SKIP() << "address space limits and AddressSanitizer do not mix";
  const fs::path in =
      input("big.pgm", pgm_bytes(3000, 3000, std::vector<std::uint8_t>(9000000, 3)));
  const run_result unlimited = run({in.string()});
  ASSERT_EQ(unlimited.status, 0);
  const std::string reconstructed = read_file(work.path / "Reconstructed.pgm");
  const std::string error = read_file(work.path / "Error.pgm");
  for (const std::string& name : work_files()) fs::remove(work.path / name);
  run_options limited;
  limited.address_space_limit = 64L << 20;
  run_result r = run({in.string()}, limited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, unlimited.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(work.path / "Reconstructed.pgm"), reconstructed);
  EXPECT_EQ(read_file(work.path / "Error.pgm"), error);
  for (const std::string& name : work_files()) fs::remove(work.path / name);

  const fs::path line =
      input("line.pgm", pgm_bytes(4000000, 2, std::vector<std::uint8_t>(8000000, 7)));
  r = run({line.string()}, limited);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(is_too_large_line(r.out, line.string(), 4000000, 2,
                                out_of_core_least_bytes({4000000, 2, 1, 1, false, false, false})));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(work_files().empty());
}

// With /proc hidden the check cannot read the limit and leaves it out; the allocation that
// then fails is reported after the report lines already printed.
TEST_F(Program, AnAllocationThatFailsIsReported) {
  if (address_sanitizer) GTEST_SKIP() << "address space limits and AddressSanitizer do not mix";
  const fs::path in =
      input("big.pgm", pgm_bytes(3000, 3000, std::vector<std::uint8_t>(9000000, 3)));
  run_options limited;
  limited.address_space_limit = 64L << 20;
  limited.hide_proc = true;
  const run_result r = run({in.string()}, limited);
  if (r.status == setup_refused) GTEST_SKIP() << "cannot give the run an empty /proc (needs root)";
  EXPECT_EQ(r.status, 1);
  const std::string line = "Not enough memory for a 3000 x 3000 image\n";
  ASSERT_GE(r.out.size(), line.size());
  EXPECT_EQ(r.out.substr(r.out.size() - line.size()), line);
  EXPECT_EQ(r.out.rfind("===========================\nInput image " + in.string(), 0), 0u);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(work_files().empty());
}

// A file far short of the raster its header promises is refused before the run allocates
// anything for it, whether the run would fit in memory or not; the limit shows that the 23-byte
// file's 21 GB run is never started. 8000 x 10000 fits in memory and lacks 80 MB, more than the
// 64 MiB a cut file may lack and still run.
TEST_F(Program, AFileFarShortOfItsRasterIsRefusedBeforeAnythingIsAllocated) {
  const std::string liar = input("liar.pgm", "P5\n46341 46341\n255\n\x01\x02\x03\x04").string();
  ASSERT_EQ(fs::file_size(liar), 23u);
  const std::string hollow = input("hollow.pgm", "P5 8000 10000 255\n").string();
  struct refused {
    std::string path;
    int width, height;
    std::string holds;
  };
  const refused cases[] = {
      {liar, 46341, 46341, ", and the file holds 4 of its 2147488281 raster bytes"},
      {hollow, 8000, 10000, ", and the file holds 0 of its 80000000 raster bytes"},
  };
  for (const refused& c : cases) {
    run_options limited;
    if (!address_sanitizer) limited.address_space_limit = 100L << 20;
    for (const run_options& options : {run_options{}, limited}) {
      const run_result r = run({c.path}, options);
      EXPECT_EQ(r.status, 1) << c.path;
      EXPECT_TRUE(is_too_large_line(r.out, c.path, c.width, c.height,
                                    run_bytes({run_kind::image8, c.width, c.height, 1, false}),
                                    c.holds));
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(work_files().empty());
    }
  }
}

// A gradient field far short of its raster is refused before the run allocates, gx as gy (gy
// before gx's raster is read).
TEST_F(Program, AFieldFarShortOfItsRasterIsRefusedBeforeAnythingIsAllocated) {
  const int side = 4200;  // 70.56 MB of floats: more than 64 MiB
  const std::string header = "Pf\n4200 4200\n-1.0\n";
  const std::string hollow = input("hollow.pfm", header).string();
  const std::string whole =
      input("whole.pfm", header + std::string(std::size_t{side} * side * 4, '\0')).string();
  const std::string raster = std::to_string(std::uint64_t{side} * side * 4);
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--gradients", hollow, whole}, hollow},
      {{"--gradients", whole, hollow}, hollow},
  };
  for (const auto& [args, refused] : cases) {
    const run_result r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(is_too_large_line(r.out, refused, side, side,
                                  run_bytes({run_kind::gradients, side, side, 1, false, false}),
                                  ", and the file holds 0 of its " + raster + " raster bytes"))
        << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(work_files().empty());
  }
}

// --output-dir and --output-prefix place the outputs, which hold what the plain run writes; a
// batch runs each image in turn, its outputs named after its stem, and a refused one fails the
// batch without stopping it.
TEST_F(Program, OutputsGoWhereTheyAreToldAndABatchRunsEachImage) {
  const fs::path astronaut = source_dir / "tests" / "data" / "astronaut_301x207.pgm";
  ASSERT_EQ(run({astronaut.string()}).status, 0);
  const std::string rebuilt = read_file(work.path / "Reconstructed.pgm");
  const std::string error = read_file(work.path / "Error.pgm");
  for (const std::string& name : work_files()) fs::remove(work.path / name);
  const fs::path out = inputs.path / "out";
  fs::create_directory(out);

  run_result r = run({"--output-dir", out.string(), "--output-prefix=a_", astronaut.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Writing reconstructed image " + (out / "a_Reconstructed.pgm").string() +
                       "\nWriting Error image between input and reconstructed image " +
                       (out / "a_Error.pgm").string() + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(work_files().empty());
  EXPECT_EQ(read_file(out / "a_Reconstructed.pgm"), rebuilt);
  EXPECT_EQ(read_file(out / "a_Error.pgm"), error);
  for (const std::string& name : names_in(out)) fs::remove(out / name);

  const fs::path seven = input("seven.pgm", pgm_bytes(4, 3, std::vector<std::uint8_t>(12, 7)));
  const std::string missing = (inputs.path / "absent.pgm").string();
  r = run({"--batch", "--output-dir", out.string(), astronaut.string(), missing, seven.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Input image " + astronaut.string()), std::string::npos);
  EXPECT_NE(r.out.find("Cannot read input file " + missing + "\n"), std::string::npos);
  EXPECT_NE(r.out.find("Input image " + seven.string() +
                       "\nHeight = 3, Width = 4\n===========================\n"
                       "Minimum value of image = 7.000000\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("Writing reconstructed image " + (out / "seven-Reconstructed.pgm").string()),
            std::string::npos);
  EXPECT_EQ(names_in(out), (std::vector<std::string>{
                               "astronaut_301x207-Error.pgm", "astronaut_301x207-Reconstructed.pgm",
                               "seven-Error.pgm", "seven-Reconstructed.pgm"}));
  EXPECT_EQ(read_file(out / "astronaut_301x207-Reconstructed.pgm"), rebuilt);
  EXPECT_TRUE(work_files().empty());
}

// Two images of one stem in a batch would write the same names, the later run's files replacing
// the earlier's: the batch is refused as a usage error naming the first such pair, before any
// image (here the valid first one) is run, whatever the output directory and prefix.
TEST_F(Program, ABatchOfTwoImagesOfOneStemIsRefusedBeforeAnyRuns) {
  const std::string first = input("first.pgm", pgm_bytes(2, 2, {1, 2, 3, 4})).string();
  fs::create_directory(inputs.path / "a");
  fs::create_directory(inputs.path / "b");
  const std::string a = input("a/x.pgm", pgm_bytes(2, 2, {5, 6, 7, 8})).string();
  const std::string b = input("b/x.pgm", pgm_bytes(2, 2, {5, 6, 7, 8})).string();
  // Not read: a PNG's name, whose outputs would be PNGs but for --float's PFMs.
  const std::string png = (inputs.path / "x.png").string();
  const fs::path out = inputs.path / "out";
  fs::create_directory(out);
  const std::string tail = ": their outputs would take the same names";
  struct collision {
    std::vector<std::string> args;
    std::string line;
  } const cases[] = {
      {{"--batch", first, a, b},
       "Images " + a + " and " + b + " of the batch have one stem, x" + tail},
      {{"--batch", "--output-dir", out.string(), "--output-prefix=run_", first, a, png},
       "Images " + a + " and " + png + " of the batch have one stem, x" + tail},
      {{"--batch", "--float", first, first},
       "Images " + first + " and " + first + " of the batch have one stem, first" + tail},
      // The first image whose stem came before, with the first of that stem.
      {{"--batch", first, b, a, b},
       "Images " + b + " and " + a + " of the batch have one stem, x" + tail},
  };
  for (const collision& c : cases) EXPECT_TRUE(is_usage_error(run(c.args), c.line)) << c.line;
  EXPECT_TRUE(work_files().empty());
  EXPECT_TRUE(names_in(out).empty());
}

// Each image of a batch that fails ends its own run alone, with its line, and the batch goes on
// to the next: one that cannot be read, one of no format, one whose allocation fails after the
// size check (the limit hidden from it with /proc), one whose output cannot be written. The
// exit status says that one failed.
TEST_F(Program, EveryFailureInABatchEndsThatImagesRunAlone) {
  if (address_sanitizer) GTEST_SKIP() << "address space limits and AddressSanitizer do not mix";
  const fs::path seven = input("seven.pgm", pgm_bytes(4, 3, std::vector<std::uint8_t>(12, 7)));
  const std::string missing = (inputs.path / "absent.pgm").string();
  const fs::path words = input("words.pgm", "no image at all\n");
  const fs::path big =
      input("big.pgm", pgm_bytes(3000, 3000, std::vector<std::uint8_t>(9000000, 3)));
  const fs::path walled = input("walled.pgm", pgm_bytes(2, 2, {1, 2, 3, 4}));
  const fs::path nine = input("nine.pgm", pgm_bytes(3, 2, std::vector<std::uint8_t>(6, 9)));
  const fs::path out = inputs.path / "out";
  fs::create_directory(out);
  // A directory where walled's reconstruction goes: that write fails, its error image does not.
  fs::create_directory(out / "walled-Reconstructed.pgm");
  run_options limited;
  limited.address_space_limit = 64L << 20;
  limited.hide_proc = true;
  const run_result r = run({"--batch", "--output-dir", out.string(), seven.string(), missing,
                            words.string(), big.string(), walled.string(), nine.string()},
                           limited);
  if (r.status == setup_refused) GTEST_SKIP() << "cannot give the run an empty /proc (needs root)";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  // Each image's lines, from its banner (or its refusal) to the next image's.
  const auto placed = [&](const std::string& stem, const std::string& base) {
    return (out / (stem + "-" + base)).string();
  };
  const auto report_of = [&](const fs::path& in, int h, int w, const std::string& minimum) {
    std::string lines = report(in.string(), h, w, minimum, "0.000000");
    const std::string stem = in.stem().string();
    for (const char* base : {"Reconstructed.pgm", "Error.pgm"}) {
      lines.replace(lines.find(base), std::strlen(base), placed(stem, base));
    }
    return lines;
  };
  const std::string big_banner = "===========================\nInput image " + big.string() +
                                 "\nHeight = 3000, Width = 3000\n";
  const std::string no_memory = "Not enough memory for a 3000 x 3000 image\n";
  const std::string before_big = report_of(seven, 3, 4, "7.000000") + "Cannot read input file " +
                                 missing + "\n" + words.string() + " is not a PGM image\n";
  const std::string after_big =
      with_failed_writes(report_of(walled, 2, 2, "1.000000"), {"Is a directory", ""}) +
      report_of(nine, 2, 3, "9.000000");
  ASSERT_GE(r.out.size(), before_big.size() + after_big.size());
  EXPECT_EQ(r.out.substr(0, before_big.size()), before_big);
  const std::string big_lines =
      r.out.substr(before_big.size(), r.out.size() - before_big.size() - after_big.size());
  EXPECT_EQ(big_lines.rfind(big_banner, 0), 0u) << big_lines;
  ASSERT_GE(big_lines.size(), no_memory.size());
  EXPECT_EQ(big_lines.substr(big_lines.size() - no_memory.size()), no_memory) << big_lines;
  EXPECT_EQ(r.out.substr(r.out.size() - after_big.size()), after_big);
  EXPECT_EQ(names_in(out),
            (std::vector<std::string>{"nine-Error.pgm", "nine-Reconstructed.pgm", "seven-Error.pgm",
                                      "seven-Reconstructed.pgm", "walled-Error.pgm",
                                      "walled-Reconstructed.pgm"}));
  EXPECT_TRUE(fs::is_directory(out / "walled-Reconstructed.pgm"));
  EXPECT_EQ(read_file(out / "nine-Reconstructed.pgm"),
            pgm_bytes(3, 2, std::vector<std::uint8_t>(6, 0)));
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
  // A PPM is told by its magic and runs in colour, as it does from a regular file: each channel
  // shifted to its own minimum.
  const std::string ppm_header = "P6\n3 2\n255\n";
  piped.input = ppm_header + std::string(
                                 "\x01\x02\x03\x0a\x14\x1e\x05\x09\xc8"
                                 "\x07\x07\x07\x64\x00\x32\xff\xfe\x01",
                                 18);
  r = run({"/dev/stdin"}, piped);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "===========================\n"
            "Input image /dev/stdin\n"
            "Height = 2, Width = 3\n"
            "===========================\n"
            "Minimum value of image = 0.000000\n"
            "Calculating Gradients...\n"
            "Solving Poisson Equation...\n"
            "===========================\n"
            "Mean square error = 0.000000\n"
            "Channel red: minimum value 1.000000, mean square error 0.000000\n"
            "Channel green: minimum value 0.000000, mean square error 0.000000\n"
            "Channel blue: minimum value 1.000000, mean square error 0.000000\n"
            "Writing reconstructed image Reconstructed.ppm\n"
            "Writing Error image between input and reconstructed image Error.ppm\n");
  EXPECT_EQ(work_files(), (std::vector<std::string>{"Error.ppm", "Reconstructed.ppm"}));
  EXPECT_EQ(read_file(work.path / "Reconstructed.ppm"),
            ppm_header + std::string("\x00\x02\x02\x09\x14\x1d\x04\x09\xc7"
                                     "\x06\x07\x06\x63\x00\x31\xfe\xfe\x00",
                                     18));
  EXPECT_EQ(read_file(work.path / "Error.ppm"), ppm_header + std::string(18, '\0'));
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
  // The kernel's answer to a create in /proc.
  EXPECT_EQ(r.out, with_failed_writes(report(in.string(), 2, 2, "1.000000", "0.000000"),
                                      {"No such file or directory", "No such file or directory"}));
}

// Each failed write says why, in the system's words: here a directory the user may not write.
TEST_F(Program, AnUnwritableDirectoryGivesTheSystemsReason) {
  const fs::path in = input("img.pgm", pgm_bytes(2, 2, {1, 2, 3, 4}));
  fs::permissions(inputs.path, fs::perms(0755));
  fs::permissions(in, fs::perms(0644));
  run_options options;
  if (geteuid() == 0) {
    // Root may write anywhere; nobody may not write a directory of root's.
    options.user = 65534;
    fs::permissions(work.path, fs::perms(0755));
  } else {
    fs::permissions(work.path, fs::perms(0555));
  }
  const run_result r = run({in.string()}, options);
  fs::permissions(work.path, fs::perms(0755));
  if (r.status == setup_refused) GTEST_SKIP() << "cannot run the program as another user";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, with_failed_writes(report(in.string(), 2, 2, "1.000000", "0.000000"),
                                      {"Permission denied", "Permission denied"}));
  EXPECT_TRUE(work_files().empty());
}

// As on a full disk: every write beyond the file size limit fails.
TEST_F(Program, AFailedWriteLeavesTheExistingOutputAsItWas) {
  keep("Reconstructed.pgm");
  const fs::path in = input("img.pgm", pgm_bytes(64, 64, std::vector<std::uint8_t>(4096, 5)));
  run_options limited;
  limited.file_size_limit = 1000;
  const run_result r = run({in.string()}, limited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, with_failed_writes(report(in.string(), 64, 64, "5.000000", "0.000000"),
                                      {"File too large", "File too large"}));
  EXPECT_TRUE(kept_alone("Reconstructed.pgm"));
}

// A full disk may take a write of part of what it is given, then write nothing and set no errno
// (tests/full_output.c, preloaded, makes it so under the outputs' temporaries, with room for
// none of a file or for its header and part of a row): every file says so in the system's words,
// the run ends with status 1, and nothing partial is left, in memory as out of core, which
// writes its outputs a slab of rows at a time at their offsets.
TEST_F(Program, AFullDiskThatWritesNothingIsSaidSo) {
  const fs::path photo = source_dir / "tests" / "data" / "astronaut_301x207.pgm";
  const std::string full = "No space left on device";
  const std::string want =
      with_failed_writes(with_float_lines(report(photo.string(), 207, 301, "0.000000", "0.000000")),
                         {full, full, full, full});
  const char* asan = std::getenv("ASAN_OPTIONS");
  for (const char* memory : {"1T", "700K"}) {
    for (const char* room : {"0", "100"}) {
      SCOPED_TRACE(std::string("--memory ") + memory + ", room for " + room + " bytes");
      keep("Reconstructed.pgm");
      run_options full_disk;
      full_disk.environment = {
          std::string("LD_PRELOAD=") + FULL_OUTPUT, "GRADSOLVE_TEST_FULL_PREFIX=.",
          std::string("GRADSOLVE_TEST_FULL_ROOM=") + room,
          // The sanitizers' runtimes may then not come first; they work all the same.
          std::string("ASAN_OPTIONS=") + (asan == nullptr ? "" : std::string(asan) + ":") +
              "verify_asan_link_order=0"};
      const run_result r = run({"--memory", memory, "--float", photo.string()}, full_disk);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, want);
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(kept_alone("Reconstructed.pgm"));
    }
  }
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
  EXPECT_EQ(r.out, with_failed_writes(report(in.string(), 2, 2, "1.000000", "0.000000"),
                                      {"Is a directory", ""}));
  EXPECT_EQ(read_file(work.path / "Error.pgm"), pgm_bytes(2, 2, {0, 0, 0, 0}));
  EXPECT_TRUE(fs::is_directory(work.path / "Reconstructed.pgm"));
  EXPECT_EQ(work_files(), (std::vector<std::string>{"Error.pgm", "Reconstructed.pgm"}));
}

// --- Two-byte images -------------------------------------------------------------------------

std::string six_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

// The report up to the error figure, and the error figure itself.
std::pair<std::string, double> split_report(const std::string& out) {
  const std::string key = "Mean square error = ";
  const std::size_t at = out.find(key);
  if (at == std::string::npos) return {out, -1.0};
  return {out.substr(0, at), std::stod(out.substr(at + key.size()))};
}

struct wide_image {
  const char* name;
  int width;
  int height;
  int maxval;
  bool plain;
  std::vector<int> samples;
};

std::string wide_file(const wide_image& c) {
  const std::string header = std::string(c.plain ? "P2" : "P5") + "\n" + std::to_string(c.width) +
                             " " + std::to_string(c.height) + "\n" + std::to_string(c.maxval) +
                             "\n";
  if (!c.plain) return header + big_endian_samples(c.samples);
  std::string body;
  for (const int v : c.samples) body += std::to_string(v) + "\n";
  return header + body;
}

std::vector<int> ramp(std::size_t n, int start, int step, int modulus) {
  std::vector<int> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = start + static_cast<int>((i * static_cast<std::size_t>(step)) %
                                    static_cast<std::size_t>(modulus));
  }
  return v;
}

// The 8-bit run's report and order, the true minimum, and outputs of two-byte samples under
// maximum grey value 65535: the input less its minimum (one less where a value lands just below
// a whole number) and an error image of zeros.
TEST_F(Program, SixteenBitImagesRoundTrip) {
  const wide_image cases[] = {
      {"maxval 256, binary", 4, 3, 256, false, ramp(12, 0, 37, 257)},
      {"maxval 4095, plain, odd size", 5, 3, 4095, true, ramp(15, 17, 901, 4079)},
      {"maxval 65535, binary", 7, 5, 65535, false, ramp(35, 0, 7919, 65536)},
      {"maxval 65535, plain", 3, 3, 65535, true, ramp(9, 1, 20011, 65535)},
      {"all above 1000", 6, 1, 65535, false, {1500, 1001, 60000, 1234, 5000, 1001}},
      {"one column", 1, 6, 4095, false, {4095, 4000, 3000, 2000, 1000, 1001}},
      {"one pixel", 1, 1, 65535, false, {54321}},
      {"above the maximum grey value", 2, 2, 1000, false, {65535, 1000, 0, 40000}},
  };
  for (const wide_image& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = input("wide.pgm", wide_file(c));
    const run_result r = run({in.string()});
    EXPECT_EQ(r.status, 0);
    const int lowest = *std::min_element(c.samples.begin(), c.samples.end());
    const auto [head, mse] = split_report(r.out);
    const std::string want =
        report(in.string(), c.height, c.width, six_decimals(lowest), "0.000000");
    EXPECT_EQ(head, want.substr(0, head.size()));
    EXPECT_EQ(r.out.substr(r.out.find('\n', head.size()) + 1),
              want.substr(want.find("Writing reconstructed")));
    EXPECT_GE(mse, 0.0);
    EXPECT_LT(mse, 1e-3);

    const std::size_t n = c.samples.size();
    EXPECT_EQ(read_file(work.path / "Error.pgm"),
              pgm16_bytes(c.width, c.height, std::vector<int>(n, 0)));
    const std::string rebuilt = read_file(work.path / "Reconstructed.pgm");
    const std::string header = pgm16_bytes(c.width, c.height, {});
    ASSERT_EQ(rebuilt.size(), header.size() + 2 * n);
    EXPECT_EQ(rebuilt.substr(0, header.size()), header);
    for (std::size_t i = 0; i < n; ++i) {
      const int got = (static_cast<std::uint8_t>(rebuilt[header.size() + 2 * i]) << 8) |
                      static_cast<std::uint8_t>(rebuilt[header.size() + 2 * i + 1]);
      const int want_sample = c.samples[i] - lowest;
      EXPECT_TRUE(got == want_sample || got == want_sample - 1)
          << "sample " << i << ": " << got << " for " << want_sample;
    }
  }
}

// --- Float outputs ---------------------------------------------------------------------------

std::vector<float> read_pfm_plane(const fs::path& p, int* width = nullptr, int* height = nullptr) {
  const std::string bytes = read_file(p);
  pfm_limits limits;
  limits.fits = [](int /*w*/, int /*h*/) { return true; };
  pfm_image image;
  EXPECT_EQ(parse_pfm_bytes(bytes.data(), bytes.size(), limits, &image), pfm_read::complete) << p;
  if (width != nullptr) *width = image.width;
  if (height != nullptr) *height = image.height;
  return image.plane;
}

// Reconstructed.pfm and Error.pfm are the planes the PGMs are converted from: each converts to
// its PGM's samples, the reconstruction's minimum is 0, and the difference is the shifted input
// minus the reconstruction, rounded to float.
TEST_F(Program, FloatOutputsAreThePlanesOfThePgms) {
  struct image_case {
    fs::path path;
    int width;
    int height;
    int sample_bytes;
  };
  const image_case cases[] = {
      {source_dir / "tests" / "data" / "astronaut_301x207.pgm", 301, 207, 1},
      {input("odd.pgm", pgm_bytes(3, 5, {9, 200, 3, 4, 250, 6, 7, 8, 0, 1, 77, 3, 4, 5, 6})), 3, 5,
       1},
      {input("wide.pgm", pgm16_bytes(4, 3, ramp(12, 1000, 6007, 64000))), 4, 3, 2},
  };
  for (const image_case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const run_result r = run({"--float", c.path.string()});
    EXPECT_EQ(r.status, 0);
    const std::string plain = run_program(exe, {c.path.string()}, inputs.path).out;
    EXPECT_EQ(r.out, with_float_lines(plain));

    int w = 0;
    int h = 0;
    const std::vector<float> rec = read_pfm_plane(work.path / "Reconstructed.pfm", &w, &h);
    const std::vector<float> err = read_pfm_plane(work.path / "Error.pfm");
    ASSERT_EQ(w, c.width);
    ASSERT_EQ(h, c.height);
    const std::size_t n = rec.size();
    ASSERT_EQ(err.size(), n);
    EXPECT_EQ(*std::min_element(rec.begin(), rec.end()), 0.0f);

    const std::string in_bytes = read_file(c.path);
    const std::string rec_pgm = read_file(work.path / "Reconstructed.pgm");
    const std::string err_pgm = read_file(work.path / "Error.pgm");
    const std::size_t in_raster = in_bytes.size() - n * c.sample_bytes;
    const std::size_t out_raster = rec_pgm.size() - n * c.sample_bytes;
    const auto sample = [&](const std::string& s, std::size_t start, std::size_t i) {
      if (c.sample_bytes == 1) return static_cast<int>(static_cast<std::uint8_t>(s[start + i]));
      return (static_cast<std::uint8_t>(s[start + 2 * i]) << 8) |
             static_cast<std::uint8_t>(s[start + 2 * i + 1]);
    };
    int lowest = INT_MAX;
    for (std::size_t i = 0; i < n; ++i) lowest = std::min(lowest, sample(in_bytes, in_raster, i));
    for (std::size_t i = 0; i < n; ++i) {
      const auto convert = [&](float v) {
        return c.sample_bytes == 1 ? static_cast<int>(wrap_to_byte(v))
                                   : static_cast<int>(wrap_to_sample16(v));
      };
      ASSERT_EQ(convert(rec[i]), sample(rec_pgm, out_raster, i)) << i;
      ASSERT_EQ(convert(err[i]), sample(err_pgm, out_raster, i)) << i;
      const float shifted =
          round_to_float(static_cast<double>(static_cast<float>(sample(in_bytes, in_raster, i))) -
                         static_cast<float>(lowest));
      ASSERT_EQ(err[i], round_to_float(static_cast<double>(shifted) - rec[i])) << i;
    }
  }
}

// --- Gradient fields -------------------------------------------------------------------------

std::string pfm_bytes(int width, int height, const std::vector<float>& plane,
                      bool big_endian = false) {
  std::string s = "Pf\n" + std::to_string(width) + " " + std::to_string(height) +
                  (big_endian ? "\n1.0\n" : "\n-1.0\n");
  const auto w = static_cast<std::size_t>(width);
  for (std::size_t k = static_cast<std::size_t>(height); k-- > 0;) {
    for (std::size_t l = 0; l < w; ++l) {
      std::uint32_t bits = 0;
      std::memcpy(&bits, &plane[k * w + l], sizeof bits);
      for (int b = 0; b < 4; ++b) {
        const int shift = big_endian ? 24 - 8 * b : 8 * b;
        s += static_cast<char>((bits >> shift) & 0xff);
      }
    }
  }
  return s;
}

std::string gradient_report(const std::string& gx, const std::string& gy, int h, int w,
                            const std::string& residual) {
  const std::string separator = "===========================\n";
  std::string r = separator;
  r += "Horizontal gradients " + gx + "\n";
  r += "Vertical gradients " + gy + "\n";
  r += "Height = " + std::to_string(h) + ", Width = " + std::to_string(w) + "\n";
  r += separator;
  r += "Solving Poisson Equation...\n";
  r += separator;
  r += "Integrability residual = " + residual + "\n";
  r += "Writing reconstructed image Reconstructed.pfm\n";
  return r;
}

// The field's forward differences, as the run forms them from a float image.
void gradients_of(const std::vector<float>& f, int w, int h, std::vector<float>* gx,
                  std::vector<float>* gy) {
  const auto uw = static_cast<std::size_t>(w);
  gx->assign(f.size(), 0.0f);
  gy->assign(f.size(), 0.0f);
  for (std::size_t k = 0; k < static_cast<std::size_t>(h); ++k) {
    horizontal_differences(&f[k * uw], &(*gx)[k * uw], uw);
    if (k + 1 < static_cast<std::size_t>(h)) {
      vertical_differences(&f[k * uw], &f[(k + 1) * uw], &(*gy)[k * uw], uw);
    }
  }
}

// The residual recomputed from the written reconstruction, as %g prints it.
std::string residual_of(const std::vector<float>& rec, const std::vector<float>& gx,
                        const std::vector<float>& gy, int w, int h) {
  double sum = 0.0;
  double count = 0.0;
  const auto at = [w](int k, int l) { return static_cast<std::size_t>(k) * w + l; };
  for (int k = 0; k < h; ++k) {
    for (int l = 0; l < w; ++l) {
      if (l + 1 < w) {
        const double d = static_cast<double>(rec[at(k, l + 1)]) - rec[at(k, l)] - gx[at(k, l)];
        sum += d * d;
        count += 1;
      }
      if (k + 1 < h) {
        const double d = static_cast<double>(rec[at(k + 1, l)]) - rec[at(k, l)] - gy[at(k, l)];
        sum += d * d;
        count += 1;
      }
    }
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", count == 0 ? 0.0 : std::sqrt(sum / count));
  return buf;
}

// An image's own gradients, given as files, give back exactly the image run's float
// reconstruction, whichever byte order the files have.
TEST_F(Program, AnImagesOwnGradientsGiveBackTheImageRunsReconstruction) {
  const fs::path photo = source_dir / "tests" / "data" / "astronaut_301x207.pgm";
  ASSERT_EQ(run({"--float", photo.string()}).status, 0);
  const std::string want = read_file(work.path / "Reconstructed.pfm");
  for (const auto& name : work_files()) fs::remove(work.path / name);

  const std::string bytes = read_file(photo);
  const int w = 301;
  const int h = 207;
  const std::size_t n = std::size_t{w} * h;
  std::vector<float> f(n);
  float lowest = 1000.0f;
  for (std::size_t i = 0; i < n; ++i) {
    lowest = std::min(lowest,
                      static_cast<float>(static_cast<std::uint8_t>(bytes[bytes.size() - n + i])));
  }
  for (std::size_t i = 0; i < n; ++i) {
    f[i] = round_to_float(static_cast<double>(static_cast<float>(
                              static_cast<std::uint8_t>(bytes[bytes.size() - n + i]))) -
                          lowest);
  }
  std::vector<float> gx;
  std::vector<float> gy;
  gradients_of(f, w, h, &gx, &gy);
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const fs::path gx_file = input("gx.pfm", pfm_bytes(w, h, gx, big));
    const fs::path gy_file = input("gy.pfm", pfm_bytes(w, h, gy, big));
    const run_result r = run({"--gradients", gx_file.string(), gy_file.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(work.path / "Reconstructed.pfm"), want);
    const std::vector<float> rec = read_pfm_plane(work.path / "Reconstructed.pfm");
    EXPECT_EQ(r.out, gradient_report(gx_file.string(), gy_file.string(), h, w,
                                     residual_of(rec, gx, gy, w, h)));
    EXPECT_EQ(work_files(), std::vector<std::string>{"Reconstructed.pfm"});
  }
  // A field from a pipe cannot be read a second time for the residual and is kept whole
  // instead: the same file and the same report, on any thread count.
  const fs::path gx_file = input("gx.pfm", pfm_bytes(w, h, gx));
  const fs::path gy_file = input("gy.pfm", pfm_bytes(w, h, gy));
  const std::vector<float> rec = read_pfm_plane(work.path / "Reconstructed.pfm");
  for (const bool gx_piped : {true, false}) {
    for (const std::string threads : {"1", "3"}) {
      SCOPED_TRACE((gx_piped ? "gx" : "gy") + std::string(" from a pipe, threads ") + threads);
      fs::remove(work.path / "Reconstructed.pfm");
      run_options piped;
      piped.input = read_file(gx_piped ? gx_file : gy_file);
      const std::string gx_arg = gx_piped ? "/dev/stdin" : gx_file.string();
      const std::string gy_arg = gx_piped ? gy_file.string() : "/dev/stdin";
      const run_result r = run({"--threads", threads, "--gradients", gx_arg, gy_arg}, piped);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(read_file(work.path / "Reconstructed.pfm"), want);
      EXPECT_EQ(r.out, gradient_report(gx_arg, gy_arg, h, w, residual_of(rec, gx, gy, w, h)));
    }
  }
}

// A smooth surface known in closed form, its gradients taken in double: the reconstruction is
// the surface less its minimum, to single precision, and the residual is near zero.
TEST_F(Program, ASmoothSurfaceIsRebuilt) {
  const int w = 64;
  const int h = 48;
  const auto surface = [](int k, int l) {
    return 40.0 * std::sin(0.07 * l) * std::cos(0.05 * k) + 0.02 * k * l;
  };
  std::vector<float> gx(std::size_t{w} * h, 0.0f);
  std::vector<float> gy(gx.size(), 0.0f);
  double lowest = 1e300;
  for (int k = 0; k < h; ++k) {
    for (int l = 0; l < w; ++l) {
      const std::size_t i = static_cast<std::size_t>(k) * w + l;
      lowest = std::min(lowest, surface(k, l));
      if (l + 1 < w) gx[i] = round_to_float(surface(k, l + 1) - surface(k, l));
      if (k + 1 < h) gy[i] = round_to_float(surface(k + 1, l) - surface(k, l));
    }
  }
  const fs::path gx_file = input("gx.pfm", pfm_bytes(w, h, gx));
  const fs::path gy_file = input("gy.pfm", pfm_bytes(w, h, gy, true));
  const run_result r = run({"--threads", "2", "--gradients", gx_file.string(), gy_file.string()});
  EXPECT_EQ(r.status, 0);
  const std::vector<float> rec = read_pfm_plane(work.path / "Reconstructed.pfm");
  ASSERT_EQ(rec.size(), gx.size());
  for (int k = 0; k < h; ++k) {
    for (int l = 0; l < w; ++l) {
      EXPECT_NEAR(rec[static_cast<std::size_t>(k) * w + l], surface(k, l) - lowest, 1e-3)
          << k << ", " << l;
    }
  }
  const std::string residual = residual_of(rec, gx, gy, w, h);
  EXPECT_EQ(r.out, gradient_report(gx_file.string(), gy_file.string(), h, w, residual));
  EXPECT_LT(std::stod(residual), 1e-4);
}

// A rotating field is no image's gradient: the solve gives its least-squares fit and the
// residual says how far the field is from integrable.
TEST_F(Program, ANonIntegrableFieldShowsItsResidual) {
  const int w = 9;
  const int h = 7;
  // gx = k - 3, gy = 4 - l circles the centre: its curl, d gy / dl - d gx / dk, is -2
  // everywhere, so it is no image's gradient.
  std::vector<float> gx(std::size_t{w} * h, 0.0f);
  std::vector<float> gy(gx.size(), 0.0f);
  for (int k = 0; k < h; ++k) {
    for (int l = 0; l < w; ++l) {
      gx[static_cast<std::size_t>(k) * w + l] = static_cast<float>(k - 3);
      gy[static_cast<std::size_t>(k) * w + l] = static_cast<float>(4 - l);
    }
  }
  const fs::path gx_file = input("gx.pfm", pfm_bytes(w, h, gx));
  const fs::path gy_file = input("gy.pfm", pfm_bytes(w, h, gy));
  const run_result r = run({"--gradients", gx_file.string(), gy_file.string()});
  EXPECT_EQ(r.status, 0);
  const std::vector<float> rec = read_pfm_plane(work.path / "Reconstructed.pfm");
  const std::string residual = residual_of(rec, gx, gy, w, h);
  EXPECT_EQ(r.out, gradient_report(gx_file.string(), gy_file.string(), h, w, residual));
  EXPECT_GT(std::stod(residual), 1.0);
}

// One row takes gx alone, one column gy alone; one pixel has no gradient at all.
TEST_F(Program, SingleRowsColumnsAndPixels) {
  struct shape_case {
    int w;
    int h;
    std::vector<float> gx;
    std::vector<float> gy;
    std::vector<float> want;
    std::string residual;
  };
  const shape_case cases[] = {
      {1, 1, {5}, {-3}, {0}, "0"},
      {4, 1, {1, 2, -4, 99}, {7, 7, 7, 7}, {1, 2, 4, 0}, ""},
      {1, 4, {9, 9, 9, 9}, {-1, -1, 3, 99}, {2, 1, 0, 3}, ""},
  };
  for (const shape_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    const fs::path gx_file = input("gx.pfm", pfm_bytes(c.w, c.h, c.gx));
    const fs::path gy_file = input("gy.pfm", pfm_bytes(c.w, c.h, c.gy));
    const run_result r = run({"--gradients", gx_file.string(), gy_file.string()});
    EXPECT_EQ(r.status, 0);
    const std::vector<float> rec = read_pfm_plane(work.path / "Reconstructed.pfm");
    ASSERT_EQ(rec.size(), c.want.size());
    for (std::size_t i = 0; i < rec.size(); ++i) EXPECT_NEAR(rec[i], c.want[i], 1e-5) << i;
    const std::string residual = residual_of(rec, c.gx, c.gy, c.w, c.h);
    if (!c.residual.empty()) {
      EXPECT_EQ(residual, c.residual);
    }
    EXPECT_LT(std::stod(residual), 1e-5);
    EXPECT_EQ(r.out, gradient_report(gx_file.string(), gy_file.string(), c.h, c.w, residual));
  }
}

// Every refusal: one line naming the file at fault, status 1, nothing written or touched.
TEST_F(Program, RefusedGradientFieldsWriteNothing) {
  keep("Reconstructed.pfm");
  const std::vector<float> six{1, 2, 3, 4, 5, 6};
  const std::string good = input("good.pfm", pfm_bytes(3, 2, six)).string();
  const auto file = [this](const std::string& name, const std::string& bytes) {
    return input(name, bytes).string();
  };
  const std::string missing = (inputs.path / "absent.pfm").string();
  const std::string pgm = file("image.pgm", pgm_bytes(3, 2, {1, 2, 3, 4, 5, 6}));
  const std::string colour = file("colour.pfm", "PF\n3 2\n-1.0\n" + std::string(72, '\0'));
  const std::string header = file("header.pfm", "Pf\n3 0\n-1.0\n");
  const std::string junk = file("junk.pfm", "Pf\n3 2\n-1.0x\n" + std::string(24, '\0'));
  const std::string other = file("other.pfm", pfm_bytes(2, 3, six));
  std::vector<float> bad = six;
  bad[4] = std::numeric_limits<float>::quiet_NaN();
  const std::string nan = file("nan.pfm", pfm_bytes(3, 2, bad));
  bad[4] = 5;
  bad[0] = -std::numeric_limits<float>::infinity();
  const std::string inf = file("inf.pfm", pfm_bytes(3, 2, bad, true));
  const std::string cut = file("cut.pfm", pfm_bytes(3, 2, six).substr(0, 30));
  const std::string huge = file("huge.pfm", "Pf\n1000000 1000000\n-1.0\n");
  const std::string big_second = file("big.pfm", "Pf\n1000000 1000000\n-1.0\n");
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{missing, good}, "Cannot read input file " + missing},
      {{good, missing}, "Cannot read input file " + missing},
      {{pgm, good}, pgm + " is not a PFM image"},
      {{good, colour}, colour + " is a colour PFM image; gradients take one channel (Pf)"},
      {{header, good}, header + " has an invalid PFM header: height out of range"},
      {{good, junk}, junk + " has an invalid PFM header: scale is not a number"},
      {{good, other}, other + " is 2 x 3 pixels, but " + good + " is 3 x 2"},
      {{good, big_second}, big_second + " is 1000000 x 1000000 pixels, but " + good + " is 3 x 2"},
      {{nan, good}, nan + " has a value that is not finite at row 1, column 1"},
      {{good, inf}, inf + " has a value that is not finite at row 0, column 0"},
      {{good, cut}, cut + " missing data: the raster is shorter than 3 x 2 x 4 bytes"},
  };
  for (const auto& [files, line] : cases) {
    const run_result r = run({"--gradients", files.first, files.second});
    EXPECT_EQ(r.status, 1) << line;
    EXPECT_EQ(r.out, line + "\n");
    EXPECT_EQ(r.err, "");
  }
  // Too large for memory, the run would go out of core: the second field's size is checked
  // first, and then what each file holds of its raster.
  run_result r = run({"--gradients", huge, good});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, good + " is 3 x 2 pixels, but " + huge + " is 1000000 x 1000000\n");
  r = run({"--gradients", huge, big_second});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(is_too_large_line(r.out, huge, 1000000, 1000000,
                                run_bytes({run_kind::gradients, 1000000, 1000000, 1, false}),
                                ", and the file holds 0 of its 4000000000000 raster bytes"));
  EXPECT_TRUE(kept_alone("Reconstructed.pfm"));
}

// Gradients near the float range overflow the solve; nothing misleading is written.
TEST_F(Program, GradientsBeyondSinglePrecisionAreRefused) {
  const std::vector<float> field{3e38f, -3e38f, 3e38f, -3e38f};
  const fs::path gx_file = input("gx.pfm", pfm_bytes(2, 2, field));
  const fs::path gy_file = input("gy.pfm", pfm_bytes(2, 2, field));
  const run_result r = run({"--gradients", gx_file.string(), gy_file.string()});
  EXPECT_EQ(r.status, 1);
  std::string want = gradient_report(gx_file.string(), gy_file.string(), 2, 2, "");
  want = want.substr(0, want.find("Integrability"));
  want += "The gradients are too large: the reconstruction overflows single precision\n";
  EXPECT_EQ(r.out, want);
  EXPECT_TRUE(work_files().empty());
}

}  // namespace

// %g as the report prints it.
std::string format_g(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// A clone as a user runs it: the report, and Cloned.pgm holding the library's clone of the same
// images rounded to samples; the target's pixels outside the placed mask untouched.
TEST_F(Program, CloneWritesTheLibrarysCloneAsSamples) {
  constexpr int tw = 23;
  constexpr int th = 17;
  constexpr int sw = 9;
  constexpr int sh = 7;
  // Rows of the target above the placed mask's first row (row 1 of the source, at offset 4).
  constexpr std::size_t above = 4 * std::size_t{tw};
  std::vector<std::uint8_t> target(std::size_t{tw} * th);
  std::vector<std::uint8_t> source(std::size_t{sw} * sh);
  std::vector<std::uint8_t> mask(source.size(), 0);
  for (std::size_t i = 0; i < target.size(); ++i) {
    target[i] = static_cast<std::uint8_t>(40 + 7 * (i % tw));
  }
  for (std::size_t i = 0; i < source.size(); ++i) {
    source[i] = static_cast<std::uint8_t>((i * 37) % 200);
  }
  for (std::size_t k = 1; k + 1 < sh; ++k) {
    for (std::size_t l = 1; l + 1 < sw; ++l) mask[k * sw + l] = 1;
  }
  const fs::path t = input("t.pgm", pgm_bytes(tw, th, target));
  const fs::path s = input("s.pgm", pgm_bytes(sw, sh, source));
  const fs::path m = input("m.pgm", pgm_bytes(sw, sh, mask));
  for (const bool mix : {false, true}) {
    std::vector<std::string> args{"--clone", s.string(), "--mask", m.string(), "--offset", "4,-1"};
    if (mix) args.emplace_back("--mix");
    args.push_back(t.string());
    const run_result r = run(args);
    EXPECT_EQ(r.status, 0) << r.out;
    const std::vector<float> tf(target.begin(), target.end());
    const std::vector<float> sf(source.begin(), source.end());
    std::vector<float> out(tf.size());
    const clone_problem problem{tf.data(), tw, th, sf.data(), sw, sh, mask.data(), 4, -1, mix};
    const editing_report e = clone_plane(problem, out.data(), 1);
    std::vector<std::uint8_t> want(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      want[i] = static_cast<std::uint8_t>(std::clamp(std::floor(out[i] + 0.5), 0.0, 255.0));
    }
    EXPECT_EQ(r.out, "Cloning " + s.string() + " into " + t.string() + "\nUnknowns = 35\n" +
                         "Iterations = " + std::to_string(e.iterations) + "\nFinal residual = " +
                         format_g(e.residual) + "\nWriting cloned image Cloned.pgm\n");
    const std::string written = read_file(work.path / "Cloned.pgm");
    EXPECT_EQ(written, pgm_bytes(tw, th, want));
    EXPECT_EQ(written.substr(written.size() - want.size(), above),
              std::string(target.begin(), target.begin() + above));
  }
}

// A clone refused for its inputs' sizes or placement says why, with status 1, and writes nothing.
TEST_F(Program, CloneRefusalsWriteNothing) {
  const fs::path t = input("t.pgm", pgm_bytes(6, 5, std::vector<std::uint8_t>(30, 9)));
  const fs::path s = input("s.pgm", pgm_bytes(3, 3, std::vector<std::uint8_t>(9, 1)));
  const fs::path m = input("m.pgm", pgm_bytes(3, 3, std::vector<std::uint8_t>(9, 1)));
  const fs::path small = input("small.pgm", pgm_bytes(2, 3, std::vector<std::uint8_t>(6, 1)));
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--clone", s.string(), "--mask", small.string(), t.string()},
       "Mask " + small.string() + " is 2 x 3 pixels, but source " + s.string() + " is 3 x 3"},
      {{"--clone", s.string(), "--mask", m.string(), "--offset", "3,0", t.string()},
       "Mask " + m.string() + " at offset 3,0 reaches outside target " + t.string()},
      {{"--clone", s.string(), "--mask", m.string(), "--offset=0,-1", t.string()},
       "Mask " + m.string() + " at offset 0,-1 reaches outside target " + t.string()},
  };
  for (const auto& [args, line] : cases) {
    const run_result r = run(args);
    EXPECT_EQ(r.status, 1) << line;
    EXPECT_EQ(r.out, line + "\n");
    EXPECT_FALSE(fs::exists(work.path / "Cloned.pgm"));
  }
}
