// GradSolve-mpi as a user meets it: the built program under a real mpirun started here, in a
// temporary directory, beside GradSolve on the same inputs. Its report, exit status and files
// must be GradSolve's for every rank and thread count; a refusal is printed once; a rank that
// cannot read or write ends every rank alike with nothing partial left; and SIGTERM to mpirun,
// or to one rank alone, leaves no temporary file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codecs/format.h"
#include "codecs/raster.h"
#include "netpbm/samples.h"
#include "support.h"
#include "tiled_tiff.h"

namespace fs = std::filesystem;

namespace {

const std::string gradsolve = GRADSOLVE_EXE;
const std::string gradsolve_mpi = GRADSOLVE_MPI_EXE;
const std::string mpirun = MPIRUN;
const fs::path source_dir = GRADSOLVE_SOURCE_DIR;

bool have_mpirun() { return !mpirun.empty() && access(mpirun.c_str(), X_OK) == 0; }

// One program of an mpirun command line and its ranks.
struct app_context {
  int ranks;
  std::vector<std::string> command;  // the program and its arguments
};

// mpirun running the apps in turn (one, or several joined by ':'). Ranks are not bound to cores
// (runs beside other tests would share the first ones) and yield while they wait; the session
// directory is the test's own (runs started at once otherwise race on /tmp/ompi.*); as root,
// Open MPI wants to be told. A bound on time, should a rank hang.
std::vector<std::string> mpirun_command(const fs::path& session,
                                        const std::vector<app_context>& apps) {
  std::vector<std::string> args = {"120", mpirun, "--oversubscribe", "--bind-to", "none"};
  args.insert(args.end(), {"--mca", "mpi_yield_when_idle", "1"});
  args.insert(args.end(), {"--mca", "orte_tmpdir_base", session.string()});
  if (geteuid() == 0) args.emplace_back("--allow-run-as-root");
  for (std::size_t i = 0; i < apps.size(); ++i) {
    if (i > 0) args.emplace_back(":");
    args.insert(args.end(), {"-n", std::to_string(apps[i].ranks)});
    args.insert(args.end(), apps[i].command.begin(), apps[i].command.end());
  }
  return args;
}

run_result run_mpi(const fs::path& cwd, const fs::path& session,
                   const std::vector<app_context>& apps, const run_options& options = {}) {
  return run_program("/usr/bin/timeout", mpirun_command(session, apps), cwd, options);
}

std::vector<std::string> with_program(const std::string& program,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> c = {program};
  c.insert(c.end(), args.begin(), args.end());
  return c;
}

// Every file of dir, by name, with its bytes.
std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : names_in(dir)) files[name] = read_file(dir / name);
  return files;
}

// ---- Inputs -----------------------------------------------------------------------------------

std::string sample_text(unsigned v) { return std::to_string(v); }

// A PGM of random samples up to maxval: binary with a comment in its header, or plain; cut bytes
// short of its end.
std::string pgm(int w, int h, int maxval, unsigned seed, bool plain = false, std::size_t cut = 0) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<unsigned> sample(0, static_cast<unsigned>(maxval));
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  std::string s = std::string(plain ? "P2" : "P5") + "\n# made by mpi_app_test\n" +
                  std::to_string(w) + " " + std::to_string(h) + "\n" + std::to_string(maxval) +
                  "\n";
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned v = sample(rng);
    if (plain) {
      s += sample_text(v) + ((i + 1) % static_cast<std::size_t>(w) == 0 ? "\n" : " ");
    } else if (maxval > 255) {
      s.push_back(static_cast<char>(v >> 8));
      s.push_back(static_cast<char>(v & 0xff));
    } else {
      s.push_back(static_cast<char>(v));
    }
  }
  s.resize(s.size() - cut);
  return s;
}

// A one-channel PFM of random values, little- or big-endian.
std::string pfm(int w, int h, bool big_endian, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  std::string s =
      "Pf\n" + std::to_string(w) + " " + std::to_string(h) + (big_endian ? "\n1.0\n" : "\n-1.0\n");
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  for (std::size_t i = 0; i < n; ++i) {
    const float v = value(rng);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    for (int b = 0; b < 4; ++b) {
      const int shift = big_endian ? 24 - 8 * b : 8 * b;
      s.push_back(static_cast<char>((bits >> shift) & 0xff));
    }
  }
  return s;
}

// ---- The same bytes as GradSolve -------------------------------------------------------------

// The bytes of an image in a format of the codecs (codecs/format.h), its channels' samples
// spread enough that each round trip has work.
std::string coded(image_format format, int w, int h, int channels, sample_kind kind,
                  unsigned seed) {
  raster_image image;
  image.shape = {w, h, channels, kind};
  image.samples.resize(raster_bytes(image.shape));
  std::mt19937 random(seed);
  const int b = sample_size(kind);
  const std::size_t n = image.samples.size() / static_cast<std::size_t>(b);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned v =
        (b == 2 ? 40000u : 200u) * static_cast<unsigned>(i % 7) / 7u + random() % 50u;
    store_sample(image.samples.data(), b, i, v);
  }
  const temp_dir dir;
  const fs::path path = dir.path / (std::string("in.") + format_extension(format));
  if (!publish_output(prepare_image(format, path.c_str(), image.shape, image.samples.data()))
           .ok()) {
    return {};
  }
  return read_file(path);
}

struct identity_case {
  const char* name;
  std::map<std::string, std::string> inputs;  // files in the inputs' directory, in/
  std::vector<std::string> args;              // after --threads T; input paths as ../in/NAME
  std::string standard_input;                 // fed to the run (rank 0's) through a pipe
};

