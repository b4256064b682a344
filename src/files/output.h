#pragma once

// Atomic output files: every file the program creates goes through write_output, so that each
// gets the same guarantees whatever its format. Nothing here prints: a failure comes back as an
// output_status with its cause, and the caller says what it means.

#include <cstddef>

// A run of bytes to write; a file is the concatenation of its pieces in order.
struct output_piece {
  const void* data;
  std::size_t size;
};

enum class output_fault {
  none,          // the file was written and is in place under its name
  refused_link,  // a symbolic link on the path that the protected_symlinks rule does not follow
  system_error,  // a system call failed, or the path cannot name a file: error holds the errno
};

struct output_status {
  output_fault fault = output_fault::none;
  int error = 0;  // for system_error: the errno of the step that failed first
  bool ok() const { return fault == output_fault::none; }
};

// Writes the pieces to path, which is used as given (relative to the working directory unless
// it starts with '/'). The file appears under path only once it has been written in full and
// synced; a failure leaves any existing file of that name as it was, removes the temporary and
// reports the first step that failed. A new file gets the permissions a plain create would give
// under the umask; a replaced file keeps its permission bits. A file that a plain open could
// not write (no write permission for the effective user) is refused with that open's errno.
//
// A symbolic link at path is written through to the file it names, except where the kernel's
// protected_symlinks rule would refuse to follow it, whatever the machine's setting and for
// root too: a link in a sticky, world-writable directory is followed only when it belongs to
// the effective user or to the directory's owner. A refused link and its target are left as
// they are. The rule applies to every link on the way, a directory's as well as the file's own,
// at most 40 in all (then ELOOP, as the kernel's own limit). The path is walked one component at
// a time through descriptors, each link judged on the link itself, so swapping a link or a
// directory during the write cannot redirect it.
//
// The temporary file has a random name in the target's directory, created exclusively, so
// several processes writing one name never share a temporary; each publishes a whole file.
// While it exists, SIGINT, SIGTERM and SIGHUP remove it and then end the process by that
// signal (see signals.h). Memory: a few hundred bytes beyond the pieces, which are not copied.
// Not for concurrent calls from several threads of one process: the signal cleanup names one
// temporary for the whole process.
output_status write_output(const char* path, const output_piece* pieces, std::size_t count);
