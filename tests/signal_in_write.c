// A signal that lands while an output is half written, for the tests: preloaded (LD_PRELOAD),
// it raises GRADSOLVE_TEST_SIGNAL (a number) in the writing thread once the first write or
// pwrite to a file whose name starts with GRADSOLVE_TEST_SIGNAL_PREFIX (an output's temporary:
// ".image.png.") has gone through, once in the process, so that the signal comes at the very
// point a user's Ctrl-C might and no test waits on a clock. Every other call passes through.
#define _GNU_SOURCE
#include <limits.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "preload.h"

typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
static write_fn next_write;
static pwrite_fn next_pwrite;
static atomic_int raised;

__attribute__((constructor)) static void find_next(void) {
  FIND_NEXT(next_write, "write");
  FIND_NEXT(next_pwrite, "pwrite");
}

// Whether fd is a named regular file whose name starts with the prefix.
static int is_watched(int fd) {
  return names_prefixed_file(fd, getenv("GRADSOLVE_TEST_SIGNAL_PREFIX"));
}

static ssize_t then_signal(int fd, ssize_t put) {
  const char* number = getenv("GRADSOLVE_TEST_SIGNAL");
  if (put > 0 && number != NULL && is_watched(fd) && atomic_exchange(&raised, 1) == 0) {
    raise(atoi(number));
  }
  return put;
}

ssize_t write(int fd, const void* data, size_t size) {
  return then_signal(fd, next_write(fd, data, size));
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  return then_signal(fd, next_pwrite(fd, data, size, offset));
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  return pwrite(fd, data, size, offset);
}