const std::vector<identity_case>& identity_cases() {
  static const std::vector<identity_case> cases = [] {
    const std::string photo = read_file(source_dir / "tests/data/astronaut_301x207.pgm");
    return std::vector<identity_case>{
        {"photograph", {{"a.pgm", photo}}, {"--float", "../in/a.pgm"}, ""},
        {"odd_8bit", {{"a.pgm", pgm(37, 29, 255, 1)}}, {"--float", "../in/a.pgm"}, ""},
        {"wide_16bit", {{"a.pgm", pgm(33, 18, 65535, 2)}}, {"--float", "../in/a.pgm"}, ""},
        {"plain", {{"a.pgm", pgm(23, 19, 255, 3, true)}}, {"../in/a.pgm"}, ""},
        {"plain_16bit", {{"a.pgm", pgm(17, 6, 4000, 4, true)}}, {"--float", "../in/a.pgm"}, ""},
        {"short_raster",
         {{"a.pgm", pgm(40, 30, 255, 5, false, 333)}},
         {"--float", "../in/a.pgm"},
         ""},
        // Cut after the first byte of a sample, which then counts as missing too.
        {"short_16bit", {{"a.pgm", pgm(21, 14, 65535, 6, false, 77)}}, {"../in/a.pgm"}, ""},
        {"one_row", {{"a.pgm", pgm(61, 1, 255, 7)}}, {"--float", "../in/a.pgm"}, ""},
        // Rows of several of the ordered sum's 256-float stretches, the last one short.
        {"wide_rows", {{"a.pgm", pgm(601, 23, 255, 18)}}, {"--float", "../in/a.pgm"}, ""},
        {"one_column", {{"a.pgm", pgm(1, 47, 255, 8)}}, {"--float", "../in/a.pgm"}, ""},
        {"one_pixel", {{"a.pgm", pgm(1, 1, 255, 9)}}, {"../in/a.pgm"}, ""},
        // Both lengths prime beyond 40: Bluestein's path along rows and columns.
        {"prime_sizes", {{"a.pgm", pgm(101, 43, 255, 10)}}, {"../in/a.pgm"}, ""},
        // Tall enough that ranks on one host move their columns through the window in several
        // pieces each (16 columns of 60000 rows), the last one short.
        {"column_pieces", {{"a.pgm", pgm(301, 60000, 255, 19)}}, {"../in/a.pgm"}, ""},
        {"pipe", {}, {"--float", "/dev/stdin"}, pgm(29, 11, 255, 11)},
        // The codecs' formats, channel by channel: rank 0 decodes a PNG and deals its rows;
        // each rank reads its own rows of a TIFF or a binary PPM.
        {"png_grey",
         {{"a.png", coded(image_format::png, 37, 29, 1, sample_kind::uint8, 19)}},
         {"--float", "../in/a.png"},
         ""},
        {"png_rgba_16bit",
         {{"a.png", coded(image_format::png, 33, 18, 4, sample_kind::uint16, 20)}},
         {"../in/a.png"},
         ""},
        {"tiff_rgb",
         {{"a.tiff", coded(image_format::tiff, 41, 23, 3, sample_kind::uint8, 21)}},
         {"--float", "../in/a.tiff"},
         ""},
        {"tiff_grey_16bit",
         {{"a.tiff", coded(image_format::tiff, 19, 31, 1, sample_kind::uint16, 22)}},
         {"../in/a.tiff"},
         ""},
        {"ppm_rgb_16bit",
         {{"a.ppm", coded(image_format::ppm, 29, 17, 3, sample_kind::uint16, 23)}},
         {"--float", "../in/a.ppm"},
         ""},
        // Through a pipe on rank 0: a PNG streams, a TIFF is held whole; both are dealt.
        {"png_pipe",
         {},
         {"/dev/stdin"},
         coded(image_format::png, 27, 19, 3, sample_kind::uint8, 27)},
        {"tiff_pipe",
         {},
         {"--float", "/dev/stdin"},
         coded(image_format::tiff, 23, 16, 4, sample_kind::uint16, 28)},
        {"gradients",
         {{"gx.pfm", pfm(31, 23, false, 12)}, {"gy.pfm", pfm(31, 23, true, 13)}},
         {"--gradients", "../in/gx.pfm", "../in/gy.pfm"},
         ""},
        {"gradients_one_column",
         {{"gx.pfm", pfm(1, 9, false, 14)}, {"gy.pfm", pfm(1, 9, false, 15)}},
         {"--gradients", "../in/gx.pfm", "../in/gy.pfm"},
         ""},
        {"gradients_piped",
         {{"gy.pfm", pfm(26, 13, false, 17)}},
         {"--gradients", "/dev/stdin", "../in/gy.pfm"},
         pfm(26, 13, true, 16)},
    };
  }();
  return cases;
}

struct identity_param {
  std::size_t which;
  int ranks;
  int threads;
};

// How gtest names a case in its listing.
void PrintTo(const identity_param& p, std::ostream* os) {
  *os << identity_cases()[p.which].name << " on " << p.ranks << " ranks, " << p.threads
      << " threads";
}

class same_bytes : public testing::TestWithParam<identity_param> {};

TEST_P(same_bytes, as_gradsolve) {
  if (!have_mpirun()) GTEST_SKIP() << "mpirun not found: install openmpi-bin";
  const identity_case& c = identity_cases()[GetParam().which];
  const temp_dir work;
  for (const char* d : {"in", "one", "ranks"}) fs::create_directory(work.path / d);
  for (const auto& [name, bytes] : c.inputs) write_file(work.path / "in" / name, bytes);
  std::vector<std::string> args = {"--threads", std::to_string(GetParam().threads)};
  args.insert(args.end(), c.args.begin(), c.args.end());
  run_options options;
  options.input = c.standard_input;

  const run_result one = run_program(gradsolve, args, work.path / "one", options);
  const run_result spread =
      run_mpi(work.path / "ranks", work.path,
              {{GetParam().ranks, with_program(gradsolve_mpi, args)}}, options);
  EXPECT_EQ(spread.out, one.out) << spread.err;
  EXPECT_EQ(spread.status, one.status) << spread.err;
  EXPECT_GE(one.status, 0);
  EXPECT_TRUE(files_in(work.path / "ranks") == files_in(work.path / "one"))
      << "the files differ from GradSolve's";
}

std::vector<identity_param> identity_params() {
  std::vector<identity_param> p;
  for (std::size_t i = 0; i < identity_cases().size(); ++i) {
    // 7 ranks: more than the row pairs of most of these images, so some ranks hold no rows.
    for (const int ranks : {1, 2, 3, 4, 7}) p.push_back({i, ranks, 1});
    p.push_back({i, 3, 2});
  }
  return p;
}

INSTANTIATE_TEST_SUITE_P(mpirun, same_bytes, testing::ValuesIn(identity_params()),
                         [](const testing::TestParamInfo<identity_param>& p) {
                           return std::string(identity_cases()[p.param.which].name) + "_" +
                                  std::to_string(p.param.ranks) + "_ranks_" +
                                  std::to_string(p.param.threads) + "_threads";
                         });

// ---- Refusals, printed once --------------------------------------------------------------------

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// GradSolve's synopsis and help as GradSolve-mpi's read, without the run options of its progress
// line and of where its outputs go and without the clone and the screen, runs of GradSolve's
// alone: "[run options]" is "[--threads N] [--memory SIZE] [--scratch DIR]", and their lines are
// gone.
std::string without_run_options(const std::string& text) {
  std::string out;
  bool dropping = false;  // a dropped option's continuation lines go with it
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
    const std::string line = text.substr(at, end - at);
    at = end;
    const auto starts = [&](const char* head) { return line.rfind(head, 0) == 0; };
    if (starts("  --progress ") || starts("  --no-progress ") || starts("  --output-dir ") ||
        starts("  --output-prefix ") || starts("  --batch ") || starts("Run options: ") ||
        starts("  --clone ") || starts("  --mask ") || starts("  --offset ") ||
        starts("  --mix ") || starts("  --screen ") ||
        line.find(" --clone <") != std::string::npos) {
      dropping = true;
    } else if (!(dropping && starts("                     "))) {
      dropping = false;
      out += line;
    }
  }
  return replaced(replaced(out, " [--screen LAMBDA]", ""), "[run options]",
                  "[--threads N] [--memory SIZE] [--scratch DIR]");
}

// The refused inputs, in in/ under dir.
void write_refused_inputs(const fs::path& dir) {
  const fs::path in = dir / "in";
  fs::create_directory(in);
  // A PAM, which neither reads.
  write_file(in / "pam.pgm",
             "P7\nWIDTH 3\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nENDHDR\n123456789012345678");
  write_file(in / "header.pgm", "P5\n3 x\n255\n");
  const std::string png = coded(image_format::png, 40, 30, 3, sample_kind::uint8, 24);
  const std::string tiff = coded(image_format::tiff, 40, 30, 3, sample_kind::uint16, 25);
  write_file(in / "cut.png", png.substr(0, png.size() / 2));
  write_file(in / "cut.tiff", tiff.substr(0, tiff.size() / 2));
  write_file(in / "cut.ppm",
             coded(image_format::ppm, 40, 30, 3, sample_kind::uint8, 26).substr(0, 99));
  write_file(in / "raster.pgm", "P2\n3 2\n255\n1 2 3 4 x 6\n");
  write_file(in / "above.pgm", "P2\n3 2\n9\n1 2 3 4 10 6\n");
  write_file(in / "colour.pfm", "PF\n3 2\n-1.0\n");
  write_file(in / "gx.pfm", pfm(5, 4, false, 1));
  write_file(in / "gy.pfm", pfm(5, 4, false, 2));
  write_file(in / "small.pfm", pfm(4, 4, false, 3));
  write_file(in / "short.pfm", pfm(5, 4, false, 4).substr(0, 40));
  std::string nan = pfm(5, 4, false, 5);
  // Row 1 from the top, column 3: the file's row 2 of 4, bottom up.
  const std::uint32_t nan_bits = 0x7fc00000u;
  const std::size_t nan_at = nan.size() - 80 + std::size_t{2 * 5 + 3} * 4;
  std::memcpy(nan.data() + nan_at, &nan_bits, 4);
  write_file(in / "nan.pfm", nan);
}

