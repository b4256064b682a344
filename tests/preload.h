#pragma once

// What the test libraries preloaded into the programs (LD_PRELOAD) share: the definition a
// replaced function passes its calls on to, the next one after the library's own. Found before
// main, in a constructor, so that threads only ever read it. dlsym's object pointer becomes a
// function pointer by copying its bits, as POSIX allows and ISO C does not spell.

#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define FIND_NEXT(pointer, name)                 \
  do {                                           \
    void* const found_ = dlsym(RTLD_NEXT, name); \
    memcpy(&(pointer), &found_, sizeof found_);  \
  } while (0)

// Whether fd is a regular file, still linked, whose name starts with prefix (none when prefix is
// NULL): how a library picks out the outputs' temporaries among the files a program writes.
static inline int names_prefixed_file(int fd, const char* prefix) {
  struct stat s;
  if (prefix == NULL || fstat(fd, &s) != 0 || !S_ISREG(s.st_mode) || s.st_nlink == 0) return 0;
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return 0;
  path[length] = '\0';
  const char* slash = strrchr(path, '/');
  const char* name = slash == NULL ? path : slash + 1;
  return strncmp(name, prefix, strlen(prefix)) == 0;
}
