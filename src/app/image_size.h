#pragma once

// The run's image size. The reader fills it once per run; the solver and every later stage
// read it from here rather than taking it as parameters.
inline int image_width = 0;
inline int image_height = 0;
