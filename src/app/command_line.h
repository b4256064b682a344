#pragma once

// The command line, GNU style: options first, "--" ends them, then the file names; names
// beyond the ones a mode needs are ignored, and an option among them is refused, since it would
// be lost unseen. An option's value comes in its own argument or after '=': --threads takes 0 to
// max_threads (parallel/parallel_for.h) as decimal digits alone (text/decimal.h), --memory a
// size of at least one byte (text/byte_size.h), --scratch any directory name but an empty one.
// Given twice, an option's later value wins, and of --progress and --no-progress the later.
//
// parse_command_line is pure: it reads argc and argv (argc >= 0, argv[0 .. argc - 1] valid
// strings) and touches nothing else, so it prints nothing, allocates only the strings of its
// result, which copies what it keeps, and a batch's table of stems, and is safe from any
// thread. The texts of its errors, the synopsis and the help are in app/messages.h.

#include <cstdint>
#include <string>
#include <vector>

#include "app/progress.h"

enum class run_mode {
  image,      // GradSolve [options] IMAGE.pgm
  gradients,  // GradSolve [options] --gradients GX.pfm GY.pfm
  clone,      // GradSolve [options] --clone SOURCE.pgm --mask MASK.pgm [--offset R,C] [--mix] T.pgm
  help,       // -h, --help
  version,    // --version
  no_arguments,
  usage_error,
};

enum class usage_error {
  none,
  unknown_option,         // subject: the option
  takes_no_value,         // subject: the option, given as --name=value
  missing_thread_count,   // --threads with nothing after it
  invalid_thread_count,   // subject: the value
  missing_image,          // options but no file name
  missing_gradient_file,  // --gradients with fewer than two file names
  float_with_gradients,   // --float has nothing to add to a gradient run
  option_after_files,     // subject: the option
  missing_memory_size,    // --memory with nothing after it
  invalid_memory_size,    // subject: the value
  missing_scratch_dir,    // --scratch with nothing after it, or --scratch=
  missing_clone_source,   // --clone with nothing after it
  missing_mask_file,      // --mask with nothing after it
  missing_offset,         // --offset with nothing after it
  invalid_offset,         // subject: the value
  clone_without_mask,     // --clone but no --mask
  clone_option_alone,     // subject: --mask, --offset or --mix given without --clone
  clone_with_other_run,   // --clone beside --gradients or --float
  missing_output_dir,     // --output-dir with nothing after it, or --output-dir=
  missing_output_prefix,  // --output-prefix with nothing after it
  batch_with_gradients,   // --batch takes images, not a pair of fields
  batch_stems_collide,    // subject, other_subject: two images of a batch with one stem
  missing_screen,         // --screen with nothing after it
  invalid_screen,         // subject: the value
  screen_with_other_run,  // --screen beside --gradients or --clone
};

struct command_line {
  run_mode mode = run_mode::usage_error;
  int threads = 1;  // 0 on the command line is resolved by the caller to the CPUs available
  bool write_float = false;
  std::uint64_t memory_cap = 0;  // --memory in bytes; 0 when not given
  std::string scratch_dir;       // --scratch; empty when not given
  progress_mode progress = progress_mode::automatic;
  std::string image;
  // --batch: every file name is an image, run one after another (image is the first).
  bool batch = false;
  std::vector<std::string> images;
  std::string output_dir;     // --output-dir: where the outputs go; empty for the working one
  std::string output_prefix;  // --output-prefix: put before every output's name
  // The run's input stem, put before its outputs' names in a batch ("astro" for a/astro.png);
  // empty outside one. Set by the caller, not parsed.
  std::string output_stem;
  std::string gx;
  std::string gy;
  std::string clone_source;  // --clone; the target is image
  std::string clone_mask;    // --mask
  long long offset_row = 0;  // --offset ROW,COL: the source's top-left pixel in the target
  long long offset_column = 0;
  bool mix = false;     // --mix
  double screen = 0.0;  // --screen LAMBDA: the screened round trip's lambda, 0 when not given
  usage_error error = usage_error::none;
  std::string subject;        // the argument the error is about, when it is about one
  std::string other_subject;  // the second, for an error about two (the later of them)
};

// run_options false: --progress, --no-progress, --output-dir, --output-prefix and --batch are
// unknown options, as for GradSolve-mpi, whose ranks draw no progress line and write their
// outputs in the working directory (its --memory and --scratch are each rank's);
// so are --clone, --mask, --offset, --mix and --screen, runs of GradSolve's alone. --offset
// takes two decimal integers, each with an optional minus sign and at most 18 digits, joined by
// a comma. In a batch no two images may share a stem (path_stem), since their outputs would take
// the same names whatever --output-dir and --output-prefix say: "x.png" and "x.pgm" collide as
// "a/x.png" and "b/x.png" do, though their formats might keep some names apart. --screen takes a
// finite decimal number of at least 0: digits with an optional fraction (".5", "2.", "0.25") and an
// optional exponent ("1e-3"); no sign, no hex, no "inf".
command_line parse_command_line(int argc, const char* const* argv, bool run_options = true);

// The path of an output whose own name is base ("Reconstructed.pgm"): in --output-dir when
// given, after --output-prefix, and in a batch after the input's stem and a '-'.
std::string output_path(const command_line& c, const std::string& base);

// A path's stem: its last component without the extension ("astro" for "a/astro.png").
std::string path_stem(const std::string& path);
