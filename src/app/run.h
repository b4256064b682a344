#pragma once

// The whole program for the command line argc/argv: parses it, runs the mode it names and
// returns the exit status (0 done; 1 a refused input, a short raster, a failed write or
// gradients too large; 2 no argument or a usage error). Prints the report and every message on
// standard output, and sets the run's image size (app/image_size.h) once the input is read.
// Throws std::bad_alloc when memory runs out after the size check; main says so. In a batch
// that ends the one image's run instead, with the same line, and the batch goes on. Once per
// process: the run's image size and the signal cleanup of the writes are process-wide.
int run(int argc, const char* const* argv);
