#include "app/command_line.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "parallel/parallel_for.h"
#include "text/byte_size.h"
#include "text/decimal.h"

namespace {

command_line fail(usage_error e, std::string_view subject = {}) {
  command_line c;
  c.mode = run_mode::usage_error;
  c.error = e;
  c.subject = subject;
  return c;
}

// A thread count: decimal digits only, 0 to max_threads.
bool parse_thread_count(std::string_view s, int* threads) {
  const std::optional<std::uint64_t> v = parse_decimal(s, max_threads);
  if (!v) return false;
  *threads = static_cast<int>(*v);
  return true;
}

bool looks_like_option(std::string_view a) { return a.size() > 1 && a[0] == '-'; }

}  // namespace

command_line parse_command_line(int argc, const char* const* argv, bool run_options) {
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
    // An option's value: after '=' or in the next argument, which it then takes.
    std::string_view value;
    bool missing = false;
    const auto takes = [&](std::string_view option) {
      if (name != option) return false;
      if (has_value) {
        value = a.substr(eq + 1);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        missing = true;
      }
      return true;
    };
    if (!run_options && (name == "--memory" || name == "--scratch" || name == "--progress" ||
                         name == "--no-progress" || name == "--output-dir" ||
                         name == "--output-prefix" || name == "--batch")) {
      return fail(usage_error::unknown_option, a);
    }
    if (takes("--threads")) {
      if (missing) return fail(usage_error::missing_thread_count);
      if (!parse_thread_count(value, &c.threads)) {
        return fail(usage_error::invalid_thread_count, value);
      }
    } else if (takes("--memory")) {
      if (missing) return fail(usage_error::missing_memory_size);
      const std::optional<std::uint64_t> cap = parse_byte_size(value);
      if (!cap) return fail(usage_error::invalid_memory_size, value);
      c.memory_cap = *cap;
    } else if (takes("--scratch")) {
      if (missing || value.empty()) return fail(usage_error::missing_scratch_dir);
      c.scratch_dir = value;
    } else if (takes("--output-dir")) {
      if (missing || value.empty()) return fail(usage_error::missing_output_dir);
      c.output_dir = value;
    } else if (takes("--output-prefix")) {
      if (missing) return fail(usage_error::missing_output_prefix);
      c.output_prefix = value;
    } else if (a == "--batch") {
      c.batch = true;
    } else if (a == "--progress") {
      c.progress = progress_mode::always;
    } else if (a == "--no-progress") {
      c.progress = progress_mode::never;
    } else if (a == "--float") {
      c.write_float = true;
    } else if (a == "--gradients") {
      gradients = true;
    } else if (has_value && (name == "--float" || name == "--gradients" || name == "--help" ||
                             name == "--batch" || name == "--version" || name == "--progress" ||
                             name == "--no-progress")) {
      return fail(usage_error::takes_no_value, a);
    } else {
      return fail(usage_error::unknown_option, a);
    }
  }
  if (gradients && c.write_float) return fail(usage_error::float_with_gradients);
  if (gradients && c.batch) return fail(usage_error::batch_with_gradients);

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
    if (c.batch) c.images.assign(argv + i, argv + argc);
  }
  return c;
}

std::string path_stem(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

std::string output_path(const command_line& c, const std::string& base) {
  std::string path;
  if (!c.output_dir.empty()) {
    path = c.output_dir;
    if (path.back() != '/') path += '/';
  }
  path += c.output_prefix;
  if (!c.output_stem.empty()) {
    path += c.output_stem;
    path += '-';
  }
  path += base;
  return path;
}
