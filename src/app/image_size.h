#pragma once

// The size of the input a run is working on, for the one line that reports an allocation
// failure: both programs' main (app/main.cpp, mpi_app/main.cpp) catch std::bad_alloc and print
// no_memory_text with it. Set by each run (app/run.cpp's, mpi_app's image and field runs) as
// soon as the input's header has been read; 0 x 0 before. Nothing else reads it: the runs pass
// their size on as arguments. Written on the main thread only, before any worker starts.
inline int image_width = 0;
inline int image_height = 0;
