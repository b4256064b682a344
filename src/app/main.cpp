#include <malloc.h>

#include <cstdio>
#include <new>

#include "app/image_size.h"
#include "app/messages.h"
#include "app/run.h"

int main(int argc, char** argv) {
  // Every thread allocates from the one main heap: a heap of a thread's own reserves 64 MiB of
  // address space, which address-space limits count and the size check could not foresee. The
  // workers allocate next to nothing, so they lose nothing by sharing.
  static_cast<void>(mallopt(M_ARENA_MAX, 1));
  int status = 1;
  try {
    status = run(argc, argv);
  } catch (const std::bad_alloc&) {
    print_text(no_memory_text(image_width, image_height));
  }
  // A report that could not reach standard output is a failed run too, whether the last flush
  // or an earlier one (the progress line's, between report lines) found it so.
  if ((std::fflush(stdout) != 0 || std::ferror(stdout) != 0) && status == 0) status = 1;
  return status;
}