// The command lines GradSolve refuses, each run under mpirun on a test of its own.
const std::vector<std::vector<std::string>>& refused_commands() {
  static const std::vector<std::vector<std::string>> commands = {
      {},
      {"--help"},
      {"--version"},
      {"--bogus", "x"},
      {"--threads"},
      {"--threads", "2.5", "x"},
      {"--float", "--gradients", "a", "b"},
      {"--gradients", "a"},
      {"../in/a.pgm", "--float"},
      {"../in/missing.pgm"},
      {"../in"},
      {"../in/pam.pgm"},
      {"../in/header.pgm"},
      {"../in/cut.png"},
      {"../in/cut.tiff"},
      {"../in/cut.ppm"},
      {"../in/raster.pgm"},
      {"../in/above.pgm"},
      {"--gradients", "../in/colour.pfm", "../in/gy.pfm"},
      {"--gradients", "../in/gx.pfm", "../in/small.pfm"},
      {"--gradients", "../in/nan.pfm", "../in/gy.pfm"},
      {"--gradients", "../in/gx.pfm", "../in/nan.pfm"},
      {"--gradients", "../in/short.pfm", "../in/gy.pfm"},
      {"--gradients", "../in/gx.pfm", "../in/missing.pfm"},
  };
  return commands;
}

class refusals : public testing::TestWithParam<std::size_t> {};

TEST_P(refusals, print_gradsolve_lines_once_and_end_with_its_status) {
  if (!have_mpirun()) GTEST_SKIP() << "mpirun not found: install openmpi-bin";
  const temp_dir work;
  write_refused_inputs(work.path);
  const std::vector<std::string>& args = refused_commands()[GetParam()];
  std::string what = "GradSolve-mpi";
  for (const auto& a : args) what += " " + a;
  const fs::path one = work.path / "one";
  const fs::path spread = work.path / "ranks";
  fs::create_directory(one);
  fs::create_directory(spread);
  const run_result want = run_program(gradsolve, args, one);
  const run_result got = run_mpi(spread, work.path, {{3, with_program(gradsolve_mpi, args)}});
  // The texts that name the program name the one that was run, and its synopsis and help
  // leave out the run options it does not take.
  EXPECT_EQ(got.out, replaced(without_run_options(want.out), "GradSolve", "GradSolve-mpi"))
      << what << got.err;
  EXPECT_EQ(got.status, want.status) << what;
  EXPECT_TRUE(names_in(spread).empty()) << what << ": a refused run wrote something";
}

INSTANTIATE_TEST_SUITE_P(mpirun, refusals,
                         testing::Range<std::size_t>(0, refused_commands().size()));

// GradSolve's run options of its progress line are unknown options here, with the usage error's
// status, before any rank reads anything.
TEST(progress_options, are_usage_errors_before_anything_is_read) {
  if (!have_mpirun()) GTEST_SKIP() << "mpirun not found: install openmpi-bin";
  const temp_dir work;
  write_refused_inputs(work.path);
  const fs::path spread = work.path / "ranks";
  fs::create_directory(spread);
  const run_result got =
      run_mpi(spread, work.path, {{2, with_program(gradsolve_mpi, {"--progress", "../in/a.pgm"})}});
  const run_result usage = run_program(gradsolve, {"--bogus"}, work.path);
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.out, "Unknown option --progress (a file name starting with - goes after --)\n" +
                         replaced(without_run_options(usage.out.substr(usage.out.find('\n') + 1)),
                                  "GradSolve", "GradSolve-mpi"));
  EXPECT_TRUE(names_in(spread).empty());
}

// Each rank weighs its own part against its own limits before anything is read: a rank whose
// address space is capped refuses the run alone, and every rank ends with the one line.
TEST(size_check, runs_on_every_rank_against_its_own_limits) {
  if (!have_mpirun()) GTEST_SKIP() << "mpirun not found: install openmpi-bin";
  if (address_sanitizer) GTEST_SKIP() << "an address-space limit would stop the sanitizer";
  const temp_dir work;
  // A header alone: nothing may be read once a rank refuses the size.
  write_file(work.path / "huge.pgm", "P5\n20000 20000\n255\n");
  const std::vector<std::string> args = {"huge.pgm"};
  // Rank 1 may map 700 MB: its half of the plane alone is 1.6 GB.
  const std::vector<std::string> capped = {
      "/bin/sh", "-c", "ulimit -v 700000 && exec \"$0\" \"$@\"", gradsolve_mpi, "huge.pgm"};
  const run_result r =
      run_mpi(work.path, work.path, {{1, with_program(gradsolve_mpi, args)}, {1, capped}});
  const std::string head = "huge.pgm is too large: 20000 x 20000 pixels: the run needs ";
  EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(names_in(work.path), (std::vector<std::string>{"huge.pgm"}));
}

// ---- Ranks out of core -------------------------------------------------------------------------

// What GradSolve-mpi prints when the cap is below every rank's least: the least, as the line
// names it ("2034K"), or empty when the run printed something else.
std::string least_under(const fs::path& dir, int ranks, const std::vector<std::string>& args) {
  std::vector<std::string> capped = {"--memory", "1K"};
  capped.insert(capped.end(), args.begin(), args.end());
  const run_result r = run_mpi(dir, dir, {{ranks, with_program(gradsolve_mpi, capped)}});
  const std::string head = "need at least ";
  const std::string tail = " out of core\n";
  const std::size_t at = r.out.find(head);
  if (at == std::string::npos || r.out.size() < tail.size() ||
      r.out.compare(r.out.size() - tail.size(), tail.size(), tail) != 0) {
    return {};
  }
  return r.out.substr(at + head.size(), r.out.size() - tail.size() - at - head.size());
}

struct rank_file_case {
  const char* name;
  std::string input;              // in/<file>
  std::vector<std::string> args;  // after the cap and --threads; the input as ../in/<file>
  int ranks;
  int threads;
  bool middle;                 // the cap half as much again as the least, else the least itself
  const char* file = "a.pgm";  // the input's name
  std::string second = {};     // a gradient field's gy, in/<second_file>
  const char* second_file = "";
};

