#include <cstdio>
#include <new>

#include "image_size.h"
#include "run.h"

int main(int argc, char** argv) {
  int status = 1;
  try {
    status = run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::printf("Not enough memory for a %d x %d image\n", image_width, image_height);
  }
  // A report that could not reach standard output is a failed run too.
  if (std::fflush(stdout) != 0 && status == 0) status = 1;
  return status;
}
