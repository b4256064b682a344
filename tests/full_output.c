// A disk that fills up under the outputs, for the tests: preloaded into GradSolve (LD_PRELOAD),
// it gives each file whose name starts with GRADSOLVE_TEST_FULL_PREFIX (an output's temporary:
// ".Reconstructed.pgm." or just ".") room for GRADSOLVE_TEST_FULL_ROOM bytes (0 when unset). A
// write or pwrite that would go beyond writes what still fits, and once nothing does it returns
// 0, as a device that is full may, without an errno to say so: errno is left at EIO then, as if
// an earlier call had failed, so that a writer that reads it instead of knowing a write of
// nothing for what the disk lacks shows. Every other call passes through untouched.
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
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

__attribute__((constructor)) static void find_next(void) {
  FIND_NEXT(next_write, "write");
  FIND_NEXT(next_pwrite, "pwrite");
}

// Whether fd is a named regular file whose name starts with the prefix.
static int on_full_disk(int fd) {
  return names_prefixed_file(fd, getenv("GRADSOLVE_TEST_FULL_PREFIX"));
}

// What of size bytes at offset fits in the room.
static size_t fitting(off_t offset, size_t size) {
  const char* room_text = getenv("GRADSOLVE_TEST_FULL_ROOM");
  const long long room = room_text == NULL ? 0 : atoll(room_text);
  if (offset < 0 || (long long)offset >= room) return 0;
  const unsigned long long left = (unsigned long long)(room - (long long)offset);
  return left < size ? (size_t)left : size;
}

ssize_t write(int fd, const void* data, size_t size) {
  if (size == 0 || !on_full_disk(fd)) return next_write(fd, data, size);
  const size_t fits = fitting(lseek(fd, 0, SEEK_CUR), size);
  if (fits == 0) {
    errno = EIO;
    return 0;
  }
  return next_write(fd, data, fits);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  if (size == 0 || !on_full_disk(fd)) return next_pwrite(fd, data, size, offset);
  const size_t fits = fitting(offset, size);
  if (fits == 0) {
    errno = EIO;
    return 0;
  }
  return next_pwrite(fd, data, fits, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  return pwrite(fd, data, size, offset);
}
