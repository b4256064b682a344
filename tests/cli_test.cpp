/*
 * Checks how argument lists become a command_line, and what is reported when they can't. Most
 * tests are tables: a row's arguments go through parse_command_line, and the fields of the result,
 * or the error with its subject and message, are compared with the row. A program name is always
 * put in front, since parsing expects the argv layout of main. Sizes are also tested directly
 * through parse_byte_size, where the limits of 64 bits and a caller's own maximum can be reached.
 * The tests share no state, so rows and tests can be added or reordered freely.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/messages.h"
#include "text/byte_size.h"

namespace {

// Takes the vector by value, so putting the program name in front leaves the caller's row as it
// was for SCOPED_TRACE to print. The vector ends with the call, so the result must not point into
// it.
command_line parse(std::vector<const char*> args) {
  args.insert(args.begin(), "GradSolve");
  return parse_command_line(static_cast<int>(args.size()), args.data());
}

// Each case: the arguments, the mode, the thread count, --float, the file names, then what the
// out-of-core options give where they are given.
struct out_of_core_options {
  // 0 stands for "not given". It can't be mistaken for a request, because --memory 0 is refused as
  // an invalid size.
  std::uint64_t memory_cap = 0;
  // Empty likewise means "not given", since --scratch= is refused as a missing directory.
  std::string scratch = {};
  // What remains when neither --progress nor --no-progress appears; if both do, the later one
  // wins.
  progress_mode progress = progress_mode::automatic;
};
struct accepted {
  std::vector<const char*> args;
  run_mode mode;
  int threads;
  bool write_float;
  std::vector<std::string> files;
  // The default lets rows that use none of these options leave the last initializer out.
  out_of_core_options out_of_core = {};
};

// Rows fix the rules of precedence. A repeated option takes its last value, so --threads 2
// --threads 5 gives 5. --help and --version end the parsing: --float before --version is still
// recorded, while --bogus after it is no error. After -- everything is a file name, even -h, and
// names past the first image are ignored.
TEST(CommandLine, Accepted) {
  using m = run_mode;
  // Thread counts are read as decimal, so 0007 is 7, and both ends of the range, 0 and 1024, are
  // accepted. The larger sizes need the ull suffix: 3T is 3 x 2^40, and shifting a plain int that
  // far would be undefined.
  const accepted cases[] = {
      {{}, m::no_arguments, 1, false, {}},
      {{"a.pgm"}, m::image, 1, false, {"a.pgm"}},
      {{"a.pgm", "ignored", "also"}, m::image, 1, false, {"a.pgm"}},
      {{"-"}, m::image, 1, false, {"-"}},
      {{"--", "-h"}, m::image, 1, false, {"-h"}},
      {{"--", "a.pgm", "--float"}, m::image, 1, false, {"a.pgm"}},
      {{"--float", "a.pgm"}, m::image, 1, true, {"a.pgm"}},
      {{"--threads", "8", "a.pgm"}, m::image, 8, false, {"a.pgm"}},
      {{"--threads=3", "--float", "a.pgm"}, m::image, 3, true, {"a.pgm"}},
      {{"--threads", "0", "a.pgm"}, m::image, 0, false, {"a.pgm"}},
      {{"--threads", "1024", "a.pgm"}, m::image, 1024, false, {"a.pgm"}},
      {{"--threads=0007", "a.pgm"}, m::image, 7, false, {"a.pgm"}},
      {{"--threads", "2", "--threads", "5", "a.pgm"}, m::image, 5, false, {"a.pgm"}},
      {{"--gradients", "x.pfm", "y.pfm"}, m::gradients, 1, false, {"x.pfm", "y.pfm"}},
      {{"--threads=4", "--gradients", "--", "-x", "-y"}, m::gradients, 4, false, {"-x", "-y"}},
      {{"-h"}, m::help, 1, false, {}},
      {{"--help", "more"}, m::help, 1, false, {}},
      {{"--threads", "2", "--help"}, m::help, 2, false, {}},
      {{"--version"}, m::version, 1, false, {}},
      {{"--float", "--version", "--bogus"}, m::version, 1, true, {}},
      {{"--memory", "64M", "a.pgm"}, m::image, 1, false, {"a.pgm"}, {64u << 20}},
      {{"--memory=1", "a.pgm"}, m::image, 1, false, {"a.pgm"}, {1}},
      {{"--memory=2k", "--memory", "3T", "a.pgm"}, m::image, 1, false, {"a.pgm"}, {3ull << 40}},
      {{"--memory", "16G", "--gradients", "x", "y"},
       m::gradients,
       1,
       false,
       {"x", "y"},
       {16ull << 30}},
      {{"--scratch", "/big disk", "a.pgm"}, m::image, 1, false, {"a.pgm"}, {0, "/big disk"}},
      {{"--scratch=-", "--scratch=d", "a.pgm"}, m::image, 1, false, {"a.pgm"}, {0, "d"}},
      {{"--progress", "a.pgm"}, m::image, 1, false, {"a.pgm"}, {0, "", progress_mode::always}},
      {{"--no-progress", "a.pgm"}, m::image, 1, false, {"a.pgm"}, {0, "", progress_mode::never}},
      {{"--progress", "--no-progress", "a.pgm"},
       m::image,
       1,
       false,
       {"a.pgm"},
       {0, "", progress_mode::never}},
      {{"--no-progress", "--progress", "--threads=2", "--memory", "5M", "--scratch", "s", "x.pgm"},
       m::image,
       2,
       false,
       {"x.pgm"},
       {5u << 20, "s", progress_mode::always}},
  };
  for (const auto& c : cases) {
    const command_line got = parse(c.args);
    // Names the row by its arguments in a failure, as the checks below are the same lines for
    // every row.
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(got.mode, c.mode);
    EXPECT_EQ(got.error, usage_error::none);
    EXPECT_EQ(got.threads, c.threads);
    EXPECT_EQ(got.write_float, c.write_float);
    // Gathers the names that were set, in the order image, gx, gy. One column of the table can
    // then serve both modes, and the help and version rows compare with an empty list.
    std::vector<std::string> files;
    for (const std::string* f : {&got.image, &got.gx, &got.gy}) {
      if (!f->empty()) files.push_back(*f);
    }
    EXPECT_EQ(files, c.files);
    EXPECT_EQ(got.memory_cap, c.out_of_core.memory_cap);
    EXPECT_EQ(got.scratch_dir, c.out_of_core.scratch);
    EXPECT_EQ(got.progress, c.out_of_core.progress);
  }
}

struct refused {
  std::vector<const char*> args;
  usage_error error;
  // The text the error is about, exactly as typed. For a bad value it is the value alone, such as
  // 1025; for an option that takes no value it is the whole argument, such as --float=yes. It is
  // empty when something is missing.
  std::string subject;
  // The expected message without its final newline. Left empty, it skips the message check, so a
  // wording need not be repeated in each row with the same error.
  std::string line;
};

TEST(CommandLine, UsageErrorsSayWhatIsWrong) {
  // Numbers sit just past their bounds: 1025 is one above the largest thread count, and 16777216T
  // is 2^24 x 2^40 = 2^64, one more than 64 bits hold. The count of twenty nines is also beyond 64
  // bits and must be refused, not wrapped into range.
  const refused cases[] = {
      {{"--bogus", "a.pgm"},
       usage_error::unknown_option,
       "--bogus",
       "Unknown option --bogus (a file name starting with - goes after --)"},
      {{"-x"},
       usage_error::unknown_option,
       "-x",
       "Unknown option -x (a file name starting with - goes after --)"},
      {{"--threads"},
       usage_error::missing_thread_count,
       "",
       "Option --threads needs a number of threads"},
      {{"--threads", "a.pgm"},
       usage_error::invalid_thread_count,
       "a.pgm",
       "Invalid thread count 'a.pgm': give a whole number from 0 to 1024"},
      {{"--threads=", "a.pgm"}, usage_error::invalid_thread_count, "", ""},
      {{"--threads", "-1", "a.pgm"}, usage_error::invalid_thread_count, "-1", ""},
      {{"--threads", "+2", "a.pgm"}, usage_error::invalid_thread_count, "+2", ""},
      {{"--threads", "1025", "a.pgm"}, usage_error::invalid_thread_count, "1025", ""},
      {{"--threads", "99999999999999999999", "a.pgm"},
       usage_error::invalid_thread_count,
       "99999999999999999999",
       ""},
      {{"--threads", "2.5", "a.pgm"}, usage_error::invalid_thread_count, "2.5", ""},
      {{"--threads", " 2", "a.pgm"}, usage_error::invalid_thread_count, " 2", ""},
      {{"--threads", "0x10", "a.pgm"}, usage_error::invalid_thread_count, "0x10", ""},
      {{"--float"}, usage_error::missing_image, "", "Missing input file name"},
      {{"--threads", "2", "--"}, usage_error::missing_image, "", ""},
      {{"--gradients", "x.pfm"},
       usage_error::missing_gradient_file,
       "",
       "Option --gradients needs two file names, GX.pfm and GY.pfm"},
      {{"--gradients"}, usage_error::missing_gradient_file, "", ""},
      {{"--float", "--gradients", "x.pfm", "y.pfm"},
       usage_error::float_with_gradients,
       "",
       "Options --float and --gradients do not go together"},
      {{"--float=yes", "a.pgm"},
       usage_error::takes_no_value,
       "--float=yes",
       "Option --float=yes: this option takes no value"},
      {{"a.pgm", "--float"},
       usage_error::option_after_files,
       "--float",
       "Option --float must come before the file names"},
      {{"--gradients", "x.pfm", "y.pfm", "--threads=2"},
       usage_error::option_after_files,
       "--threads=2",
       ""},
      {{"--memory"}, usage_error::missing_memory_size, "", "Option --memory needs a size"},
      {{"--memory", "0", "a.pgm"},
       usage_error::invalid_memory_size,
       "0",
       "Invalid memory size '0': give a whole number of bytes above 0, or with a K, M, G or T "
       "suffix (powers of 1024)"},
      {{"--memory=", "a.pgm"}, usage_error::invalid_memory_size, "", ""},
      {{"--memory", "a.pgm"}, usage_error::invalid_memory_size, "a.pgm", ""},
      {{"--memory", "-1G", "a.pgm"}, usage_error::invalid_memory_size, "-1G", ""},
      {{"--memory", "16777216T", "a.pgm"}, usage_error::invalid_memory_size, "16777216T", ""},
      {{"--memory", "2P", "a.pgm"}, usage_error::invalid_memory_size, "2P", ""},
      {{"--scratch"}, usage_error::missing_scratch_dir, "", "Option --scratch needs a directory"},
      {{"--scratch=", "a.pgm"}, usage_error::missing_scratch_dir, "", ""},
      {{"--progress=yes", "a.pgm"},
       usage_error::takes_no_value,
       "--progress=yes",
       "Option --progress=yes: this option takes no value"},
      {{"--no-progress=1", "a.pgm"}, usage_error::takes_no_value, "--no-progress=1", ""},
      {{"a.pgm", "--memory=1G"}, usage_error::option_after_files, "--memory=1G", ""},
  };
  for (const auto& c : cases) {
    const command_line got = parse(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(got.mode, run_mode::usage_error);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.subject, c.subject);
    if (!c.line.empty()) {
      EXPECT_EQ(usage_error_text(got), c.line + "\n");
    }
  }
}

// GradSolve-mpi's command line: the run options of a run out of core and its progress line are
// unknown there, in every spelling; the rest is GradSolve's.
TEST(CommandLine, WithoutRunOptionsTheyAreUnknown) {
  // The last argument, false, turns the run options off; the other tests leave it at its default.
  // The name in front is only argv[0], so it is this flag that the cases rely on.
  const auto parse_mpi = [](std::vector<const char*> args) {
    args.insert(args.begin(), "GradSolve-mpi");
    return parse_command_line(static_cast<int>(args.size()), args.data(), false);
  };
  // The second item is the argument the message has to quote. --no-progress=1 must come back whole
  // and as an unknown option, where GradSolve reports that the option takes no value. The third
  // row has a valid option first, to show that parsing gets past it before refusing.
  const std::pair<std::vector<const char*>, std::string> cases[] = {
      {{"--progress", "a.pgm"}, "--progress"},
      {{"--no-progress=1", "a.pgm"}, "--no-progress=1"},
      {{"--threads", "2", "--progress"}, "--progress"},
      {{"--output-dir", "o", "a.pgm"}, "--output-dir"},
      {{"--clone", "s.pgm", "--mask", "m.pgm", "a.pgm"}, "--clone"},
      {{"--mix", "a.pgm"}, "--mix"},
      {{"--screen", "0.5", "a.pgm"}, "--screen"},
      {{"--screen=0", "a.pgm"}, "--screen=0"},
  };
  for (const auto& [args, subject] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const command_line got = parse_mpi(args);
    EXPECT_EQ(got.mode, run_mode::usage_error);
    EXPECT_EQ(got.error, usage_error::unknown_option);
    EXPECT_EQ(usage_error_text(got),
              "Unknown option " + subject + " (a file name starting with - goes after --)\n");
  }
  // A rank's limits, a run out of core's options, are GradSolve's, read as GradSolve reads them.
  const command_line ok =
      parse_mpi({"--threads", "3", "--memory=2G", "--scratch", "/s", "--float", "a.pgm"});
  EXPECT_EQ(ok.mode, run_mode::image);
  EXPECT_EQ(ok.threads, 3);
  // The 2 is widened before the shift because 2 << 30 is 2^31, too large for a 32-bit int.
  EXPECT_EQ(ok.memory_cap, std::uint64_t{2} << 30);
  EXPECT_EQ(ok.scratch_dir, "/s");
  EXPECT_TRUE(ok.write_float);
  EXPECT_EQ(parse_mpi({"--memory", "0", "a.pgm"}).error, usage_error::invalid_memory_size);
  EXPECT_EQ(parse_mpi({"--scratch=", "a.pgm"}).error, usage_error::missing_scratch_dir);
  // After -- even a refused option's name is just a file name.
  EXPECT_EQ(parse_mpi({"--", "--progress"}).image, "--progress");
  // Its synopsis and help say so.
  EXPECT_EQ(synopsis_text("GradSolve-mpi"),
            "Usage: GradSolve-mpi <filename.pgm>\n"
            "       GradSolve-mpi [--threads N] [--memory SIZE] [--scratch DIR] [--float] [--] "
            "<filename.pgm>\n"
            "       GradSolve-mpi [--threads N] [--memory SIZE] [--scratch DIR] --gradients [--] "
            "<gx.pfm> <gy.pfm>\n");
  EXPECT_EQ(help_text("GradSolve-mpi").find("--progress"), std::string::npos);
  // The two spaces in front tie the match to the option's own entry in the help; the synopsis
  // form, [--memory SIZE], has a bracket there and would not match.
  EXPECT_NE(help_text("GradSolve-mpi").find("  --memory SIZE "), std::string::npos);
  EXPECT_NE(help_text().find("  --memory SIZE "), std::string::npos);
}

// --screen's accepted spellings read to the nearest double; one below the least denormal is 0.
TEST(CommandLine, ScreenTakesAFiniteDecimalOfAtLeastZero) {
  // The long exponents are the hard cases. 1e-99999999999999999999 has an exponent too large for a
  // 64-bit integer, yet the value is simply 0. 0e99999999999 has a huge positive exponent, but
  // zero digits keep it at 0, so it may not be refused as infinite.
  const std::pair<const char*, double> cases[] = {
      {"0", 0.0},
      {"0.0", 0.0},
      {"0e-5", 0.0},
      {"1", 1.0},
      {"2.", 2.0},
      {".5", 0.5},
      {"0.01", 0.01},
      {"1e-3", 1e-3},
      {"1E+2", 100.0},
      {"007.25", 7.25},
      {"1e308", 1e308},
      {"4.9e-324", 4.9e-324},
      {"1e-400", 0.0},
      {"0.0000001e-330", 0.0},
      {"1e-99999999999999999999", 0.0},
      {"0e99999999999", 0.0},
  };
  for (const auto& [text, lambda] : cases) {
    SCOPED_TRACE(text);
    const char* argv[] = {"GradSolve", "--screen", text, "a.pgm"};
    const command_line c = parse_command_line(4, argv);
    EXPECT_EQ(c.mode, run_mode::image);
    // Compared exactly, not within a tolerance, because the value must be the very double the
    // compiler makes of the same literal.
    EXPECT_EQ(c.screen, lambda);
  }
  const char* plain[] = {"GradSolve", "a.pgm"};
  // Without the option the value is also 0.0, so this field alone can't tell --screen 0 from no
  // --screen.
  EXPECT_EQ(parse_command_line(2, plain).screen, 0.0);
}

// Every accepted spelling and every way a size goes wrong, at the edges of each bound.
TEST(ByteSize, DigitsAndOneSuffixOfPowersOf1024) {
  // The overflow rows come in pairs with the largest size that fits. 16777215T is (2^24 - 1) x
  // 2^40 and is accepted, while 16777216T is 2^64. 17179869184G is 2^34 x 2^30, again 2^64, which
  // would wrap to 0 if the product were not checked. 18446744073709551616 overflows in its digits,
  // before any suffix.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"1", 1},
      {"4096", 4096},
      {"007", 7},
      {"1K", 1024},
      {"1k", 1024},
      {"64M", 64ull << 20},
      {"64m", 64ull << 20},
      {"3G", 3ull << 30},
      {"2t", 2ull << 40},
      {"18446744073709551615", UINT64_MAX},
      {"16777215T", 16777215ull << 40},
      // Refused: nothing, zero, signs, spaces, fractions, other or doubled suffixes, overflow.
      {"", std::nullopt},
      {"K", std::nullopt},
      {"0", std::nullopt},
      {"0M", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1 M", std::nullopt},
      {"1.5G", std::nullopt},
      {"0x10", std::nullopt},
      {"1KB", std::nullopt},
      {"1MiB", std::nullopt},
      {"1MM", std::nullopt},
      {"2P", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"16777216T", std::nullopt},
      {"17179869184G", std::nullopt},
      {"99999999999999999999999999K", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) {
    // The quotes make the empty text and the leading or trailing spaces visible in a failure.
    EXPECT_EQ(parse_byte_size(text), bytes) << "'" << text << "'";
  }
  // The second argument is the largest size allowed, itself included. It bounds the scaled value,
  // not the digits: 1K is 1024 and just fits under 1024, while 2K is 2048 and fails against 2047.
  EXPECT_EQ(parse_byte_size("1024", 1024), 1024u);
  EXPECT_EQ(parse_byte_size("1025", 1024), std::nullopt);
  EXPECT_EQ(parse_byte_size("1K", 1024), 1024u);
  EXPECT_EQ(parse_byte_size("2K", 2047), std::nullopt);
}

}  // namespace

// A clone's command line: the three names, the offset's signs, and --mix.
TEST(CommandLine, CloneTakesItsSourceMaskOffsetAndMix) {
  // Mixes both ways of giving a value, --mask=m.pgm and --clone s.pgm. The offset starts with a
  // minus sign, so this also shows that it is taken as the value of --offset and not as an unknown
  // option.
  const std::vector<const char*> args{"GradSolve", "--clone", "s.pgm", "--mask=m.pgm",
                                      "--offset",  "-12,345", "--mix", "--threads",
                                      "3",         "t.pgm"};
  const command_line c = parse_command_line(static_cast<int>(args.size()), args.data());
  EXPECT_EQ(c.mode, run_mode::clone);
  EXPECT_EQ(c.clone_source, "s.pgm");
  EXPECT_EQ(c.clone_mask, "m.pgm");
  // The one plain file name, the clone's target, lands in the same field as the image of an
  // ordinary run.
  EXPECT_EQ(c.image, "t.pgm");
  // The row comes first in the pair, then the column.
  EXPECT_EQ(c.offset_row, -12);
  EXPECT_EQ(c.offset_column, 345);
  EXPECT_TRUE(c.mix);
  EXPECT_EQ(c.threads, 3);
  // An offset is exactly two whole numbers joined by a comma, with no plus sign or space. The last
  // text holds 10^18, which a signed 64-bit integer could still store, so it has to be refused by
  // a tighter bound than that type's.
  for (const char* bad : {"1", "1,", ",1", "1,2,3", "+1,2", "1, 2", "1000000000000000000,0"}) {
    const std::vector<const char*> a{"GradSolve", "--clone",  "s", "--mask",
                                     "m",         "--offset", bad, "t"};
    const command_line got = parse_command_line(static_cast<int>(a.size()), a.data());
    EXPECT_EQ(got.error, usage_error::invalid_offset) << bad;
    EXPECT_EQ(got.subject, bad);
  }
}
