#pragma once

// Every line the program prints besides the report, each written once here: a function per
// kind of status gives its text, so that the codecs, the writer and the command line return
// what went wrong and only the app words it. Each text is
// one or more whole lines, each ending in a line feed, returned as a string the caller owns.
//
// Formatting only: every function is pure and safe from any thread, except print_text, which
// writes to standard output.

#include <cstdint>
#include <string>

#include "app/command_line.h"
#include "app/workspace.h"
#include "codecs/format.h"
#include "codecs/raster.h"
#include "files/output.h"
#include "files/scratch.h"
#include "netpbm/pfm.h"
#include "netpbm/pgm.h"
#include "netpbm/raster_extent.h"

// The texts that name the program say program: GradSolve, or GradSolve-mpi for the MPI
// program, which takes the same command line but for the run options of a run out of core and
// its progress line (--memory, --scratch, --progress, --no-progress): its synopsis and help
// leave them out.
inline constexpr const char* program_name = "GradSolve";

// "Usage: GradSolve <filename.pgm>", all that a run without arguments prints.
std::string usage_text(const char* program = program_name);

// The synopsis that follows a usage error and starts the help text.
std::string synopsis_text(const char* program = program_name);

// The help text: the synopsis and every option.
std::string help_text(const char* program = program_name);

// "GradSolve <version>".
std::string version_text(const char* program = program_name);

// What is wrong with the command line: one line; empty for usage_error::none.
std::string usage_error_text(const command_line& c);

// What reading the image at path came to: one line for every outcome but complete (empty),
// "<path> missing data" for a short raster. memory is the size check's verdict, which a
// too_large status is worded from.
std::string pgm_read_text(const char* path, const pgm_status& status, const memory_verdict& memory);

// What reading a PNG, TIFF or PPM input came to, as its codec said (codecs/raster.h): one line
// for every outcome but complete (empty). "<path> is not a valid <FORMAT> image: <detail>" for
// a corrupt or cut file, "<path> is too large: <W> x <H> pixels need <N> bytes of image data, more
// than its <F> bytes can hold" for a shape the file cannot fill.
std::string codec_read_text(const char* path, image_format format, const codec_status& status,
                            const memory_verdict& memory);

// The line of a colour image that comes through a pipe and does not fit in memory: out of core
// each channel reads the file again, which a pipe cannot give. too_large_text's line with ", and
// a <FORMAT> image of more than one channel cannot be read again from a pipe" before its end.
std::string pipe_channels_text(const char* path, image_format format, int width, int height,
                               const memory_verdict& memory);

// "<path> is a float <FORMAT> image: the image run takes 8 or 16-bit samples".
std::string float_image_text(const char* path, image_format format);

// The same for a gradient field read with limits (which name the other file for a size
// mismatch).
std::string pfm_read_text(const char* path, const pfm_status& status, const pfm_limits& limits,
                          const memory_verdict& memory);

// "<path> is too large: <W> x <H> pixels: the run needs <N> GB, <M> GB available", with the
// verdict's figures in units of 10^9 bytes to one decimal.
std::string too_large_text(const char* path, int width, int height, const memory_verdict& memory);

// too_large_text's line for a --screen run, which has no out-of-core path: "<path> is too large
// for --screen: <W> x <H> pixels: the run needs <N> GB, <M> GB available (a screened run works
// in memory alone)".
std::string screen_too_large_text(const char* path, int width, int height,
                                  const memory_verdict& memory);

// ---- Out of core ----------------------------------------------------------------------------

// A size as --memory takes one: in the largest of T, G, M and K (powers of 1024) that gives a
// whole number, else in bytes ("64M", "1536K", "1000000"); or, with round_up, in the largest
// unit of which it is at least ten, rounded up to a whole one ("10M" for 9.3 MiB), so that the
// figure given back is enough.
std::string memory_size_text(std::uint64_t bytes, bool round_up);

// "<path> is too large: <W> x <H> pixels need <N> GB of scratch space in <dir>, <M> GB free",
// in units of 10^9 bytes to one decimal.
std::string scratch_space_text(const char* path, int width, int height, std::uint64_t needed,
                               const char* dir, std::uint64_t free);

// The too-large line of a file too short for its header, so that no run out of core starts on
// it: too_large_text's line with ", and the file holds <X> of its <B> raster bytes" before its
// end, or for a plain raster ", and the file holds <X> bytes after its header, where a plain
// raster of that size takes at least <B>".
std::string short_file_text(const char* path, int width, int height, const memory_verdict& memory,
                            const raster_extent& extent, bool plain);

// "<path> is too large for --memory <cap>: <W> x <H> pixels need at least <least> out of core",
// both sizes as memory_size_text gives them (least rounded up).
std::string memory_cap_text(const char* path, int width, int height, std::uint64_t cap,
                            std::uint64_t least);

// What went wrong with the scratch file in dir, one line with the system's reason: "Cannot use
// scratch directory <dir>: <reason>" when its free space cannot be told, "Cannot create a
// scratch file in <dir>: ...", "Cannot reserve scratch space in <dir>: ...", "Cannot write the
// scratch file in <dir>: ..." or "Cannot read the scratch file in <dir>: ...". Empty for none.
std::string scratch_failure_text(const char* dir, const scratch_status& status);

// "Not enough memory for a <W> x <H> image".
std::string no_memory_text(int width, int height);

// "Cannot write output file <name>: <reason>", the reason the system's (strerror of the errno
// that stopped the write) or the link rule's.
std::string write_failure_text(const char* name, const output_status& status);

// The gradient run's line when the reconstruction is not finite.
std::string overflow_text();

// ---- Cloning --------------------------------------------------------------------------------

// "Mask <mask> is <W> x <H> pixels, but source <source> is <W> x <H>".
std::string clone_size_text(const char* mask, int mask_width, int mask_height, const char* source,
                            int source_width, int source_height);

// "Mask <mask> at offset <row>,<column> reaches outside target <target>".
std::string clone_outside_text(const char* mask, long long row, long long column,
                               const char* target);

// The clone run's report: what it pasted where, the unknowns, the iterations, the final
// residual, and the file it writes.
std::string clone_report_text(const char* source, const char* target, std::uint64_t unknowns,
                              int iterations, double residual, const char* output);

// Writes text to standard output as it is.
void print_text(const std::string& text);