const std::vector<rank_file_case>& rank_file_cases() {
  static const std::vector<rank_file_case> cases = [] {
    const std::string tall = pgm(61, 4001, 255, 41);
    const std::string wide = pgm(1503, 131, 65535, 42);
    const std::string column = pgm(1, 40001, 255, 43);
    const std::string prime = pgm(101, 2003, 255, 44, false);
    const std::vector<std::string> floats = {"--float", "../in/a.pgm"};
    const std::vector<std::string> plain = {"../in/a.pgm"};
    // Coded images, each channel its own round trip through the ranks' files, the outputs
    // gathered on rank 0 and held whole there beside its pieces: a middle cap needs an image
    // whose in-memory share is well above what rank 0 holds whole.
    const std::string large = coded(image_format::tiff, 1201, 907, 3, sample_kind::uint8, 56);
    const std::string p6_large = coded(image_format::ppm, 1003, 1101, 3, sample_kind::uint8, 57);
    const std::string colour = coded(image_format::tiff, 301, 207, 3, sample_kind::uint8, 51);
    const std::string grey16 = coded(image_format::tiff, 157, 403, 1, sample_kind::uint16, 52);
    const std::string alpha = coded(image_format::tiff, 97, 211, 4, sample_kind::uint8, 53);
    const std::string p6 = coded(image_format::ppm, 211, 307, 3, sample_kind::uint8, 54);
    const std::string p6_16 = coded(image_format::ppm, 93, 401, 3, sample_kind::uint16, 55);
    // A PNG, which no rank reads by position: rank 0 decodes it and deals each channel's rows.
    const std::string png = coded(image_format::png, 233, 309, 3, sample_kind::uint8, 58);
    const std::string grey_png = coded(image_format::png, 411, 173, 1, sample_kind::uint16, 59);
    // A tiled TIFF, whose rows each rank reads through the tiles that hold them.
    const std::string tiled = [] {
      raster_image image;
      image.shape = {203, 311, 3, sample_kind::uint8};
      image.samples.resize(raster_bytes(image.shape));
      std::mt19937 random(60);
      for (std::uint8_t& b : image.samples) b = static_cast<std::uint8_t>(random() % 200u);
      const temp_dir dir;
      write_tiled_tiff(dir.path / "tiled.tiff", image, 32);
      return read_file(dir.path / "tiled.tiff");
    }();
    const std::vector<std::string> tiff = {"--float", "../in/a.tiff"};
    const std::vector<std::string> ppm = {"--float", "../in/a.ppm"};
    // Gradient fields, both read by position on every rank; a big-endian gy.
    const std::vector<std::string> fields = {"--gradients", "../in/gx.pfm", "../in/gy.pfm"};
    const std::string gx = pfm(301, 207, false, 61);
    const std::string gy = pfm(301, 207, true, 62);
    const std::string tall_gx = pfm(37, 2003, false, 63);
    const std::string tall_gy = pfm(37, 2003, false, 64);
    const std::string column_gx = pfm(1, 30001, false, 65);
    const std::string column_gy = pfm(1, 30001, true, 66);
    return std::vector<rank_file_case>{
        {"field", gx, fields, 1, 1, false, "gx.pfm", gy, "gy.pfm"},
        {"field", gx, fields, 2, 3, true, "gx.pfm", gy, "gy.pfm"},
        {"field", gx, fields, 3, 1, false, "gx.pfm", gy, "gy.pfm"},
        {"field_tall", tall_gx, fields, 2, 1, false, "gx.pfm", tall_gy, "gy.pfm"},
        {"field_tall", tall_gx, fields, 3, 2, true, "gx.pfm", tall_gy, "gy.pfm"},
        {"field_one_column", column_gx, fields, 4, 1, false, "gx.pfm", column_gy, "gy.pfm"},
        {"colour_tiff", colour, tiff, 1, 1, false, "a.tiff"},
        {"colour_tiff", colour, tiff, 2, 1, false, "a.tiff"},
        {"colour_tiff_large", large, {"../in/a.tiff"}, 1, 2, true, "a.tiff"},
        {"colour_tiff", colour, tiff, 3, 2, false, "a.tiff"},
        {"grey_tiff_16bit", grey16, {"../in/a.tiff"}, 2, 1, false, "a.tiff"},
        {"alpha_tiff", alpha, {"../in/a.tiff"}, 3, 1, false, "a.tiff"},
        {"p6", p6, ppm, 1, 1, false, "a.ppm"},
        {"p6_large", p6_large, {"../in/a.ppm"}, 2, 1, true, "a.ppm"},
        {"p6", p6, ppm, 3, 1, false, "a.ppm"},
        {"p6_16bit", p6_16, ppm, 2, 3, false, "a.ppm"},
        {"tiled_tiff", tiled, tiff, 2, 1, false, "a.tiff"},
        {"tiled_tiff", tiled, tiff, 3, 1, false, "a.tiff"},
        {"colour_png", png, {"--float", "../in/a.png"}, 1, 1, false, "a.png"},
        {"colour_png", png, {"../in/a.png"}, 3, 2, false, "a.png"},
        {"grey_png_16bit", grey_png, {"--float", "../in/a.png"}, 2, 1, false, "a.png"},
        {"tall_8bit", tall, floats, 1, 1, false},
        {"tall_8bit", tall, floats, 2, 1, false},
        {"tall_8bit", tall, floats, 3, 1, false},
        {"tall_8bit", tall, floats, 3, 2, true},
        {"wide_16bit", wide, floats, 1, 1, false},
        {"wide_16bit", wide, floats, 2, 1, true},
        {"wide_16bit", wide, floats, 3, 1, false},
        {"wide_16bit", wide, floats, 2, 4, false},
        {"one_column", column, floats, 4, 1, false},
        {"prime_sizes", prime, plain, 3, 1, false},
        {"prime_sizes", prime, plain, 2, 3, true},
    };
  }();
  return cases;
}

class rank_files : public testing::TestWithParam<std::size_t> {};

// Under a cap below their slab, the ranks work out of core (a scratch directory that does not
// exist then ends the run with GradSolve's line and nothing written) and give GradSolve's bytes
// in memory: the report, every file and the status.
TEST_P(rank_files, give_gradsolves_bytes) {
  if (!have_mpirun()) GTEST_SKIP() << "mpirun not found: install openmpi-bin";
  const rank_file_case& c = rank_file_cases()[GetParam()];
  const temp_dir work;
  for (const char* d : {"in", "one", "ranks", "refused"}) fs::create_directory(work.path / d);
  write_file(work.path / "in" / c.file, c.input);
  if (*c.second_file != '\0') write_file(work.path / "in" / c.second_file, c.second);
  const std::string least = least_under(work.path / "refused", c.ranks, c.args);
  ASSERT_FALSE(least.empty());
  std::string cap = least;
  if (c.middle) {
    const std::uint64_t k = std::stoull(least) * (least.back() == 'M' ? 1024 : 1);
    cap = std::to_string(k + k / 2) + "K";
  }
  std::vector<std::string> args = {"--threads", std::to_string(c.threads), "--memory", cap};
  args.insert(args.end(), c.args.begin(), c.args.end());

  std::vector<std::string> nowhere = args;
  nowhere.insert(nowhere.begin(), {"--scratch", "../missing"});
  const run_result refused =
      run_mpi(work.path / "refused", work.path, {{c.ranks, with_program(gradsolve_mpi, nowhere)}});
  EXPECT_EQ(refused.out, "Cannot use scratch directory ../missing: No such file or directory\n")
      << "the cap " << cap << " should send the ranks out of core";
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(names_in(work.path / "refused").empty());

  const run_result one = run_program(gradsolve, c.args, work.path / "one");
  const run_result spread =
      run_mpi(work.path / "ranks", work.path, {{c.ranks, with_program(gradsolve_mpi, args)}});
  EXPECT_EQ(spread.out, one.out) << spread.err;
  EXPECT_EQ(spread.status, one.status) << spread.err;
  EXPECT_EQ(one.status, 0);
  EXPECT_TRUE(files_in(work.path / "ranks") == files_in(work.path / "one"))
      << "the files differ from GradSolve's";
}

INSTANTIATE_TEST_SUITE_P(mpirun, rank_files,
                         testing::Range<std::size_t>(0, rank_file_cases().size()),
                         [](const testing::TestParamInfo<std::size_t>& p) {
                           const rank_file_case& c = rank_file_cases()[p.param];
                           return std::string(c.name) + "_" + std::to_string(c.ranks) + "_ranks_" +
                                  std::to_string(c.threads) + "_threads" +
                                  (c.middle ? "_middle" : "_least");
                         });

