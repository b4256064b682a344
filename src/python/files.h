#pragma once

// gradsolve.read and gradsolve.write: image files to numpy arrays and back through the codecs
// (codecs/format.h), every format the command reads: PGM, PPM, PFM, PNG and TIFF. Added to the
// module by add_file_functions; each call releases the GIL while it reads or writes.

#include <pybind11/pybind11.h>

void add_file_functions(pybind11::module_& m);
