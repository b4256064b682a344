// A failing disk under the scratch file, for the tests: preloaded into GradSolve or a rank of
// GradSolve-mpi (LD_PRELOAD), it lets the first GRADSOLVE_TEST_SCRATCH_OK transfers (plain or
// vectored) of the kind named by GRADSOLVE_TEST_SCRATCH_FAIL ("read" or "write") to a file that
// has no name pass, and fails
// every later one with the errno GRADSOLVE_TEST_SCRATCH_ERRNO, as a device that fills up or
// breaks in the middle of a run would. The scratch file is the only file the program holds open
// without a name (files/scratch.h); every other call passes through untouched.
#define _GNU_SOURCE
#include <errno.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include "preload.h"

static atomic_long transfers;

static int fails(int fd, const char* kind) {
  const char* which = getenv("GRADSOLVE_TEST_SCRATCH_FAIL");
  struct stat s;
  if (which == NULL || strcmp(which, kind) != 0) return 0;
  if (fstat(fd, &s) != 0 || !S_ISREG(s.st_mode) || s.st_nlink != 0) return 0;
  const char* ok = getenv("GRADSOLVE_TEST_SCRATCH_OK");
  const long passing = ok == NULL ? 0 : atol(ok);
  if (atomic_fetch_add(&transfers, 1) < passing) return 0;
  const char* error = getenv("GRADSOLVE_TEST_SCRATCH_ERRNO");
  errno = error == NULL ? EIO : atoi(error);
  return 1;
}

typedef ssize_t (*pread_fn)(int, void*, size_t, off_t);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef ssize_t (*vectored_fn)(int, const struct iovec*, int, off_t);
static pread_fn next_pread;
static pwrite_fn next_pwrite;
static vectored_fn next_preadv;
static vectored_fn next_pwritev;

__attribute__((constructor)) static void find_next(void) {
  FIND_NEXT(next_pread, "pread");
  FIND_NEXT(next_pwrite, "pwrite");
  FIND_NEXT(next_preadv, "preadv");
  FIND_NEXT(next_pwritev, "pwritev");
}

ssize_t pread(int fd, void* data, size_t size, off_t offset) {
  return fails(fd, "read") ? -1 : next_pread(fd, data, size, offset);
}

ssize_t pread64(int fd, void* data, size_t size, off_t offset) {
  return pread(fd, data, size, offset);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  return fails(fd, "write") ? -1 : next_pwrite(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  return pwrite(fd, data, size, offset);
}

ssize_t preadv(int fd, const struct iovec* v, int count, off_t offset) {
  return fails(fd, "read") ? -1 : next_preadv(fd, v, count, offset);
}

ssize_t preadv64(int fd, const struct iovec* v, int count, off_t offset) {
  return preadv(fd, v, count, offset);
}

ssize_t pwritev(int fd, const struct iovec* v, int count, off_t offset) {
  return fails(fd, "write") ? -1 : next_pwritev(fd, v, count, offset);
}

ssize_t pwritev64(int fd, const struct iovec* v, int count, off_t offset) {
  return pwritev(fd, v, count, offset);
}