// Out of core the ranks refuse as GradSolve refuses: a cap below the least names it; a scratch
// directory that is no directory, and a scratch file whose writes or reads fail, end the run
// with GradSolve's line and status under the same cap. Nothing is left behind.
TEST(rank_files, refuse_with_gradsolves_lines) {
  if (!have_mpirun()) GTEST_SKIP() << "mpirun not found: install openmpi-bin";
  const temp_dir work;
  for (const char* d : {"in", "one", "ranks"}) fs::create_directory(work.path / d);
  write_file(work.path / "in" / "a.pgm", pgm(61, 4001, 255, 45));
  const run_result below =
      run_mpi(work.path / "ranks", work.path,
              {{2, with_program(gradsolve_mpi, {"--memory", "1K", "../in/a.pgm"})}});
  const std::string head =
      "../in/a.pgm is too large for --memory 1K: 61 x 4001 pixels need at least ";
  EXPECT_EQ(below.out.substr(0, head.size()), head) << below.out;
  EXPECT_EQ(below.out.substr(below.out.size() - 13), " out of core\n") << below.out;
  EXPECT_EQ(below.status, 1);
  EXPECT_TRUE(names_in(work.path / "ranks").empty());

  // A colour TIFF read by position and a PNG dealt by rank 0 as well, channel by channel.
  write_file(work.path / "in" / "a.tiff",
             coded(image_format::tiff, 211, 307, 3, sample_kind::uint8, 61));
  write_file(work.path / "in" / "a.png",
             coded(image_format::png, 211, 307, 3, sample_kind::uint8, 62));
  // A gradient field, and gy's faults: values that are not finite in both ranks' rows, rows 150
  // and 50 of 207 (the file's rows are bottom-up: its rows 56 and 156), the first from the top
  // named; a raster far short of its header.
  const std::string gy = pfm(301, 207, false, 64);
  write_file(work.path / "in" / "gx.pfm", pfm(301, 207, false, 63));
  write_file(work.path / "in" / "gy.pfm", gy);
  std::string not_finite = gy;
  const std::size_t header = gy.size() - std::size_t{301} * 207 * 4;
  for (const std::size_t at : {std::size_t{56} * 301 + 7, std::size_t{156} * 301 + 3}) {
    not_finite.replace(header + at * 4, 4, std::string("\x00\x00\xc0\x7f", 4));
  }
  write_file(work.path / "in" / "nan.pfm", not_finite);
  write_file(work.path / "in" / "short.pfm", gy.substr(0, header + 1000));
  const std::string preload = std::string("LD_PRELOAD=") + FAILING_SCRATCH;
  struct refusal {
    std::vector<std::string> env;  // the failing disk's settings, for both programs
    std::vector<std::string> args;
  };
  const std::vector<refusal> refusals = {
      {{}, {"--scratch", "../in/a.pgm"}},
      {{preload, "GRADSOLVE_TEST_SCRATCH_FAIL=write", "GRADSOLVE_TEST_SCRATCH_OK=0",
        "GRADSOLVE_TEST_SCRATCH_ERRNO=28"},
       {"--scratch", "."}},
      {{preload, "GRADSOLVE_TEST_SCRATCH_FAIL=read", "GRADSOLVE_TEST_SCRATCH_OK=3",
        "GRADSOLVE_TEST_SCRATCH_ERRNO=5"},
       {"--scratch", "."}},
  };
  const std::vector<std::string> field = {"--gradients", "../in/gx.pfm", "../in/gy.pfm"};
  for (const std::vector<std::string>& input : std::vector<std::vector<std::string>>{
           {"../in/a.pgm"}, {"../in/a.tiff"}, {"../in/a.png"}, field}) {
    const std::string cap = least_under(work.path / "ranks", 2, input);
    ASSERT_FALSE(cap.empty()) << input.back();
    std::vector<refusal> cases = refusals;
    if (input == field) {
      for (const char* bad : {"../in/nan.pfm", "../in/short.pfm"}) {
        cases.push_back({{}, {"--gradients", "../in/gx.pfm", bad}});
      }
    }
    for (const refusal& f : cases) {
      std::vector<std::string> args = {"--memory", cap};
      args.insert(args.end(), f.args.begin(), f.args.end());
      if (f.args.empty() || f.args.front() != "--gradients") {
        args.insert(args.end(), input.begin(), input.end());
      }
      SCOPED_TRACE(testing::PrintToString(f.env) + testing::PrintToString(args));
      std::vector<std::string> command = {"/usr/bin/env", "ASAN_OPTIONS=verify_asan_link_order=0"};
      command.insert(command.end(), f.env.begin(), f.env.end());
      command.push_back(gradsolve);
      command.insert(command.end(), args.begin(), args.end());
      const run_result one =
          run_program(command[0], {command.begin() + 1, command.end()}, work.path / "one");
      command[2 + f.env.size()] = gradsolve_mpi;
      const run_result spread = run_mpi(work.path / "ranks", work.path, {{2, command}});
      EXPECT_EQ(spread.out, one.out) << spread.err;
      EXPECT_EQ(spread.status, one.status);
      EXPECT_EQ(one.status, 1);
      EXPECT_TRUE(names_in(work.path / "ranks").empty());
    }
  }
}

// A rank that finds its own address space too small for its slab sends every rank out of core,
// with GradSolve's bytes, where the other rank alone would have worked in memory.
TEST(rank_files, are_taken_by_a_rank_under_its_own_limit) {
  if (!have_mpirun()) GTEST_SKIP() << "mpirun not found: install openmpi-bin";
  if (address_sanitizer) GTEST_SKIP() << "an address-space limit would stop the sanitizer";
  const temp_dir work;
  for (const char* d : {"in", "one", "ranks", "refused"}) fs::create_directory(work.path / d);
  // Half of it is 120 MB a rank in memory, beside Open MPI's own 100 MB or so of mappings.
  write_file(work.path / "in" / "a.pgm", pgm(4001, 6001, 255, 46));
  const auto capped = [](const std::vector<std::string>& args) {
    std::vector<std::string> c = {"/bin/sh", "-c", "ulimit -v 200000 && exec \"$0\" \"$@\"",
                                  gradsolve_mpi};
    c.insert(c.end(), args.begin(), args.end());
    return app_context{1, c};
  };
  const std::vector<std::string> nowhere = {"--scratch", "../missing", "../in/a.pgm"};
  const run_result refused = run_mpi(work.path / "refused", work.path,
                                     {{1, with_program(gradsolve_mpi, nowhere)}, capped(nowhere)});
  EXPECT_EQ(refused.out, "Cannot use scratch directory ../missing: No such file or directory\n")
      << "rank 1 should have gone out of core";
  const run_result one = run_program(gradsolve, {"../in/a.pgm"}, work.path / "one");
  const run_result spread =
      run_mpi(work.path / "ranks", work.path,
              {{1, with_program(gradsolve_mpi, {"../in/a.pgm"})}, capped({"../in/a.pgm"})});
  EXPECT_EQ(spread.out, one.out) << spread.err;
  EXPECT_EQ(spread.status, 0) << spread.err;
  EXPECT_TRUE(files_in(work.path / "ranks") == files_in(work.path / "one"))
      << "the files differ from GradSolve's";
}

