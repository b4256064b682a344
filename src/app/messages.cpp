/*
 * Words the outcomes that the readers, the size check, the scratch file, the writer and the
 * command line hand back as statuses. A caller passes a status with the paths and sizes it
 * concerns; a switch on its kind picks one format, and success comes back as an empty string. The
 * lines are built on one printf-style helper, while two others word sizes: decimal gigabytes for
 * memory and scratch figures, powers of 1024 where --memory is quoted. Wordings that several
 * readers share are functions their switches call. No state is kept between calls, and print_text
 * alone does output.
 */
#include "app/messages.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "parallel/parallel_for.h"

namespace {

// printf's formatting into a string; every message below is one such format, so that the
// manual's test finds each of them.
[[gnu::format(printf, 1, 2)]] std::string formatted(const char* format, ...) {
  // Formats twice: a first pass with no buffer only measures, a second writes into a buffer of
  // that size, so a long path is not cut. The format attribute lets the compiler check arguments
  // against the format, and a std::string has to be passed through c_str().
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  // The measuring pass uses up args, and a va_list that has been walked cannot be walked again, so
  // the copy is taken before it for the writing pass.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  // A negative length is a formatting error and zero an empty result; both leave text empty.
  if (length > 0) {
    // vsnprintf's length leaves out the terminating null that it still writes, hence one more
    // byte: "abc" measures 3 and needs 4. The assign below takes length characters, which keeps
    // the null out of the string.
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, again);
    text.assign(buffer.data(), static_cast<std::size_t>(length));
  }
  // Outside the if, so that the copy is ended on the empty path too.
  va_end(again);
  return text;
}

// Bytes in the unit the size check speaks in: 10^9, one decimal. A sum that saturated is only
// known to be at least that much.
std::string gigabytes(std::size_t bytes) {
  // Decimal units, unlike the powers of 1024 in memory_size_text: 2,340,000,000 bytes read "2.3".
  // SIZE_MAX is the mark of a saturated sum, so it alone gets the "more than" prefix.
  constexpr double unit = 1e9;
  char number[64];
  std::snprintf(number, sizeof number, "%.1f", static_cast<double>(bytes) / unit);
  return bytes == SIZE_MAX ? std::string("more than ") + number : std::string(number);
}

// Shared by the PGM, PFM and codec switches, so that an unreadable file gives the same line
// whatever its format.
std::string cannot_read_text(const char* path) {
  return formatted("Cannot read input file %s\n", path);
}

