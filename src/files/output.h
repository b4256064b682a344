#pragma once

// Atomic output files: every file the program writes goes through write_output, so that each
// gets the same guarantees whatever its format.

#include <cstddef>

// A run of bytes to write; a file is the concatenation of its pieces in order.
struct output_piece {
  const void* data;
  std::size_t size;
};

// Writes the pieces to path. The file appears under path only once it has been written in full;
// a failure leaves any existing file of that name as it was, prints "Cannot write output file
// <path>" on standard output and returns false. A new file gets the permissions a plain create
// would give under the umask; a replaced file keeps its permission bits.
//
// A symbolic link at path is written through to the file it names, except where the kernel's
// protected_symlinks rule would refuse to follow it, whatever the machine's setting and for
// root too: a link in a sticky, world-writable directory is followed only when it belongs to
// the effective user or to the directory's owner. A refused link and its target are left as
// they are. The rule applies to every link on the way, a directory's as well as the file's own,
// at most 40 in all. The path is walked one component at a time through descriptors, each
// link judged on the link itself, so swapping a link or a directory during the write cannot
// redirect it.
//
// The temporary file has a random name in the target's directory, created exclusively, so
// several processes writing one name never share a temporary; each publishes a whole file.
// While it exists, SIGINT, SIGTERM and SIGHUP remove it and then end the process by that
// signal (see signals.h). Memory: a few hundred bytes beyond the pieces, which are not copied.
// Not for concurrent calls from several threads of one process.
bool write_output(const char* path, const output_piece* pieces, std::size_t count);