// A plain PGM and a piped field, which no rank reads by position, are not made out of core: a
// cap their table does not fit in is refused with one line; a gradient field in regular files
// under a cap below its least out of core is refused with the least. Nothing is written.
TEST(rank_files, are_not_made_for_plain_pgms_and_piped_fields) {
  if (!have_mpirun()) GTEST_SKIP() << "mpirun not found: install openmpi-bin";
  const temp_dir work;
  for (const char* d : {"in", "ranks"}) fs::create_directory(work.path / d);
  write_file(work.path / "in" / "gx.pfm", pfm(301, 207, false, 48));
  write_file(work.path / "in" / "gy.pfm", pfm(301, 207, false, 49));
  write_file(work.path / "in" / "p.pgm", pgm(301, 207, 255, 50, true));
  const std::string in_core = " is too large: 301 x 207 pixels: the run needs ";
  const std::string least = " is too large for --memory 100K: 301 x 207 pixels need at least ";
  struct refused_run {
    std::vector<std::string> args;
    std::string head;
    std::string input;  // fed to rank 0's standard input
  };
  const std::vector<refused_run> runs = {
      {{"--gradients", "../in/gx.pfm", "../in/gy.pfm"}, "../in/gx.pfm" + least, ""},
      {{"../in/p.pgm"}, "../in/p.pgm" + in_core, ""},
      {{"--gradients", "/dev/stdin", "../in/gy.pfm"},
       "/dev/stdin" + in_core,
       pfm(301, 207, false, 48)},
  };
  for (const auto& [run, head, input] : runs) {
    std::vector<std::string> args = {"--memory", "100K"};
    args.insert(args.end(), run.begin(), run.end());
    SCOPED_TRACE(testing::PrintToString(args));
    run_options options;
    options.input = input;
    const run_result r =
        run_mpi(work.path / "ranks", work.path, {{2, with_program(gradsolve_mpi, args)}}, options);
    EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(names_in(work.path / "ranks").empty());
  }
}

// ---- A rank that fails -------------------------------------------------------------------------

bool can_unshare_mounts() {
  return geteuid() == 0 && std::system("unshare --mount true >/dev/null 2>&1") == 0;
}

// A rank that runs in a mount namespace of its own where dir (relative to its working
// directory, or the working directory itself when dir is ".") is an empty file system: a host
// that does not see the shared directory.
app_context rank_without(const std::string& dir, const std::vector<std::string>& args) {
  const std::string script =
      "mount -t tmpfs gradsolve-test \"$(realpath " + dir + ")\" && cd \"$PWD\" && exec \"$@\"";
  std::vector<std::string> c = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                script,    "sh",      gradsolve_mpi};
  c.insert(c.end(), args.begin(), args.end());
  return {1, c};
}

TEST(failing_rank, that_cannot_read_the_input_ends_every_rank_with_nothing_written) {
  if (!have_mpirun()) GTEST_SKIP() << "mpirun not found: install openmpi-bin";
  if (!can_unshare_mounts()) GTEST_SKIP() << "mount namespaces need root and unshare";
  const temp_dir work;
  const fs::path out = work.path / "out";
  fs::create_directories(out / "in");
  write_file(out / "in" / "a.pgm", pgm(64, 48, 255, 21));
  const std::vector<std::string> args = {"in/a.pgm"};
  const run_result r = run_mpi(out, work.path,
                               {{1, with_program(gradsolve_mpi, args)},
                                rank_without("in", args),
                                {1, with_program(gradsolve_mpi, args)}});
  EXPECT_EQ(r.out, "Cannot read input file in/a.pgm\n") << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"in"}));
}

TEST(failing_rank, that_cannot_write_leaves_no_file_and_no_temporary) {
  if (!have_mpirun()) GTEST_SKIP() << "mpirun not found: install openmpi-bin";
  if (!can_unshare_mounts()) GTEST_SKIP() << "mount namespaces need root and unshare";
  const temp_dir work;
  const fs::path out = work.path / "out";
  fs::create_directory(out);
  // Files from an earlier run, which a failed write must leave as they were.
  write_file(out / "Reconstructed.pgm", "earlier");
  write_file(work.path / "a.pgm", pgm(64, 48, 255, 22));
  const std::vector<std::string> args = {"--float", "../a.pgm"};
  const run_result r =
      run_mpi(out, work.path, {{2, with_program(gradsolve_mpi, args)}, rank_without(".", args)});
  // Every file is attempted, each line after its own "Writing" line.
  std::string tail;
  for (const char* name : {"Reconstructed.pgm", "Error.pgm", "Reconstructed.pfm", "Error.pfm"}) {
    const bool reconstruction = name[0] == 'R';
    tail += std::string(reconstruction ? "Writing reconstructed image "
                                       : "Writing Error image between input and reconstructed "
                                         "image ") +
            name + "\nCannot write output file " + name + ": No such file or directory\n";
  }
  ASSERT_GE(r.out.size(), tail.size()) << r.out << r.err;
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"Reconstructed.pgm"}));
  EXPECT_EQ(read_file(out / "Reconstructed.pgm"), "earlier");
}

// The ranks store their rows through mappings of the shared file, which must hold blocks for
// them first: a full disk is then each file's own line, never a rank ended by SIGBUS at a store.
// mpirun runs in a mount namespace where the working directory is a 16 KiB file system, too small
// for any 256 x 256 output, beside a file from an earlier run that the failed writes leave alone;
// what is left there is listed into a file outside it before the namespace goes.
TEST(failing_rank, on_a_full_disk_says_so_for_every_file_and_leaves_no_temporary) {
  if (!have_mpirun()) GTEST_SKIP() << "mpirun not found: install openmpi-bin";
  if (!can_unshare_mounts()) GTEST_SKIP() << "mount namespaces need root and unshare";
  const temp_dir work;
  fs::create_directory(work.path / "out");
  write_file(work.path / "a.pgm", pgm(256, 256, 255, 23));
  const std::vector<std::string> args = {"--threads", "1", "../a.pgm"};
  const std::string script =
      "mount -t tmpfs -o size=16k gradsolve-test out && cd out && "
      "printf earlier >Reconstructed.pgm && \"$@\"; "
      "status=$?; { ls -A; cat Reconstructed.pgm; } >../left; exit $status";
  std::vector<std::string> command = {"--mount", "--propagation", "private", "/bin/sh",
                                      "-c",      script,          "sh",      "/usr/bin/timeout"};
  const std::vector<std::string> mpi =
      mpirun_command(work.path, {{2, with_program(gradsolve_mpi, args)}});
  command.insert(command.end(), mpi.begin(), mpi.end());
  const run_result r = run_program("/usr/bin/unshare", command, work.path);
  std::string tail;
  for (const char* name : {"Reconstructed.pgm", "Error.pgm"}) {
    const bool reconstruction = name[0] == 'R';
    tail += std::string(reconstruction ? "Writing reconstructed image "
                                       : "Writing Error image between input and reconstructed "
                                         "image ") +
            name + "\nCannot write output file " + name + ": No space left on device\n";
  }
  ASSERT_GE(r.out.size(), tail.size()) << r.out << r.err;
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  // What the run left in the full directory: the earlier file alone, as it was.
  EXPECT_EQ(read_file(work.path / "left"), "Reconstructed.pgm\nearlier") << r.out << r.err;
}

// ---- SIGTERM to mpirun or to one rank ---------------------------------------------------------

// mpirun started in cwd as a child of this process, not waited for, so that the test can reach
// into its ranks (with no time bound: mpirun itself must be the child); its standard output goes
// to log_file and its standard error to error_file, which may be the same file. Returns its pid, or
// -1 when it cannot be forked.
pid_t start_mpirun(const fs::path& cwd, const fs::path& session,
                   const std::vector<app_context>& apps, const fs::path& log_file,
                   const fs::path& error_file) {
  std::vector<std::string> command = mpirun_command(session, apps);
  command.erase(command.begin());
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  const bool one_log = error_file == log_file;
  const pid_t runner = fork();
  if (runner == 0) {
    const int out = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = one_log ? out : open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    dup2(out, 1);
    dup2(err, 2);
    execv(mpirun.c_str(), argv.data());
    _exit(127);
  }
  return runner;
}

