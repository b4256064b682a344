#pragma once

// What the test libraries preloaded into the programs (LD_PRELOAD) share: the definition a
// replaced function passes its calls on to, the next one after the library's own. Found before
// main, in a constructor, so that threads only ever read it. dlsym's object pointer becomes a
// function pointer by copying its bits, as POSIX allows and ISO C does not spell.

#include <dlfcn.h>
#include <string.h>

#define FIND_NEXT(pointer, name)                 \
  do {                                           \
    void* const found_ = dlsym(RTLD_NEXT, name); \
    memcpy(&(pointer), &found_, sizeof found_);  \
  } while (0)
