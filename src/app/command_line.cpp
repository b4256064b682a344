#include "app/command_line.h"

#include <cstdio>
#include <string_view>

#include "parallel/parallel_for.h"

namespace {

command_line fail(usage_error e, std::string_view subject = {}) {
  command_line c;
  c.mode = run_mode::usage_error;
  c.error = e;
  c.subject = subject;
  return c;
}

// A thread count: decimal digits only, 0 to max_threads. The cap also bounds the digits
// accumulated, so no run of digits can overflow.
bool parse_thread_count(std::string_view s, int* threads) {
  if (s.empty()) return false;
  int v = 0;
  for (const char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
    if (v > max_threads) return false;
  }
  *threads = v;
  return true;
}

bool looks_like_option(std::string_view a) { return a.size() > 1 && a[0] == '-'; }

}  // namespace

command_line parse_command_line(int argc, const char* const* argv) {
  if (argc < 2) {
    command_line c;
    c.mode = run_mode::no_arguments;
    return c;
  }
  command_line c;
  bool gradients = false;
  bool ended = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") {
      ended = true;
      ++i;
      break;
    }
    if (!looks_like_option(a)) break;
    const std::size_t eq = a.find('=');
    const std::string_view name = a.substr(0, eq);
    const bool has_value = eq != std::string_view::npos && a.substr(0, 2) == "--";
    if (a == "-h" || a == "--help") {
      c.mode = run_mode::help;
      return c;
    }
    if (a == "--version") {
      c.mode = run_mode::version;
      return c;
    }
    if (has_value && name == "--threads") {
      if (!parse_thread_count(a.substr(eq + 1), &c.threads)) {
        return fail(usage_error::invalid_thread_count, a.substr(eq + 1));
      }
    } else if (a == "--threads") {
      if (i + 1 >= argc) return fail(usage_error::missing_thread_count);
      ++i;
      if (!parse_thread_count(argv[i], &c.threads)) {
        return fail(usage_error::invalid_thread_count, argv[i]);
      }
    } else if (a == "--float") {
      c.write_float = true;
    } else if (a == "--gradients") {
      gradients = true;
    } else if (has_value && (name == "--float" || name == "--gradients" || name == "--help" ||
                             name == "--version")) {
      return fail(usage_error::takes_no_value, a);
    } else {
      return fail(usage_error::unknown_option, a);
    }
  }
  if (gradients && c.write_float) return fail(usage_error::float_with_gradients);

  // Further file names are ignored, as they always were; an option among them would be
  // silently lost, so it is refused instead.
  const int files = gradients ? 2 : 1;
  if (argc - i < files) {
    return fail(gradients ? usage_error::missing_gradient_file : usage_error::missing_image);
  }
  if (!ended) {
    for (int j = i; j < argc; ++j) {
      if (looks_like_option(argv[j])) return fail(usage_error::option_after_files, argv[j]);
    }
  }
  if (gradients) {
    c.mode = run_mode::gradients;
    c.gx = argv[i];
    c.gy = argv[i + 1];
  } else {
    c.mode = run_mode::image;
    c.image = argv[i];
  }
  return c;
}

void print_usage_error(const command_line& c) {
  const char* s = c.subject.c_str();
  switch (c.error) {
    case usage_error::none:
      break;
    case usage_error::unknown_option:
      std::printf("Unknown option %s\n", s);
      break;
    case usage_error::takes_no_value:
      std::printf("Option %s: this option takes no value\n", s);
      break;
    case usage_error::missing_thread_count:
      std::printf("Option --threads needs a number of threads\n");
      break;
    case usage_error::invalid_thread_count:
      std::printf("Invalid thread count '%s': give a whole number from 0 to %d\n", s, max_threads);
      break;
    case usage_error::missing_image:
      std::printf("Missing input file name\n");
      break;
    case usage_error::missing_gradient_file:
      std::printf("Option --gradients needs two file names, GX.pfm and GY.pfm\n");
      break;
    case usage_error::float_with_gradients:
      std::printf("Options --float and --gradients do not go together\n");
      break;
    case usage_error::option_after_files:
      std::printf("Option %s must come before the file names\n", s);
      break;
  }
}

void print_usage_line() { std::printf("Usage: GradSolve <filename.pgm>\n"); }

void print_synopsis() {
  print_usage_line();
  std::printf("       GradSolve [--threads N] [--float] <filename.pgm>\n");
  std::printf("       GradSolve [--threads N] --gradients <gx.pfm> <gy.pfm>\n");
}

void print_help() {
  print_synopsis();
  std::printf("Rebuilds a greyscale image from its gradients by a Poisson solve.\n");
  std::printf("\n");
  std::printf("  --threads N        worker threads: 1 by default, 0 for one per CPU, at most %d\n",
              max_threads);
  std::printf("  --float            also write Reconstructed.pfm and Error.pfm (exact floats)\n");
  std::printf("  --gradients GX GY  rebuild from the gradients in two PFM files\n");
  std::printf("  -h, --help         print this help and exit\n");
  std::printf("  --version          print the version and exit\n");
  std::printf("  --                 end the options: what follows are file names\n");
}