// Waits for mpirun started apart, whose run a signal has ended: not with status 0, and with
// nothing left in out, neither a temporary nor an output.
void expect_ended_leaving_nothing(pid_t runner, const fs::path& out, const fs::path& log) {
  int status = 0;
  ASSERT_EQ(waitpid(runner, &status, 0), runner);
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(names_in(out).empty())
      << read_file(log) << names_in(out).size() << " files left, the first "
      << (names_in(out).empty() ? "" : names_in(out).front());
}

// Whether SIGTERM is pending for pid, from /proc/PID/status; false once it is gone.
bool term_pending(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool pending = false;
  while (std::getline(f, line)) {
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      const std::uint64_t mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
      pending = pending || (mask & (std::uint64_t{1} << (SIGTERM - 1))) != 0;
    }
  }
  return pending;
}

// The children of pid named name (its ranks: mpirun starts local ones itself).
std::vector<pid_t> children_named(pid_t pid, const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string id = e.path().filename();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat;
    std::getline(f, stat);
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent == pid && comm == name) found.push_back(std::stoi(id));
  }
  return found;
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream f(p);
  f << text;
}

std::string first_word(const fs::path& p) {
  std::ifstream f(p);
  std::string word;
  f >> word;
  return word;
}

// A freezer control group of the test's own, made and removed here: its processes stop where
// they are without being told (no signal, so mpirun sees nothing), and their signals wait until
// they are thawed. cgroup v1's freezer or v2's cgroup.freeze; where neither can be made, path is
// empty.
struct freezer_group {
  fs::path path;
  bool v2 = false;

  explicit freezer_group(const std::string& which) {
    const std::string name = "gradsolve-test-" + std::to_string(getpid()) + "-" + which;
    std::error_code ec;
    const fs::path v1 = "/sys/fs/cgroup/freezer";
    if (fs::exists(v1 / "cgroup.procs") && fs::create_directory(v1 / name, ec) &&
        fs::exists(v1 / name / "freezer.state")) {
      path = v1 / name;
      return;
    }
    if (fs::exists("/sys/fs/cgroup/cgroup.controllers") &&
        fs::create_directory(fs::path("/sys/fs/cgroup") / name, ec)) {
      path = fs::path("/sys/fs/cgroup") / name;
      v2 = true;
      if (!fs::exists(path / "cgroup.freeze")) remove();
    }
  }
  ~freezer_group() { remove(); }
  freezer_group(const freezer_group&) = delete;
  freezer_group& operator=(const freezer_group&) = delete;

