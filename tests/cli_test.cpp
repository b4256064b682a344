#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/messages.h"

namespace {

command_line parse(std::vector<const char*> args) {
  args.insert(args.begin(), "GradSolve");
  return parse_command_line(static_cast<int>(args.size()), args.data());
}

// Each case: the arguments, the mode, the thread count, --float, then the file names.
struct accepted {
  std::vector<const char*> args;
  run_mode mode;
  int threads;
  bool write_float;
  std::vector<std::string> files;
};

TEST(CommandLine, Accepted) {
  using m = run_mode;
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
  };
  for (const auto& c : cases) {
    const command_line got = parse(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(got.mode, c.mode);
    EXPECT_EQ(got.error, usage_error::none);
    EXPECT_EQ(got.threads, c.threads);
    EXPECT_EQ(got.write_float, c.write_float);
    std::vector<std::string> files;
    for (const std::string* f : {&got.image, &got.gx, &got.gy}) {
      if (!f->empty()) files.push_back(*f);
    }
    EXPECT_EQ(files, c.files);
  }
}

struct refused {
  std::vector<const char*> args;
  usage_error error;
  std::string subject;
  std::string line;
};

TEST(CommandLine, UsageErrorsSayWhatIsWrong) {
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

}  // namespace
