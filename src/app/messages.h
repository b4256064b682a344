#pragma once

// Every line the program says besides the report, each written once here: a function per kind
// of status gives its text, in the manner of lodepng's error text, so that the codecs, the
// writer and the command line return what went wrong and only the app words it. Each text is
// one or more whole lines, each ending in a line feed, returned as a string the caller owns.
//
// Formatting only: every function is pure and safe from any thread, except print_text, which
// writes to standard output.

#include <string>

#include "app/command_line.h"
#include "app/workspace.h"
#include "files/output.h"
#include "netpbm/pfm.h"
#include "netpbm/pgm.h"

// The texts that name the program say program: GradSolve, or GradSolve-mpi for the MPI
// program, which takes the same command line.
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

// The same for a gradient field read with limits (which name the other file for a size
// mismatch).
std::string pfm_read_text(const char* path, const pfm_status& status, const pfm_limits& limits,
                          const memory_verdict& memory);

// "<path> is too large: <W> x <H> pixels: the run needs <N> GB, <M> GB available", with the
// verdict's figures in units of 10^9 bytes to one decimal.
std::string too_large_text(const char* path, int width, int height, const memory_verdict& memory);

// "Not enough memory for a <W> x <H> image".
std::string no_memory_text(int width, int height);

// "Cannot write output file <name>: <reason>", the reason the system's (strerror of the errno
// that stopped the write) or the link rule's.
std::string write_failure_text(const char* name, const output_status& status);

// The gradient run's line when the reconstruction is not finite.
std::string overflow_text();

// Writes text to standard output as it is.
void print_text(const std::string& text);