  void remove() {
    if (path.empty()) return;
    thaw();
    // Empty once its processes have ended; a group still holding some cannot go.
    for (int i = 0; i < 100 && rmdir(path.c_str()) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    path.clear();
  }

  void add(pid_t pid) const { write_text(path / "cgroup.procs", std::to_string(pid) + "\n"); }

  // True once every process of the group has stopped.
  bool freeze() const {
    write_text(path / (v2 ? "cgroup.freeze" : "freezer.state"), v2 ? "1\n" : "FROZEN\n");
    for (int i = 0; i < 500; ++i) {
      if (v2 ? read_file(path / "cgroup.events").find("frozen 1") != std::string::npos
             : first_word(path / "freezer.state") == "FROZEN") {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  void thaw() const {
    write_text(path / (v2 ? "cgroup.freeze" : "freezer.state"), v2 ? "0\n" : "THAWED\n");
  }
};

// The MPI rank of an Open MPI process, from its environment; -1 when it cannot be read.
int rank_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string key = "OMPI_COMM_WORLD_RANK=";
  std::string entry;
  while (std::getline(f, entry, '\0')) {
    if (entry.rfind(key, 0) == 0) return std::stoi(entry.substr(key.size()));
  }
  return -1;
}

// Whether pid has ended (and so is gone or a zombie).
bool ended(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return true;
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

std::vector<std::string> hidden_names(const fs::path& dir) {
  std::vector<std::string> hidden;
  for (const std::string& n : names_in(dir)) {
    if (n[0] == '.') hidden.push_back(n);
  }
  return hidden;
}

// Open MPI's mpirun, told SIGTERM, continues its ranks (SIGCONT), sends them SIGTERM a second
// later (odls_base_sigkill_timeout) and SIGKILL a second after that, or at once to the others
// when one has died. Here the ranks are frozen in the middle of their writes until the SIGTERM
// is pending for each, as if it had reached them there; then rank 1 goes on first, alone, and
// rank 0 only once rank 1 has died: the worst order, in which mpirun kills rank 0 before it can
// act. The rank that runs must remove every temporary, and no output may appear.
TEST(sigterm, to_mpirun_during_the_writes_leaves_no_temporary) {
  if (!have_mpirun()) GTEST_SKIP() << "mpirun not found: install openmpi-bin";
  if (geteuid() != 0) GTEST_SKIP() << "freezing the ranks in a control group needs root";
  freezer_group last("rank0");
  freezer_group first("rank1");
  if (last.path.empty() || first.path.empty()) {
    GTEST_SKIP() << "no freezer control group can be made here";
  }
  const temp_dir work;
  const fs::path out = work.path / "out";
  fs::create_directory(out);
  // Writes of some 40 MB: long enough to be caught under way.
  write_file(work.path / "a.pgm", pgm(2048, 2048, 255, 31));
  const fs::path log = work.path / "mpirun.log";
  // On a busy machine the ranks may freeze only once rank 0 has begun to publish, or the run may
  // be over before they can: that run is then let go to its end and another tried, up to a few
  // times, until they freeze with every output still a temporary.
  constexpr int attempts = 5;
  pid_t runner = -1;
  std::vector<pid_t> ranks;
  bool caught = false;
  for (int attempt = 0; attempt < attempts && !caught; ++attempt) {
    for (const std::string& name : names_in(out)) fs::remove(out / name);
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, out.c_str(), IN_MODIFY), 0);
    runner = start_mpirun(out, work.path,
                          {{2, with_program(gradsolve_mpi, {"--float", "../a.pgm"})}}, log, log);
    ASSERT_GE(runner, 0);
    // The ranks go into their groups as soon as they have started, so that they freeze at once
    // when the writes begin.
    int status = 0;
    bool over = false;
    ranks.clear();
    while (ranks.size() != 2 && !over) {
      ranks = children_named(runner, "GradSolve-mpi");
      if (ranks.size() == 2 && (rank_of(ranks[0]) < 0 || rank_of(ranks[1]) < 0)) ranks.clear();
      over = ranks.size() != 2 && waitpid(runner, &status, WNOHANG) == runner;
      if (ranks.size() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (over) {
      close(watch);
      continue;
    }
    // Rank 0, which made the temporaries, first.
    if (rank_of(ranks[0]) != 0) std::swap(ranks[0], ranks[1]);
    ASSERT_EQ(rank_of(ranks[0]), 0);
    last.add(ranks[0]);
    first.add(ranks[1]);
    // The first write into a temporary, a hidden name beside an output's: every rank knows its
    // name by then.
    bool writing = false;
    while (!writing) {
      alignas(inotify_event) char events[4096];
      const ssize_t got = read(watch, events, sizeof events);
      ASSERT_GT(got, 0);
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        if (e->len > 0 && e->name[0] == '.') writing = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    close(watch);
    EXPECT_TRUE(last.freeze());
    EXPECT_TRUE(first.freeze());
    const std::vector<std::string> hidden = hidden_names(out);
    caught = !hidden.empty() && hidden.size() == names_in(out).size();
    if (!caught) {
      last.thaw();
      first.thaw();
      ASSERT_EQ(waitpid(runner, &status, 0), runner);
    }
  }
  ASSERT_TRUE(caught) << "the writes were over before the ranks froze, " << attempts << " times";
  ASSERT_EQ(kill(runner, SIGTERM), 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool pending = false;
  while (!pending && std::chrono::steady_clock::now() < until) {
    pending = std::all_of(ranks.begin(), ranks.end(), term_pending);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(pending) << "SIGTERM never reached the ranks";
  first.thaw();
  const auto rank1_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ended(ranks[1]) && std::chrono::steady_clock::now() < rank1_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(ended(ranks[1])) << "rank 1 did not end on SIGTERM";
  last.thaw();
  expect_ended_leaving_nothing(runner, out, log);
}

// A signal to one rank other than rank 0, while every output's temporary exists, ends that rank,
// and Open MPI then kills the others. Rank 0 stops at its first publishing rename, before which
// every rank has written every temporary (tests/held_rename.c, preloaded into it), and from
// then on removes nothing: rank 1 alone, which did not make the temporaries, must remove them.
TEST(sigterm, to_a_rank_other_than_the_first_leaves_no_temporary) {
  if (!have_mpirun()) GTEST_SKIP() << "mpirun not found: install openmpi-bin";
  const temp_dir work;
  const fs::path out = work.path / "out";
  fs::create_directory(out);
  write_file(work.path / "a.pgm", pgm(64, 48, 255, 32));
  const std::vector<std::string> args = {"--float", "../a.pgm"};
  const fs::path held = work.path / "held";
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The sanitizers' runtimes may then not come first; they work all the same.
  const std::string asan_options = std::string("ASAN_OPTIONS=") +
                                   (asan == nullptr ? "" : std::string(asan) + ":") +
                                   "verify_asan_link_order=0";
  std::vector<std::string> holding = {"/usr/bin/env", std::string("LD_PRELOAD=") + HELD_RENAME,
                                      "GRADSOLVE_TEST_HOLD=" + held.string(), asan_options,
                                      gradsolve_mpi};
  holding.insert(holding.end(), args.begin(), args.end());
  const fs::path log = work.path / "mpirun.log";
  const pid_t runner = start_mpirun(
      out, work.path, {{1, holding}, {1, with_program(gradsolve_mpi, args)}}, log, log);
  ASSERT_GE(runner, 0);
  int status = 0;
  bool over = false;
  while (!fs::exists(held) && !over) {
    over = waitpid(runner, &status, WNOHANG) == runner;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(over) << "the run ended before rank 0 published: " << read_file(log);
  std::vector<pid_t> ranks = children_named(runner, "GradSolve-mpi");
  ASSERT_EQ(ranks.size(), 2u);
  if (rank_of(ranks[1]) != 1) std::swap(ranks[0], ranks[1]);
  ASSERT_EQ(rank_of(ranks[1]), 1);
  EXPECT_FALSE(hidden_names(out).empty()) << "no temporary to remove";
  ASSERT_EQ(kill(ranks[1], SIGTERM), 0);
  expect_ended_leaving_nothing(runner, out, log);
}

// ---- An input that changes under the run --------------------------------------------------------

// Where the ranks let go of their samples during the solve, they read their rows again after it;
// GRADSOLVE_MPI_READ_TWICE=1 has them do so even where the samples fit beside the solve, as
// at this size they do on any machine that runs the test. Here the input is rewritten in place (the
// same size, the same file) while the ranks are frozen between the two reads: the run must end as
// one whose input cannot be read, with no output, never write an error image against other samples
// than the solve's. The ranks are frozen once rank 0 says it is solving, which it says after
// every rank's first read is over; the second read is in time unless the input was opened after
// that line reached the log (one queue of events orders the two files' changes).
TEST(changed_input, between_the_two_reads_ends_the_run_with_nothing_written) {
  if (!have_mpirun()) GTEST_SKIP() << "mpirun not found: install openmpi-bin";
  if (geteuid() != 0) GTEST_SKIP() << "freezing the ranks in a control group needs root";
  freezer_group ranks_group("reread");
  if (ranks_group.path.empty()) GTEST_SKIP() << "no freezer control group can be made here";
  const temp_dir work;
  const fs::path out = work.path / "out";
  fs::create_directory(out);
  const fs::path input = work.path / "a.pgm";
  // A solve long enough to be caught in.
  write_file(input, pgm(2048, 2048, 255, 41));
  const fs::path log = work.path / "mpirun.out";
  write_file(log, "");
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  const int input_watch = inotify_add_watch(watch, input.c_str(), IN_OPEN);
  const int log_watch = inotify_add_watch(watch, log.c_str(), IN_MODIFY);
  ASSERT_GE(input_watch, 0);
  ASSERT_GE(log_watch, 0);
  ASSERT_EQ(setenv("GRADSOLVE_MPI_READ_TWICE", "1", 1), 0);
  const pid_t runner =
      start_mpirun(out, work.path, {{2, with_program(gradsolve_mpi, {"../a.pgm"})}}, log,
                   work.path / "mpirun.err");
  unsetenv("GRADSOLVE_MPI_READ_TWICE");
  ASSERT_GE(runner, 0);
  // Events on both files in order: whether the solving line has reached the log, and whether the
  // input was opened after it.
  bool solving = false;
  bool opened_since = false;
  const auto take_events = [&](bool wait) {
    alignas(inotify_event) char events[4096];
    if (!wait && fcntl(watch, F_SETFL, O_NONBLOCK) != 0) return;
    // A wait gives up now and then, so that a run that has ended is seen.
    pollfd ready{watch, POLLIN, 0};
    if (wait && poll(&ready, 1, 100) <= 0) return;
    for (ssize_t got = read(watch, events, sizeof events); got > 0;
         got = wait ? 0 : read(watch, events, sizeof events)) {
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        if (e->wd == input_watch && solving) opened_since = true;
        if (e->wd == log_watch && !solving) {
          solving = read_file(log).find("Solving Poisson Equation...\n") != std::string::npos;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  };
  while (!solving && waitpid(runner, nullptr, WNOHANG) == 0) take_events(true);
  ASSERT_TRUE(solving) << read_file(log) << read_file(work.path / "mpirun.err");
  for (const pid_t rank : children_named(runner, "GradSolve-mpi")) ranks_group.add(rank);
  EXPECT_TRUE(ranks_group.freeze());
  take_events(false);
  close(watch);
  const bool in_time = !opened_since;
  if (in_time) {
    // Other samples in place: the same size and the same file, only its bytes and time change.
    const std::string other = pgm(2048, 2048, 255, 42);
    std::fstream f(input, std::ios::in | std::ios::out | std::ios::binary);
    f.write(other.data(), static_cast<std::streamsize>(other.size()));
    f.close();
    fs::last_write_time(input, fs::last_write_time(input) - std::chrono::hours(1));
  }
  ranks_group.thaw();
  int status = 0;
  ASSERT_EQ(waitpid(runner, &status, 0), runner);
  if (!in_time) GTEST_SKIP() << "the second read had begun before the ranks froze";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string report = read_file(log);
  const std::string last = "Cannot read input file ../a.pgm\n";
  ASSERT_GE(report.size(), last.size()) << report << read_file(work.path / "mpirun.err");
  EXPECT_EQ(report.substr(report.size() - last.size()), last) << report;
  EXPECT_TRUE(names_in(out).empty()) << names_in(out).size() << " files left";
}

}  // namespace
