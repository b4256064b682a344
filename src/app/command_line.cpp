#include "app/command_line.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "parallel/parallel_for.h"
#include "text/byte_size.h"
#include "text/decimal.h"

namespace {

command_line fail(usage_error e, std::string_view subject = {},
                  std::string_view other_subject = {}) {
  command_line c;
  c.mode = run_mode::usage_error;
  c.error = e;
  c.subject = subject;
  c.other_subject = other_subject;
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

// One side of --offset: an optional minus sign and 1 to 18 digits (below 10^18, inside a long
// long either way).
bool parse_signed(std::string_view s, long long* v) {
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  if (s.empty() || s.size() > 18) return false;
  const std::optional<std::uint64_t> u = parse_decimal(s, 999999999999999999ULL);
  if (!u) return false;
  *v = negative ? -static_cast<long long>(*u) : static_cast<long long>(*u);
  return true;
}

bool parse_offset(std::string_view s, long long* row, long long* column) {
  const std::size_t comma = s.find(',');
  return comma != std::string_view::npos && parse_signed(s.substr(0, comma), row) &&
         parse_signed(s.substr(comma + 1), column);
}

// --screen's value: digits, an optional '.' and digits (at least one digit in all), an optional
// exponent, read by from_chars to the nearest double. No sign is taken, so a negative lambda
// never parses. from_chars calls both overflow and underflow out of range; they are told apart
// by the power of ten of the first nonzero digit: a value too large for a double is refused, one
// too small for the least denormal is its nearest double, 0.
bool parse_screen(std::string_view s, double* lambda) {
  // Exponents saturate here, far beyond either end of a double's range, so no sum overflows.
  constexpr long long exponent_bound = 1000000000;
  std::size_t i = 0;
  std::size_t digits = 0;
  bool nonzero = false;
  long long lead = 0;   // the first nonzero digit's power of ten
  long long place = 0;  // the power of ten of digit i, counted from the end of the integer part
  while (i + digits < s.size() && is_decimal_digit(s[i + digits])) ++digits;
  place = static_cast<long long>(digits) - 1;
  const auto digit = [&](char c) {
    if (!nonzero && c != '0') {
      nonzero = true;
      lead = place;
    }
    --place;
  };
  for (; i < digits; ++i) digit(s[i]);
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && is_decimal_digit(s[i]); ++i, ++digits) digit(s[i]);
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const bool negative = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == s.size()) return false;
    long long exponent = 0;
    for (; i < s.size(); ++i) {
      if (!is_decimal_digit(s[i])) return false;
      exponent = std::min(exponent_bound, exponent * 10 + (s[i] - '0'));
    }
    lead += negative ? -exponent : exponent;
  }
  if (i != s.size()) return false;
  double v = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // An overflow's first digit is at 10^308 or above; one out of range below 1 underflowed.
    if (!nonzero || lead >= 0) return false;
    v = 0.0;
  } else if (ec != std::errc()) {
    return false;
  }
  if (!std::isfinite(v)) return false;
  *lambda = v;
  return true;
}

// What the options say of the run beyond c's fields: which run it is, and the first clone
// option given, which without --clone is a usage error.
struct run_flags {
  bool gradients = false;
  bool cloning = false;
  bool screen = false;  // --screen given, even as 0: it goes with the image run alone
  std::string_view clone_option;
};

// What the parse makes of the options so far: a finished command line (help, version, a usage
// error) or nothing, the options read into c.
using option_outcome = std::optional<command_line>;

// An option argument: its name (before the '=' of a long option) and, once taken, its value.
struct given_option {
  int argc;
  const char* const* argv;
  int* i;
  std::string_view arg;
  std::string_view name;
  bool has_value;  // given after '='
  std::string_view value;
  bool missing = false;

  // Whether this is option; if so, its value, after '=' or in the next argument (which *i then
  // passes), or missing when there is none.
  bool takes(std::string_view option) {
    if (name != option) return false;
    if (has_value) {
      value = arg.substr(arg.find('=') + 1);
    } else if (*i + 1 < argc) {
      value = argv[++*i];
    } else {
      missing = true;
    }
    return true;
  }
};

given_option given_option_at(int argc, const char* const* argv, int* i) {
  given_option o{argc, argv, nullptr, argv[*i], {}, false, {}, false};
  o.i = i;  // takes passes the value's argument
  const std::size_t eq = o.arg.find('=');
  o.name = o.arg.substr(0, eq);
  o.has_value = eq != std::string_view::npos && o.arg.substr(0, 2) == "--";
  return o;
}

bool is_clone_option(const given_option& o) {
  return o.name == "--clone" || o.name == "--mask" || o.name == "--offset" || o.arg == "--mix";
}

// The clone run's options into c; the first of them after --clone's own noted, which without
// --clone is a usage error.
option_outcome read_clone_option(given_option* o, command_line* c, run_flags* flags) {
  if (o->takes("--clone")) {
    if (o->missing) return fail(usage_error::missing_clone_source);
    flags->cloning = true;
    c->clone_source = o->value;
  } else if (o->takes("--mask")) {
    if (o->missing) return fail(usage_error::missing_mask_file);
    if (flags->clone_option.empty()) flags->clone_option = "--mask";
    c->clone_mask = o->value;
  } else if (o->takes("--offset")) {
    if (o->missing) return fail(usage_error::missing_offset);
    if (!parse_offset(o->value, &c->offset_row, &c->offset_column)) {
      return fail(usage_error::invalid_offset, o->value);
    }
    if (flags->clone_option.empty()) flags->clone_option = "--offset";
  } else {
    c->mix = true;
    if (flags->clone_option.empty()) flags->clone_option = "--mix";
  }
  return std::nullopt;
}