// The system's words for an errno. The GNU strerror_r: thread-safe, and it returns the text, in
// buffer or static storage.
std::string reason_text(int error) {
  char buffer[256];
  // The returned pointer has to be used rather than buffer, which the GNU function may leave
  // unwritten. Making the std::string copies the text before buffer goes out of scope.
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

std::string usage_text(const char* program) {
  return formatted("Usage: %s <filename.pgm>\n", program);
}

namespace {

// GradSolve takes the run options of a run out of core, of its progress line and of where its
// outputs go; GradSolve-mpi, which spreads the image over its ranks instead, takes --threads and
// those of a run out of core (each rank's).
bool takes_run_options(const char* program) { return std::strcmp(program, program_name) == 0; }

}  // namespace

// Starts with usage_text's line, whose "Usage: " is seven characters wide; the further forms are
// indented by seven spaces to line up under it. The program's name decides between the short
// placeholder "[run options]" and the options spelled out.
std::string synopsis_text(const char* program) {
  const bool run_options = takes_run_options(program);
  const char* options =
      run_options ? "[run options]" : "[--threads N] [--memory SIZE] [--scratch DIR]";
  std::string s = usage_text(program) +
                  formatted("       %s %s [--float]%s [--] <filename.pgm>\n", program, options,
                            run_options ? " [--screen LAMBDA]" : "") +
                  formatted("       %s %s --gradients [--] <gx.pfm> <gy.pfm>\n", program, options);
  // The clone form and the line that explains "[run options]" go together: the other program's
  // synopsis has spelled its options out and never shows that placeholder.
  if (run_options) {
    s += formatted(
        "       %s [run options] --clone <source.pgm> --mask <mask.pgm> [--offset ROW,COL] [--mix] "
        "[--] <target.pgm>\n",
        program);
    s += formatted(
        "Run options: [--threads N] [--memory SIZE] [--scratch DIR] "
        "[--progress | --no-progress]\n");
  }
  return s;
}

// Joins the synopsis and the option descriptions in display order. The two blocks that depend on
// the program are built first, so that the final expression is the same for both programs.
std::string help_text(const char* program) {
  std::string run_options =
      formatted(
          "  --memory SIZE      use at most SIZE of memory (bytes, or K, M, G, T: powers of "
          "1024),\n") +
      formatted("                     working out of core when the run needs more\n") +
      formatted(
          "  --scratch DIR      out of core, keep the work in DIR (default: $TMPDIR, else "
          "/tmp)\n");
  // --memory and --scratch above are described for both programs; what is added here is for the
  // program that takes all the run options.
  if (takes_run_options(program)) {
    run_options +=
        formatted(
            "  --progress         show progress on standard error, even when it is no "
            "terminal\n") +
        formatted(
            "  --no-progress      show no progress, even on a terminal (shown there for runs "
            "over 2 s)\n") +
        formatted(
            "  --output-dir DIR   write the outputs in DIR (default: the working directory)\n") +
        formatted("  --output-prefix TEXT  put TEXT before every output's name\n") +
        formatted(
            "  --batch            every file name is an image, each run in turn, its outputs "
            "named\n") +
        formatted("                     after its stem (astro-Reconstructed.png)\n");
  }
  // Stays empty for the other program, so that adding it below leaves no gap. It holds --screen as
  // well as the clone options, since both are left out together.
  std::string clone_options;
  if (takes_run_options(program)) {
    clone_options =
        formatted(
            "  --screen LAMBDA    solve the screened equation (Laplacian - LAMBDA) f = div g - "
            "LAMBDA d,\n") +
        formatted("                     d the image, LAMBDA >= 0 (0: the plain solve)\n") +
        formatted(
            "  --clone SOURCE     paste SOURCE into the target by its gradients: Cloned.pgm\n") +
        formatted(
            "  --mask MASK        the pixels of SOURCE to paste (nonzero), a PGM of its size\n") +
        formatted(
            "  --offset ROW,COL   where SOURCE's top-left pixel lands in the target (0,0)\n") +
        formatted(
            "  --mix              take the larger of the two images' gradients, edge by edge\n");
  }
  // The lone line feed after the description makes the blank line before the options. The thread
  // limit is printed from max_threads, as in the invalid count's message, so the two cannot
  // disagree.
  return synopsis_text(program) +
         formatted("Rebuilds a greyscale image from its gradients by a Poisson solve.\n") + "\n" +
         formatted(
             "  --threads N        worker threads: 1 by default, 0 for one per CPU, at most %d\n",
             max_threads) +
         run_options +
         formatted(
             "  --float            also write Reconstructed.pfm and Error.pfm (exact floats)\n") +
         formatted("  --gradients GX GY  rebuild from the gradients in two PFM files\n") +
         clone_options + formatted("  -h, --help         print this help and exit\n") +
         formatted("  --version          print the version and exit\n") +
         formatted("  --                 end the options: what follows are file names\n");
}

// GRADSOLVE_VERSION fills a %s, so it has to be defined as a string and not as a bare number.
std::string version_text(const char* program) {
  return formatted("%s %s\n", program, GRADSOLVE_VERSION);
}

// Picks the line by c.error; the subject is the option or value at fault and is quoted only by the
// cases that need it. The switch has no default, so that a compiler warning can point out an
// enumerator added without a case.
std::string usage_error_text(const command_line& c) {
  // Points into c.subject, which outlives the call, so no copy is needed.
  const char* s = c.subject.c_str();
  switch (c.error) {
    case usage_error::none:
      return {};
    case usage_error::unknown_option:
      return formatted("Unknown option %s (a file name starting with - goes after --)\n", s);
    case usage_error::takes_no_value:
      return formatted("Option %s: this option takes no value\n", s);
    case usage_error::missing_thread_count:
      return formatted("Option --threads needs a number of threads\n");
    case usage_error::invalid_thread_count:
      return formatted("Invalid thread count '%s': give a whole number from 0 to %d\n", s,
                       max_threads);
    case usage_error::missing_image:
      return formatted("Missing input file name\n");
    case usage_error::missing_gradient_file:
      return formatted("Option --gradients needs two file names, GX.pfm and GY.pfm\n");
    case usage_error::float_with_gradients:
      return formatted("Options --float and --gradients do not go together\n");
    case usage_error::option_after_files:
      return formatted("Option %s must come before the file names\n", s);
    case usage_error::missing_memory_size:
      return formatted("Option --memory needs a size\n");
    case usage_error::invalid_memory_size:
      return formatted(
          "Invalid memory size '%s': give a whole number of bytes above 0, or with a K, M, G or "
          "T suffix (powers of 1024)\n",
          s);
    case usage_error::missing_scratch_dir:
      return formatted("Option --scratch needs a directory\n");
    case usage_error::missing_clone_source:
      return formatted("Option --clone needs a source image\n");
    case usage_error::missing_mask_file:
      return formatted("Option --mask needs a mask image\n");
    case usage_error::missing_offset:
      return formatted("Option --offset needs a row and a column, ROW,COL\n");
    case usage_error::invalid_offset:
      return formatted("Invalid offset '%s': give ROW,COL, two whole numbers\n", s);
    case usage_error::clone_without_mask:
      return formatted("Option --clone needs --mask MASK.pgm\n");
    case usage_error::clone_option_alone:
      return formatted("Option %s goes with --clone\n", s);
    case usage_error::clone_with_other_run:
      return formatted("Option --clone goes with neither --gradients nor --float\n");
    case usage_error::missing_output_dir:
      return formatted("Option --output-dir needs a directory\n");
    case usage_error::missing_output_prefix:
      return formatted("Option --output-prefix needs a text (it may be empty: --output-prefix=)\n");
    case usage_error::batch_with_gradients:
      return formatted("Options --batch and --gradients do not go together\n");
    case usage_error::batch_stems_collide:
      // The two names differ but their stems are equal, so the stem of the first stands for both.
      // This is the one case that reads other_subject.
      return formatted(
          "Images %s and %s of the batch have one stem, %s: their outputs would take the same "
          "names\n",
          s, c.other_subject.c_str(), path_stem(c.subject).c_str());
    case usage_error::missing_screen:
      return formatted("Option --screen needs a number, LAMBDA\n");
    case usage_error::invalid_screen:
      return formatted(
          "Invalid screen '%s': give a decimal number of at least 0, such as 0.01 or 1e-3\n", s);
    case usage_error::screen_with_other_run:
      return formatted("Option --screen goes with neither --gradients nor --clone\n");
  }
  // Each case returns, so only a value outside the enumerators comes here. The other status
  // switches end in the same way.
  return {};
}

// Each kind reads only the fields it prints: width and height for too_large and no_memory, reason
// for an invalid header. The size check's verdict matters to too_large alone.
std::string pgm_read_text(const char* path, const pgm_status& status,
                          const memory_verdict& memory) {
  switch (status.kind) {
    case pgm_read::complete:
      return {};
    case pgm_read::short_raster:
      return formatted("%s missing data\n", path);
    case pgm_read::cannot_read:
      return cannot_read_text(path);
    case pgm_read::not_pgm:
      return formatted("%s is not a PGM image\n", path);
    case pgm_read::invalid_header:
      // The reason goes straight to %s, so a status of this kind has to carry a null-terminated
      // text.
      return formatted("%s has an invalid PGM header: %s\n", path, status.reason);
    case pgm_read::too_large:
      return too_large_text(path, status.width, status.height, memory);
    case pgm_read::invalid_raster:
      return formatted("%s has an invalid PGM raster\n", path);
    case pgm_read::no_memory:
      return no_memory_text(status.width, status.height);
  }
  return {};
}

// Follows pgm_read_text, with the kinds a gradient field adds. The limits are read for a size
// mismatch alone, and row and column for a value that is not finite.
std::string pfm_read_text(const char* path, const pfm_status& status, const pfm_limits& limits,
                          const memory_verdict& memory) {
  switch (status.kind) {
    case pfm_read::complete:
      return {};
    case pfm_read::cannot_read:
      return cannot_read_text(path);
    case pfm_read::not_pfm:
      return formatted("%s is not a PFM image\n", path);
    case pfm_read::colour:
      return formatted("%s is a colour PFM image; gradients take one channel (Pf)\n", path);
    case pfm_read::invalid_header:
      return formatted("%s has an invalid PFM header: %s\n", path, status.reason);
    // Compares two files in one line: this field's size from the status, then the size it had to
    // match and the file that set it from the limits. like_path has to stay valid through the
    // call.
    case pfm_read::size_mismatch:
      return formatted("%s is %d x %d pixels, but %s is %d x %d\n", path, status.width,
                       status.height, limits.like_path, limits.width, limits.height);
    case pfm_read::too_large:
      return too_large_text(path, status.width, status.height, memory);
    case pfm_read::short_raster:
      // The size is printed as factors, one 4-byte float per pixel. Multiplied out as an int it
      // could overflow: 30000 x 30000 x 4 is 3,600,000,000, above the 2,147,483,647 a 32-bit int
      // holds.
      return formatted("%s missing data: the raster is shorter than %d x %d x 4 bytes\n", path,
                       status.width, status.height);
    case pfm_read::not_finite:
      return formatted("%s has a value that is not finite at row %d, column %d\n", path, status.row,
                       status.column);
    case pfm_read::no_memory:
      return no_memory_text(status.width, status.height);
  }
  return {};
}

namespace {

// The format's name, or "known" for a file of no format read here ("is not a known image").
const char* format_name_or_known(image_format format) {
  return format == image_format::unknown ? "known" : format_name(format);
}

}  // namespace

// One switch serves the formats the codecs read, with the format's name filled in. The detail text
// is used for invalid and unsupported files, the byte counts for beyond_file only.
std::string codec_read_text(const char* path, image_format format, const codec_status& status,
                            const memory_verdict& memory) {
  const char* name = format_name_or_known(format);
  const raster_shape& s = status.shape;
  switch (status.kind) {
    case codec_read::complete:
      return {};
    case codec_read::cannot_read:
      return cannot_read_text(path);
    case codec_read::not_this_kind:
      return formatted("%s is not a %s image\n", path, name);
    case codec_read::invalid:
      return formatted("%s is not a valid %s image: %s\n", path, name, status.detail.c_str());
    case codec_read::unsupported:
      return formatted("%s is a %s image of a kind not read here: %s\n", path, name,
                       status.detail.c_str());
    case codec_read::too_large:
      return too_large_text(path, s.width, s.height, memory);
    case codec_read::beyond_file:
      // Differs from too_large, which is about the machine's memory: here the file itself is too
      // small for the size it declares. The counts go through std::to_string, so that no printf
      // length modifier has to match their integer type.
      return formatted(
          "%s is too large: %d x %d pixels need %s bytes of image data, more than its %s bytes "
          "can hold\n",
          path, s.width, s.height, std::to_string(status.needed).c_str(),
          std::to_string(status.file_bytes).c_str());
    case codec_read::no_memory:
      return no_memory_text(s.width, s.height);
  }
  return {};
}

// Extends too_large_text's line instead of wording it again, so that the two keep the same start.
std::string pipe_channels_text(const char* path, image_format format, int width, int height,
                               const memory_verdict& memory) {
  std::string line = too_large_text(path, width, height, memory);
  // Takes off the line feed so that the sentence can go on; the new ending puts one back. This
  // relies on too_large_text ending in exactly one line feed.
  line.pop_back();
  return line + ", and a " + format_name_or_known(format) +
         " image of more than one channel cannot be read again from a pipe\n";
}

std::string float_image_text(const char* path, image_format format) {
  return formatted("%s is a float %s image: the image run takes 8 or 16-bit samples\n", path,
                   format_name_or_known(format));
}

// The base line for an image that does not fit: needs of 12,340,000,000 bytes against
// 8,000,000,000 read "needs 12.3 GB, 8.0 GB available". The strings gigabytes returns live until
// the whole call is done, so their c_str() pointers hold.
std::string too_large_text(const char* path, int width, int height, const memory_verdict& memory) {
  return formatted("%s is too large: %d x %d pixels: the run needs %s GB, %s GB available\n", path,
                   width, height, gigabytes(memory.needed).c_str(),
                   gigabytes(memory.available).c_str());
}

std::string screen_too_large_text(const char* path, int width, int height,
                                  const memory_verdict& memory) {
  return formatted(
      "%s is too large for --screen: %d x %d pixels: the run needs %s GB, %s GB available (a "
      "screened run works in memory alone)\n",
      path, width, height, gigabytes(memory.needed).c_str(), gigabytes(memory.available).c_str());
}

// Tries T, G, M, then K, and falls back to plain bytes. Exact mode takes the first unit that
// divides the size: 1,572,864 is no whole number of M, so it gives "1536K". Rounding mode takes
// the first unit with a quotient of ten or more, so that rounding up adds less than a tenth: 10
// MiB and one byte give "11M", while 9.5 MiB has a quotient of 9 in M and gives "9728K".
std::string memory_size_text(std::uint64_t bytes, bool round_up) {
  constexpr char suffixes[] = "KMGT";
  for (int exponent = 4; exponent >= 1; --exponent) {
    // The 64-bit one matters: the shift reaches 40 for T, beyond the width of a 32-bit int.
    const std::uint64_t unit = std::uint64_t{1} << (10 * exponent);
    const char suffix = suffixes[exponent - 1];
    if (round_up && bytes / unit >= 10) {
      return std::to_string(bytes / unit + (bytes % unit != 0 ? 1 : 0)) + suffix;
    }
    // Zero is a multiple of every unit, so without the lower bound it would read "0T"; with it,
    // zero falls through to "0".
    if (!round_up && bytes >= unit && bytes % unit == 0) {
      return std::to_string(bytes / unit) + suffix;
    }
  }
  return std::to_string(bytes);
}

std::string scratch_space_text(const char* path, int width, int height, std::uint64_t needed,
                               const char* dir, std::uint64_t free) {
  return formatted(
      "%s is too large: %d x %d pixels need %s GB of scratch space in %s, %s GB free\n", path,
      width, height, gigabytes(needed).c_str(), dir, gigabytes(free).c_str());
}

// Gives the memory figures and also what the file holds, in exact bytes, since a shortfall of a
// few bytes would vanish in gigabytes.
std::string short_file_text(const char* path, int width, int height, const memory_verdict& memory,
                            const raster_extent& extent, bool plain) {
  const std::string needed = gigabytes(memory.needed);
  const std::string available = gigabytes(memory.available);
  const std::string held = std::to_string(extent.held);
  const std::string raster = std::to_string(extent.needed);
  // A plain raster writes its samples as decimal text, whose length varies with the values and the
  // spacing, so its figure is worded as a least size and not as the raster's size.
  if (plain) {
    return formatted(
        "%s is too large: %d x %d pixels: the run needs %s GB, %s GB available, and the file "
        "holds %s bytes after its header, where a plain raster of that size takes at least %s\n",
        path, width, height, needed.c_str(), available.c_str(), held.c_str(), raster.c_str());
  }
  return formatted(
      "%s is too large: %d x %d pixels: the run needs %s GB, %s GB available, and the file holds "
      "%s of its %s raster bytes\n",
      path, width, height, needed.c_str(), available.c_str(), held.c_str(), raster.c_str());
}

// The cap is worded exactly, though perhaps in another unit than it was typed in: 1024M reads
// "1G". The least size is rounded up, so that giving it back to --memory is enough.
std::string memory_cap_text(const char* path, int width, int height, std::uint64_t cap,
                            std::uint64_t least) {
  return formatted("%s is too large for --memory %s: %d x %d pixels need at least %s out of core\n",
                   path, memory_size_text(cap, false).c_str(), width, height,
                   memory_size_text(least, true).c_str());
}

// The step that failed picks the sentence and the errno gives the reason.
std::string scratch_failure_text(const char* dir, const scratch_status& status) {
  // Kept in a named string because r points into it until a case has formatted its line.
  const std::string reason = reason_text(status.error);
  const char* r = reason.c_str();
  switch (status.failed) {
    case scratch_step::none:
      return {};
    case scratch_step::measure:
      return formatted("Cannot use scratch directory %s: %s\n", dir, r);
    case scratch_step::create:
      return formatted("Cannot create a scratch file in %s: %s\n", dir, r);
    case scratch_step::reserve:
      return formatted("Cannot reserve scratch space in %s: %s\n", dir, r);
    case scratch_step::write:
      return formatted("Cannot write the scratch file in %s: %s\n", dir, r);
    case scratch_step::read:
      return formatted("Cannot read the scratch file in %s: %s\n", dir, r);
  }
  return {};
}

// Shared by the three readers' switches and by main's handler for std::bad_alloc, so that running
// out of memory reads the same wherever it is noticed.
std::string no_memory_text(int width, int height) {
  return formatted("Not enough memory for a %d x %d image\n", width, height);
}

// Only system_error reads status.error; a refused link is a rule of the program's own, with no
// errno to word, so its reason is written out here.
std::string write_failure_text(const char* name, const output_status& status) {
  switch (status.fault) {
    case output_fault::none:
      return {};
    case output_fault::refused_link:
      return formatted(
          "Cannot write output file %s: a symbolic link on its path belongs to another user in a "
          "sticky, world-writable directory\n",
          name);
    case output_fault::system_error:
      return formatted("Cannot write output file %s: %s\n", name,
                       reason_text(status.error).c_str());
  }
  return {};
}

std::string clone_size_text(const char* mask, int mask_width, int mask_height, const char* source,
                            int source_width, int source_height) {
  return formatted("Mask %s is %d x %d pixels, but source %s is %d x %d\n", mask, mask_width,
                   mask_height, source, source_width, source_height);
}

// The offset is signed and std::to_string keeps the sign, so a mask moved above the target's top
// edge reads "offset -5,12".
std::string clone_outside_text(const char* mask, long long row, long long column,
                               const char* target) {
  return formatted("Mask %s at offset %s,%s reaches outside target %s\n", mask,
                   std::to_string(row).c_str(), std::to_string(column).c_str(), target);
}

// Builds the five lines as one string, so that they are printed together. %g keeps six significant
// digits: a residual of 0.000012345678 reads 1.23457e-05.
std::string clone_report_text(const char* source, const char* target, std::uint64_t unknowns,
                              int iterations, double residual, const char* output) {
  return formatted("Cloning %s into %s\n", source, target) +
         formatted("Unknowns = %s\n", std::to_string(unknowns).c_str()) +
         formatted("Iterations = %d\n", iterations) + formatted("Final residual = %g\n", residual) +
         formatted("Writing cloned image %s\n", output);
}

std::string overflow_text() {
  return formatted("The gradients are too large: the reconstruction overflows single precision\n");
}

// fputs adds no line feed, so the text has to bring its own. Its result is not looked at here: a
// failed write leaves the stream's error flag set, and main checks that flag at the end to turn a
// run that seemed to succeed into status 1.
void print_text(const std::string& text) { std::fputs(text.c_str(), stdout); }
