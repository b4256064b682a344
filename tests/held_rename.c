// A rank that stops before it publishes, for the tests: preloaded into one rank of GradSolve-mpi
// (LD_PRELOAD), at that rank's first rename of a temporary (a hidden name) into place it makes
// the file GRADSOLVE_TEST_HOLD names and then does nothing more until it is killed. SIGINT,
// SIGTERM and SIGHUP are ignored from then on, so that it removes nothing itself, as a rank that
// is killed outright cannot: whatever is removed then, another process removed. Every other
// call passes through untouched.
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "preload.h"

typedef int (*renameat_fn)(int, const char*, int, const char*);
typedef int (*rename_fn)(const char*, const char*);
static renameat_fn next_renameat;
static rename_fn next_rename;

__attribute__((constructor)) static void find_next(void) {
  FIND_NEXT(next_renameat, "renameat");
  FIND_NEXT(next_rename, "rename");
}

static void hold_at(const char* from) {
  const char* marker = getenv("GRADSOLVE_TEST_HOLD");
  const char* slash = strrchr(from, '/');
  if (marker == NULL || (slash == NULL ? from : slash + 1)[0] != '.') return;
  const int ignored[] = {SIGINT, SIGTERM, SIGHUP};
  for (size_t i = 0; i < sizeof ignored / sizeof ignored[0]; ++i) signal(ignored[i], SIG_IGN);
  const int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  for (;;) pause();
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  hold_at(from);
  return next_renameat(from_dir, from, to_dir, to);
}

int rename(const char* from, const char* to) {
  hold_at(from);
  return next_rename(from, to);
}