// The option argv[*i] into c, with its value (after '=' or in the next argument, which *i then
// passes).
option_outcome read_option(int argc, const char* const* argv, int* i, bool run_options,
                           command_line* c, run_flags* flags) {
  given_option o = given_option_at(argc, argv, i);
  const std::string_view a = o.arg;
  const std::string_view name = o.name;
  if (a == "-h" || a == "--help") {
    c->mode = run_mode::help;
    return *c;
  }
  if (a == "--version") {
    c->mode = run_mode::version;
    return *c;
  }
  if (!run_options &&
      (name == "--progress" || name == "--no-progress" || name == "--output-dir" ||
       name == "--output-prefix" || name == "--batch" || name == "--clone" || name == "--mask" ||
       name == "--offset" || name == "--mix" || name == "--screen")) {
    return fail(usage_error::unknown_option, a);
  }
  if (is_clone_option(o)) return read_clone_option(&o, c, flags);
  if (o.takes("--threads")) {
    if (o.missing) return fail(usage_error::missing_thread_count);
    if (!parse_thread_count(o.value, &c->threads)) {
      return fail(usage_error::invalid_thread_count, o.value);
    }
  } else if (o.takes("--memory")) {
    if (o.missing) return fail(usage_error::missing_memory_size);
    const std::optional<std::uint64_t> cap = parse_byte_size(o.value);
    if (!cap) return fail(usage_error::invalid_memory_size, o.value);
    c->memory_cap = *cap;
  } else if (o.takes("--scratch")) {
    if (o.missing || o.value.empty()) return fail(usage_error::missing_scratch_dir);
    c->scratch_dir = o.value;
  } else if (o.takes("--output-dir")) {
    if (o.missing || o.value.empty()) return fail(usage_error::missing_output_dir);
    c->output_dir = o.value;
  } else if (o.takes("--output-prefix")) {
    if (o.missing) return fail(usage_error::missing_output_prefix);
    c->output_prefix = o.value;
  } else if (o.takes("--screen")) {
    if (o.missing) return fail(usage_error::missing_screen);
    if (!parse_screen(o.value, &c->screen)) return fail(usage_error::invalid_screen, o.value);
    flags->screen = true;
  } else if (a == "--batch") {
    c->batch = true;
  } else if (a == "--progress") {
    c->progress = progress_mode::always;
  } else if (a == "--no-progress") {
    c->progress = progress_mode::never;
  } else if (a == "--float") {
    c->write_float = true;
  } else if (a == "--gradients") {
    flags->gradients = true;
  } else if (o.has_value && (name == "--float" || name == "--gradients" || name == "--help" ||
                             name == "--batch" || name == "--version" || name == "--progress" ||
                             name == "--no-progress" || name == "--mix")) {
    return fail(usage_error::takes_no_value, a);
  } else {
    return fail(usage_error::unknown_option, a);
  }
  return std::nullopt;
}

// The file names from argv[i] on, after the options read into c.
command_line with_files(command_line c, const run_flags& flags, bool ended, int argc,
                        const char* const* argv, int i) {
  const bool gradients = flags.gradients;
  if (gradients && c.write_float) return fail(usage_error::float_with_gradients);
  if (gradients && c.batch) return fail(usage_error::batch_with_gradients);
  if (flags.cloning && (gradients || c.write_float)) {
    return fail(usage_error::clone_with_other_run);
  }
  if (flags.screen && (gradients || flags.cloning)) {
    return fail(usage_error::screen_with_other_run);
  }
  if (flags.cloning && c.clone_mask.empty()) return fail(usage_error::clone_without_mask);
  if (!flags.cloning && !flags.clone_option.empty()) {
    return fail(usage_error::clone_option_alone, flags.clone_option);
  }

  // File names beyond the mode's are ignored; an option among them would be silently lost, so
  // it is refused instead.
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
    c.mode = flags.cloning ? run_mode::clone : run_mode::image;
    c.image = argv[i];
    if (c.batch) c.images.assign(argv + i, argv + argc);
  }
  // Refused before any image is read: a later image of a stem would replace the earlier's
  // outputs, which the batch would then end without. The first pair in the order given.
  std::unordered_map<std::string, std::size_t> first_of_stem;
  for (std::size_t k = 0; c.mode == run_mode::image && k < c.images.size(); ++k) {
    const auto [seen, fresh] = first_of_stem.try_emplace(path_stem(c.images[k]), k);
    if (!fresh) {
      return fail(usage_error::batch_stems_collide, c.images[seen->second], c.images[k]);
    }
  }
  return c;
}

}  // namespace

command_line parse_command_line(int argc, const char* const* argv, bool run_options) {
  if (argc < 2) {
    command_line c;
    c.mode = run_mode::no_arguments;
    return c;
  }
  command_line c;
  run_flags flags;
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
    if (option_outcome done = read_option(argc, argv, &i, run_options, &c, &flags)) {
      return *done;
    }
  }
  return with_files(c, flags, ended, argc, argv, i);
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
