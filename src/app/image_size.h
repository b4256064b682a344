#pragma once

// The run's image size: run-wide state of the run, set once the input has been read, before any
// later stage runs, and read by every later stage (the solver among them) and by the message
// that reports an allocation failure. 0 x 0 until an input has been read. Written on the main
// thread only, before any worker starts.
inline int image_width = 0;
inline int image_height = 0;
